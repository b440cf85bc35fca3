#!/usr/bin/env python3
"""Checks the console log of the peer comparison and prints its figures:
one snapshot against the kernel's all-task dump (sysrq t) over the same
task set, on one CPU with guest time counted in instructions (icount), so
the figures repeat from run to run.

The snapshot runs inside one preemption-disabled section on CPU 0 (the
only CPU), so its time is also the longest time CPU 0 spends with
preemption disabled for it.

The two are taken moments apart in the same run, so each sleeping
thread's trace in the snapshot must be the kernel's own trace of it in
the all-task dump, line for line. The 1,000 sleepers wait on a queue that
nothing wakes between the two, so their stacks cannot change: every one
must agree. Of all threads at least 97 % must agree; the rest (about 20
kernel threads: workers, RCU, ksoftirqd) may run in between.

usage: check_peer.py CONSOLE_LOG"""
import re
import sys

from check_console import BAD, FRAME, kmsg_texts, parse, task_entries

AGREE_MIN = 0.97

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


def main():
    with open(sys.argv[1], errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    says = re.findall(r"^VORN-E2E: (.*)$", text, re.M)
    m = re.search(r"^VORN-E2E-KMSG-BEGIN\n(.*?)^VORN-E2E-KMSG-END\n", text, re.S | re.M)
    kmsg = m.group(1) if m else ""
    console = re.sub(r"^VORN-E2E-(REGION|KMSG)-BEGIN.*?^VORN-E2E-(REGION|KMSG)-END.*?\n", "", text,
                     flags=re.S | re.M)

    check("done" in says, "the scenario did not finish (no 'done' marker): hang or crash")
    for source, body in [("console", console), ("kernel log", kmsg)]:
        for bad in BAD.finditer(body):
            line = body[max(0, body.rfind("\n", 0, bad.start()) + 1):body.find("\n", bad.start())]
            check(False, "%s: %s" % (source, line.strip()))
    for want in ["load vorn_snapshot [log_size=4096 per_cpu_size=4] = 0", "load vorn_peer [threads=1000] = 0",
                 "peer run = 0"]:
        check(want in says, "%r missing" % want)

    timing = None
    for _, t in kmsg_texts(kmsg):
        m = re.match(r"vorn_peer: cpu (\d+) threads (\d+) snapshot_ns (\d+) sysrq_t_ns (\d+)$", t)
        if m:
            timing = [int(g) for g in m.groups()]
    sizes = None
    for s in says:
        m = re.match(r"peer ks_main bytes (\d+) task entries (\d+) threads (\d+)$", s)
        if m:
            sizes = [int(g) for g in m.groups()]
    if not check(timing is not None, "no timing line from vorn_peer") or \
            not check(sizes is not None, "no size of the main region"):
        return 1
    cpu, created, snap_ns, sysrq_ns = timing
    nbytes, entries, threads = sizes
    check(cpu == 0, "timed on cpu %d, want 0" % cpu)
    check(created == 1000, "%d sleeping threads, want 1000" % created)
    check(abs(entries - threads) <= 3, "%d task entries for %d threads" % (entries, threads))
    check(snap_ns > 0 and sysrq_ns > 0, "a zero time")
    if failures:
        return 1

    regions, _, _, _ = parse(text)
    snap = snapshot_traces(regions.get(("peer", "ks_main"), ""))
    records = [t for _, t in kmsg_texts(kmsg)]
    first_seq = re.match(r"\d+,(\d+),", kmsg)
    check(first_seq is not None and first_seq.group(1) == "0",
          "the kernel log lost its first records (log_buf_len too small): the dump is not whole")
    dump = sysrq_traces(records)
    check(len(dump) >= threads - 3, "the all-task dump in the log covers %d of %d threads" % (len(dump), threads))
    check(len(snap) >= threads - 3, "the snapshot's main region covers %d of %d threads" % (len(snap), threads))
    both, agree, peers, peers_differ = compare_traces(snap, dump)
    share = len(agree) / len(both) if both else 0.0
    print("check_peer: traces: %d of %d threads sleeping in both agree with sysrq t frame for frame (%.1f %%); "
          "%d of %d vorn_peer sleepers" % (len(agree), len(both), 100 * share, len(peers) - len(peers_differ), len(peers)))
    for pid in [p for p in both if p not in agree][:5]:
        print("check_peer: differs: pid %d [%s]: snapshot %r, sysrq t %r" % (pid, snap[pid][0], snap[pid][2][-3:],
                                                                           dump[pid][2][-3:]))
    check(len(peers) >= created - 3, "only %d vorn_peer sleepers found in both dumps" % len(peers))
    check(not peers_differ, "%d vorn_peer sleepers, which nothing wakes, have another trace in the snapshot"
          % len(peers_differ))
    check(share >= AGREE_MIN, "%.1f %% of the threads' traces agree with sysrq t, want at least %.0f %%"
          % (100 * share, 100 * AGREE_MIN))
    if failures:
        return 1

    ratio = sysrq_ns / snap_ns
    print("check_peer: %d threads, guest time in instructions (1 ns each), one CPU" % threads)
    print("check_peer: snapshot     %12d ns  %8d ns per thread" % (snap_ns, snap_ns // entries))
    print("check_peer: sysrq t      %12d ns  %8d ns per thread" % (sysrq_ns, sysrq_ns // threads))
    print("check_peer: ratio sysrq t / snapshot %.3f (the snapshot takes %.3f of the dump's time)"
          % (ratio, 1 / ratio))
    print("check_peer: longest preemption-off on CPU 0: %.3f ms (the whole pass)" % (snap_ns / 1e6))
    print("check_peer: snapshot size %d bytes in ks_main, %.1f bytes per thread" % (nbytes, nbytes / entries))
    print("check_peer: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
