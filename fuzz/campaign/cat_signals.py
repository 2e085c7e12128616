"""Signals in the middle of a sequence: SIGINT, SIGTERM, SIGHUP, two SIGINTs
in a row and kill -9, at moments spread over the run, for each writer (EXR,
PNG, TIFF) and each renderer (the effect, --layered, --lens), with old
outputs among the frames. After each: the status says the signal, every
output is the old one or reads whole, the count of frames said finished is
the count of new ones, no temporary is left; after kill -9 a second run
with --skip-existing finishes the shot and removes what the first left."""
import os
import signal
import subprocess
import time

from runner import Case, reads_whole, temporaries

FRAMES = 24
RENDERERS = {"plain": ["--max-radius", "20", "--focal-plane", "5"],
             "layered": ["--layered", "--max-radius", "20", "--focal-plane", "5"],
             "lens": ["--lens", "--fstop", "2", "--focal-length", "50", "--focus-distance", "5"]}
OLD = b"an old frame, which the run must keep or replace whole\n"
KEPT_YOUNG = [0]  # temporaries kill -9 left that the next run, at once, kept (younger than 30 s)


def interrupted_check(binary, outd, ext, renderer, sig):
    def check(case, result):
        faults = []
        names = sorted(os.listdir(outd))
        new = 0
        for n in names:
            p = os.path.join(outd, n)
            if n.startswith(".defocara-"):
                continue  # the runner counts them (kill -9 leaves its own: below)
            with open(p, "rb") as f:
                if f.read() == OLD:
                    continue
            if not reads_whole(p):
                faults.append(("data lost", "%s does not read whole" % n))
            new += 1
        err = result.stderr.decode("utf-8", "replace")
        if result.status in (128 + signal.SIGINT, 128 + signal.SIGTERM, 128 + signal.SIGHUP):
            import re
            m = re.search(r"interrupted: (\d+) frames? finished\n$", err)
            if not m:
                faults.append(("message", "no 'interrupted: N frames finished' line last"))
            elif int(m.group(1)) != new:
                faults.append(("message", "said %s frames finished, %d new outputs" % (m.group(1), new)))
        if sig == signal.SIGKILL:
            # A second run finishes the shot. It leaves a temporary younger
            # than 30 s alone (its writer may be about to lock it): aged past
            # that, a third run removes what kill -9 left.
            rerun = [binary, "render", case.args[1], case.args[2], "-q", "--skip-existing", "--max-memory", "2G"]
            again = subprocess.run(rerun + RENDERERS[renderer], capture_output=True, timeout=600)
            if again.returncode != 0:
                faults.append(("crash", "the run after kill -9 ended %d: %r" % (again.returncode, again.stderr[-300:])))
            young = temporaries([outd])
            KEPT_YOUNG[0] += len(young)
            for t in young:
                os.utime(t, (time.time() - 60, time.time() - 60))
            subprocess.run(rerun + RENDERERS[renderer], capture_output=True, timeout=600)
            for t in temporaries([outd]):
                faults.append(("temporary", "left after the runs that followed kill -9: " + t))
            for n in os.listdir(outd):
                p = os.path.join(outd, n)
                if n.startswith(".defocara-"):
                    continue
                with open(p, "rb") as f:
                    if f.read() != OLD and not reads_whole(p):
                        faults.append(("data lost", "%s does not read whole after the second run" % n))
        return faults
    return check


def run(ctx):
    ind = ctx.folder("signals", "in")
    made = subprocess.run([ctx.bin, "demo", "-q", "--scene-only", "--size", "960,540", "--frames", "1-%d" % FRAMES,
                           os.path.join(ind, "f.#.exr")], capture_output=True)
    if made.returncode:
        raise RuntimeError(made.stderr.decode())
    # How long each run takes, so that the signals fall within it.
    lengths = {}
    for r, opts in RENDERERS.items():
        for ext in ("exr", "png", "tif"):
            d = ctx.folder("signals", "timing-%s-%s" % (r, ext))
            t = time.monotonic()
            subprocess.run([ctx.bin, "render", os.path.join(ind, "f.#.exr"), os.path.join(d, "o.#." + ext), "-q",
                            "--max-memory", "2G"] + opts, capture_output=True)
            lengths[r, ext] = time.monotonic() - t
    rng = ctx.rng
    cases = []
    sigs = [("int", signal.SIGINT), ("term", signal.SIGTERM), ("hup", signal.SIGHUP), ("kill", signal.SIGKILL),
            ("int-twice", signal.SIGINT)]
    per = 1 if ctx.quick else 3
    for r, opts in RENDERERS.items():
        for ext in ("exr", "png", "tif"):
            for sname, sig in sigs:
                for k in range(per):
                    name = "%s-%s-%s-%d" % (r, ext, sname, k)
                    d = ctx.folder("signals", name)
                    outd = os.path.join(d, "out")
                    os.makedirs(outd, exist_ok=True)
                    for f in (3, FRAMES - 3):
                        with open(os.path.join(outd, "o.%04d.%s" % (f, ext)), "wb") as fh:
                            fh.write(OLD)
                    at = rng.uniform(0.03, max(0.1, 0.9 * lengths[r, ext]))
                    extra = ["--skip-existing"] if k == 2 else []
                    c = Case("signals", name, ["render", os.path.join(ind, "f.#.exr"), os.path.join(outd, "o.#." + ext),
                                               "--max-memory", "2G"] + opts + extra, d, inputs=[ind], outputs=[outd],
                             timeout=300)
                    c.send = (sig, at, 2) if sname == "int-twice" else (sig, at)
                    c.check = interrupted_check(ctx.bin, outd, ext, r, sig)
                    cases.append(c)
    ctx.run(cases)
    print("campaign: signals: %d temporaries that kill -9 left were kept by a run at once after it (younger than "
          "30 s), and removed by one later" % KEPT_YOUNG[0])
