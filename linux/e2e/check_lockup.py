#!/usr/bin/env python3
"""Checks the lock-up scenario's console log: the host's lock-up lines
against the kernel's own reports, and the reader's verdict.

- healthy: no lock-up line; of the threads whose /proc state was the same
  before and after the snapshot, every one the reader takes for waiting
  for work (an idle wait) is 'I' in /proc, and every one /proc shows as
  'I' that the snapshot has in D is one of them; the blocked table lists
  none of them.
- off (soft_watchdog 0, hung_task_timeout_secs 0): no lock-up line, and
  the notes that say so: the soft-lockup detector watches none of the four
  CPUs, the hung-task detector is off; the reader lists them.
- hung: one hung-task line, for the task LKDTM's HUNG_TASK blocked (the
  pid the kernel's "INFO: task vorn_hung:PID blocked" names), blocked at
  least as long as the kernel said and less than a minute, with the
  timeout set; no soft-lockup line. The reader lists it first in its
  blocked table and titles the snapshot "INFO: task hung in
  direct_entry": lkdtm_HUNG_TASK ends in a tail call of schedule() and
  lkdtm_do_action is inlined, so LKDTM's debugfs write (direct_entry) is
  the first frame of the wait that is not the scheduler's, in the
  snapshot as in the kernel's own report.
- soft: one soft-lockup line, for CPU 3 and the task LKDTM's SOFTLOCKUP
  spins in (the kernel's "BUG: soft lockup - CPU#3 ... [vorn_spin:PID]"),
  stuck at least as long as the kernel said and past the threshold; the
  hung task is still flagged (and a worker waiting in synchronize_rcu()
  may be too: the stuck CPU holds up every grace period); the title is
  "BUG: soft lockup in lkdtm_SOFTLOCKUP".

Writes the regions into OUT_DIR/<round>/ and the reader's summary and JSON
beside them.

usage: check_lockup.py CONSOLE_LOG OUT_DIR VORN_REPORT"""
import json
import os
import re
import subprocess
import sys

from check_console import kmsg_texts, parse

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_lockup: FAIL: " + msg)
    return ok


SOFT = re.compile(r"^softlockup: \[pid (\d+)\] \[(.*)\] CPU#(\d+) stuck for (\d+)s \(threshold (\d+)s\)$", re.M)
HUNG = re.compile(r"^hung task: \[pid (\d+)\] \[(.*)\] blocked for more than (\d+)s \(timeout (\d+)s\)$", re.M)


def read_back(report, out_dir, regions, tag):
    """The round's regions as files, the reader's JSON and summary."""
    d = os.path.join(out_dir, tag)
    os.makedirs(d, exist_ok=True)
    for (t, name), body in regions.items():
        if t == tag and name != "status":
            with open(os.path.join(d, name), "w") as f:
                f.write(body)
    j = subprocess.run([report, "--json", d], capture_output=True, text=True)
    s = subprocess.run([report, d], capture_output=True, text=True)
    with open(os.path.join(out_dir, tag + ".json"), "w") as f:
        f.write(j.stdout)
    with open(os.path.join(out_dir, tag + ".summary"), "w") as f:
        f.write(s.stdout)
    check(j.returncode == 0, "%s: the reader did not find a complete snapshot (%d): %s"
          % (tag, j.returncode, j.stderr.strip()))
    try:
        return json.loads(j.stdout), s.stdout
    except ValueError:
        check(False, "%s: the reader's JSON does not parse" % tag)
        return {}, s.stdout


def tasks_of(report):
    for m in report.get("main", []):
        for t in (m.get("task_info") or {}).get("tasks", []):
            yield t


def first_blocked_row(summary):
    """The pid of the first row of the summary's blocked table."""
    lines = summary.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Blocked (D), lock-up flagged and running threads"):
            m = re.match(r"\s+(\d+)\s", lines[i + 2]) if i + 2 < len(lines) else None
            return int(m.group(1)) if m else None
    return None


def main():
    log, out_dir, report = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(log, errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    regions, kmsg, says, _ = parse(text)
    check("done" in says, "the scenario did not finish (no 'done' marker): hang or crash")
    check("kernel reported the hung task = 1" in says, "the kernel did not report the hung task")
    check("kernel reported the soft lockup = 1" in says, "the kernel did not report the soft lockup")
    pids = {}
    for s in says:
        m = re.match(r"(vorn_hung|vorn_spin) pid (\d+) on cpu (\d+)$", s)
        if m:
            pids[m.group(1)] = int(m.group(2))
    thresh = next((int(m.group(1)) for m in (re.match(r"watchdog_thresh (\d+)$", s) for s in says) if m), None)
    msgs = [t for _, t in kmsg_texts(kmsg)]
    kernel_hung = [int(m.group(1)) for m in (re.search(r"INFO: task vorn_hung:%d blocked for more than (\d+) seconds"
                                                       % pids.get("vorn_hung", -1), t) for t in msgs) if m]
    kernel_soft = [int(m.group(1)) for m in (re.search(r"BUG: soft lockup - CPU#3 stuck for (\d+)s! \[vorn_spin:%d\]"
                                                       % pids.get("vorn_spin", -1), t) for t in msgs) if m]
    check(kernel_hung, "no kernel report of vorn_hung's hung task")
    check(kernel_soft, "no kernel report of vorn_spin's soft lockup on CPU#3")

    # At rest.
    main = regions.get(("healthy", "ks_main"), "")
    check(main, "healthy: no ks_main")
    check(not SOFT.search(main) and not HUNG.search(main) and "lock-up diagnostics" not in main,
          "healthy: the snapshot has a lock-up line")
    rep, summary = read_back(report, out_dir, regions, "healthy")
    proc = {"before": {}, "after": {}}
    for s in says:
        m = re.match(r"procstate (before|after) (\d+) (\S)$", s)
        if m:
            proc[m.group(1)][int(m.group(2))] = m.group(3)
    stable = {p: st for p, st in proc["after"].items() if proc["before"].get(p) == st}
    check(len(stable) > 10, "healthy: no /proc states to hold the snapshot against")
    idle = {t["pid"] for t in tasks_of(rep) if t.get("idle_wait") and t["pid"] in stable}
    in_d = {t["pid"] for t in tasks_of(rep) if t["state"] == "D" and t["pid"] in stable}
    proc_idle = {p for p, st in stable.items() if st == "I"} & in_d
    check(idle == proc_idle, "healthy: threads taken for idle %s, /proc's idle threads in D %s"
          % (sorted(idle), sorted(proc_idle)))
    check(rep.get("counts", {}).get("lockup_flagged") == 0, "healthy: threads flagged for lock-ups")
    check(rep.get("counts", {}).get("idle_wait") == sum(1 for t in tasks_of(rep) if t.get("idle_wait")),
          "healthy: the idle count is not the idle threads'")
    row = first_blocked_row(summary)
    check(row is None or row not in idle, "healthy: idle thread %s in the blocked table" % row)
    print("check_lockup: healthy: %d threads in D (of %d whose /proc state held), %d of them idle by the "
          "reader and by /proc; title %r" % (len(in_d), len(stable), len(idle), rep.get("title")))

    # The detectors off.
    main = regions.get(("off", "ks_main"), "")
    check("soft_watchdog off = 0" in says and "hung_task_timeout_secs 0 = 0" in says,
          "off: the detectors were not switched off")
    notes = re.findall(r"^lock-up diagnostics: (.*)$", main, re.M)
    want = ["the soft-lockup detector does not watch CPU#%d" % c for c in range(4)] + \
        ["the hung-task detector is off (hung_task_timeout_secs is 0)"]
    check(notes == want, "off: notes %r, want %r" % (notes, want))
    check(not SOFT.search(main) and not HUNG.search(main), "off: a lock-up line with the detectors off")
    rep, summary = read_back(report, out_dir, regions, "off")
    check("  lock-up diagnostics: the hung-task detector is off (hung_task_timeout_secs is 0)\n" in summary,
          "off: the summary does not say the hung-task detector is off")
    print("check_lockup: off: %d notes, no lock-up line" % len(notes))

    # A hung task.
    main = regions.get(("hung", "ks_main"), "")
    hung = [(int(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4))) for m in HUNG.finditer(main)]
    check(not SOFT.search(main), "hung: a soft-lockup line while no CPU is stuck")
    if check(len(hung) == 1, "hung: %d hung-task lines, want 1: %s" % (len(hung), hung)):
        pid, comm, secs, timeout = hung[0]
        check(pid == pids.get("vorn_hung") and comm == "vorn_hung",
              "hung: the line is for pid %d [%s], not vorn_hung (%s)" % (pid, comm, pids.get("vorn_hung")))
        check(timeout == 2, "hung: timeout %ds, not the 2s set" % timeout)
        check(kernel_hung and kernel_hung[0] <= secs < 60,
              "hung: blocked for more than %ds, the kernel said %s" % (secs, kernel_hung))
        print("check_lockup: hung: pid %d blocked for more than %ds (the kernel said %ss)" % (pid, secs, kernel_hung))
    rep, summary = read_back(report, out_dir, regions, "hung")
    check(rep.get("title") == "INFO: task hung in direct_entry", "hung: title %r" % rep.get("title"))
    check(first_blocked_row(summary) == pids.get("vorn_hung"),
          "hung: the blocked table does not start with the hung task")

    # A stuck CPU.
    main = regions.get(("soft", "ks_main"), "")
    soft = [(int(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4)), int(m.group(5))) for m in SOFT.finditer(main)]
    if check(len(soft) == 1, "soft: %d soft-lockup lines, want 1: %s" % (len(soft), soft)):
        pid, comm, cpu, secs, threshold = soft[0]
        check(pid == pids.get("vorn_spin") and comm == "vorn_spin" and cpu == 3,
              "soft: the line is for pid %d [%s] on CPU#%d, not vorn_spin (%s) on CPU#3"
              % (pid, comm, cpu, pids.get("vorn_spin")))
        check(thresh is not None and threshold == 2 * thresh,
              "soft: threshold %ds, not twice watchdog_thresh (%s)" % (threshold, thresh))
        check(kernel_soft and kernel_soft[0] <= secs < 120 and secs > threshold,
              "soft: stuck for %ds, the kernel said %s" % (secs, kernel_soft))
        print("check_lockup: soft: CPU#%d pid %d stuck for %ds (the kernel said %ss)" % (cpu, pid, secs, kernel_soft))
    check(any(int(m.group(1)) == pids.get("vorn_hung") for m in HUNG.finditer(main)),
          "soft: the hung task is no longer flagged")
    rep, summary = read_back(report, out_dir, regions, "soft")
    check(rep.get("title") == "BUG: soft lockup in lkdtm_SOFTLOCKUP", "soft: title %r" % rep.get("title"))

    print("check_lockup: " + ("%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
