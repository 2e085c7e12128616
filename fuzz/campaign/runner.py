"""Runs of the built command, each measured as an outsider measures it: its
peak resident memory from the kernel (wait4's rusage, what /usr/bin/time
prints) against the --max-memory it was given, a timeout for hangs, the
inputs and the outputs that were there before hashed before and after, and
the folders it wrote to searched for temporaries it left.

A run's verdicts:
  crash       ended by a signal it was not sent, a status other than 0, 1, 2
              (or 128 + the signal it was sent), a sanitizer's report
  hang        still running at its timeout (then killed)
  data lost   an input changed or went, or an output that was there before
              went or changed into something that does not read whole
  temporary   a ".defocara-" file left in a folder it wrote to
  over limit  peak resident memory above its --max-memory (or above the
              floor of a process that loaded the image library's plug-in,
              measured first, where the limit is below that floor)
  bad output  status 0, yet an output does not read whole
  message     a failure that is not one line starting "defocara: ", or
              bytes a terminal would obey (C0/C1 controls, invalid UTF-8)
  disagrees   status 0 on an input OpenImageIO (OpenEXR's C++ library)
              cannot read whole: not a fault by itself, one to look at
"""
import dataclasses
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

TEMP_PREFIX = ".defocara-"
VERDICTS = ["crash", "hang", "data lost", "temporary", "over limit", "bad output", "message", "disagrees"]


def parse_size(text):
    m = re.fullmatch(r"([0-9.]+)\s*([KMGT])?B?", text.strip(), re.I)
    if not m:
        return None
    scale = {None: 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}[(m.group(2) or "").upper() or None]
    try:
        return int(float(m.group(1)) * scale)
    except (ValueError, OverflowError):
        return None


def default_limit():
    with open("/proc/meminfo") as f:
        total = int(next(l for l in f if l.startswith("MemTotal:")).split()[1]) * 1024
    limit = total // 2
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, ctrl, path = line.strip().split(":", 2)
                for base, name in (("/sys/fs/cgroup/memory", "memory.limit_in_bytes"), ("/sys/fs/cgroup", "memory.max")):
                    if (ctrl == "memory" and "memory" in base) or (ctrl == "" and base == "/sys/fs/cgroup"):
                        p = os.path.join(base + path, name)
                        if os.path.exists(p):
                            v = open(p).read().strip()
                            if v.isdigit() and int(v) < (1 << 60):
                                limit = min(limit, int(v) * 3 // 4)
    except OSError:
        pass
    return limit


DEFAULT_LIMIT = default_limit()


def digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def snapshot(paths):
    """Every regular file under `paths` (files or folders): its digest."""
    out = {}
    for p in paths:
        if os.path.isdir(p) and not os.path.islink(p):
            for root, dirs, files in os.walk(p):
                for f in files:
                    q = os.path.join(root, f)
                    if os.path.isfile(q) and not os.path.islink(q):
                        out[q] = digest(q)
        elif os.path.isfile(p):
            out[p] = digest(p)
    return out


def temporaries(folders):
    left = []
    for d in folders:
        try:
            left += [os.path.join(d, f) for f in os.listdir(d) if f.startswith(TEMP_PREFIX)]
        except OSError:
            pass
    return left


def terminal_unsafe(text_bytes):
    """Why these bytes would reach a terminal as something other than text."""
    try:
        s = text_bytes.decode("utf-8")
    except UnicodeDecodeError as e:
        return "invalid UTF-8 at byte %d" % e.start
    for ch in s:
        o = ord(ch)
        if (o < 0x20 and ch not in "\n\t") or o == 0x7F or 0x80 <= o <= 0x9F:
            return "control character U+%04X" % o
    return None


def command_pid(time_pid, wait=5.0):
    """The command's own pid: /usr/bin/time's child."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        try:
            with open("/proc/%d/task/%d/children" % (time_pid, time_pid)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            return None
        time.sleep(0.002)
    return None


_reader_lock = threading.RLock()


def reads_whole(path):
    """Whether an image reads whole: every subimage's pixels (deep too), through OpenImageIO
    (one thread at a time)."""
    with _reader_lock:
        try:
            return _reads_whole(path)
        except Exception:
            return False


def _reads_whole(path):
    import OpenImageIO as oiio
    inp = oiio.ImageInput.open(path)
    if not inp:
        return False
    try:
        sub = 0
        while inp.seek_subimage(sub, 0):
            spec = inp.spec()
            if spec.deep:
                if inp.read_native_deep_image() is None:
                    return False
            elif inp.read_image(0, spec.nchannels, "float") is None:
                return False
            if inp.has_error:
                return False
            sub += 1
        return sub > 0
    finally:
        inp.close()


@dataclasses.dataclass
class Case:
    category: str
    name: str
    args: list                  # after the command itself
    cwd: str
    inputs: list = dataclasses.field(default_factory=list)   # files and folders never to change
    outputs: list = dataclasses.field(default_factory=list)  # folders written to (old outputs kept there)
    expect_output: list = dataclasses.field(default_factory=list)  # files that must read whole on status 0
    env: dict = dataclasses.field(default_factory=dict)
    timeout: float = 60
    statuses: tuple = (0, 1, 2)
    must_fail: bool = False       # a truncated input: status 0 is a fault
    send: Optional[tuple] = None  # (signal, seconds after start or a callable that waits[, how many times])
    check: Optional[Callable] = None  # (case, result) -> list of (verdict, detail)
    memory_checked: bool = True
    stdin_null: bool = True
    note: str = ""


@dataclasses.dataclass
class Result:
    case: Case
    status: Optional[int] = None   # exit status
    signal: Optional[int] = None   # the signal that ended it
    seconds: float = 0
    max_rss: int = 0               # bytes
    limit: int = 0
    stderr: bytes = b""
    stdout: bytes = b""
    faults: list = dataclasses.field(default_factory=list)  # (verdict, detail)

    def line(self):
        c = self.case
        end = "signal %d" % self.signal if self.signal else "status %s" % self.status
        return "%s / %s: %s, %.2f s, %.0f MB of %.0f MB" % (c.category, c.name, end, self.seconds,
                                                           self.max_rss / 2**20, self.limit / 2**20)


class Runner:
    def __init__(self, binary, asan=False, timeout_scale=1.0, log=None):
        self.binary = binary
        self.asan = asan
        self.timeout_scale = timeout_scale
        self.log = log
        self.results = []
        self.lock = threading.Lock()
        self.floor = 0
        self.below_floor = 0  # runs over a limit under the floor, not counted as over it

    def measure_floor(self, folder):
        """The peak of a run that loads the image library's plug-in (OpenImageIO,
        OpenColorIO) for a 16x16 JPEG: no limit below it can be kept."""
        import OpenImageIO as oiio
        os.makedirs(folder, exist_ok=True)
        jpg, z, out = (os.path.join(folder, n) for n in ("floor.jpg", "floor-z.exr", "floor-out.png"))
        a = oiio.ImageBuf(oiio.ImageSpec(16, 16, 3, "uint8"))
        a.write(jpg)
        b = oiio.ImageBuf(oiio.ImageSpec(16, 16, 1, "float"))
        b.specmod().channelnames = ("Z",)
        b.write(z)
        told = os.path.join(folder, "floor-time")
        subprocess.run(["/usr/bin/time", "-o", told, "-f", "campaign-rss %M", self.binary, "render", jpg, out,
                        "--depth", z, "-q", "--max-radius", "2", "--focal-plane", "1"], capture_output=True)
        m = re.search(r"campaign-rss (\d+)", open(told).read())
        self.floor = int(int(m.group(1)) * 1024 * 1.05) if m else 0
        return self.floor

    def limit_of(self, args):
        for i, a in enumerate(args):
            if a == "--max-memory" and i + 1 < len(args):
                v = parse_size(args[i + 1])
                if v:
                    return v
            if a.startswith("--max-memory="):
                v = parse_size(a.split("=", 1)[1])
                if v:
                    return v
        return DEFAULT_LIMIT

    def env_of(self, case):
        env = dict(os.environ)
        env.pop("OCIO", None)
        env["ASAN_OPTIONS"] = "exitcode=86:detect_leaks=1:abort_on_error=0:allocator_may_return_null=1"
        env["UBSAN_OPTIONS"] = "exitcode=86:print_stacktrace=1"
        env.update(case.env)
        return env

    def run(self, case):
        r = Result(case, limit=self.limit_of(case.args))
        before_in = snapshot(case.inputs)
        before_out = snapshot(case.outputs)
        # Under /usr/bin/time, a small process: a child forked from this
        # (large) Python would start with its resident high-water mark.
        rss_file = os.path.join(case.cwd, ".campaign-time-%d" % threading.get_ident())
        argv = ["/usr/bin/time", "-o", rss_file, "-f", "campaign-rss %M", self.binary] + case.args
        start = time.monotonic()
        p = subprocess.Popen(argv, cwd=case.cwd, env=self.env_of(case), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        out_chunks, err_chunks = [], []
        t_out = threading.Thread(target=lambda: out_chunks.append(p.stdout.read()))
        t_err = threading.Thread(target=lambda: err_chunks.append(p.stderr.read()))
        t_out.start(), t_err.start()
        hung = threading.Event()
        timeout = case.timeout * self.timeout_scale

        def kill():
            hung.set()
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        if case.send:
            sig, when = case.send[:2]
            repeat = case.send[2] if len(case.send) > 2 else 1
            def sender():
                if callable(when):
                    when(case)
                else:
                    time.sleep(when)
                pid = command_pid(p.pid)
                for _ in range(repeat):
                    if pid:
                        try:
                            os.kill(pid, sig)
                        except ProcessLookupError:
                            pass
                    time.sleep(0.05)
            threading.Thread(target=sender, daemon=True).start()
        p.wait()
        timer.cancel()
        r.seconds = time.monotonic() - start
        # Anything it left in its session (a job the viewer started) goes too.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        t_out.join(5), t_err.join(5)
        r.stdout = b"".join(out_chunks)
        r.stderr = b"".join(err_chunks)
        told = ""
        try:
            with open(rss_file) as f:
                told = f.read()
            os.remove(rss_file)
        except OSError:
            pass
        m = re.search(r"campaign-rss (\d+)", told)
        r.max_rss = int(m.group(1)) * 1024 if m else 0
        m = re.search(r"Command terminated by signal (\d+)", told)
        if m:
            r.signal = int(m.group(1))
        else:
            r.status = p.returncode
        self.judge(r, before_in, before_out, hung.is_set())
        with self.lock:
            self.results.append(r)
            if self.log:
                self.log.write(json.dumps(self.record(r)) + "\n")
                self.log.flush()
        return r

    def judge(self, r, before_in, before_out, hung):
        c = r.case
        f = r.faults
        err = r.stderr
        sent = c.send[0] if c.send else None
        if hung:
            f.append(("hang", "killed after %.0f s" % (c.timeout * self.timeout_scale)))
        elif r.signal is not None:
            # Only kill -9 may end it by a signal; any other it handles.
            if not (sent == signal.SIGKILL and r.signal == signal.SIGKILL):
                f.append(("crash", "ended by signal %d" % r.signal))
        else:
            allowed = set(c.statuses)
            if sent in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                allowed.add(128 + sent)
            if r.status not in allowed:
                f.append(("crash", "status %d" % r.status))
        for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:", b"terminate called",
                       b"Segmentation fault", b"double free", b"malloc(): ", b"free(): ",
                       b"corrupted size", b"corrupted double-linked", b"stack smashing"):
            if marker in err:
                f.append(("crash", "stderr holds %r" % marker.decode()))
        if c.must_fail and r.status == 0:
            f.append(("bad output", "a truncated input rendered with status 0"))
        # Inputs exactly as they were.
        after_in = snapshot(c.inputs)
        for path, d in before_in.items():
            if path not in after_in:
                f.append(("data lost", "input %s went" % path))
            elif after_in[path] != d:
                f.append(("data lost", "input %s changed" % path))
        # Outputs there before: kept, or replaced by a whole picture.
        after_out = snapshot(c.outputs)
        for path, d in before_out.items():
            if path not in after_out:
                f.append(("data lost", "old output %s went" % path))
            elif after_out[path] != d and not self.whole(path):
                f.append(("data lost", "old output %s replaced by one that does not read whole" % path))
        if sent != signal.SIGKILL:
            for t in temporaries(set(c.outputs) | {c.cwd}):
                f.append(("temporary", t))
        if r.status == 0 and not hung:
            for path in c.expect_output:
                if not os.path.exists(path):
                    f.append(("bad output", "status 0 and no %s" % path))
                elif not self.whole(path):
                    f.append(("bad output", "%s does not read whole" % path))
        if c.memory_checked and not self.asan and r.max_rss > r.limit:
            if r.max_rss > max(r.limit, self.floor):
                f.append(("over limit", "peak %.0f MB over the %.0f MB limit" % (r.max_rss / 2**20, r.limit / 2**20)))
            else:
                with self.lock:
                    self.below_floor += 1
        for stream, text in (("stderr", err), ("stdout", r.stdout)):
            why = terminal_unsafe(text)
            if why:
                f.append(("message", "%s: %s" % (stream, why)))
        if r.status in (1, 2) and not hung and not self.asan:
            lines = [l for l in err.decode("utf-8", "replace").split("\n") if l]
            fails = [l for l in lines if not l.startswith("defocara: warning: ")]
            if not fails or not all(l.startswith("defocara: ") for l in fails):
                f.append(("message", "a failure not said as 'defocara: ...' lines: %r" % err[-300:]))
        if c.check and not hung:
            try:
                f.extend(c.check(c, r) or [])
            except Exception as e:  # the check's own failure is a finding to look at
                f.append(("message", "check failed: %r" % e))

    def whole(self, path):
        return reads_whole(path)

    def record(self, r):
        c = r.case
        return {"category": c.category, "name": c.name, "argv": [self.binary] + c.args, "cwd": c.cwd,
                "env": c.env, "status": r.status, "signal": r.signal, "seconds": round(r.seconds, 3),
                "max_rss_mb": round(r.max_rss / 2**20, 1), "limit_mb": round(r.limit / 2**20, 1),
                "faults": r.faults, "stderr": r.stderr.decode("utf-8", "replace")[-2000:]}

    def run_safely(self, case):
        try:
            return self.run(case)
        except Exception as e:  # the case could not be run: the campaign's own fault
            print("campaign: %s / %s not run: %s" % (case.category, case.name, e), file=sys.stderr)
            return None

    def run_all(self, cases, jobs):
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(self.run_safely, cases))
