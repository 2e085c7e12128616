"""The tools the lens bench scores, each run as a user runs it (the whole
command, its time from start to exit) on the scene's pinhole input.

- Defocara plain and --layered, the four sliders fitted to the thin lens's
  CoC (fit_sliders).
- Defocara --lens, when the command has it: the camera's own law from the
  scene's lens, the 6-blade truth with --aperture blades:6.
- Blender's compositor Defocus, its f-stop set to the physical law
  (blender_defocus.py says how the node's law is matched).
- GEGL's gegl:lens-blur with the exact CoC as its map: a flat disc of the
  map's radius at every pixel (the aux input is the CoC over the op's
  radius, linear).
"""
import math
import os
import subprocess
import time

import numpy as np

import exrio
import score

HERE = os.path.dirname(os.path.abspath(__file__))


def fit_sliders(meta, depth):
    """The sliders whose nominal radius follows the thin lens's CoC closest:
    the focal plane at the focus distance, and the thickness, bias and
    maximum radius that minimise the mean squared difference between the
    effect's radius (0 within T of the focal plane, the bias curve from T to
    2T, R beyond) and the exact CoC over the frame's pixels. The best R for
    a thickness and a bias is the least-squares one in closed form; the
    thickness is searched over 0.02-20 m, the bias over 0-100 by 5."""
    z = depth[np.isfinite(depth)].astype(np.float64).ravel()
    s = meta["focus_distance_m"]
    # The frame's depths in 4096 bins of 1/z, each with its pixel count.
    inv = 1.0 / np.clip(z, 1e-3, None)
    counts, edges = np.histogram(inv, bins=4096)
    keep = counts > 0
    w = counts[keep].astype(np.float64)
    zb = 1.0 / (0.5 * (edges[:-1] + edges[1:])[keep])
    coc = score.coc_map(meta, zb)
    g = np.abs(zb - s)
    best = None
    for t in np.geomspace(0.02, 20.0, 240):
        for bias in range(0, 101, 5):
            b = 0.8 - 0.006 * bias
            u = np.clip((g - t) / t, 0.0, 1.0)
            amount = np.where(g < t, 0.0, np.where(g < 2 * t, u / ((1.0 / b - 2.0) * (1.0 - u) + 1.0), 1.0))
            aa = float(np.sum(w * amount * amount))
            if aa <= 0.0:
                continue
            r = float(np.sum(w * amount * coc)) / aa
            err = float(np.sum(w * (r * amount - coc) ** 2) / np.sum(w))
            if best is None or err < best[0]:
                best = (err, t, bias, r)
    err, t, bias, r = best
    return {"focal_plane": s, "thickness": round(t, 4), "bias": bias, "max_radius": round(r, 2),
            "rms_px": math.sqrt(err)}


def timed(cmd, env=None):
    """Runs a command to its end; its wall time in seconds."""
    start = time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       env=None if env is None else {**os.environ, **env})
    seconds = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], r.returncode, (r.stderr or r.stdout).strip()[-2000:]))
    return seconds


class Tool:
    """A peer: its key (the issue's row it answers to), its name and, for
    each truth it is scored against, the command that writes its picture
    (one command may serve both truths; a peer with a shape for each
    aperture has one for each)."""

    def __init__(self, key, name, commands, env=None):
        self.key, self.name, self.env = key, name, env
        self.commands = commands  # aperture -> (argv, output path)

    def runs(self):
        """The distinct commands, each once."""
        seen = []
        for argv, out in self.commands.values():
            if (argv, out) not in seen:
                seen.append((argv, out))
        return seen


def defocara_has_lens(defocara):
    r = subprocess.run([defocara, "render", "--help"], capture_output=True, text=True)
    return "--lens" in r.stdout


def tools(bench, work, defocara, lens_hex_aperture="blades:6", with_deep=True):
    """Every peer available on this machine, for a scene (score.Bench)."""
    meta = bench.meta
    inp = bench.path(bench.m["input"])
    deep = bench.path(bench.m["deep"]) if with_deep and "deep" in bench.m else None
    fit = fit_sliders(meta, bench.depth)
    sliders = ["--focal-plane", "%g" % fit["focal_plane"], "--thickness", "%g" % fit["thickness"],
               "--bias", "%g" % fit["bias"], "--max-radius", "%g" % fit["max_radius"]]
    out = lambda name: os.path.join(work, name + ".exr")  # noqa: E731
    both = lambda argv, path: {"circle": (argv, path), "hex": (argv, path)}  # noqa: E731
    t = [Tool("plain", "Defocara plain, sliders fitted to the CoC",
              both([defocara, "render", "-q", inp, out("plain")] + sliders, out("plain"))),
         Tool("layered", "Defocara --layered, same sliders",
              both([defocara, "render", "-q", "--layered", inp, out("layered")] + sliders, out("layered")))]
    if deep:
        t.append(Tool("layered-deep", "Defocara --layered, deep input",
                      both([defocara, "render", "-q", "--layered", deep, out("layered-deep")] + sliders,
                           out("layered-deep"))))
    if defocara_has_lens(defocara):
        lens = ["--lens", "--fstop", "%g" % meta["fstop"], "--focal-length", "%g" % meta["focal_length_mm"],
                "--sensor-width", "%g" % meta["sensor_width_mm"], "--focus-distance", "%g" % meta["focus_distance_m"],
                "--depth-unit", "m"]
        for src, tag in [(inp, "")] + ([(deep, ", deep input")] if deep else []):
            stem = "lens" + ("-deep" if tag else "")
            t.append(Tool(stem, "Defocara --lens (--aperture %s for 6 blades)%s" % (lens_hex_aperture, tag), {
                "circle": ([defocara, "render", "-q", src, out(stem)] + lens, out(stem)),
                "hex": ([defocara, "render", "-q", src, out(stem + "-hex")] + lens + ["--aperture", lens_hex_aperture],
                        out(stem + "-hex"))}))
    blender = os.environ.get("BLENDER", "blender")
    commands = {}
    for blades, ap in ((0, "circle"), (6, "hex")):
        commands[ap] = ([blender, "--background", "--factory-startup", "--python-exit-code", "1", "--python",
                         os.path.join(HERE, "blender_defocus.py"), "--", "--input", inp, "--output",
                         out("blender-%s" % ap), "--focal-length", "%g" % meta["focal_length_mm"],
                         "--sensor-width", "%g" % meta["sensor_width_mm"], "--focus-distance",
                         "%g" % meta["focus_distance_m"], "--fstop", "%g" % meta["fstop"], "--blades", str(blades)],
                        out("blender-%s" % ap))
    t.append(Tool("blender", "Blender compositor Defocus, f-stop set to the physical law (circle; hexagon)", commands))
    # GEGL: the exact CoC over the op's radius, as a linear grey map.
    coc = score.coc_map(meta, bench.depth)
    radius = float(math.ceil(np.max(coc[np.isfinite(coc)])))
    mask = os.path.join(work, "gegl-coc.exr")
    exrio.write_grey(mask, (coc / radius).astype(np.float32))
    t.append(Tool("gegl", "GEGL lens-blur, a disc with the exact CoC as its map",
                  both(["gegl", inp, "-o", out("gegl"), "--", "gegl:lens-blur", "radius=%g" % radius,
                        "linear-mask=true", "aux=[", "gegl:load", "path=" + mask, "]"], out("gegl")),
                  env={"GEGL_THREADS": str(os.cpu_count() or 1)}))
    return t, fit
