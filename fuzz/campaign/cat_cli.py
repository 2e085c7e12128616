"""Bad command lines: every option of render, probe, view, farm and the
others given values of the wrong kind, out of range, empty, huge, not
UTF-8 or holding what a terminal obeys, options repeated and in conflict,
and random mixtures of them from a fixed seed."""
import os
import signal

import exr
from common import put
from runner import Case

VALUES = ["", "0", "-1", "1e999", "nan", "inf", "-inf", "0x10", "1,2,3", "99999999999999999999999", "-0", "1e-320",
          "\x9b2J", "\xff", "a" * 5000, " 5", "5 ", "5,", ":", "1:", "--", "-", "1G", "1/0"]
RENDER_OPTIONS = ["--depth", "--depth-channel", "--depth-range", "--layer", "--view", "--focal-plane", "--max-radius",
                  "--thickness", "--bias", "--output-bits", "--input-colorspace", "--output-colorspace", "--ocio",
                  "--ocio-display", "--ocio-view", "--ocio-look", "--scale", "--bits", "--png-compression", "--focus-at",
                  "--frames", "--threads", "--max-memory", "--module", "--fstop", "--focal-length", "--sensor-width",
                  "--focus-distance", "--depth-unit", "--coc-map", "--coc-channel", "--aperture", "--squeeze", "--bloom"]
FLAGS = ["--depth-invert", "--resample-depth", "--only-color", "--keep-nonfinite", "--layered", "--empty-far", "--lens",
         "--coc-normalized", "--skip-existing", "-v", "-q"]
MEMORY = ["0", "1", "1.5", "-1G", "1e30G", "18446744073709551616K", "NaNG", "infG", " 1G", "1G ", "1GB", "1 G", "1g",
          "0.0001K", "16E", "1T", "9999999T", "0x10M", "1,5G", "1.5.5G", "+1G", "1KiB", "1Gb"]


def run(ctx):
    d = ctx.folder("cli", "files")
    src = put(os.path.join(d, "in.exr"), exr.write([exr.frame_part()]))
    rng = ctx.rng
    lines = []
    for opt in RENDER_OPTIONS:
        for v in VALUES:
            lines.append(("render-%s-%d" % (opt.strip("-"), VALUES.index(v)), ["render", src, "OUT/o.exr", opt, v]))
    for v in MEMORY:
        lines.append(("max-memory-%d" % MEMORY.index(v), ["render", src, "OUT/o.exr", "--max-radius", "3",
                                                          "--max-memory", v]))
    for n in range(1, 13):  # random mixtures
        for k in range(12):
            args = ["render", src, "OUT/o.####.exr" if k % 3 == 0 else "OUT/o.exr"]
            for _ in range(n):
                if rng.random() < 0.3:
                    args.append(rng.choice(FLAGS))
                else:
                    args += [rng.choice(RENDER_OPTIONS), rng.choice(VALUES + ["2", "5", "1-3", "x.exr"])]
            lines.append(("mix-%d-%d" % (n, k), args))
    others = [
        ["probe", src, "--at", "1e9,1e9"], ["probe", src, "--at", "-2147483649,0"], ["probe", src, "--window", "x"],
        ["probe", src, "--at", "1,1", "--window", "layer", "--focal-plane", "nan"], ["about", "extra"],
        ["info", "--module", "/dev/zero"], ["info", "--module", "/proc/self/exe"], ["demo", "OUT/d.png", "--size", "0,0"],
        ["demo", "OUT/d.png", "--size", "100000,100000"], ["demo", "OUT/d.png", "--size", "-5,5"],
        ["demo", "OUT/d.exr", "--scene-only", "--frames", "1-100000"], ["demo", "OUT/d.png", "--size", "7,7"],
        ["view", src, "--port", "0"], ["view", src, "--port", "99999"], ["view", src, "--port", "-1"],
        ["view", src, "--listen", "256.0.0.1"], ["view", src, "--listen", ""], ["view", src, "--scale", "1/3"],
        ["view", "/dev/zero"], ["view", src, "--output", "/dev/null"], ["view", src, "--output-dir", "/proc"],
        ["farm"], ["farm", "submit"], ["farm", "status"], ["farm", "status", "x"], ["farm", "status", "-1"],
        ["farm", "status", "99999999999999999999"], ["farm", "retry", ""], ["farm", "frobnicate"],
        ["completion"], ["completion", "fish"], ["completion", "bash", "extra"],
        ["--version", "extra"], ["-v", "-q", "about"], ["render", "--help", "extra"], ["render", src],
        ["render", src, "OUT/o.exr", "--", "--max-radius", "3"], ["render", "--", src, "OUT/o.exr"],
        ["render", src, "OUT/o.exr", "--max-radius", "3", "--max-radius", "4"],
        ["render", src, "OUT/o.exr", "--focal-plane", "3", "--focus-at", "1,1"],
        ["render", src, "OUT/o.exr", "--lens", "--layered", "--fstop", "2", "--focal-length", "50"],
        ["render", src, "OUT/o.exr", "--lens", "--bits", "8", "--fstop", "2", "--focal-length", "50"],
        ["render", src, "OUT/o.exr", "--fstop", "2"], ["render", src, "OUT/o.exr", "--coc-normalized"],
        ["render", src, "OUT/\x9b\xff.exr", "--max-radius", "3"], ["render", src + "\x9b", "OUT/o.exr"],
    ]
    for i, a in enumerate(others):
        lines.append(("other-%02d" % i, a))
    cases = []
    for name, args in lines:
        cd = ctx.folder("cli", name)
        out = os.path.join(cd, "out")
        os.makedirs(out, exist_ok=True)
        put(os.path.join(out, "o.exr"), b"an old output\n")
        full = [a.replace("OUT/", out + "/") for a in args]
        view = args and args[0] == "view"
        limit = args and args[0] == "render" and "--max-memory" not in args
        cases.append(Case("cli", name, full + (["--max-memory", "512M"] if limit else []),
                          cd, inputs=[d], outputs=[out], timeout=8 if view else 60,
                          statuses=(0, 1, 2) if not view else (0, 1, 2)))
        if view:
            # A viewer that started runs until stopped: Ctrl-C after 3 s.
            cases[-1].send = (signal.SIGINT, 3.0)
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
