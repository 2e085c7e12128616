"""Frame patterns and ranges: every spelling of a pattern and many that are
none (printf's other conversions, two patterns, a pattern in a folder),
oiiotool's frames in the name, --frames of every odd shape up to the host's
time range, outputs whose pattern lands on the inputs (the same file by
another spelling, a link, a folder's link), old outputs kept by
--skip-existing, holes and a damaged frame among good ones, keyframes."""
import os

import exr
from common import put
from runner import Case

RENDER = ["-q", "--max-radius", "3", "--focal-plane", "5"]


def sequence(folder, frames, name="f.%04d.exr", damaged=()):
    os.makedirs(folder, exist_ok=True)
    data = exr.write([exr.frame_part(w=24, h=16)])
    for f in frames:
        body = data[:len(data) // 2] if f in damaged else data
        put(os.path.join(folder, name % f if "%" in name else name.replace("#", str(f))), body)


def without(opt):
    """The render options but `opt` and its value."""
    out, skip = [], False
    for a in RENDER:
        if skip:
            skip = False
        elif a == opt:
            skip = True
        else:
            out.append(a)
    return out


def case(ctx, name, args, frames=range(1, 7), seq_name="f.%04d.exr", damaged=(), old=(), prep=None, limit="256M",
         timeout=90, statuses=(0, 1, 2), render=RENDER):
    d = ctx.folder("frames", name)
    ind, outd = os.path.join(d, "in"), os.path.join(d, "out")
    sequence(ind, frames, seq_name, damaged)
    os.makedirs(outd, exist_ok=True)
    for f in old:
        put(os.path.join(outd, "o.%04d.exr" % f), b"an old frame the run must keep or replace whole\n")
    if prep:
        prep(d, ind, outd)
    full = [a.replace("IN/", ind + "/").replace("OUT/", outd + "/") for a in args]
    return Case("frames", name, full + render + ["--max-memory", limit], d, inputs=[ind], outputs=[outd],
                timeout=timeout, statuses=statuses)


def run(ctx):
    cases = []
    spellings = ["f.####.exr", "f.#.exr", "f.@@@@.exr", "f.%04d.exr", "f.$F4.exr", "f.%d.exr", "f.###.exr", "f.$F.exr",
                 "f.%4d.exr", "f.%-4d.exr", "f.%+04d.exr", "f.%04x.exr", "f.%s.exr", "f.%n.exr", "f.%%04d.exr",
                 "f.%.4d.exr", "f.%04ld.exr", "f.%0d.exr", "f.%00004d.exr", "f.$F04.exr", "f.$F-1.exr", "f.@#@#.exr",
                 "f.#.#.exr", "f.####.####.exr", "f.####", "f.exr.####", "f.%04d%04d.exr", "f.1-6#.exr",
                 "f.1-6x2#.exr", "f.6-1#.exr", "f.-5-5#.exr", "f.1-3,5#.exr", "f.0-0#.exr", "f.1-99999999#.exr",
                 "f.$F99.exr", "f.%099d.exr", "f.%064d.exr", "f.%065d.exr", "f." + "#" * 64 + ".exr",
                 "f." + "#" * 65 + ".exr", "f.%*d.exr", "f.%1$d.exr", "f.%04d.exr\n", "f.\u0663\u0663.exr",
                 "f.%04d.EXR", "f.%04d.exr.exr"]
    for i, s in enumerate(spellings):
        cases.append(case(ctx, "in-spelling-%02d" % i, ["render", "IN/" + s, "OUT/o.####.exr"]))
        cases.append(case(ctx, "out-spelling-%02d" % i, ["render", "IN/f.####.exr", "OUT/" + s.replace("f.", "o.")]))
    # Negative frames and frame 0 on disk.
    cases.append(case(ctx, "negative-on-disk", ["render", "IN/f.####.exr", "OUT/o.####.exr"], frames=range(-3, 3)))
    cases.append(case(ctx, "negative-frames-option", ["render", "IN/f.####.exr", "OUT/o.####.exr", "--frames", "-3--1"],
                      frames=range(-3, 3)))
    # Outputs that land on the inputs.
    landings = {
        "same-files-other-spelling": (["render", "IN/f.####.exr", "IN/f.%04d.exr"], range(1, 7), None),
        "same-through-dotdot": (["render", "IN/f.####.exr", "OUT/../in/f.#.exr"], range(1, 7), None),
        "same-at-frame-1000": (["render", "IN/f.####.exr", "IN/f.%d.exr"], range(998, 1003), None),
        "same-at-frame-1000-3-digits": (["render", "IN/f.####.exr", "IN/f.%03d.exr"], range(998, 1003), None),
        "output-is-depth": (["render", "IN/f.####.exr", "IN/d.####.exr", "--depth", "IN/d.####.exr"], range(1, 7),
                            lambda d, i, o: sequence(i, range(1, 7), "d.%04d.exr")),
        "output-folder-links-to-input": (["render", "IN/f.####.exr", "OUT/link/f.%04d.exr"], range(1, 7),
                                         lambda d, i, o: os.symlink(i, os.path.join(o, "link"))),
        "output-frame-hard-link": (["render", "IN/f.####.exr", "OUT/o.####.exr"], range(1, 7),
                                   lambda d, i, o: os.link(os.path.join(i, "f.0003.exr"), os.path.join(o, "o.0003.exr"))),
        "output-frame-symlink": (["render", "IN/f.####.exr", "OUT/o.####.exr"], range(1, 7),
                                 lambda d, i, o: os.symlink(os.path.join(i, "f.0004.exr"), os.path.join(o, "o.0004.exr"))),
        "output-frame-symlink-skip": (["render", "IN/f.####.exr", "OUT/o.####.exr", "--skip-existing"], range(1, 7),
                                      lambda d, i, o: os.symlink(os.path.join(i, "f.0004.exr"),
                                                                 os.path.join(o, "o.0004.exr"))),
        "output-frame-is-folder": (["render", "IN/f.####.exr", "OUT/o.####.exr"], range(1, 7),
                                   lambda d, i, o: os.mkdir(os.path.join(o, "o.0002.exr"))),
        "output-frame-is-fifo": (["render", "IN/f.####.exr", "OUT/o.####.exr"], range(1, 7),
                                 lambda d, i, o: os.mkfifo(os.path.join(o, "o.0002.exr"))),
        "output-single-into-sequence": (["render", "IN/f.0001.exr", "IN/f.%04d.exr"], range(1, 7), None),
        "input-folder-pattern": (["render", "IN/f.####.exr", "OUT/####/o.####.exr"], range(1, 7), None),
    }
    for name, (args, frames, prep) in landings.items():
        cases.append(case(ctx, "lands-" + name, args, frames=frames, prep=prep))
    # --frames as typed.
    ranges = ["1-6", "1-6x2", "6-1", "1-6x0", "1-6x-1", "0", "-0", "1,1,1", "5,1", "1-", "-", "x", "1x2", ",", " 1",
              "1 ", "1-2147483647", "-2147483648", "99999999999999999999", "1e3", "0x10", "1-3,2-4", "", "+5",
              "\u0663", "1\u20133", "1-6x3000000000", "1-43000000", "-21474836-21474836", "1-6,", ",1-6", "1--6",
              "1-6x", "x2", "1-6x2x2", "3", "7", "2-4,9", "1-6 x2"]
    for i, r in enumerate(ranges):
        cases.append(case(ctx, "range-%02d" % i, ["render", "IN/f.####.exr", "OUT/o.####.exr", "--frames", r],
                          timeout=120, limit="1G"))
    # Old outputs, --skip-existing, holes, a damaged frame.
    cases.append(case(ctx, "skip-existing-keeps-old", ["render", "IN/f.####.exr", "OUT/o.####.exr", "--skip-existing"],
                      old=(2, 5)))
    cases.append(case(ctx, "old-outputs-replaced", ["render", "IN/f.####.exr", "OUT/o.####.exr"], old=(2, 5)))
    cases.append(case(ctx, "holes", ["render", "IN/f.####.exr", "OUT/o.####.exr"], frames=[1, 2, 4, 7, 8]))
    cases.append(case(ctx, "holes-with-frames", ["render", "IN/f.####.exr", "OUT/o.####.exr", "--frames", "1-8"],
                      frames=[1, 2, 4, 7, 8]))
    cases.append(case(ctx, "damaged-frame-old-kept", ["render", "IN/f.####.exr", "OUT/o.####.exr"], damaged=(3,),
                      old=(3, 4)))
    cases.append(case(ctx, "all-damaged", ["render", "IN/f.####.exr", "OUT/o.####.exr"], damaged=range(1, 7),
                      old=(1,)))
    cases.append(case(ctx, "many-frames", ["render", "IN/f.####.exr", "OUT/o.####.exr"], frames=range(1, 401),
                      timeout=180))
    # Keyframes.
    keys = ["1:5,6:8", "1:5,1:6", "0:5,999999:8", ",".join("%d:%d" % (i, i % 9 + 1) for i in range(1, 5001)),
            "-21474836:1,21474836:9", "1:nan", "1:1e309", "1:5,", ":5", "1:", "1:5:6", "1.5:5"]
    for i, k in enumerate(keys):
        for opt in ("--focal-plane", "--max-radius", "--thickness", "--bias"):
            cases.append(case(ctx, "keys-%02d%s" % (i, opt), ["render", "IN/f.####.exr", "OUT/o.####.exr", opt, k],
                              render=without(opt)))
    for i, k in enumerate(["1:10,20", "1:10,20,6:30,10", "1:999999,1", "1:-1,-1", "99:10,10", "1:10,20,1:10,20"]):
        cases.append(case(ctx, "focus-at-keys-%d" % i, ["render", "IN/f.####.exr", "OUT/o.####.exr", "--focus-at", k],
                          render=without("--focal-plane")))
    if ctx.quick:
        cases = cases[::4]
    ctx.run(cases)
