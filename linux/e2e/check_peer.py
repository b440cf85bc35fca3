#!/usr/bin/env python3
"""Checks the console log of the peer comparison and prints its figures:
one snapshot against the kernel's all-task dump (sysrq t) over the same
task set, on one CPU with guest time counted in instructions (icount), so
the figures repeat from run to run.

The snapshot runs inside one preemption-disabled section on CPU 0 (the
only CPU), so its time is also the longest time CPU 0 spends with
preemption disabled for it.

usage: check_peer.py CONSOLE_LOG"""
import re
import sys

from check_console import BAD, kmsg_texts

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_peer: FAIL: " + msg)
    return ok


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
