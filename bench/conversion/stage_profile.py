#!/usr/bin/env python3
"""Runs one command and reports its resource use and, per stage, where its
CPU time went and when (a benchmark aid, not a test).

    stage_profile.py [--interval-ms N] [--timeline] OUT -- COMMAND [ARGS...]

COMMAND's standard output and error pass through. On exit, OUT holds:
  line 1: "wall user sys minflt maxrss_kb" of COMMAND alone (wait4), like
          /usr/bin/time -f "%e %U %S %R %M";
  then, when sampling (interval > 0), one line per stage:
          "stage NAME cpu_s first_s last_s busy_cores threads"
  where first_s/last_s are the first and last sample (seconds from the
  start) at which the stage kept at least a tenth of a core busy, and
  busy_cores is cpu_s over that span; then "fill_s X" (start to the first
  compression), "tail_s X" (last compression to the end) and
  "unsampled_cpu_s X" (CPU of threads that ended between two samples);
  with --timeline, "t T NAME=cores ..." lines, one per sample.
The exit status is COMMAND's (128 + signal when a signal ended it).

Stages come from the thread names the converter gives its threads (rf-*);
a thread without a name of its own carries its starter's. So the deflate
stage includes the file writes of glibc's POSIX AIO helper threads, which
the compression threads start when they hand a finished buffer to its file
(their copies into the page cache show as the deflate stage's system time). Each sample reads
/proc/PID/task/*/stat, a few microseconds a thread: at the default 100 ms
that is a few percent of one processor on a run of hundreds of threads.
"""
import os
import subprocess
import sys
import time

STAGES = {
    "rf-read": "read",
    "rf-tilesetup": "load",
    "rf-tileprep": "load",
    "rf-cut": "load",
    "rf-tile": "convert",
    "rf-genreads": "convert",
    "rf-demux": "convert",
    "rf-cbcl": "convert",
    "rf-deflate": "deflate",
    "rf-queue": "write",
    "rf-write": "write",
    "rf-open": "write",
}
ORDER = ["read", "load", "convert", "deflate", "write", "main", "other"]
BUSY = 0.1  # cores: a stage counts as active from this share on


def stage_of(name, main_name):
    if name in STAGES:
        return STAGES[name]
    return "main" if name == main_name else "other"


def read_tasks(pid, tick):
    """{tid: (comm, cpu seconds)} of the process's threads now."""
    out = {}
    base = f"/proc/{pid}/task"
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"{base}/{tid}/stat", "rb") as f:
                raw = f.read().decode("ascii", "replace")
        except OSError:
            continue  # the thread ended meanwhile
        # comm is parenthesised and may hold spaces or parentheses itself.
        left, right = raw.find("("), raw.rfind(")")
        fields = raw[right + 2:].split()
        # After comm: state is field 3, utime 14 and stime 15 (1-based).
        out[tid] = (raw[left + 1:right], (int(fields[11]) + int(fields[12])) / tick)
    return out


def main(argv):
    interval = 0.1
    timeline = False
    while argv and argv[0].startswith("--") and argv[0] != "--":
        if argv[0] == "--timeline":
            timeline = True
            argv = argv[1:]
        elif argv[0] == "--interval-ms":
            interval = float(argv[1]) / 1000
            argv = argv[2:]
        else:
            sys.exit(f"stage_profile.py: unknown option {argv[0]}")
    if len(argv) < 3 or argv[1] != "--":
        sys.exit(__doc__)
    out_path, command = argv[0], argv[2:]
    tick = os.sysconf("SC_CLK_TCK")
    main_name = os.path.basename(command[0])[:15]

    start = time.monotonic()
    child = subprocess.Popen(command)
    last = {}          # tid -> (stage, cpu seconds at the last sample)
    cpu = {s: 0.0 for s in ORDER}
    first_at, last_at, threads = {}, {}, {s: set() for s in ORDER}
    lines = []
    status = None
    while status is None:
        if interval > 0:
            time.sleep(interval)
            now = time.monotonic() - start
            seen = read_tasks(child.pid, tick)
            used = {s: 0.0 for s in ORDER}
            for tid, (comm, total) in seen.items():
                stage = stage_of(comm, main_name)
                before = last.get(tid, (stage, 0.0))[1]
                used[stage] += max(0.0, total - before)
                last[tid] = (stage, total)
                threads[stage].add(tid)
            for s, c in used.items():
                cpu[s] += c
                if c >= BUSY * interval:
                    first_at.setdefault(s, now)
                    last_at[s] = now
            if timeline:
                lines.append("t %.2f " % now + " ".join(f"{s}={used[s] / interval:.2f}" for s in ORDER if used[s]))
            pid, raw_status, usage = os.wait4(child.pid, os.WNOHANG)
        else:
            pid, raw_status, usage = os.wait4(child.pid, 0)
        if pid != 0:
            status = raw_status
    wall = time.monotonic() - start
    child.returncode = 0  # reaped above; keep Popen from waiting again
    with open(out_path, "w") as f:
        f.write("%.2f %.2f %.2f %d %d\n" % (wall, usage.ru_utime, usage.ru_stime, usage.ru_minflt, usage.ru_maxrss))
        if interval > 0:
            for s in ORDER:
                if s not in first_at:
                    continue
                span = max(last_at[s] - first_at[s] + interval, interval)
                f.write("stage %s %.2f %.2f %.2f %.2f %d\n" % (s, cpu[s], first_at[s], last_at[s], cpu[s] / span,
                                                               len(threads[s])))
            if "deflate" in first_at:
                f.write("fill_s %.2f\ntail_s %.2f\n" % (first_at["deflate"], wall - last_at["deflate"]))
            f.write("unsampled_cpu_s %.2f\n" % max(0.0, usage.ru_utime + usage.ru_stime - sum(cpu.values())))
            for line in lines:
                f.write(line + "\n")
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
