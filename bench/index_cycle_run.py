#!/usr/bin/python3
"""One run of the headless console for bench/index_cycle_bench.sh: its first two index cycles timed.

Usage: index_cycle_run.py CONSOLE MVCTL DATA_DIR NAMES [--memory] [--timeout SECONDS]
  NAMES  the machine names whose pairs the cycles write, comma-separated
Starts `CONSOLE --headless -d DATA_DIR`, turns searching on (`MVCTL enable`), and times each cycle
from its start (the first: the index service's "---- Indexer Started -----" line on the console's
output; the second: its "Beginning Cycle 2" line in data/logs/index.log) to the
last of the NAMES' pairs written in that cycle (a pair is renamed into place only when finished: the
latest change time of the name files). The second cycle is the console's steady state (IndexRefresh
is 1 second, so every machine is due again after the pause); the first one also waits for the IP map
service to name the machines. The console's CPU seconds (user and system, with its crawl processes)
during the second cycle are read from /proc, and those of every process of the bench's PID namespace
(the servers' too). With --memory, the memory of the console and every process below it (its
crawl helpers) is sampled every 50 ms: the peak of the total (the console's resident size, the
helpers' private pages, and the pages they share among them once), of the summed resident sizes
(which count the shared pages again for every helper) and of the summed proportional sizes.
Stops the console (SIGTERM) and prints: cycle1=S cycle2=S cpu2=S allcpu2=S [total_mb=M rss_mb=M
pss_mb=M processes=N].
Exit status 1 when a cycle did not finish within the timeout or the console ended early.
"""
import os
import signal
import subprocess
import sys
import threading
import time

TICK = 0.005
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    raw = read("/proc/%d/stat" % pid)
    if raw is None:
        return None
    # The command may hold spaces and parentheses: the fields start after the last ')'.
    return raw[raw.rindex(b")") + 2:].split()


def cpu_seconds(pid):
    fields = stat_fields(pid)
    if fields is None:
        return None
    # utime, stime, cutime, cstime are fields 14 to 17 (here 11 to 14, counted from the state).
    return sum(int(v) for v in fields[11:15]) / CLOCK_TICKS


def cpu_by_program():
    """CPU seconds of this PID namespace's processes per program name (with their reaped children)."""
    out = {}
    for e in os.listdir("/proc"):
        if e.isdigit():
            comm = read("/proc/%s/comm" % e)
            seconds = cpu_seconds(int(e))
            if comm is not None and seconds is not None:
                name = comm.decode(errors="replace").strip()
                out[name] = out.get(name, 0.0) + seconds
    return out


def all_cpu_seconds():
    """CPU seconds of every process of this PID namespace (the servers and the console), with the
    children they have reaped."""
    return sum(cpu_seconds(int(e)) or 0 for e in os.listdir("/proc") if e.isdigit())


class MemorySampler(threading.Thread):
    """Peaks of the memory of a process and every process below it (its crawl helpers): the total
    (the console's resident size, the private pages of every helper, and the pages the helpers share
    (their program and libraries) once, as the largest shared part of any one helper), the summed
    resident sizes (which count those shared pages again for every helper) and the summed
    proportional sizes (shared pages divided among all their sharers)."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.stop = threading.Event()
        self.rss = self.pss = self.total = 0
        self.processes = 0

    def tree(self):
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            fields = stat_fields(int(entry))
            if fields is not None:
                children.setdefault(int(fields[1]), []).append(int(entry))
        out, todo = [], [self.root]
        while todo:
            pid = todo.pop()
            out.append(pid)
            todo.extend(children.get(pid, []))
        return out

    def run(self):
        while not self.stop.is_set():
            rss = pss = total = shared = count = 0
            for pid in self.tree():
                rollup = read("/proc/%d/smaps_rollup" % pid)
                if rollup is None:
                    continue
                count += 1
                sizes = {}
                for line in rollup.split(b"\n"):
                    fields = line.split()
                    if len(fields) > 1 and fields[1].isdigit():
                        sizes[fields[0]] = int(fields[1]) * 1024
                private = sizes.get(b"Private_Clean:", 0) + sizes.get(b"Private_Dirty:", 0)
                rss += sizes.get(b"Rss:", 0)
                pss += sizes.get(b"Pss:", 0)
                if pid == self.root:
                    total += sizes.get(b"Rss:", 0)
                else:
                    total += private
                    shared = max(shared, sizes.get(b"Rss:", 0) - private)
            total += shared
            if total > self.total:
                self.total, self.processes = total, count
            self.rss = max(self.rss, rss)
            self.pss = max(self.pss, pss)
            self.stop.wait(0.05)


class LogWatch:
    """The index panel's log, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.data = b""

    def find(self, text):
        """The time the line holding text was written, or None while it is not there."""
        raw = read(self.path)
        if raw is None:
            return None
        if len(raw) < len(self.data):  # rotated: the new file starts again
            self.data = b""
        now = time.time()
        self.data = raw
        at = raw.find(text)
        if at < 0:
            return None
        # The file's change time is the line's write when nothing was written after it.
        if raw.find(b"\n", at) == len(raw) - 1:
            try:
                return min(os.stat(self.path).st_mtime, now)
            except OSError:
                pass
        return now


def pairs_written_since(index_dir, names, since):
    """The latest change time of the names' name files when each changed at or after since."""
    latest = 0.0
    for name in names:
        try:
            st = os.stat(os.path.join(index_dir, name + ".tmn"))
        except OSError:
            return None
        if st.st_ctime < since or not os.path.exists(os.path.join(index_dir, name + ".tmd")):
            return None
        latest = max(latest, st.st_ctime)
    return latest


def main():
    args = sys.argv[1:]
    memory = "--memory" in args
    timeout = float(args[args.index("--timeout") + 1]) if "--timeout" in args else 900.0
    console_bin, mvctl, data, names = args[0], args[1], args[2], args[3].split(",")
    index_dir = os.path.join(data, "temp", "index")
    out = open(os.path.join(data, "console.out"), "wb")
    console = subprocess.Popen([console_bin, "--headless", "-d", data], stdout=out, stderr=subprocess.STDOUT)
    sampler = None
    if memory:
        sampler = MemorySampler(console.pid)
        sampler.start()
    starts = {1: (LogWatch(os.path.join(data, "console.out")), b"---- Indexer Started -----"),
              2: (LogWatch(os.path.join(data, "data", "logs", "index.log")), b"Beginning Cycle 2 ")}
    deadline = time.time() + timeout
    result = {}
    failed = None
    try:
        while subprocess.run([mvctl, "-d", data, "enable"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if console.poll() is not None or time.time() > deadline:
                raise RuntimeError("the console did not take the enable request")
            time.sleep(0.05)
        for cycle in (1, 2):
            log, line = starts[cycle]
            began = None
            while began is None:
                began = log.find(line)
                if console.poll() is not None or time.time() > deadline:
                    raise RuntimeError("no cycle %d began" % cycle)
                if began is None:
                    time.sleep(TICK)
            cpu_before = cpu_seconds(console.pid)
            all_before = all_cpu_seconds()
            programs_before = cpu_by_program()
            ended = None
            while ended is None:
                ended = pairs_written_since(index_dir, names, began)
                if console.poll() is not None or time.time() > deadline:
                    raise RuntimeError("cycle %d did not write every pair" % cycle)
                if ended is None:
                    time.sleep(TICK)
            result["cycle%d" % cycle] = ended - began
            if os.environ.get("MV_BENCH_DETAIL") == "1":
                # When each machine's pair was finished, from the cycle's start, in map order.
                offsets = " ".join("%s %.2f" % (n, os.stat(os.path.join(index_dir, n + ".tmn")).st_ctime - began)
                                   for n in names)
                print("cycle %d pairs finished at: %s" % (cycle, offsets), file=sys.stderr)
                after = cpu_by_program()
                used = sorted(((after[p] - programs_before.get(p, 0.0), p) for p in after), reverse=True)
                print("cycle %d CPU seconds by program: %s" % (
                    cycle, " ".join("%s %.2f" % (p, v) for v, p in used[:6])), file=sys.stderr)
            if cycle == 2:
                result["cpu2"] = cpu_seconds(console.pid) - cpu_before
                result["allcpu2"] = all_cpu_seconds() - all_before
    except RuntimeError as why:
        failed = str(why)
    finally:
        if sampler is not None:
            sampler.stop.set()
            sampler.join()
        if console.poll() is None:
            console.send_signal(signal.SIGTERM)
            try:
                console.wait(60)
            except subprocess.TimeoutExpired:
                console.kill()
                console.wait()
    if failed:
        print("index_cycle_run: %s (see %s/console.out and data/logs/index.log)" % (failed, data), file=sys.stderr)
        return 1
    figures = "cycle1=%.3f cycle2=%.3f cpu2=%.2f allcpu2=%.2f" % (result["cycle1"], result["cycle2"], result["cpu2"],
                                                                  result["allcpu2"])
    if sampler is not None:
        figures += " total_mb=%.1f rss_mb=%.1f pss_mb=%.1f processes=%d" % (
            sampler.total / 1048576, sampler.rss / 1048576, sampler.pss / 1048576, sampler.processes)
    print(figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
