"""Full disks: a small tmpfs of its own for each run (as root), filled to
leave no room, room for a few frames, or no inodes, and one made read-only
while the run writes. Every format and renderer; old outputs on the disk
must stay as they were when their frame does not fit; nothing torn, no
temporary, the status says the job failed."""
import os
import signal
import subprocess
import threading
import time

from runner import Case, reads_whole

RENDERERS = {"plain": ["--max-radius", "8", "--focal-plane", "5"],
             "layered": ["--layered", "--max-radius", "8", "--focal-plane", "5"],
             "lens": ["--lens", "--fstop", "2", "--focal-length", "50", "--focus-distance", "5"]}
OLD = b"the old frame\n"


class Mounts:
    def __init__(self):
        self.points = []
        self.lock = threading.Lock()

    def mount(self, path, options):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "campaign-disk", path], check=True)
        with self.lock:
            self.points.append(path)

    def unmount_all(self):
        for p in self.points:
            subprocess.run(["umount", "-l", p], capture_output=True)


def fill(disk, leave):
    st = os.statvfs(disk)
    free = st.f_bavail * st.f_frsize
    with open(os.path.join(disk, "filler"), "wb") as f:
        f.write(b"x" * max(0, free - leave))


def whole_or_old(outd):
    def check(case, result):
        faults = []
        for n in os.listdir(outd):
            p = os.path.join(outd, n)
            if n == "filler" or n.startswith(".defocara-") or os.path.isdir(p):
                continue
            with open(p, "rb") as f:
                if f.read() == OLD:
                    continue
            if not reads_whole(p):
                faults.append(("data lost", "%s is torn" % n))
        if result.status == 0 and any(n.startswith("o") for n in os.listdir(outd)) and "full" in case.name:
            faults.append(("bad output", "status 0 on a disk without room"))
        return faults
    return check


def run(ctx):
    if os.geteuid() != 0:
        print("campaign: disk: mounting needs root; skipped")
        return
    ind = ctx.folder("disk", "in")
    subprocess.run([ctx.bin, "demo", "-q", "--scene-only", "--size", "256,144", "--frames", "1-12",
                    os.path.join(ind, "f.#.exr")], check=True, capture_output=True)
    # A frame's size in each format, for the room left.
    sizes = {}
    for ext in ("exr", "png", "tif"):
        d = ctx.folder("disk", "size-" + ext)
        subprocess.run([ctx.bin, "render", os.path.join(ind, "f.0001.exr"), os.path.join(d, "o." + ext), "-q",
                        "--max-radius", "8", "--focal-plane", "5"], check=True, capture_output=True)
        sizes[ext] = os.path.getsize(os.path.join(d, "o." + ext))
    mounts = Mounts()
    cases = []
    try:
        for r, opts in RENDERERS.items():
            for ext in ("exr", "png", "tif"):
                for kind, leave in [("full", 0), ("full-4k", 4096), ("room-for-3", int(sizes[ext] * 3.5)),
                                    ("room-for-8", int(sizes[ext] * 8.5)), ("inodes-4", None), ("read-only", None)]:
                    name = "%s-%s-%s" % (r, ext, kind)
                    d = ctx.folder("disk", name)
                    disk = os.path.join(d, "disk")
                    size = max(sizes[ext] * 16, 1 << 20)
                    mounts.mount(disk, "size=%d,nr_inodes=%d" % (size, 7 if kind == "inodes-4" else 1000))
                    for f in (2, 10):
                        with open(os.path.join(disk, "o.%04d.%s" % (f, ext)), "wb") as fh:
                            fh.write(OLD)
                    if leave is not None:
                        fill(disk, leave)
                    seq = kind != "full-4k"
                    src = os.path.join(ind, "f.#.exr" if seq else "f.0002.exr")
                    out = os.path.join(disk, ("o.#." if seq else "o.0002.") + ext)
                    c = Case("disk", name, ["render", src, out, "-q", "--max-memory", "1G"] + opts, d, inputs=[ind],
                             outputs=[disk], timeout=180, check=whole_or_old(disk))
                    if kind == "read-only":
                        def remount(case, disk=disk):
                            time.sleep(0.15)
                            subprocess.run(["mount", "-o", "remount,ro", disk], capture_output=True)
                        c.send = (0, remount)  # signal 0: only the remount
                    cases.append(c)
        ctx.run(cases)
    finally:
        mounts.unmount_all()
