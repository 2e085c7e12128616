#!/usr/bin/python3
"""The lens bench, whole: the scene's renders built or found in the cache,
every peer run side by side on the pinhole input (runs interleaved, median
times), each scored against the circular and the 6-blade truth, the table
printed. scripts/bench-lens runs it.

    /usr/bin/python3 bench/lens/run.py [--build-dir DIR] [--runs N] [--quick]
        [--scene NAME] [--lens-hex-aperture SPEC] [--keep DIR] [--markdown] [--coc-law]

--keep DIR leaves the peers' pictures there (default: a temporary folder,
removed). --lens-hex-aperture is what --lens is given for the 6-blade truth
(default blades:6; Cycles' hexagon at rotation 0 has a corner straight up).
--coc-law adds the CoC law check (coc_law.py) after the table.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build  # noqa: E402
import exrio  # noqa: E402
import peers  # noqa: E402
import reference  # noqa: E402
import score  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def fmt(s):
    """frame / bands / highlights | highlights at edges"""
    if not s:
        return "-"
    return " / ".join("%5.2f" % s[r] for r in score.REGIONS[:3]) + " | %5.2f" % s[score.REGIONS[3]]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build", "default"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--scene", default="street")
    ap.add_argument("--lens-hex-aperture", default="blades:6")
    ap.add_argument("--keep")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--coc-law", action="store_true")
    a = ap.parse_args()
    build_dir = os.path.abspath(a.build_dir)
    defocara = os.path.join(build_dir, "bin", "defocara")
    if not os.access(defocara, os.X_OK):
        sys.exit("bench-lens: no %s (make build)" % defocara)

    cache = build.Cache(build.cache_root(), a.quick)
    manifest = build.build_scene(cache, a.scene, build_dir)
    bench = score.Bench(manifest)
    work = a.keep or tempfile.mkdtemp(prefix="defocara-bench-lens-")
    os.makedirs(work, exist_ok=True)
    try:
        tools, fit = peers.tools(bench, work, defocara, a.lens_hex_aperture)
        times = {}
        for run in range(a.runs):
            build.log("run %d of %d" % (run + 1, a.runs))
            order = tools[run % len(tools):] + tools[:run % len(tools)]  # a new order each run
            for tool in order:
                for argv, out in tool.runs():
                    times.setdefault(tool.name, []).append(peers.timed(argv, tool.env))
        rows = []
        for tool in tools:
            s = {}
            for aperture, (argv, out) in tool.commands.items():
                s[aperture] = bench.score(exrio.read(out, ("R", "G", "B")))[aperture]
            rows.append((tool.name, s, statistics.median(times[tool.name])))
        if "layers" in bench.m:
            s = {ap: bench.score(reference.from_layers(bench, blades)[..., :3])[ap]
                 for ap, blades in (("circle", 0), ("hex", 6))}
            rows.append(("the layers rendered apart, spread at the exact CoC, laid over (numpy)", s, None))
        noise = bench.noise_floor()
        shape = {"hex": score.scores(bench.truths["hex"], bench.truths["circle"], bench.masks)}
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)

    m, meta = bench.m, bench.meta
    plain = rows[0][2]
    load = open("/proc/loadavg").read().split()[:3]
    print("lens bench, scene %s%s: %dx%d, %g mm f/%g on a %g mm sensor, focus %g m (CoC %.2f px*m |1/s - 1/z|), "
          "largest CoC %.1f px" % (a.scene, " (QUICK: 1/16 of the samples)" if m["quick"] else "", meta["width"],
                                   meta["height"], meta["focal_length_mm"], meta["fstop"], meta["sensor_width_mm"],
                                   meta["focus_distance_m"], meta["coc_px_m"],
                                   float(score.coc_map(meta, bench.depth).max())))
    print("truth: Cycles, thin lens, %d + %d samples (the points' light apart), mean of seeds %s; "
          "regions: bands %.1f %%, highlights %.1f %%, at edges %.1f %% of the frame" %
          (m["samples"]["lens-base"], m["samples"]["lens-points"], "+".join(map(str, m["seeds"])),
           100 * bench.masks["bands"].mean(), 100 * bench.masks["highlights"].mean(),
           100 * bench.masks["edge_highlights"].mean()))
    coc = score.coc_map(meta, bench.depth)
    free = [p["name"][5:] for p in meta["points"] if score.is_free(p, meta, bench.depth, coc)]
    placed = [p["name"][5:] for p in meta["points"] if p.get("at_edge")]
    print("HDR points free: %s; at edges: %s (the scene placed %s beside edges)" % (
        " ".join(free), " ".join(p["name"][5:] for p in meta["points"] if p["name"][5:] not in free),
        " ".join(placed) or "none"))
    if set(placed) & set(free):
        print("warning: the scene placed %s beside an edge, and no nearer blur meets them"
              % " ".join(sorted(set(placed) & set(free))))
    print("sliders fitted to the CoC (plain, --layered): focal plane %g, thickness %g, bias %g, max radius %g "
          "(nominal radius off the CoC by %.1f px rms over the frame)" %
          (fit["focal_plane"], fit["thickness"], fit["bias"], fit["max_radius"], fit["rms_px"]))
    print("%d runs a tool, interleaved, median times; %d cores, load %s" % (a.runs, os.cpu_count(), " ".join(load)))
    print("PSNR in dB, linear light, peak 1: frame / depth-edge bands / highlight regions | highlights at edges")
    print()
    if a.markdown:
        print("| tool | circular truth | 6-blade truth | time, x Defocara plain |")
        print("|---|---|---|---|")
        for name, s, t in rows:
            print("| %s | %s | %s | %s |" % (name, fmt(s.get("circle")), fmt(s.get("hex")),
                                             "–" if t is None else "%.2f (%.2f s)" % (t / plain, t)))
        print("| the truth's own noise (two seeds) | %s | %s | – |" % (fmt(noise["circle"]), fmt(noise["hex"])))
        print("| the 6-blade truth against the circular one | – | %s | – |" % fmt(shape["hex"]))
    else:
        width = max(len(r[0]) for r in rows) + 2
        print("%-*s %-31s %-31s %s" % (width, "tool", "circular truth", "6-blade truth", "time x plain"))
        for name, s, t in rows:
            print("%-*s %-31s %-31s %s" % (width, name, fmt(s.get("circle")), fmt(s.get("hex")),
                                           "    -" if t is None else "%5.2f  (%.2f s)" % (t / plain, t)))
        print("%-*s %-31s %-31s" % (width, "the truth's own noise (two seeds)", fmt(noise["circle"]),
                                    fmt(noise["hex"])))
        print("%-*s %-31s %-31s" % (width, "the 6-blade truth against the circular", "-", fmt(shape["hex"])))
    if not peers.defocara_has_lens(defocara):
        print("\n(defocara render has no --lens yet: its rows appear once it does)")
    if a.coc_law:
        print()
        sys.stdout.flush()
        import coc_law
        sys.argv = [sys.argv[0]] + (["--quick"] if a.quick else [])
        coc_law.main()


if __name__ == "__main__":
    main()
