#!/usr/bin/env python3
"""The crash matrix: Linux's own crash test module (LKDTM) breaks the
machine in each of the ways below, vorn_trigger takes the snapshot, the
machine restarts (panic=1; QEMU keeps RAM), and the second boot reads back
what survived and collects it with vorn-collect.

usage:
  check_crashes.py list KERNEL          the cases for KERNEL (5.10, 6.1,
                                        5.10-debug), one per line: name
                                        and kernel arguments
  check_crashes.py check KERNEL DIR     checks DIR/<case>/console.log of
                                        each case, keeps what survived as
                                        files beside it, writes
                                        DIR/results.json, prints the table
  check_crashes.py table DIR...         one table of several kernels'
                                        results, crash type by kernel
Environment: VORN_CRASHES, names of the cases to run (default all).

For each case: the crash happened with the panic the case expects; the
second boot's vorn-collect found the snapshot; vorn-report's summary says
complete, or partial for reasons it names; the LKDTM function that broke
the machine is where the case says (the panicking CPU's own block, the
hung CPU's block with its NIP inside it, or a thread of the main block);
every CPU has a block of its own or a report; and neither boot shows a
report the case does not provoke (never a KASAN, lockdep or atomic-sleep
report).
"""
import json
import os
import re
import sys

import kernel_reports
from check_console import parse

CPUS = 4
BASE_ARGS = "panic=1 oops=panic vorn_e2e=crashes"
# What the crash boot loads (scenario_crashes.c): a CPU block whose trace
# passes several exception frames outgrows 4 KiB on 6.1, which prints
# each frame's registers.
SNAPSHOT_PARAMS = "enable_dead_info=1 per_cpu_size=16"
TRIGGER_PARAMS = "hang_ms=1000 hang_panic=1"
# Never provoked by any case, so never allowed: KASAN, lockdep and
# sleeping-in-atomic reports (kernel_reports.py finds the reports).
NEVER = re.compile(r"(?:[\w.-]+: )?(?:BUG: KASAN: |WARNING: possible |WARNING: inconsistent lock state|"
                   r"WARNING: suspicious RCU usage|WARNING: bad unlock balance|WARNING: held lock|"
                   r"WARNING: lock held|INFO: possible |DEBUG_LOCKS_WARN_ON|"
                   r"BUG: sleeping function called from invalid context|BUG: scheduling while atomic|"
                   r"BUG: workqueue leaked lock|BUG: using smp_processor_id\(\) in preemptible)")
# A console record that starts in the middle of a line: where a panic
# stopped init while it printed a copied record, the console's text goes
# on in that line; where two CPUs print at once, even the time stamp may
# hold the other's characters.
MIDLINE_STAMP = re.compile(r"(?<=.)(\[ *\d+\.\w+\] )")


class Case:
    def __init__(self, name, args, panic, where, func, allowed=(), debug=False, note="", also=(), finding=False):
        self.name = name
        self.args = args
        self.panic = panic  # the reason panic() gives, a regex
        # Where func must be: "panic" (the panicking CPU's own block),
        # "hung" (the hung CPU's own block, its NIP), "task" (a thread of
        # the main block); "hung-report": the hung CPU is only reported.
        self.where = where
        self.func = func
        # Report headers the case provokes (regexes on a report's first line).
        self.allowed = ["Kernel panic - not syncing: " + panic] + list(allowed)
        self.debug = debug
        self.note = note
        self.also = list(also)  # more functions the block's trace passes
        self.finding = finding  # what survives is recorded, not required


OOPS = ["Oops: ", "---\\[ end trace"]
# LKDTM's write to address 0: the fault, and on a KASAN kernel KASAN's
# report of that very write first.
NULL_WRITE = ["BUG: Kernel NULL pointer dereference", "Unable to handle kernel",
              "BUG: KASAN: null-ptr-deref in lkdtm_EXCEPTION\\+"]
# A panic in interrupt context makes the kernel's own smp_send_stop() warn
# that it calls smp_call_function() outside a task (5.10's kernel/smp.c).
IRQ_PANIC = ["WARNING: CPU: \\d+ PID: \\d+ at kernel/smp.c:\\d+ smp_call_function_many_cond"]
CASES = [
    Case("PANIC", "vorn_crash=PANIC", "dumptest", "panic", "lkdtm_PANIC", debug=True),
    Case("PANIC_DOORBELL", "vorn_crash=PANIC vorn_fiq=doorbell", "dumptest", "panic", "lkdtm_PANIC",
         note="the default delivery: the stopped CPUs do not take it in QEMU"),
    Case("BUG", "vorn_crash=BUG", "Fatal exception", "panic", "lkdtm_BUG",
         ["kernel BUG at drivers/misc/lkdtm/bugs.c"] + OOPS, debug=True),
    Case("EXCEPTION", "vorn_crash=EXCEPTION", "Fatal exception", "panic", "lkdtm_EXCEPTION",
         NULL_WRITE + OOPS),
    Case("WARNING", "vorn_crash=WARNING panic_on_warn=1", "kernel: panic_on_warn set", "panic", "lkdtm_WARNING",
         ["WARNING: CPU: \\d+ PID: \\d+ at drivers/misc/lkdtm/bugs.c"]),
    Case("CORRUPT_LIST_ADD", "vorn_crash=CORRUPT_LIST_ADD", "Fatal exception", "panic",
         "lkdtm_CORRUPT_LIST_ADD", ["list_add corruption", "kernel BUG at lib/list_debug.c"] + OOPS),
    Case("CORRUPT_STACK", "vorn_crash=CORRUPT_STACK", "stack-protector: Kernel stack is corrupted in: ",
         "panic", "lkdtm_CORRUPT_STACK"),
    Case("HARDLOCKUP", "vorn_crash=HARDLOCKUP vorn_crash_cpu=0", "Hard LOCKUP on cpu 0", "hung",
         "lkdtm_HARDLOCKUP", debug=True),
    # The default delivery: QEMU holds a critical doorbell while the hung
    # CPU runs with MSR[EE] clear, so the detector's snapshot reports it
    # from its saved context only (on a board, MSR[CE] gates it, and the
    # hung CPU takes it).
    Case("HARDLOCKUP_DOORBELL", "vorn_crash=HARDLOCKUP vorn_crash_cpu=3 vorn_fiq=doorbell",
         "Hard LOCKUP on cpu 3", "hung-report", "lkdtm_HARDLOCKUP"),
    Case("SOFTLOCKUP", "vorn_crash=SOFTLOCKUP softlockup_panic=1 watchdog_thresh=2", "softlockup: hung tasks",
         "panic", "lkdtm_SOFTLOCKUP", ["watchdog: BUG: soft lockup"] + IRQ_PANIC, debug=True),
    # lkdtm_SPINLOCKUP ends in a tail call of the lock: the CPU spins in
    # __raw_spin_lock, called from LKDTM's direct_entry. Its first call
    # returns to user space holding the lock, so the second one's way in
    # sleeps with preemption off: that report is LKDTM's own doing.
    Case("SPINLOCKUP", "vorn_crash=SPINLOCKUP vorn_crash_writes=2 softlockup_panic=1 watchdog_thresh=2",
         "softlockup: hung tasks", "panic", "__raw_spin_lock",
         ["watchdog: BUG: soft lockup", "BUG: spinlock recursion on CPU#1",
          "BUG: sleeping function called from invalid context"] + IRQ_PANIC, also=["direct_entry"]),
    # lkdtm_HUNG_TASK ends in a tail call of schedule(): the hung task's
    # trace holds its caller, LKDTM's direct_entry, below schedule().
    Case("HUNG_TASK", "vorn_crash=HUNG_TASK hung_task_panic=1 sysctl.kernel.hung_task_timeout_secs=2",
         "hung_task: blocked tasks", "task", "direct_entry",
         ["INFO: task \\S+ blocked for more than \\d+ seconds"]),
    # An interrupt handler's entry (handle_irq_event), armed as a kprobe:
    # with panic_on_oops the panic names no context, the trace does.
    Case("IRQ_EXCEPTION", "vorn_crash=EXCEPTION vorn_cpoint=INT_HW_IRQ_EN", "Fatal exception",
         "panic", "lkdtm_EXCEPTION",
         NULL_WRITE + OOPS + IRQ_PANIC, debug=True,
         also=["lkdtm_kprobe_handler", "handle_irq_event", "do_IRQ"]),
    # The e500's 8 KiB kernel stacks have no guard page (no VMAP_STACK on
    # Book E): LKDTM's recursion runs on into the memory below the stack,
    # with nothing to notice it. What happens next depends on what lay
    # there: the machine runs on ("FAIL: survived"), or wedges later, or
    # panics with its own locks damaged. So no snapshot is expected, only
    # recorded (finding=True: the table shows what survived, the case
    # fails nothing).
    Case("EXHAUST_STACK", "vorn_crash=EXHAUST_STACK", ".*", "panic", "lkdtm_EXHAUST_STACK",
         ["Kernel stack overflow", "Oops: ", "BUG: ", "WARNING: ", "Unable to handle", "---\\[ end trace"],
         finding=True),
]


def cases_for(kernel):
    """The kernel's cases: all, or a debug kernel's subset; VORN_CRASHES
    (names) keeps fewer."""
    debug = kernel.endswith("-debug")
    only = os.environ.get("VORN_CRASHES", "").split()
    return [c for c in CASES if (c.debug or not debug) and (not only or c.name in only)]


class Result:
    def __init__(self, case):
        self.case = case
        self.failures = []
        self.status = "none"  # complete, partial, none
        self.reasons = []
        self.own = []
        self.reported = []
        self.main = False
        self.panic_cpu = None
        self.starts = {}
        self.findings = []

    def check(self, ok, msg):
        if not ok:
            self.failures.append(msg)
            print("check_crashes: %s: FAIL: %s" % (self.case.name, msg))
        return ok


def boots(text):
    """The console split at each start of the kernel; a kernel log dumped
    by init (the store's zarn_kmsg.previous holds the crashed boot's) is
    no start."""
    dumps = [(m.start(), m.end()) for m in
             re.finditer(r"^VORN-E2E-(REGION|KMSG)-BEGIN.*?^VORN-E2E-(REGION|KMSG)-END.*?$", text, re.S | re.M)]
    starts = [m.start() for m in re.finditer(r"^\[ *[\d.]+\] Linux version", text, re.M)
              if not any(a <= m.start() < b for a, b in dumps)]
    if not starts:
        return [text]
    return [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)])]


def records(text):
    """The log records in text, the console's and those init copied from
    /dev/kmsg ("VORN-E2E-LOG <record>"), each with whether it was cut
    short: a record that another one's console time stamp follows in the
    same line (where the panic stopped init while it printed, or two CPUs
    printed at once)."""
    out = []
    for line in re.sub(r"^VORN-E2E-LOG ", "", text, flags=re.M).splitlines():
        pieces = MIDLINE_STAMP.sub(r"\n\1", line).split("\n")
        for i, piece in enumerate(pieces):
            out.extend((r, i + 1 < len(pieces)) for r in kernel_reports.record_lines(piece))
    return out


def literal_start(pattern):
    """The text every match of a regex starts with."""
    m = re.match(r"(?:[^\\.^$*+?{}\[\]()|]|\\[^\w])*", pattern)
    return re.sub(r"\\(.)", r"\1", m.group(0))


def check_reports(res, source, text, allowed):
    """Every kernel report in text is one the case provokes (allowed:
    regexes on the report's first line). A record cut short counts as the
    allowed report it begins, or that begins it."""
    for line, cut in records(text):
        if not kernel_reports.HEADER.match(line) or any(re.match(a, line) for a in allowed):
            continue
        if cut and any(literal_start(a).startswith(line) or line.startswith(literal_start(a)) for a in allowed):
            continue
        res.check(False, "%s: %s: %s" % (source, "a report never allowed" if NEVER.match(line)
                                         else "a report the case does not provoke", line))


def module_text(says, module):
    """The module's text symbols from the crash boot: (address, name)."""
    out = []
    for s in says:
        m = re.match(r"sym %s ([0-9a-f]{8}) [tT] (\S+)$" % module, s)
        if m:
            out.append((int(m.group(1), 16), m.group(2)))
    return sorted(out)


def symbol_at(text, addr):
    for i, (a, name) in enumerate(text):
        end = text[i + 1][0] if i + 1 < len(text) else a + 0x1000
        if a <= addr < end:
            return name, addr - a
    return None, 0


def holds_function(text, func, symbols):
    """Whether a trace in text passes func: a frame or an exception frame
    in it, or a return address just past its end (the call of a function
    that never returns, such as panic(), is its last instruction, so the
    return address is the next function's +0x0)."""
    if re.search(r"\b%s\+0x[0-9a-f]+/0x[0-9a-f]+" % re.escape(func), text):
        return True
    names = [name for _, name in symbols]
    for m in re.finditer(r"\b(\w+)\+0x0/0x[0-9a-f]+ \[lkdtm\]", text):
        i = names.index(m.group(1)) if m.group(1) in names else -1
        if i > 0 and names[i - 1] == func:
            return True
    return False


def own_block(ks, cpu):
    opening = "<cpu info cpu_id = %d>\n" % cpu
    closing = "</cpu info cpu_id = %d>\n" % cpu
    i = ks.find(opening)
    if i < 0:
        return None
    j = ks.find(closing, i)
    return ks[i:j + len(closing)] if j >= 0 else ks[i:]


def check_case(kernel, case, d):
    res = Result(case)
    check_survived(kernel, case, d, res)
    late = [cpu for cpu in res.reported if cpu in res.own]
    if late:
        print("check_crashes: %s %s: note: cpu %s started its pass after another CPU's scan: reported first, "
              "its own block follows" % (kernel, case.name, ",".join(map(str, late))))
    if case.finding and res.failures:
        print("check_crashes: %s %s: a finding, not a failure: %s" % (kernel, case.name, "; ".join(res.failures)))
        res.findings, res.failures = res.failures, []
    print("check_crashes: %s %s: %s; blocks begun at %s ms" % (
        kernel, case.name, cell(res) + ("" if not res.failures else " (FAIL)"),
        ", ".join("cpu %d +%s" % kv for kv in res.starts.items()) or "-"))
    return res


def check_survived(kernel, case, d, res):
    path = os.path.join(d, "console.log")
    if not res.check(os.path.exists(path), "no console log"):
        return
    with open(path, errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    parts = boots(text)
    if not res.check(len(parts) == 2, "%d boots, want 2 (the crash, then the collection)" % len(parts)):
        if len(parts) < 2:
            res.check("still running after the crash" not in text, "the crash did not happen")
            return
    crash, collect = parts[0], parts[-1]
    r1, k1, s1, c1 = parse(crash)
    r2, k2, s2, c2 = parse(collect)
    res.check("crash boot" in s1, "the first boot did not run the crash")
    res.check("collect boot" in s2 and "done" in s2, "the second boot did not collect (or did not finish)")
    res.check("still running after the crash" not in s1, "the crash did not happen")
    for want in ["load vorn_snapshot [%s] = 0" % SNAPSHOT_PARAMS, "load vorn_trigger [%s] = 0" % TRIGGER_PARAMS]:
        res.check(want in s1, "crash boot: %r missing" % want)
    res.check(any(re.match(r"load lkdtm \[(cpoint_count=1)?\] = 0$", s) for s in s1), "crash boot: LKDTM not loaded")

    # The crash, and only the reports it provokes.
    # The console's own lines: init may have copied the record as well.
    panics = re.findall(r"\[ *\d+\.\d+\] Kernel panic - not syncing: (.*)$", c1, re.M)
    res.check(len(panics) == 1 and re.match(case.panic, panics[0]),
              "panics %r, want one with %r" % (panics, case.panic))
    check_reports(res, "crash boot", c1, case.allowed)
    check_reports(res, "collect boot", c2, [])
    check_reports(res, "collect boot kernel log", k2, [])
    # The crash boot's log, where the store keeps it: the kernel-log
    # region its dumper wrote at the panic, the previous content once
    # vorn_zarn has loaded anew. It must hold the panic, and only the
    # reports the case provokes.
    kept = r2.get(("readback", "zarn_kmsg.previous"), "")
    kept_panics = re.findall(r"\] Kernel panic - not syncing: (.*)$", kept, re.M)
    res.check(any(re.match(case.panic, p) for p in kept_panics),
              "the store's kernel log (zarn_kmsg.previous) holds no panic %r: %r" % (case.panic, kept_panics))
    check_reports(res, "crash boot kernel log (zarn_kmsg)", kept, case.allowed)

    # What survived, kept as files for later checks.
    regions = {name: body for (tag, name), body in r2.items() if tag == "readback"}
    for name, body in regions.items():
        with open(os.path.join(d, "store-status" if name == "status" else name), "w") as f:
            f.write(body)
    for name in ("summary.txt", "report.json"):
        body = r2.get(("collected", name))
        if res.check(body is not None, "vorn-collect kept no %s" % name):
            with open(os.path.join(d, name), "w") as f:
                f.write(body)
    collected = [s for s in s2 if s.startswith("collect = ")]
    res.check(any(re.match(r"collect = 0: vorn-collect: \d+ regions collected in /var/lib/vorn-snapshot/\S+ "
                           r"\(snapshot (complete|partial)\)$", s) for s in collected),
              "vorn-collect found no snapshot: %r" % collected)
    summary = r2.get(("collected", "summary.txt"), "")
    # After the title and the signature, the verdict and its reasons.
    m = re.search(r"^Snapshot: (complete|partial) \(\d+ regions read\)\n((?:  .*\n)*)", summary, re.M)
    if res.check(m is not None, "vorn-report's summary: %r" % summary[:100]):
        res.status = m.group(1)
        res.reasons = [line.strip() for line in m.group(2).splitlines()]
        res.check(res.status == "complete" or res.reasons, "partial without a reason")
    try:
        json.loads(r2.get(("collected", "report.json"), ""))
    except ValueError as e:
        res.check(False, "report.json is no JSON: %s" % e)

    # Every CPU: its own block, or a report by another.
    for cpu in range(CPUS):
        ks = regions.get("ks_%d" % cpu, "")
        if own_block(ks, cpu) is not None:
            res.own.append(cpu)
        if re.search(r"^<cpu info cpu_id = %d, is collecting by cpu_id = \d+>$" % cpu, ks, re.M):
            res.reported.append(cpu)
        res.check(cpu in res.own or cpu in res.reported, "cpu %d: no block of its own and no report" % cpu)
    main = regions.get("ks_main", "")
    res.main = main.startswith("<vorn_snapshot log_size=") and "</task info>\n" in main
    # When each CPU wrote its own block (the time line right after it
    # started), from the first: how far apart the fast interrupts came.
    started = {}
    for cpu in res.own:
        m = re.search(r"^sched_clock : (\d+)ns$", own_block(regions["ks_%d" % cpu], cpu), re.M)
        if m:
            started[cpu] = int(m.group(1))
    if started:
        first = min(started.values())
        res.starts = {cpu: round((t - first) / 1e6, 2) for cpu, t in sorted(started.items(), key=lambda kv: kv[1])}

    # Where the LKDTM function must show.
    symbols = module_text(s1, "lkdtm")
    trig = re.search(r"\[ *[\d.]+\] vorn_trigger: (?:panic|hard LOCKUP) on cpu (\d+)", c1)
    if case.where == "panic":
        if res.check(trig is not None, "no vorn_trigger line naming the panicking CPU"):
            res.panic_cpu = int(trig.group(1))
            block = own_block(regions.get("ks_%d" % res.panic_cpu, ""), res.panic_cpu)
            if res.check(block is not None, "the panicking cpu %d has no block of its own" % res.panic_cpu):
                for func in [case.func] + case.also:
                    res.check(holds_function(block, func, symbols),
                              "cpu %d's block does not hold %s" % (res.panic_cpu, func))
    elif case.where == "hung":
        if res.check(trig is not None, "the detector did not report the hang"):
            hung = res.panic_cpu = int(trig.group(1))
            block = own_block(regions.get("ks_%d" % hung, ""), hung) or ""
            nip = re.search(r"^NIP : <0x([0-9a-f]{8})> LR: <0x[0-9a-f]{8}> CTR : <0x[0-9a-f]{8}> "
                            r"MSR : <0x([0-9a-f]{8})>$", block, re.M)
            if res.check(nip is not None, "the hung cpu %d has no block with the interrupted registers" % hung):
                addr, msr = int(nip.group(1), 16), int(nip.group(2), 16)
                name, off = symbol_at(symbols, addr)
                res.check(name == case.func, "the hung cpu's NIP %08x is in %s, not %s" % (addr, name, case.func))
                res.check(msr & 0x8000 == 0, "the hung cpu's MSR %08x has EE set" % msr)
                if name:
                    print("check_crashes: %s %s: cpu %d hung at %08x, %s+0x%x, MSR %08x"
                          % (kernel, case.name, hung, addr, name, off, msr))
    elif case.where == "hung-report":
        if res.check(trig is not None, "the detector did not report the hang"):
            hung = res.panic_cpu = int(trig.group(1))
            res.check(hung in res.reported and hung not in res.own,
                      "the hung cpu %d: own block %s, report %s; want a report only"
                      % (hung, hung in res.own, hung in res.reported))
    elif case.where == "task":
        holders = [t for t in re.split(r"(?=^TASK: \[pid)", main, flags=re.M)
                   if holds_function(t, case.func, symbols)]
        res.check(len(holders) == 1 and "[state D]" in holders[0].splitlines()[0],
                  "%d threads of the main block hold %s in D state" % (len(holders), case.func))


def cell(res):
    if res.status == "none":
        return "no snapshot" + (" (finding)" if res.findings else "")
    parts = [res.status, "main" if res.main else "no main"]
    if res.own:
        parts.append("own " + ",".join(map(str, res.own)))
    if res.reported:
        parts.append("rep " + ",".join(map(str, res.reported)))
    return " ".join(parts)


def print_table(rows, kernels):
    """rows: case name -> kernel -> (cell, ok)."""
    width = max([len(n) for n in rows] + [10])
    cols = {k: max([len(k)] + [len(rows[n][k][0]) + 5 for n in rows if k in rows[n]]) for k in kernels}
    print("| %-*s | %s |" % (width, "crash type", " | ".join("%-*s" % (cols[k], k) for k in kernels)))
    print("|%s|%s|" % ("-" * (width + 2), "|".join("-" * (cols[k] + 2) for k in kernels)))
    for n in rows:
        cells = []
        for k in kernels:
            c = rows[n].get(k)
            cells.append("%-*s" % (cols[k], "" if c is None else c[0] + ("" if c[1] else " FAIL")))
        print("| %-*s | %s |" % (width, n, " | ".join(cells)))


def main():
    mode = sys.argv[1]
    if mode == "list":
        for c in cases_for(sys.argv[2]):
            print("%s %s %s" % (c.name, BASE_ARGS, c.args))
        return 0
    if mode == "check":
        kernel, d = sys.argv[2], sys.argv[3]
        results = [check_case(kernel, c, os.path.join(d, c.name)) for c in cases_for(kernel)]
        out = {r.case.name: {"cell": cell(r), "ok": not r.failures, "status": r.status, "reasons": r.reasons,
                             "own": r.own, "reported": r.reported, "main": r.main, "cpu": r.panic_cpu,
                             "begun_ms": r.starts, "findings": r.findings,
                             "failures": r.failures} for r in results}
        with open(os.path.join(d, "results.json"), "w") as f:
            json.dump({"kernel": kernel, "cases": out}, f, indent=1)
        print_table({n: {kernel: (v["cell"], v["ok"])} for n, v in out.items()}, [kernel])
        failed = [n for n, v in out.items() if not v["ok"]]
        print("check_crashes: %s: %s" % (kernel, "%d of %d cases failed: %s" % (len(failed), len(out), " ".join(failed))
                                         if failed else "%d cases ok" % len(out)))
        return 1 if failed else 0
    if mode == "table":
        rows, kernels = {}, []
        for d in sys.argv[2:]:
            path = os.path.join(d, "results.json")
            if not os.path.exists(path):
                continue
            with open(path) as f:
                r = json.load(f)
            kernels.append(r["kernel"])
            for n, v in r["cases"].items():
                rows.setdefault(n, {})[r["kernel"]] = (v["cell"], v["ok"])
        order = [c.name for c in CASES if c.name in rows]
        print_table({n: rows[n] for n in order}, kernels)
        return 0
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main())
