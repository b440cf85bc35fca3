#!/usr/bin/env python3
"""Checks the cpus scenario: on a kernel built for 64 CPUs (NR_CPUS) that
counts 32 possible (CPU ids 0 to 31, the most the module keeps state for
and the most the kernel's MPIC driver boots with) and runs 4, vorn_snapshot
loads with the unresponsive-CPU scan on, every online CPU writes its whole
block and the main region its whole thread list; no CPU is reported as
unresponsive, and no oops, warning or BUG anywhere.

usage: check_cpus.py CONSOLE_LOG"""
import re
import sys

import kernel_reports
from check_console import kmsg_texts, parse

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_cpus: FAIL: " + msg)
    return ok


def main():
    with open(sys.argv[1], errors="replace") as f:
        regions, kmsg, says, console = parse(f.read().replace("\r\n", "\n"))
    check("done" in says, "the scenario did not finish (no 'done' marker)")
    check("cpus possible 0-31" in says, "possible CPUs are not 0-31: %r"
          % [s for s in says if s.startswith("cpus possible")])
    check("load vorn_snapshot [enable_dead_info=1] = 0" in says, "vorn_snapshot did not load: %r"
          % [s for s in says if s.startswith("load vorn_snapshot")])
    for where, text in (("console", console), ("kernel log", kmsg)):
        for line in kernel_reports.reports(text):
            check(False, "%s: %s" % (where, line))
    for cpu in range(4):
        block = regions.get(("cpus", "ks_%d" % cpu), "")
        # A guest CPU the host did not run for a while answers after
        # another CPU's scan: that one's report of it comes first, its own
        # block follows (more guest CPUs than host CPUs make it happen).
        late = re.match(r"<cpu info cpu_id = %d, is collecting by cpu_id = (\d+)>\n.*?"
                        r"^</cpu info cpu_id = %d, is collecting by cpu_id = \1>\n" % (cpu, cpu), block, re.S | re.M)
        if late:
            print("check_cpus: note: cpu %d answered late and was reported by cpu %s first" % (cpu, late.group(1)))
            block = block[late.end():]
        check(block.startswith("<cpu info cpu_id = %d>\n" % cpu) and
              block.endswith("</cpu info cpu_id = %d>\n" % cpu) and "is collecting by" not in block,
              "ks_%d does not hold CPU %d's own whole block alone" % (cpu, cpu))
    main_text = regions.get(("cpus", "ks_main"), "")
    check("<task info>\n" in main_text and main_text.endswith("</task info>\n"),
          "ks_main does not hold the whole thread list")
    check(not any(t.startswith("ks_check_cpu_ids") for _, t in kmsg_texts(kmsg)), "the load was refused")
    print("check_cpus: " + ("%d failures" % len(failures) if failures else
                            "ok: 32 possible CPUs of a kernel built for 64, 4 online: loaded, every block whole"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
