#!/usr/bin/env python3
"""Checks the console log of the quiet scenario: a snapshot of some
10,000 threads, taken by vorn_trigger's SysRq key from CPU 1, whose passes
took longer than the hard-hang detector's hang_ms, and no hard LOCKUP
reported then or after (CPU 0 walked the threads with interrupts off,
touching its watchdogs per thread); the main region holds every thread.

usage: check_quiet.py CONSOLE_LOG"""
import re
import sys

from check_console import kmsg_texts, parse

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_quiet: FAIL: " + msg)
    return ok


def main():
    with open(sys.argv[1], errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    regions, kmsg, says, console = parse(text)
    texts = [t for _, t in kmsg_texts(kmsg)]
    m = re.search(r"hang_ms=(\d+)\] = 0$", "\n".join(s for s in says if s.startswith("load vorn_trigger")), re.M)
    threads = [int(s.split()[-1]) for s in says if s.startswith("quiet threads ")]
    if not check(m is not None and threads, "vorn_trigger or the sleepers did not load: %r" % says[:12]):
        return 1
    hang_ms = int(m.group(1))
    check("snapshot taken = 1" in says, "the SysRq key took no snapshot")
    took = [re.match(r"vorn_trigger: snapshot taken on sysrq y from cpu 1: the passes took (\d+) ms$", t)
            for t in texts]
    took = [int(t.group(1)) for t in took if t]
    if check(len(took) == 1, "no single snapshot-taken line: %r" % [t for t in texts if "vorn_trigger" in t]):
        check(took[0] > hang_ms, "the passes took %d ms, not more than hang_ms=%d: nothing shown" % (took[0], hang_ms))
    first = kmsg.splitlines()[0] if kmsg else ""
    check(re.match(r"\d+,0,\d+,", first) is not None,
          "the kernel log lost its first records: %r" % first[:80])
    lockups = [t for t in texts if "hard LOCKUP" in t]
    check(not lockups, "the detector fired during or after the snapshot: %r" % lockups)
    bad = [t for t in texts if re.match(r"(Oops|BUG: |WARNING: |Kernel panic|INFO: |watchdog: )", t)]
    check(not bad, "kernel reports: %r" % bad)
    entries = [int(s.split()[2]) for s in says if s.startswith("main region ")]
    check(entries and entries[0] > 300 * threads[0], "main region %r bytes for %d threads" % (entries, threads[0]))
    print("check_quiet: %d threads, the passes took %s ms with hang_ms=%d, no hard LOCKUP: %s"
          % (threads[0], took[0] if took else "?", hang_ms, "ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
