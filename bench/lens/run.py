#!/usr/bin/python3
"""The lens bench, whole: each scene's renders built or found in the cache,
every peer run side by side on the pinhole input (runs interleaved, median
times), each scored against the circular and the 6-blade truth, a table a
scene printed. scripts/bench-lens runs it.

    /usr/bin/python3 bench/lens/run.py [--build-dir DIR] [--runs N] [--quick]
        [--scene NAME]... [--lens-hex-aperture SPEC] [--keep DIR] [--markdown] [--coc-law]

The scenes are issue-like (calibrated to the issue's table of peers; its
figures are printed beside ours) and street (harder: brighter points, three
of them 3 px from an edge), unless --scene names others. --keep DIR leaves
the peers' pictures there, a folder a scene (default: a temporary folder,
removed). --lens-hex-aperture is what --lens is given for the 6-blade truth
(default blades:6; Cycles' hexagon at rotation 0 has a corner straight up).
--coc-law adds the CoC law check (coc_law.py) after the tables.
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
import prototypes  # noqa: E402
import score  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENES = ("issue-like", "street")

# The issue's table on its hidden scene (circular truth): frame / bands /
# highlights, by the key of the row that answers to it.
ISSUE = {"plain": (26.4, 22.9, 18.9), "layered": (27.6, 24.8, 20.0), "blender": (30.1, 24.8, 23.5),
         "gegl": (33.1, 28.0, 27.3), "scatter": (35.4, 30.3, 29.3), "over": (41.0, 36.0, 33.0),
         "noise": (47.0, 45.1, 37.9), "lens": (35.0, 30.0, 29.0)}
ISSUE_NOTE = {"over": "near", "lens": "target, at least"}
CALIBRATED = ("issue-like",)


def fmt(s):
    """frame / bands / highlights | highlights at edges"""
    if not s:
        return "-"
    return " / ".join("%5.2f" % s[r] for r in score.REGIONS[:3]) + " | %5.2f" % s[score.REGIONS[3]]


def fmt_issue(key):
    if key not in ISSUE:
        return "-"
    return " / ".join("%4.1f" % v for v in ISSUE[key]) + (" (%s)" % ISSUE_NOTE[key] if key in ISSUE_NOTE else "")


def yardsticks(bench):
    """The numpy yardsticks' rows: (key, name, scores by aperture)."""
    rgba, depth = prototypes.pinhole_of(bench)
    scatter = {ap: prototypes.from_pinhole(bench.meta, rgba, depth, blades)[..., :3]
               for ap, blades in (("circle", 0), ("hex", 6))}
    rows = [("scatter", "layered disc scatter with the exact CoC, from the pinhole (numpy)",
             {ap: bench.score(p)[ap] for ap, p in scatter.items()})]
    if "layers" in bench.m:
        rows.append(("over", "the same from the layers rendered apart (hidden surfaces known)",
                     {ap: bench.score(prototypes.from_layers(bench, blades)[..., :3])[ap]
                      for ap, blades in (("circle", 0), ("hex", 6))}))
    # What the shape alone is worth: the disc scatter against the 6-blade
    # truth, beside the hexagon scatter's score against it.
    rows.append(("shape-blind", "the disc scatter against the 6-blade truth (the shape's worth: the hex above - this)",
                 {"hex": bench.score(scatter["circle"])["hex"]}))
    return rows


def scene_table(a, scene, build_dir, defocara, work):
    cache = build.Cache(build.cache_root(), a.quick)
    manifest = build.build_scene(cache, scene, build_dir)
    bench = score.Bench(manifest)
    tools, fit = peers.tools(bench, work, defocara, a.lens_hex_aperture)
    times = {}
    for run in range(a.runs):
        build.log("%s: run %d of %d" % (scene, run + 1, a.runs))
        order = tools[run % len(tools):] + tools[:run % len(tools)]  # a new order each run
        for tool in order:
            for argv, out in tool.runs():
                times.setdefault(tool.name, []).append(peers.timed(argv, tool.env))
    rows = []
    for tool in tools:
        s = {}
        for aperture, (argv, out) in tool.commands.items():
            s[aperture] = bench.score(exrio.read(out, ("R", "G", "B")))[aperture]
        rows.append((tool.key, tool.name, s, statistics.median(times[tool.name])))
    rows += [(k, n, s, None) for k, n, s in yardsticks(bench)]
    rows.append(("noise", "the truth's own noise (two seeds)", bench.noise_floor(), None))
    rows.append(("shape", "the 6-blade truth against the circular one",
                 {"hex": score.scores(bench.truths["hex"], bench.truths["circle"], bench.masks)}, None))
    print_table(a, scene, bench, fit, rows)


def print_table(a, scene, bench, fit, rows):
    m, meta = bench.m, bench.meta
    plain = rows[0][3]
    load = open("/proc/loadavg").read().split()[:3]
    print("lens bench, scene %s%s: %dx%d, %g mm f/%g on a %g mm sensor, focus %g m (CoC %.2f px*m |1/s - 1/z|), "
          "largest CoC %.1f px" % (scene, " (QUICK: 1/16 of the samples)" if m["quick"] else "", meta["width"],
                                   meta["height"], meta["focal_length_mm"], meta["fstop"], meta["sensor_width_mm"],
                                   meta["focus_distance_m"], meta["coc_px_m"],
                                   float(score.coc_map(meta, bench.depth).max())))
    print("truth: Cycles, thin lens, %d + %d samples (the points' light apart), mean of seeds %s; "
          "regions: bands %.1f %%, highlights %.1f %% (at edges %.1f %%) of the frame" %
          (m["samples"]["lens-base"], m["samples"]["lens-points"], "+".join(map(str, m["seeds"])),
           100 * bench.masks["bands"].mean(), 100 * bench.masks["highlights"].mean(),
           100 * bench.masks["edge_highlights"].mean()))
    coc = score.coc_map(meta, bench.depth)
    free = [p["name"][5:] for p in meta["points"] if score.is_free(p, meta, bench.depth, coc)]
    placed = [p["name"][5:] for p in meta["points"] if p.get("at_edge")]
    print("HDR points free: %s; at edges: %s (the scene placed %s beside edges)" % (
        " ".join(free) or "none", " ".join(p["name"][5:] for p in meta["points"] if p["name"][5:] not in free),
        " ".join(placed) or "none"))
    if set(placed) & set(free):
        print("warning: the scene placed %s beside an edge, and no nearer blur meets them"
              % " ".join(sorted(set(placed) & set(free))))
    print("sliders fitted to the CoC (plain, --layered): focal plane %g, thickness %g, bias %g, max radius %g "
          "(nominal radius off the CoC by %.1f px rms over the frame)" %
          (fit["focal_plane"], fit["thickness"], fit["bias"], fit["max_radius"], fit["rms_px"]))
    print("%d runs a tool, interleaved, median times; %d cores, load %s" % (a.runs, os.cpu_count(), " ".join(load)))
    print("PSNR in dB, linear light, peak 1: frame / depth-edge bands / highlight regions | highlights at edges")
    issue = scene in CALIBRATED
    print()
    if a.markdown:
        print("| tool | circular truth | 6-blade truth |%s time, x Defocara plain |" % (" the issue's |" if issue else ""))
        print("|---|---|---|%s---|" % ("---|" if issue else ""))
        for key, name, s, t in rows:
            print("| %s | %s | %s |%s %s |" % (name, fmt(s.get("circle")), fmt(s.get("hex")),
                                               " %s |" % fmt_issue(key) if issue else "",
                                               "–" if t is None else "%.2f (%.2f s)" % (t / plain, t)))
    else:
        width = max(len(r[1]) for r in rows) + 2
        print("%-*s %-31s %-31s %s%s" % (width, "tool", "circular truth", "6-blade truth",
                                         "%-24s " % "the issue's" if issue else "", "time x plain"))
        for key, name, s, t in rows:
            print("%-*s %-31s %-31s %s%s" % (width, name, fmt(s.get("circle")), fmt(s.get("hex")),
                                             "%-24s " % fmt_issue(key) if issue else "",
                                             "    -" if t is None else "%5.2f  (%.2f s)" % (t / plain, t)))
    print()
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build", "default"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--scene", action="append")
    ap.add_argument("--lens-hex-aperture", default="blades:6")
    ap.add_argument("--keep")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--coc-law", action="store_true")
    a = ap.parse_args()
    build_dir = os.path.abspath(a.build_dir)
    defocara = os.path.join(build_dir, "bin", "defocara")
    if not os.access(defocara, os.X_OK):
        sys.exit("bench-lens: no %s (make build)" % defocara)
    for scene in a.scene or SCENES:
        work = os.path.join(a.keep, scene) if a.keep else tempfile.mkdtemp(prefix="defocara-bench-lens-")
        os.makedirs(work, exist_ok=True)
        try:
            scene_table(a, scene, build_dir, defocara, work)
        finally:
            if not a.keep:
                shutil.rmtree(work, ignore_errors=True)
    if not peers.defocara_has_lens(defocara):
        print("(defocara render has no --lens yet: its rows appear once it does)")
    if a.coc_law:
        sys.stdout.flush()
        import coc_law
        sys.argv = [sys.argv[0]] + (["--quick"] if a.quick else [])
        coc_law.main()


if __name__ == "__main__":
    main()
