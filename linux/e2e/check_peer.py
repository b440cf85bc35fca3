#!/usr/bin/env python3
"""Checks the console logs of the peer comparison and prints its figures:
in each run, one snapshot against its floor and against the kernel's
all-task dump (sysrq t) over the same task set, on one CPU with guest time
counted in instructions (icount), so the figures repeat from run to run.

The floor (vorn_peer) does the work of a snapshot with no module in
between: the same records with the same formats into a zeroed 440-byte
buffer, appended with the same zarn_write() path into a region of the same
store, the same host services and the kernel's own stack printer with the
store's mirror on, over the same threads under the task-list lock, with
preemption off. The snapshot's time over the floor's is the module's own
overhead. The snapshot runs inside one preemption-disabled section on
CPU 0 (the only CPU), so its time is also the longest time CPU 0 spends
with preemption disabled for it.

Where a log holds the first run's regions and kernel log whole (up to
2,000 threads), each sleeping thread's trace in the snapshot must be the
kernel's own trace of it in the all-task dump, line for line, and each
vorn_peer sleeper's whole entry in the floor must be its entry in the
snapshot: the 1,000 sleepers wait on a queue that nothing wakes, so their
stacks cannot change. Of all threads at least 97 % must agree with sysrq
t; the rest (about 20 kernel threads: workers, RCU, ksoftirqd) may run in
between.

The goals are printed with the figures, met or not; they fail nothing
(speed is measured, never tested).

usage: check_peer.py CONSOLE_LOG...   (logs of one kernel; runs of several
logs at one thread count are taken together, and with two thread counts
the cost per thread of the larger is set against the smaller's)"""
import re
import statistics
import sys

from check_console import FRAME, kmsg_texts, parse, task_entries
import kernel_reports

AGREE_MIN = 0.97
# The goals: the module's overhead over the floor, the snapshot's cost per
# thread against sysrq t's, and the cost per thread from the smallest to the
# largest thread count.
GOAL_OVER_FLOOR = 1.15
GOAL_PER_THREAD_VS_SYSRQ = 0.70
GOAL_LINEAR = 0.15

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_peer: FAIL: " + msg)
    return ok


def frame_lines(lines):
    """The frame lines of a trace, in order, up to its first other line."""
    out = []
    for line in lines:
        if FRAME.match(line) or line.startswith("--- interrupt:") or line.startswith("    LR = "):
            out.append(line.rstrip())
        else:
            break
    return out


def sysrq_traces(records):
    """pid -> (comm, state, frame lines) from the kernel's all-task dump in
    the log: a "task:" record, perhaps what the thread works for (a
    worker's "Workqueue:", a stopper's "Stopper:"), "Call Trace:", then one
    record per frame."""
    out = {}
    for i, text in enumerate(records):
        m = re.match(r"task:(.{1,15}?) +state:(.) .*\bpid: *(\d+) ", text)
        if not m:
            continue
        j = i + 1
        while j < len(records) and j <= i + 2 and re.match(r"(Workqueue|Stopper): ", records[j]):
            j += 1
        if j < len(records) and records[j] == "Call Trace:":
            out[int(m.group(3))] = (m.group(1), m.group(2), frame_lines(records[j + 1:]))
    return out


def snapshot_traces(main_region):
    """pid -> (comm, state, frame lines) from the snapshot's thread entries."""
    out = {}
    for pid, comm, state, _, body in task_entries(main_region):
        start = body.find("Call Trace:\n")
        lines = body[start:].splitlines()[1:] if start >= 0 else []
        out[pid] = (comm, state, frame_lines(lines))
    return out


def compare_traces(snap, dump):
    """Share of the threads sleeping in both whose traces agree, and the
    sleepers of vorn_peer that do not."""
    both = [pid for pid in snap if pid in dump and snap[pid][1] in "SDI" and dump[pid][1] in "SDI"]
    agree = [pid for pid in both if snap[pid][2] and snap[pid][2] == dump[pid][2]]
    peers = [pid for pid in both if snap[pid][0].startswith("vorn_peer/")]
    peers_differ = [pid for pid in peers if pid not in agree]
    return both, agree, peers, peers_differ


def check_whole(path, text, kmsg, threads):
    """The trace comparisons of a log that holds the first run whole."""
    regions, _, _, _ = parse(text)
    main = regions.get(("peer", "ks_main"), "")
    snap = snapshot_traces(main)
    records = [t for _, t in kmsg_texts(kmsg)]
    first_seq = re.match(r"\d+,(\d+),", kmsg)
    check(first_seq is not None and first_seq.group(1) == "0",
          "%s: the kernel log lost its first records (log_buf_len too small): the dump is not whole" % path)
    dump = sysrq_traces(records)
    check(len(dump) >= threads - 3, "%s: the all-task dump in the log covers %d of %d threads"
          % (path, len(dump), threads))
    check(len(snap) >= threads - 3, "%s: the snapshot's main region covers %d of %d threads"
          % (path, len(snap), threads))
    both, agree, peers, peers_differ = compare_traces(snap, dump)
    share = len(agree) / len(both) if both else 0.0
    print("check_peer: traces: %d of %d threads sleeping in both agree with sysrq t frame for frame (%.1f %%); "
          "%d of %d vorn_peer sleepers" % (len(agree), len(both), 100 * share, len(peers) - len(peers_differ),
                                           len(peers)))
    for pid in [p for p in both if p not in agree][:5]:
        print("check_peer: differs: pid %d [%s]: snapshot %r, sysrq t %r" % (pid, snap[pid][0], snap[pid][2][-3:],
                                                                           dump[pid][2][-3:]))
    check(len(peers) >= len([1 for c, _, _ in snap.values() if c.startswith("vorn_peer/")]) - 3 and peers,
          "%s: only %d vorn_peer sleepers found in both dumps" % (path, len(peers)))
    check(not peers_differ, "%s: %d vorn_peer sleepers, which nothing wakes, have another trace in the snapshot"
          % (path, len(peers_differ)))
    check(share >= AGREE_MIN, "%s: %.1f %% of the threads' traces agree with sysrq t, want at least %.0f %%"
          % (path, 100 * share, 100 * AGREE_MIN))

    # The floor wrote what the snapshot wrote, entry for entry.
    floor = {pid: (comm, body) for pid, comm, _, _, body in task_entries(regions.get(("peer", "peer_floor"), ""))}
    entries = {pid: (comm, body) for pid, comm, _, _, body in task_entries(main)}
    sleepers = [pid for pid, (comm, _) in entries.items() if comm.startswith("vorn_peer/")]
    same = [pid for pid in sleepers if floor.get(pid) == entries[pid]]
    print("check_peer: floor: %d of %d vorn_peer sleepers' entries in the floor's region are the snapshot's, "
          "byte for byte; %d of %d entries in all" % (len(same), len(sleepers), len(floor), len(entries)))
    check(sleepers and len(same) == len(sleepers),
          "%s: %d vorn_peer sleepers' entries differ between the floor and the snapshot"
          % (path, len(sleepers) - len(same)))
    # Threads may start or end between the two (workers).
    other = set(floor) ^ set(entries)
    check(len(other) <= 3, "%s: the floor and the snapshot report %d other threads" % (path, len(other)))


def read_log(path):
    """The runs of one log: a dict per run; checks what each run shows."""
    with open(path, errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    _, kmsg, says, console = parse(text)
    check("done" in says, "%s: the scenario did not finish (no 'done' marker): hang or crash" % path)
    for source, body in [("console", console), ("kernel log", kmsg)]:
        for line in kernel_reports.reports(body):
            check(False, "%s: %s: %s" % (path, source, line))
    threads = created = None
    for s in says:
        m = re.match(r"load vorn_sleepers \[threads=(\d+)\] = 0$", s)
        if m:
            created = int(m.group(1))
        m = re.match(r"peer threads (\d+)$", s)
        if m:
            threads = int(m.group(1))
    if not check(created is not None and threads is not None, "%s: the sleepers did not start" % path):
        return []
    loads = [s for s in says if re.match(r"load vorn_(snapshot|peer) \[", s)]
    check(loads and all(s.endswith("= 0") for s in loads), "%s: a load failed: %r" % (path, loads))

    runs = {}
    for _, t in kmsg_texts(kmsg):
        m = re.match(r"vorn_peer: run (\d+) cpu (\d+) snapshot_ns (\d+) floor_ns (\d+) floor_entries (\d+) "
                     r"sysrq_t_ns (\d+)$", t)
        if m:
            n, cpu, snap, floor, floor_entries, sysrq = (int(g) for g in m.groups())
            runs[n] = dict(cpu=cpu, snapshot=snap, floor=floor, floor_entries=floor_entries, sysrq=sysrq,
                           threads=threads, created=created)
    for s in says:
        m = re.match(r"peer run (\d+) (ks_main|peer_floor) bytes (-?\d+) task entries (\d+)$", s)
        if m and int(m.group(1)) in runs:
            runs[int(m.group(1))][m.group(2)] = (int(m.group(3)), int(m.group(4)))
        m = re.match(r"peer run (\d+) = (-?\d+)$", s)
        if m:
            check(m.group(2) == "0", "%s: run %s failed: %s" % (path, m.group(1), m.group(2)))
    check(runs, "%s: no timing line from vorn_peer" % path)
    for n, r in sorted(runs.items()):
        where = "%s run %d" % (path, n)
        if not check("ks_main" in r and "peer_floor" in r, "%s: no size of the regions" % where):
            continue
        main_bytes, main_entries = r["ks_main"]
        floor_bytes, floor_entries = r["peer_floor"]
        check(r["cpu"] == 0, "%s: timed on cpu %d, want 0" % (where, r["cpu"]))
        check(abs(main_entries - threads) <= 3, "%s: %d task entries for %d threads" % (where, main_entries, threads))
        # The floor's region holds the CPU block too, with the running
        # task's status line.
        check(floor_entries == r["floor_entries"] + 1, "%s: the floor walked %d threads, its region holds %d entries"
              % (where, r["floor_entries"], floor_entries))
        check(abs(r["floor_entries"] - main_entries) <= 3, "%s: the floor walked %d threads, the snapshot %d"
              % (where, r["floor_entries"], main_entries))
        check(abs(floor_bytes - main_bytes) <= main_bytes // 100,
              "%s: the floor wrote %d bytes, the snapshot %d" % (where, floor_bytes, main_bytes))
        check(r["snapshot"] > 0 and r["floor"] > 0 and r["sysrq"] > 0, "%s: a zero time" % where)
        r["bytes"], r["entries"] = main_bytes, main_entries
        r["full"] = main_bytes >= (4096 if threads > 2000 else 1024) * 1024 - 440
    if not failures and threads <= 2000:
        check_whole(path, text, kmsg, threads)
    return [r for _, r in sorted(runs.items())]


def spread(values, fmt):
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return "%s / %s / %s" % (fmt(lo), fmt(mid), fmt(hi))


def figures(threads, runs):
    """Prints the figures of the runs at one thread count; returns the
    median snapshot cost per thread."""
    per = lambda k: [r[k] / r["entries"] for r in runs]
    snap_pt, floor_pt, sysrq_pt = per("snapshot"), per("floor"), [r["sysrq"] / r["threads"] for r in runs]
    over = [r["snapshot"] / r["floor"] for r in runs]
    vs_sysrq = [(r["snapshot"] / r["entries"]) / (r["sysrq"] / r["threads"]) for r in runs]
    share = [1 - r["floor"] / r["snapshot"] for r in runs]
    ms = lambda v: "%.3f" % (v / 1e6)
    ns = lambda v: "{:,.0f}".format(v)
    x = lambda v: "%.3f" % v
    same = len({(r["snapshot"], r["floor"], r["sysrq"]) for r in runs}) == 1
    print("check_peer: %d threads (%d sleepers), %d runs, guest time in instructions (1 ns each), one CPU; "
          "least / median / greatest%s" % (threads, runs[0]["created"], len(runs),
                                          ": the runs agree exactly" if same else ""))
    print("check_peer:   snapshot ms               %s" % spread([r["snapshot"] for r in runs], ms))
    print("check_peer:   floor ms                  %s" % spread([r["floor"] for r in runs], ms))
    print("check_peer:   sysrq t ms                %s" % spread([r["sysrq"] for r in runs], ms))
    print("check_peer:   snapshot ns per thread    %s" % spread(snap_pt, ns))
    print("check_peer:   floor ns per thread       %s" % spread(floor_pt, ns))
    print("check_peer:   sysrq t ns per thread     %s" % spread(sysrq_pt, ns))
    print("check_peer:   snapshot / floor          %s (goal at most %.2f: %s)"
          % (spread(over, x), GOAL_OVER_FLOOR, "met" if max(over) <= GOAL_OVER_FLOOR else "NOT met"))
    print("check_peer:   module's share of the pass %s %%" % spread([100 * s for s in share], lambda v: "%.1f" % v))
    print("check_peer:   per thread, snapshot / sysrq t %s (goal at most %.2f: %s)"
          % (spread(vs_sysrq, x), GOAL_PER_THREAD_VS_SYSRQ,
             "met" if max(vs_sysrq) <= GOAL_PER_THREAD_VS_SYSRQ else "NOT met"))
    print("check_peer:   preemption off on CPU 0: the whole pass, %s ms per 1,000 threads"
          % spread([r["snapshot"] / r["entries"] * 1000 for r in runs], ms))
    print("check_peer:   snapshot size %s bytes in ks_main, %.1f bytes per thread%s"
          % ("{:,}".format(runs[0]["bytes"]), runs[0]["bytes"] / runs[0]["entries"],
             "; the region is full: the figures are those of a snapshot cut short" if runs[0]["full"]
             else "; the region is not full"))
    return statistics.median(snap_pt), statistics.median(floor_pt)


def main():
    by_threads = {}
    for path in sys.argv[1:]:
        for r in read_log(path):
            by_threads.setdefault(r["created"], []).append(r)
    if failures or not by_threads:
        print("check_peer: %d failures" % len(failures))
        return 1
    costs = {n: figures(n, runs) for n, runs in sorted(by_threads.items())}
    if len(costs) > 1:
        lo, hi = min(costs), max(costs)
        for name, i in (("snapshot", 0), ("floor", 1)):
            growth = costs[hi][i] / costs[lo][i] - 1
            print("check_peer: %s cost per thread from %d to %d threads: %+.1f %% (goal within %.0f %%: %s)"
                  % (name, lo, hi, 100 * growth, 100 * GOAL_LINEAR,
                     "met" if abs(growth) <= GOAL_LINEAR else "NOT met"))
    print("check_peer: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
