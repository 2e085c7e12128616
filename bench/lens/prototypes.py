"""Yardsticks for the lens bench, in numpy: how far a plain scatter of the
exact CoC goes, from the layers rendered apart or from the pinhole picture
alone. Not timed, not tools anyone runs: they show what a lens renderer on
this input can reach, and where over-compositing stops.

Each pixel's light (premultiplied RGBA) is spread over the aperture's shape
at its exact CoC, energy kept: slices of 0.5 px of CoC on each side of the
plane of focus (a pixel takes its slice's middle radius, under 0.25 px off),
each slice convolved by FFT over its bounding box with the shape at that
radius (coverage of 8 x 8 subpixels: a disc, or the 6-blade hexagon with a
corner up, as Cycles' at rotation 0).

The slices are laid front to back with premultiplied over, a layer at a time:
what a layer has spread so far covers the slices of other layers behind it
by its spread alpha (the sum of its slices'), and never its own layer's (one
surface's neighbouring slices would otherwise cover each other at every
slice boundary, darkening a floor into stripes).
That is over-compositing blurred layers: where a nearer layer's spread alpha
is not what blocks a lens's rays (a floor just nearer than a point low over
it, whose blur spreads over the point's disc but blocks none of its light)
it is wrong, and no fill mends it.

- from_layers: the depth groups rendered apart (every hidden surface known),
  a layer each.
- from_pinhole: the pinhole picture alone, cut into layers at its depth edges
  (4-neighbours whose CoCs differ by 2 px or more, the bands' rule), each
  layer extended under the nearer ones beside it by a push-pull fill of its
  own colours (its HDR points left out) and depths, as far as the larger of
  the two CoCs: what a lens sees behind an occluder is not in the input,
  and the fill stands in for it.
"""
import math

import numpy as np

import score

STEP_PX = 0.5
SUB = 8
EDGE_JUMP_PX = score.EDGE_JUMP_PX
FILL_CEILING = 1.5  # above the scene's diffuse white: an HDR point, kept out of fills


def kernel(radius, blades):
    """The aperture's shape at a radius, as weights summing to 1 (a disc, or
    a regular polygon of blades sides inscribed in it, a corner straight up
    in the picture; the same turned half a turn for 6 blades, as in front of
    the focus)."""
    if radius < 0.5 * STEP_PX:
        return np.ones((1, 1))
    n = int(math.ceil(radius)) + 1
    o = (np.arange(SUB) + 0.5) / SUB - 0.5
    y, x = np.mgrid[-n:n + 1, -n:n + 1].astype(np.float64)
    xs = (x[..., None, None] + o[None, None, None, :]) / radius
    ys = (y[..., None, None] + o[None, None, :, None]) / radius
    if blades == 0:
        inside = xs * xs + ys * ys <= 1.0
    else:
        inside = np.ones(np.broadcast(xs, ys).shape, bool)
        apothem = math.cos(math.pi / blades)
        for k in range(blades):
            a = math.pi / 2 + (k + 0.5) * 2 * math.pi / blades  # an edge's normal, between two corners
            inside &= xs * math.cos(a) - ys * math.sin(a) <= apothem
    k = inside.mean(axis=(2, 3))
    return k / k.sum()


def spread(piece, sel, k):
    """piece (h, w, 4), nonzero only where sel, convolved with k: the result
    over the bounding box of sel grown by k's radius, and that box."""
    h, w, _ = piece.shape
    ys, xs = np.nonzero(sel)
    r = k.shape[0] // 2
    y0, y1 = max(0, ys.min() - r), min(h, ys.max() + 1 + r)
    x0, x1 = max(0, xs.min() - r), min(w, xs.max() + 1 + r)
    sub = piece[y0:y1, x0:x1]
    if k.shape == (1, 1):
        return sub.copy(), (y0, y1, x0, x1)
    sh, sw = y1 - y0 + 2 * r, x1 - x0 + 2 * r
    fk = np.fft.rfft2(k, (sh, sw))
    out = np.fft.irfft2(np.fft.rfft2(sub, (sh, sw), axes=(0, 1)) * fk[..., None], (sh, sw), axes=(0, 1))
    return out[r:r + y1 - y0, r:r + x1 - x0], (y0, y1, x0, x1)


def scatter(meta, rgba, depth, layer, blades):
    """rgba (n, h, w, 4) premultiplied, depth (n, h, w) planar metres, layer
    (n, h, w) ints (-1: nothing there): n planes of samples, each sample
    spread at its exact CoC and laid over the others front to back, a layer
    never covering itself. Returns premultiplied RGBA (h, w, 4).
    Beyond the frame the edge pixels repeat (the truth sees the scene there:
    a border of zeros would darken the frame's edges by half)."""
    coc = score.coc_map(meta, depth[depth < 1e9]) if (depth < 1e9).any() else np.zeros(1)
    m = int(math.ceil(max(float(coc.max()), float(score.coc_map(meta, np.array([1e10]))[0])))) + 2
    h, w = depth.shape[1:]
    pad = lambda a: np.pad(a, [(0, 0), (m, m), (m, m)] + [(0, 0)] * (a.ndim - 3), mode="edge")  # noqa: E731
    return scatter_unpadded(meta, pad(rgba), pad(depth), pad(layer), blades)[m:m + h, m:m + w]


def scatter_unpadded(meta, rgba, depth, layer, blades):
    s = meta["focus_distance_m"]
    index = np.round(score.coc_map(meta, depth) / STEP_PX).astype(np.int64)
    order = np.where(depth < s, -index, index)  # ascending: near to far
    present = layer >= 0
    layers = sorted(np.unique(layer[present]).tolist())
    h, w = depth.shape[1:]
    out = np.zeros((h, w, 4))
    # Each layer's spread alpha so far: its slices add up to its coverage
    # (never multiply: two neighbouring slices of one floor, each half there
    # at their boundary, cover what lies behind fully, not by three quarters).
    cover = {L: np.zeros((h, w)) for L in layers}
    for key in sorted(np.unique(order[present]).tolist()):
        k = kernel(abs(key) * STEP_PX, blades)
        spreads = []
        for L in layers:
            sel = present & (order == key) & (layer == L)
            if not sel.any():
                continue
            piece = np.zeros((h, w, 4))
            for i in range(rgba.shape[0]):
                piece[sel[i]] += rgba[i][sel[i]]
            spreads.append((float(np.median(depth[sel])), L) + spread(piece, sel.any(axis=0), k))
        # One slice's layers nearest first: a floor running out to 900 m
        # shares its last slices with the sky behind it.
        for _, L, sp, (y0, y1, x0, x1) in sorted(spreads, key=lambda t: t[:2]):
            through = np.ones((y1 - y0, x1 - x0))
            for M in layers:
                if M != L:
                    through *= 1.0 - np.clip(cover[M][y0:y1, x0:x1], 0.0, 1.0)
            out[y0:y1, x0:x1] += sp * through[..., None]
            cover[L][y0:y1, x0:x1] += sp[..., 3]
    return out.astype(np.float32)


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


def from_layers(bench, blades):
    """The depth groups rendered apart, a layer each."""
    import exrio
    rgba, depth, layer = [], [], []
    for i, (group, path) in enumerate(bench.m["layers"].items()):
        a = exrio.read(path, ("R", "G", "B", "A", "Z"))
        covered = (a[..., 3] > 0.0) | (a[..., :3] != 0.0).any(axis=2)
        rgba.append(a[..., :4])
        depth.append(fill_missing_depth(a[..., 4], covered))
        layer.append(np.where(covered, i, -1))
    return scatter(bench.meta, np.array(rgba), np.array(depth), np.array(layer), blades)


# ---------------------------------------------------------------- from the pinhole

def components(coc, jump=EDGE_JUMP_PX):
    """Labels of the pixels joined through 4-neighbours whose CoCs differ by
    under jump px (each label the smallest flat index in its part)."""
    h, w = coc.shape
    label = np.arange(h * w).reshape(h, w)
    right = np.abs(coc[:, 1:] - coc[:, :-1]) < jump
    down = np.abs(coc[1:, :] - coc[:-1, :]) < jump
    while True:
        old = label
        label = label.copy()
        np.minimum(label[:, 1:], np.where(right, label[:, :-1], label[:, 1:]), out=label[:, 1:])
        np.minimum(label[:, :-1], np.where(right, label[:, 1:], label[:, :-1]), out=label[:, :-1])
        np.minimum(label[1:, :], np.where(down, label[:-1, :], label[1:, :]), out=label[1:, :])
        np.minimum(label[:-1, :], np.where(down, label[1:, :], label[:-1, :]), out=label[:-1, :])
        flat = label.ravel()
        flat = flat[flat]  # pointer jumping: a label takes its label's label
        label = flat[flat].reshape(h, w)
        if np.array_equal(label, old):
            return label


def push_pull(values, weight):
    """values (h, w, c) known where weight > 0, smoothly extended everywhere
    else: averaged down a pyramid, filled back up (a standard hole fill)."""
    if min(values.shape[:2]) <= 1 or weight.all():
        return values
    h, w = weight.shape
    ph, pw = (h + 1) // 2, (w + 1) // 2
    wv = np.zeros((ph * 2, pw * 2))
    vv = np.zeros((ph * 2, pw * 2, values.shape[2]))
    wv[:h, :w] = weight
    vv[:h, :w] = values * weight[..., None]
    ws = wv.reshape(ph, 2, pw, 2).sum(axis=(1, 3))
    vs = vv.reshape(ph, 2, pw, 2, -1).sum(axis=(1, 3))
    coarse = push_pull(np.where(ws[..., None] > 0, vs / np.maximum(ws, 1e-30)[..., None], 0.0), np.minimum(ws, 1.0))
    up = np.repeat(np.repeat(coarse, 2, axis=0), 2, axis=1)[:h, :w]
    return np.where(weight[..., None] > 0, values, up)


def from_pinhole(meta, rgba, depth, blades):
    """The pinhole picture (premultiplied RGBA, planar depth) cut into layers
    at its depth edges, each extended under the nearer layers beside it, and
    scattered."""
    coc = score.coc_map(meta, depth)
    label = components(coc)
    names, inverse = np.unique(label, return_inverse=True)
    label = inverse.reshape(label.shape)
    far = np.where(depth < 1e9, depth, 1e9).astype(np.float64)
    planes_rgba, planes_depth, planes_layer = [rgba], [depth], [label]
    for L in range(len(names)):
        mine = label == L
        if mine.sum() < 16:
            continue
        reach = float(np.max(coc[mine])) + 2.0
        near_me = score.dilate(mine, reach) & ~mine
        # Under nearer layers only: where this layer would be hidden.
        median = float(np.median(far[mine]))
        under = near_me & (far < median)
        if not under.any():
            continue
        # As far as the nearer layer's own CoC too (a near blur reveals more).
        reach2 = max(reach, float(np.max(coc[under])) + 2.0)
        if reach2 > reach:
            under = score.dilate(mine, reach2) & ~mine & (far < median)
        # The fill takes the layer's diffuse colours, not its highlights: a
        # point's light smeared under an occluder is light that is not there.
        source = mine & (rgba[..., :3].max(axis=2) <= FILL_CEILING)
        if not source.any():
            continue
        filled = push_pull(np.concatenate([rgba.astype(np.float64), far[..., None]], axis=2),
                           source.astype(np.float64))
        planes_rgba.append(np.where(under[..., None], filled[..., :4], 0.0).astype(np.float32))
        planes_depth.append(np.where(under, filled[..., 4], 1e10).astype(np.float32))
        planes_layer.append(np.where(under, L, -1))
    return scatter(meta, np.array(planes_rgba), np.array(planes_depth), np.array(planes_layer), blades)


def pinhole_of(bench):
    import exrio
    a = exrio.read(bench.path(bench.m["input"]), ("R", "G", "B", "A", "Z"))
    return a[..., :4], a[..., 4]
