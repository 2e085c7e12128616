#!/usr/bin/python3
"""The lens bench's score: PSNR of a picture against a path-traced truth, on
linear light, over the frame, over the depth-edge bands, over the highlight
regions and over the highlights at edges.

    /usr/bin/python3 bench/lens/score.py MANIFEST.json PICTURE.exr...

prints each picture's four figures against the circular and the 6-blade
truth. The definitions, which every figure of the bench uses (calibrated
against the issue's table of peers: bench/lens/README.md, "Calibration"):

- PSNR = 10 log10(peak^2 / MSE), the MSE over the red, green and blue values
  of a region's pixels as written (premultiplied; the truths are opaque).
  The peak is 1.0: the scene's diffuse white (the card's white squares sit
  near 0.8), not the brightest value. In linear light an HDR point's disc is
  0.1 to 2.5 and its pixel in the pinhole picture 9 to 170; a peak at the
  brightest value would make every error on the diffuse surfaces vanish
  beside the highlights, so the regions are scored on one scale instead.
- Frame: every pixel, the highlights included.
- Depth-edge bands: the exact CoC c = f^2/(2N) (W/sensor) |1/s - 1/z| of the
  pinhole picture's depth. Two neighbouring pixels (4-neighbours) whose CoCs
  differ by 2 px or more meet at a depth edge; the band is every pixel
  within max(c of the two, 3 px) of such a pair (rounded up to a quarter
  pixel), on both sides: as far as a lens mixes the two surfaces. A floor
  receding to the horizon changes its CoC by under a pixel a row and is no
  edge. The bands keep whatever highlight lies in them (a point beside an
  edge is part of what the edge does).
- Highlight regions: around every HDR point (the scene's metadata says
  where it lands in the pinhole picture), every pixel within its CoC plus
  its own radius plus 2 px: all the light a lens spreads from it, circular
  or 6-blade (the blades' hexagon is inscribed in the circle), falls inside,
  and nothing of it outside. They measure the kernel (its shape, size and
  energy) and, for a point beside an edge, what covers what.
- Highlights at edges: the regions of the points that are not free, a
  figure of their own as well. A point is free when no nearer surface's
  blur (1 % nearer or more) meets its disc in the pinhole picture: no such
  pixel lies within the point's CoC plus its radius plus 1 px (the pixel
  filter) plus that pixel's own CoC. Otherwise the lens decides what covers
  what there: the nearer object cuts the point's cone of light where it is
  in the way, and not where it is not (a floor just nearer than a point low
  over it blocks none of its light, though its blur spreads over the disc;
  an in-focus card hides exactly the part of a far disc over its face).
- The truth's own noise: the two seeds' truths scored against each other.
  The bench scores against their mean, whose noise is half their difference:
  6 dB below it: a tool scoring P against the mean would score
  P - 10 log10(1 - 10^((P - floor - 6) / 10)) against a noiseless truth
  (0.2 dB more at 10 dB under the floor).
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

PEAK = 1.0
EDGE_JUMP_PX = 2.0
BAND_MIN_PX = 3.0
HIGHLIGHT_MARGIN_PX = 2.0
REGIONS = ("frame", "bands", "highlights", "edge_highlights")


def coc_map(meta, depth):
    """The thin lens's CoC radius in pixels for planar depth in metres."""
    f = meta["focal_length_mm"] / 1000.0
    k = f * f / (2.0 * meta["fstop"]) * meta["width"] / (meta["sensor_width_mm"] / 1000.0)
    with np.errstate(divide="ignore"):
        return (k * np.abs(1.0 / meta["focus_distance_m"] - 1.0 / depth.astype(np.float64))).astype(np.float32)


def dilate(mask, radius):
    """Pixels within radius (Euclidean, centre to centre) of a set pixel."""
    h, w = mask.shape
    r = int(math.floor(radius))
    if r <= 0:
        return mask.copy()
    yy, xx = np.mgrid[-r:r + 1, -r:r + 1]
    disc = (xx * xx + yy * yy <= radius * radius).astype(np.float64)
    ph, pw = h + 2 * r, w + 2 * r
    out = np.fft.irfft2(np.fft.rfft2(mask.astype(np.float64), (ph, pw)) * np.fft.rfft2(disc, (ph, pw)), (ph, pw))
    return out[r:r + h, r:r + w] > 0.5


def highlight_radius(p, margin=HIGHLIGHT_MARGIN_PX):
    return p["coc_px"] + p["radius_px"] + margin


def is_free(p, meta, depth, coc, nearer=0.99):
    """No pixel 1 % nearer than the point whose blur meets its disc."""
    yy, xx = np.mgrid[0:depth.shape[0], 0:depth.shape[1]] + 0.5
    dist = np.hypot(xx - p["x"], yy - p["y"])
    reach = p["coc_px"] + p["radius_px"] + 1.0 + coc
    return not bool(((depth < nearer * p["depth"]) & (dist <= reach)).any())


def highlight_mask(meta, depth, at_edge=None):
    """Every point's region, or (at_edge True) those of the points that are
    not free, or (at_edge False) those of the free ones."""
    h, w = meta["height"], meta["width"]
    yy, xx = np.mgrid[0:h, 0:w] + 0.5
    coc = coc_map(meta, depth)
    m = np.zeros((h, w), bool)
    for p in meta["points"]:
        if at_edge is not None and is_free(p, meta, depth, coc) == at_edge:
            continue
        r = highlight_radius(p)
        m |= (xx - p["x"]) ** 2 + (yy - p["y"]) ** 2 <= r * r
    return m


def edge_radius(coc, jump=EDGE_JUMP_PX, least=BAND_MIN_PX):
    """Per pixel the band radius of the widest depth edge it sits on (0: none)."""
    r = np.zeros(coc.shape, np.float32)
    for axis in (0, 1):
        a = coc.take(range(coc.shape[axis] - 1), axis=axis)
        b = coc.take(range(1, coc.shape[axis]), axis=axis)
        edge = np.abs(a - b) >= jump
        rad = np.where(edge, np.maximum(np.maximum(a, b), least), 0.0)
        lo = [slice(None)] * 2
        hi = [slice(None)] * 2
        lo[axis] = slice(0, coc.shape[axis] - 1)
        hi[axis] = slice(1, coc.shape[axis])
        r[tuple(lo)] = np.maximum(r[tuple(lo)], rad)
        r[tuple(hi)] = np.maximum(r[tuple(hi)], rad)
    return r


def band_mask(coc):
    radius = np.ceil(edge_radius(coc) * 4.0) / 4.0  # one dilation per quarter pixel
    band = np.zeros(coc.shape, bool)
    for rad in np.unique(radius[radius > 0]):
        band |= dilate(radius == rad, float(rad))
    return band


def regions(meta, depth):
    """The scoring regions of a scene: name -> boolean mask (the bands and
    the highlights may overlap; the highlights at edges are some of the
    highlights)."""
    return {"frame": np.ones(depth.shape, bool), "bands": band_mask(coc_map(meta, depth)),
            "highlights": highlight_mask(meta, depth), "edge_highlights": highlight_mask(meta, depth, at_edge=True)}


def psnr(a, b, mask):
    d = a[mask][:, :3].astype(np.float64) - b[mask][:, :3].astype(np.float64)
    mse = float(np.mean(d * d)) if d.size else float("nan")
    if not np.isfinite(mse):
        return float("nan")
    return float("inf") if mse == 0.0 else 10.0 * math.log10(PEAK * PEAK / mse)


def scores(picture, truth, masks):
    return {name: psnr(picture, truth, masks[name]) for name in REGIONS}


class Bench:
    """A scene's truths and regions, loaded once from its manifest."""

    def __init__(self, manifest_path):
        import exrio  # OpenImageIO: only for files (the regions need numpy alone)
        self.exrio = exrio
        self.dir = os.path.dirname(os.path.abspath(manifest_path))
        with open(manifest_path) as f:
            self.m = json.load(f)
        self.meta = self.m["meta"]
        depth = exrio.read(self.path(self.m["input"]), ("Z",))[..., 0]
        self.depth = depth
        self.masks = regions(self.meta, depth)
        self.truths = {ap: exrio.read(self.path(t["mean"]), ("R", "G", "B")) for ap, t in self.m["truth"].items()}

    def path(self, name):
        return os.path.join(self.dir, name)

    def score(self, picture):
        return {ap: scores(picture, t, self.masks) for ap, t in self.truths.items()}

    def noise_floor(self):
        out = {}
        for ap, t in self.m["truth"].items():
            a, b = (self.exrio.read(self.path(s), ("R", "G", "B")) for s in t["seeds"])
            out[ap] = scores(a, b, self.masks)
        return out


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    bench = Bench(argv[0])
    for path in argv[1:]:
        s = bench.score(bench.exrio.read(path, ("R", "G", "B")))
        print("%s: %s" % (path, "  ".join("%s %s" % (ap, " / ".join("%.2f" % v[r] for r in REGIONS))
                                          for ap, v in s.items())))


if __name__ == "__main__":
    main(sys.argv[1:])
