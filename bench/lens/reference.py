"""A yardstick for the lens bench, in numpy: the depth groups rendered apart
(what the deep file holds), each pixel's light spread over the aperture at
its exact CoC, and the results laid front to back by depth (premultiplied
over). No fill is needed: every hidden surface is known. What it misses is
what over-compositing misses: a ray's visibility through the layers (a near
layer's blurred alpha stands in for the part of the lens it blocks).

Slices are 0.5 px of CoC wide on each side of the plane of focus (a pixel
takes its slice's middle radius: under 0.25 px off), each spread by FFT
convolution with the aperture's shape at that radius (coverage of 8 x 8
subpixels: a disc, or the 6-blade hexagon with a corner up, as Cycles' at
rotation 0; turned half a turn in front of the focus, where rays cross).
"""
import math

import numpy as np

import exrio
import score

STEP_PX = 0.5
SUB = 8


def kernel(radius, blades, turned):
    """The aperture's shape at a radius, as weights summing to 1."""
    if radius < 0.5 * STEP_PX:
        return np.ones((1, 1))
    n = int(math.ceil(radius)) + 1
    o = (np.arange(SUB) + 0.5) / SUB - 0.5
    y, x = np.mgrid[-n:n + 1, -n:n + 1].astype(np.float64)
    xs = (x[..., None, None] + o[None, None, None, :]) / radius
    ys = (y[..., None, None] + o[None, None, :, None]) / radius
    if turned:
        xs, ys = -xs, -ys
    if blades == 0:
        inside = xs * xs + ys * ys <= 1.0
    else:
        # A regular polygon inscribed in the unit circle, a corner straight
        # up (picture y runs down): inside every edge's half plane.
        inside = np.ones(np.broadcast(xs, ys).shape, bool)
        apothem = math.cos(math.pi / blades)
        for k in range(blades):
            a = math.pi / 2 + (k + 0.5) * 2 * math.pi / blades  # an edge's normal, between two corners
            inside &= xs * math.cos(a) - ys * math.sin(a) <= apothem
    k = inside.mean(axis=(2, 3))
    return k / k.sum()


def convolve(planes, k):
    """Each plane of (h, w, c) convolved with k, same size (zero outside)."""
    if k.shape == (1, 1):
        return planes.copy()
    h, w, _ = planes.shape
    r = k.shape[0] // 2
    ph, pw = h + 2 * r, w + 2 * r
    fk = np.fft.rfft2(k, (ph, pw))
    out = np.fft.irfft2(np.fft.rfft2(planes, (ph, pw), axes=(0, 1)) * fk[..., None], (ph, pw), axes=(0, 1))
    return out[r:r + h, r:r + w]


def fill_missing_depth(depth, covered, reach=3):
    """A pixel a layer covers in part may hold the depth of a ray that missed
    (1e10): it takes a neighbour's within reach, as the deep file's does."""
    depth = depth.copy()
    for _ in range(reach):
        missing = covered & ~(depth < 1e9)
        if not missing.any():
            break
        best = np.full(depth.shape, np.inf, np.float32)
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                n = np.roll(np.roll(depth, dy, 0), dx, 1)
                best = np.where(n < 1e9, np.minimum(best, n), best)
        depth = np.where(missing & np.isfinite(best), best, depth)
    return depth


def scatter_layers(meta, layers, blades):
    """layers: (premultiplied RGBA, depth) pairs, each a depth group alone."""
    s = meta["focus_distance_m"]
    prepared = []
    for rgba, depth in layers:
        covered = (rgba[..., 3] > 0.0) | (rgba[..., :3] != 0.0).any(axis=2)
        depth = fill_missing_depth(depth, covered)
        index = np.round(score.coc_map(meta, depth) / STEP_PX).astype(np.int64)
        # Front to back: near slices from the largest CoC down, then far
        # ones from the smallest up.
        prepared.append((rgba, covered, np.where(depth < s, -index, index)))
    h, w = layers[0][0].shape[:2]
    out = np.zeros((h, w, 4))
    through = np.ones((h, w))
    for key in sorted(set().union(*(np.unique(order[covered]).tolist() for _, covered, order in prepared))):
        piece = np.zeros((h, w, 4))
        for rgba, covered, order in prepared:
            sel = covered & (order == key)
            piece[sel] += rgba[sel]
        spread = convolve(piece, kernel(abs(key) * STEP_PX, blades, key < 0))
        out += spread * through[..., None]
        through *= np.clip(1.0 - spread[..., 3], 0.0, 1.0)
    return out.astype(np.float32)


def from_layers(bench, blades):
    layers = []
    for group, path in bench.m["layers"].items():
        a = exrio.read(path, ("R", "G", "B", "A", "Z"))
        layers.append((a[..., :4], a[..., 4]))
    return scatter_layers(bench.meta, layers, blades)
