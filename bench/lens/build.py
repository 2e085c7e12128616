#!/usr/bin/python3
"""The lens bench's renders, made with Blender (bench/lens/scene.py) or found
in the cache, and what is made of them: the pinhole input every tool gets,
the thin-lens truths (circular and 6-blade, two seeds each and their mean)
and the deep file of the layers rendered apart.

    /usr/bin/python3 bench/lens/build.py [--quick] [--scene NAME] [--build-dir DIR]

prints the path of the scene's manifest (JSON: every file, the render times).

The cache is $DEFOCARA_BENCH_CACHE, else ~/.cache/defocara-bench, never in
git. A render is kept under a key made of scene.py's bytes, the scene's module's
(bench/lens/scenes/), Blender's version and the render's own arguments:
editing a scene renders it again, nothing else does. Each render is made in a temporary folder and renamed when whole,
so an interrupted build leaves nothing half made. --quick divides every
sample count by 16 (a try of the whole chain in a few minutes; its scores are
not the bench's).
"""
import argparse
import ast
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exrio  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENE_PY = os.path.join(HERE, "scene.py")
BLENDER = os.environ.get("BLENDER", "blender")

# Samples per pixel. The points' light has its own count: a camera ray
# through the lens finds a point 5 px wide in its 20 px disc about once in 70
# samples, so a disc pixel of 2^18 samples holds some 3800 hits (1.6 %
# noise); it is rendered only over the discs (see scene.py). The rest of the
# frame is smooth under the lens: 1024 samples leave it some 50 dB clean.
SAMPLES = {"pinhole": 1024, "layer": 512, "lens-base": 1024, "lens-points": 1 << 18}
SEEDS = (1, 2)
APERTURES = ("circle", "hex")
QUICK_DIVISOR = 16


def scene_samples(scene):
    """A scene module's own SAMPLES (render -> samples per pixel, over the
    defaults), read from its source: the module itself runs only inside
    Blender."""
    path = os.path.join(HERE, "scenes", scene.replace("-", "_") + ".py")
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "SAMPLES" for t in node.targets):
            return ast.literal_eval(node.value)
    return {}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cache_root():
    return os.environ.get("DEFOCARA_BENCH_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "defocara-bench")


class Cache:
    def __init__(self, root, quick=False):
        self.root = os.path.join(root, "lens")
        self.quick = quick
        self._version = None

    def samples(self, kind, scene=None):
        n = scene_samples(scene).get(kind, SAMPLES[kind]) if scene else SAMPLES[kind]
        return max(16, n // QUICK_DIVISOR) if self.quick else n

    def blender_version(self):
        if self._version is None:
            out = subprocess.run([BLENDER, "--version"], capture_output=True, text=True, check=True).stdout
            self._version = out.splitlines()[0].strip()
        return self._version

    def key(self, scene, *parts):
        """scene.py's bytes, the scene's own module's, Blender's version and
        the render's arguments."""
        h = hashlib.sha256()
        for path in (SCENE_PY, os.path.join(HERE, "scenes", scene.replace("-", "_") + ".py")):
            with open(path, "rb") as f:
                h.update(f.read())
        h.update(self.blender_version().encode())
        h.update(json.dumps(parts).encode())
        return h.hexdigest()[:16]

    def render(self, scene, item, aperture="circle", seed=0, samples=1):
        """The folder of one render (render.exr, or crops.json and its crops,
        or meta.json; info.json with the time it took), made if missing."""
        args = ["--scene", scene, "--item", item, "--aperture", aperture, "--seed", str(seed),
                "--samples", str(samples)]
        name = "%s%s%s-n%d-%s" % (item, "" if item in ("meta", "pinhole") or item.startswith("layer-")
                                  else "-" + aperture, "-s%d" % seed if item.startswith("lens-") else "",
                                  samples, self.key(scene, args))
        folder = os.path.join(self.root, scene, name)
        if os.path.isdir(folder):
            return folder
        os.makedirs(os.path.join(self.root, scene), exist_ok=True)
        tmp = folder + ".tmp%d" % os.getpid()
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
        out = os.path.join(tmp, {"meta": "meta.json", "lens-points": "crops.json"}.get(item, "render.exr"))
        log("  blender: %s %s%s (%d samples)..." % (scene, item, " " + aperture if item.startswith("lens-") else "",
                                                    samples))
        start = time.monotonic()
        with open(os.path.join(tmp, "blender.log"), "w") as lf:
            rc = subprocess.run([BLENDER, "--background", "--factory-startup", "--python-exit-code", "1"] +
                                threads_args() + ["--python", SCENE_PY, "--"] + args + ["--out", out],
                                stdout=lf, stderr=subprocess.STDOUT).returncode
        seconds = time.monotonic() - start
        if rc != 0 or not os.path.exists(out):
            raise RuntimeError("blender failed (%d) on %s %s: see %s" % (rc, scene, item,
                                                                         os.path.join(tmp, "blender.log")))
        with open(os.path.join(tmp, "info.json"), "w") as f:
            json.dump({"args": args, "seconds": round(seconds, 2), "blender": self.blender_version()}, f)
        os.replace(tmp, folder)
        log("    %.1f s" % seconds)
        return folder


def threads_args():
    """Blender's --threads from $DEFOCARA_BENCH_THREADS (every core if unset):
    on a shared machine, a few cores leave room for others. The renders are
    the same whatever the count."""
    n = os.environ.get("DEFOCARA_BENCH_THREADS", "")
    return ["--threads", n] if n.isdigit() and int(n) > 0 else []


def seconds_of(folder):
    with open(os.path.join(folder, "info.json")) as f:
        return json.load(f)["seconds"]


def assemble_points(folder):
    """The points' light over the whole frame from its crops (0 elsewhere)."""
    path = os.path.join(folder, "points.exr")
    if os.path.exists(path):
        return path
    with open(os.path.join(folder, "crops.json")) as f:
        crops = json.load(f)
    frame = np.zeros((crops["height"], crops["width"], 3), np.float32)
    for c in crops["crops"]:
        x0, y0, x1, y1 = c["rect"]
        part = exrio.read(os.path.join(folder, c["file"]), ("R", "G", "B"))
        if part.shape[:2] != (y1 - y0, x1 - x0):
            raise RuntimeError("%s: a crop of %s for the rectangle %s" % (folder, part.shape[:2], c["rect"]))
        frame[y0:y1, x0:x1] = part
    exrio.write(path, frame, ("R", "G", "B"))
    return path


def deep_tool(build_dir):
    tool = os.path.join(build_dir, "bin", "defocara_deep_layers")
    if not os.access(tool, os.X_OK):
        raise RuntimeError("no %s (build the bench first: make build)" % tool)
    return tool


def build_scene(cache, scene, build_dir):
    """Every file the bench needs for a scene, and a manifest of them."""
    log("scene %s:" % scene)
    deep_tool(build_dir)
    meta_dir = cache.render(scene, "meta")
    with open(os.path.join(meta_dir, "meta.json")) as f:
        meta = json.load(f)
    times = {}
    pinhole = cache.render(scene, "pinhole", samples=cache.samples("pinhole", scene))
    times["pinhole"] = seconds_of(pinhole)
    layers = [cache.render(scene, "layer-" + g, samples=cache.samples("layer", scene)) for g in meta["groups"]]
    times["layers"] = sum(seconds_of(d) for d in layers)
    renders = {}
    for ap in APERTURES:
        for seed in SEEDS:
            base = cache.render(scene, "lens-base", ap, seed, cache.samples("lens-base", scene))
            points = cache.render(scene, "lens-points", ap, seed, cache.samples("lens-points", scene))
            renders[(ap, seed)] = (base, points)
            times["lens-base %s s%d" % (ap, seed)] = seconds_of(base)
            times["lens-points %s s%d" % (ap, seed)] = seconds_of(points)

    inputs = [pinhole] + layers + [d for pair in renders.values() for d in pair]
    key = hashlib.sha256("\n".join(os.path.basename(d) for d in inputs).encode()).hexdigest()[:16]
    products = os.path.join(cache.root, scene, "products-" + key)
    manifest_path = os.path.join(products, "manifest.json")
    if os.path.exists(manifest_path):
        point_current_at(products)
        return manifest_path
    tmp = products + ".tmp%d" % os.getpid()
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    m = {"scene": scene, "quick": cache.quick, "meta": meta, "render_seconds": times,
         "samples": {k: cache.samples(k, scene) for k in SAMPLES}, "seeds": list(SEEDS), "truth": {}}

    # The tools' input: the pinhole beauty, alpha and Z in one plain part.
    rgbaz = exrio.read(os.path.join(pinhole, "render.exr"), ("R", "G", "B", "A", "Z"))
    exrio.write(os.path.join(tmp, "input.exr"), rgbaz, ("R", "G", "B", "A", "Z"))
    m["input"] = "input.exr"

    for ap in APERTURES:
        seeds = []
        for seed in SEEDS:
            base, points = renders[(ap, seed)]
            t = exrio.read(os.path.join(base, "render.exr"), ("R", "G", "B", "A"))
            t[..., :3] += exrio.read(assemble_points(points), ("R", "G", "B"))
            name = "truth-%s-s%d.exr" % (ap, seed)
            exrio.write(os.path.join(tmp, name), t, ("R", "G", "B", "A"))
            seeds.append(t)
        exrio.write(os.path.join(tmp, "truth-%s.exr" % ap), np.mean(seeds, axis=0), ("R", "G", "B", "A"))
        m["truth"][ap] = {"mean": "truth-%s.exr" % ap,
                          "seeds": ["truth-%s-s%d.exr" % (ap, s) for s in SEEDS]}

    r = subprocess.run([deep_tool(build_dir), os.path.join(tmp, "deep.exr")] +
                       [os.path.join(d, "render.exr") for d in layers], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("defocara_deep_layers: " + r.stderr.strip())
    log("  " + r.stdout.strip().replace(tmp + "/", ""))
    m["deep"] = "deep.exr"
    m["layers"] = {g: os.path.join(d, "render.exr") for g, d in zip(meta["groups"], layers)}
    with open(os.path.join(tmp, "manifest.json"), "w") as f:
        json.dump(m, f, indent=1)
    shutil.rmtree(products, ignore_errors=True)
    os.replace(tmp, products)
    point_current_at(products)
    return manifest_path


def point_current_at(products):
    """SCENE/current (SCENE/current-quick for --quick) names the products
    last built, for whoever wants the files without the bench."""
    with open(os.path.join(products, "manifest.json")) as f:
        quick = json.load(f)["quick"]
    link = os.path.join(os.path.dirname(products), "current-quick" if quick else "current")
    tmp = link + ".tmp%d" % os.getpid()
    if os.path.lexists(tmp):
        os.remove(tmp)
    os.symlink(os.path.basename(products), tmp)
    os.replace(tmp, link)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--scene", default="street")
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build", "default"))
    a = ap.parse_args()
    print(build_scene(Cache(cache_root(), a.quick), a.scene, os.path.abspath(a.build_dir)))


if __name__ == "__main__":
    main()
