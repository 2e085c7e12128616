"""The hostile campaign against the built command (scripts/campaign runs
this): hundreds of runs of `defocara` on damaged and hostile files, colour
configurations, frame patterns, command lines, signals and full disks, each
run measured (see runner.py) and a table of what was found printed at the
end. The viewer, the farm and the layered and lens renderers' edge cases
are their own test tables' (tests/cli/, tests/browser/), not this yet.
"""
import argparse
import collections
import faulthandler
import importlib
import json
import os
import random
import shlex
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import runner as runner_mod  # noqa: E402

CATEGORIES = ["exr", "flat", "colour", "ocio", "frames", "cli", "signals", "disk"]


class Context:
    def __init__(self, args, runner, root):
        self.args = args
        self.runner = runner
        self.root = root
        self.bin = runner.binary
        self.jobs = args.jobs
        self.quick = args.quick
        self.asan = args.asan
        self.seed = args.seed
        self.rng = random.Random(args.seed)
        self.extra_results = []  # results a category measures itself (the viewer's requests)

    def folder(self, *names):
        p = os.path.join(self.root, *names)
        os.makedirs(p, exist_ok=True)
        return p

    def run(self, cases):
        return self.runner.run_all(list(cases), self.jobs)


def main():
    # `kill -USR1` prints where every thread of the campaign is.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", help="the command to try (default: build/default/bin/defocara, or build/asan's with --asan)")
    ap.add_argument("--asan", action="store_true", help="the ASan build: longer timeouts, memory not compared")
    ap.add_argument("--only", default="", help="categories, comma-separated: " + ",".join(CATEGORIES))
    ap.add_argument("--skip", default="", help="categories to leave out")
    ap.add_argument("--jobs", type=int, default=6, help="runs at once (default 6)")
    ap.add_argument("--seed", type=int, default=20250601)
    ap.add_argument("--quick", action="store_true", help="a small part of each category")
    ap.add_argument("--work", help="the folder to work in (default: a new one in /tmp, removed at the end)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--log", help="one JSON line per run into this file")
    args = ap.parse_args()
    binary = args.bin or os.path.join(repo, "build", "asan" if args.asan else "default", "bin", "defocara")
    if not os.access(binary, os.X_OK):
        sys.exit("campaign: %s is not built (make build%s)" % (binary, "-asan" if args.asan else ""))
    binary = os.path.abspath(binary)
    root = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="defocara-campaign-")
    os.makedirs(root, exist_ok=True)
    log = open(args.log, "w") if args.log else None
    run = runner_mod.Runner(binary, asan=args.asan, timeout_scale=8.0 if args.asan else 1.0, log=log)
    ctx = Context(args, run, root)
    if not args.asan:
        print("campaign: a run that loads the image library's plug-in peaks at %.0f MB whatever it reads (the floor)"
              % (run.measure_floor(os.path.join(root, "floor")) / 2**20), file=sys.stderr)
    chosen = [c for c in (args.only.split(",") if args.only else CATEGORIES) if c]
    chosen = [c for c in chosen if c not in args.skip.split(",")]
    started = time.monotonic()
    try:
        for name in chosen:
            if name not in CATEGORIES:
                sys.exit("campaign: no category %s (%s)" % (name, ", ".join(CATEGORIES)))
            t = time.monotonic()
            before = len(run.results) + len(ctx.extra_results)
            mod = importlib.import_module("cat_" + name)
            mod.run(ctx)
            n = len(run.results) + len(ctx.extra_results) - before
            print("campaign: %-8s %5d runs in %5.0f s" % (name, n, time.monotonic() - t), file=sys.stderr, flush=True)
    finally:
        report(run.results + ctx.extra_results, binary, time.monotonic() - started)
        if run.below_floor:
            print("\n%d runs were over a limit below the floor (%.0f MB), not counted as over it"
                  % (run.below_floor, run.floor / 2**20))
        if log:
            log.close()
        if not args.keep and not args.work:
            shutil.rmtree(root, ignore_errors=True)
        elif args.keep:
            print("campaign: the work folder is kept: %s" % root, file=sys.stderr)


def report(results, binary, seconds):
    by = collections.OrderedDict()
    for r in results:
        by.setdefault(r.case.category, []).append(r)
    verdicts = runner_mod.VERDICTS
    print("\n%s, %d runs in %.0f s\n" % (binary, len(results), seconds))
    head = "%-9s %6s " % ("category", "runs") + " ".join("%10s" % v for v in verdicts)
    print(head)
    totals = collections.Counter()
    for cat, rs in by.items():
        counts = collections.Counter()
        for r in rs:
            for v in {f[0] for f in r.faults}:
                counts[v] += 1
        totals.update(counts)
        print("%-9s %6d " % (cat, len(rs)) + " ".join("%10d" % counts[v] for v in verdicts))
    print("%-9s %6d " % ("all", len(results)) + " ".join("%10d" % totals[v] for v in verdicts))
    faulty = [r for r in results if r.faults]
    if faulty:
        print("\nRuns with a finding (each with its command line):")
    for r in faulty:
        print("\n- " + r.line())
        for v, detail in r.faults:
            print("    %s: %s" % (v, detail))
        if r.case.args is not None:
            env = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in r.case.env.items())
            print("    (cd %s && %s%s %s)" % (shlex.quote(r.case.cwd), env + " " if env else "",
                                             shlex.quote(binary), " ".join(shlex.quote(a) for a in r.case.args)))
        tail = r.stderr.decode("utf-8", "replace").strip().split("\n")[-3:]
        for line in tail:
            if line:
                print("    | " + line[:300])


if __name__ == "__main__":
    main()
