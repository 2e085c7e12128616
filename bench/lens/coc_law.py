#!/usr/bin/python3
"""The thin lens's blur law checked against Cycles: small emissive points at
chosen depths (scene.py's coc-law scene) rendered through the lens, each
disc's radius measured, and compared with

    r = f^2 / (2 N) * (W / sensor) * |1/s - 1/z|

(100 mm, f/1.4, a 36 mm sensor, focus at 4 m and 960 px: 95.24 px*m *
|1/4 - 1/z|).

    /usr/bin/python3 bench/lens/coc_law.py [--quick]

A disc's radius is measured by its area: the point's whole light E (the sum
over its rectangle) over the disc's flat interior value v is the area the
lens spread it over, exactly, whatever the point's own size and the pixel
filter (both only soften the rim, and spread keeps light). A circle's radius
is sqrt(E / (pi v)); a regular hexagon inscribed in a circle of radius R has
the area 3 sqrt(3) / 2 R^2. The interior value is the mean over the pixels
within r - 5 px of the centre (the point is 2.5 px in radius, the filter
under 1 px). The centroid says where the disc lies, against where the pinhole
puts the point.
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build  # noqa: E402
import exrio  # noqa: E402

SAMPLES = 1 << 16
SHAPE_AREA = {"circle": math.pi, "hex": 1.5 * math.sqrt(3.0)}  # area / R^2


def measure(frame, p, shape):
    h, w = frame.shape
    yy, xx = np.mgrid[0:h, 0:w] + 0.5
    d2 = (xx - p["x"]) ** 2 + (yy - p["y"]) ** 2
    reach = p["coc_px"] + p["radius_px"] + 3.0
    inner = p["coc_px"] * (math.sqrt(3.0) / 2.0 if shape == "hex" else 1.0) - 5.0
    if inner < 1.5:
        return None
    energy = float(frame[d2 <= reach * reach].sum())
    flat = float(frame[d2 <= inner * inner].mean())
    disc = d2 <= reach * reach
    cx = float((frame * xx)[disc].sum() / energy) - p["x"]
    cy = float((frame * yy)[disc].sum() / energy) - p["y"]
    return math.sqrt(energy / (flat * SHAPE_AREA[shape])), cx, cy


def rim(frame, p, angle_deg):
    """How far from the centre the disc stays above half its interior value
    along a direction (degrees counter-clockwise from the right, up being up
    in the picture), within 2 degrees of it."""
    h, w = frame.shape
    reach = p["coc_px"] + p["radius_px"] + 3.0
    yy, xx = np.mgrid[0:h, 0:w] + 0.5
    dx, dy = xx - p["x"], yy - p["y"]
    r = np.hypot(dx, dy)
    near = r <= reach
    flat = frame[r <= p["coc_px"] * 0.8].mean()
    theta = np.degrees(np.arctan2(-dy, dx))
    off = np.abs((theta - angle_deg + 180.0) % 360.0 - 180.0)
    sel = near & (off < 2.0) & (frame > flat / 2.0)
    return float(r[sel].max())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="1/16 of the samples")
    a = ap.parse_args()
    cache = build.Cache(build.cache_root(), a.quick)
    with open(os.path.join(cache.render("coc-law", "meta"), "meta.json")) as f:
        meta = json.load(f)
    samples = max(16, SAMPLES // build.QUICK_DIVISOR) if a.quick else SAMPLES
    results = {}
    for shape in build.APERTURES:
        folder = cache.render("coc-law", "lens-points", shape, 1, samples)
        frame = exrio.read(build.assemble_points(folder), ("R", "G", "B")).mean(axis=2)
        results[shape] = [measure(frame, p, shape) for p in meta["points"]]

    print("the CoC law against Cycles' thin lens: %g mm f/%g, %g mm sensor, focus %g m, %d px: %.2f px*m |1/s - 1/z|"
          % (meta["focal_length_mm"], meta["fstop"], meta["sensor_width_mm"], meta["focus_distance_m"],
             meta["width"], meta["coc_px_m"]))
    print("%8s %8s | %8s %7s %12s | %8s %7s %12s" % ("depth m", "law px", "circle", "error", "centroid",
                                                    "hexagon", "error", "centroid"))
    worst = {s: 0.0 for s in results}
    for i, p in enumerate(meta["points"]):
        row = "%8.1f %8.2f |" % (p["depth"], p["coc_px"])
        for shape in build.APERTURES:
            m = results[shape][i]
            if m is None:
                row += " %8s %7s %12s |" % ("-", "", "")
                continue
            r, cx, cy = m
            err = r / p["coc_px"] - 1.0
            worst[shape] = max(worst[shape], abs(err))
            row += " %8.2f %+6.2f%% %+5.2f,%+5.2f |" % (r, 100.0 * err, cx, cy)
        print(row.rstrip(" |"))
    print("largest error: circle %.2f %%, hexagon (circumradius) %.2f %%"
          % (100.0 * worst["circle"], 100.0 * worst["hex"]))
    # Where the blades' corners point, on the largest disc: a regular hexagon
    # reaches R at its corners and R cos 30 degrees between them.
    big = max(meta["points"], key=lambda p: p["coc_px"])
    hexframe = exrio.read(build.assemble_points(cache.render("coc-law", "lens-points", "hex", 1, samples)),
                          ("R", "G", "B")).mean(axis=2)
    corners = np.mean([rim(hexframe, big, 90.0 + 60.0 * k) for k in range(6)])
    sides = np.mean([rim(hexframe, big, 60.0 * k) for k in range(6)])
    print("6 blades, rotation 0: rim %.1f px towards 90 + 60k degrees, %.1f px towards 60k degrees (R %.1f, "
          "R cos 30 %.1f): %s" % (corners, sides, big["coc_px"], big["coc_px"] * math.sqrt(3.0) / 2.0,
                                  "a corner straight up, flat sides left and right" if corners > sides else
                                  "a flat side up, corners left and right"))


if __name__ == "__main__":
    main()
