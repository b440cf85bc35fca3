#!/usr/bin/env python3
"""Checks the console log of the crash cycle or of the cold start.

crash: the first boot hangs CPU 3 with interrupts disabled; the snapshot
from CPU 1 reports it exactly once from its saved context; the fast
interrupt then writes its CPU block in the dying state with the NIP inside
vorn_hang_spin; the planned panic keeps the kernel log's end in zarn_kmsg
and restarts the machine; the second boot, with debugfs off, reads the
first boot's regions whole from /sys/kernel/zarn (same lengths and
checksums, before and after vorn_snapshot loads again), and the panic's
log; zarn_write to them (and to -1) returns -19 and changes none of them;
vorn-collect, built for the target, copies them out, and its summary and
JSON are what the workstation's reader makes of the area dumped at the
panic (AREA_DUMP, taken through QEMU's monitor); its erase then lets go of
the first boot's regions and of nothing of the second's. The store's area
comes from the device tree. No oops, warning or BUG anywhere except the
planned panic.

cold: a new machine finds no snapshot and no garbage, also after loads
of the store that fail for fast-interrupt deliveries that cannot be had.

usage: check_crash.py crash CONSOLE_LOG AREA_DUMP | cold CONSOLE_LOG"""
import json
import os
import re
import subprocess
import sys

from check_console import check_cpu_trace, check_kthread_traces, kmsg_texts, parse, spin_range
import check_console
import kernel_reports

HUNG = 3
DT_AREA = "vorn_zarn: area from the device tree, 0x000000000f000000+0x0000000001000000"
failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_crash: FAIL: " + msg)
    return ok


def boots(text):
    """The console split at each start of init, with what came before the
    first (the kernel's boot) kept with it."""
    starts = [m.start() for m in re.finditer(r"^VORN-E2E: init started", text, re.M)]
    if not starts:
        return [text]
    # Not the log lines a region dump holds (zarn_kmsg has the boot's own).
    dumps = [(m.start(), m.end()) for m in re.finditer(r"^VORN-E2E-REGION-BEGIN .*?^VORN-E2E-REGION-END .*?$",
                                                       text, re.S | re.M)]
    kernel_starts = [m.start() for m in re.finditer(r"^\[ *[\d.]+\] Linux version", text, re.M)
                     if not any(a <= m.start() < b for a, b in dumps)]
    out = []
    for i in range(len(starts)):
        begin = max([k for k in kernel_starts if k <= starts[i]] or [0])
        end = min([k for k in kernel_starts if k > starts[i]] or [len(text)])
        out.append(text[begin:end])
    return out


def check_clean(source, body, allowed=()):
    for line in kernel_reports.reports(body, allowed):
        check(False, "%s: %s" % (source, line))


def in_order(text, parts, what):
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        if not check(i >= 0, "%s: %r missing or out of order" % (what, p)):
            return
        pos = i + len(p)


def check_dead_report(ks, what):
    """Exactly one report for the hung CPU, by a CPU that answered."""
    opens = re.findall(r"^<cpu info cpu_id = %d, is collecting by cpu_id = (\d+)>$" % HUNG, ks, re.M)
    if not check(len(opens) == 1, "%s: %d reports of the hung CPU, want 1" % (what, len(opens))):
        return
    collector = int(opens[0])
    check(collector != HUNG and 0 <= collector < 4, "%s: collected by cpu %d" % (what, collector))
    opening = "<cpu info cpu_id = %d, is collecting by cpu_id = %d>\n" % (HUNG, collector)
    closing = "</cpu info cpu_id = %d, is collecting by cpu_id = %d>\n" % (HUNG, collector)
    report = ks[ks.find(opening):ks.find(closing) + len(closing)]
    check(ks.startswith(opening), "%s: the report is not first" % what)
    m = re.search(r"^TASK: pid (\d+), tgid (\d+), comm vorn_hang/%d, state R, policy 0$" % HUNG, report, re.M)
    check(m is not None, "%s: no TASK line for the spinning thread" % what)
    pid = m.group(1) if m else "?"
    in_order(report, [opening, "<deaded core last cpu context>\n", "ksp: ", "</deaded core last cpu context>\n",
                      "<stack>\n", "CPU:%d PID:%s Comm:vorn_hang/%d " % (HUNG, pid, HUNG),
                      "====dump_kernel_stack begin dump 0x", "</stack>\n", closing], what + " report")
    check("<deaded core user regs info>" not in report, "%s: a kernel thread got a user register block" % what)
    print("check_crash: cpu %d reported once, by cpu %d" % (HUNG, collector))


def check_dying_block(ks, says, what):
    """The hung CPU's own block, written in the fast interrupt."""
    opening = "<cpu info cpu_id = %d>\n" % HUNG
    check(ks.count(opening) == 1, "%s: %d CPU blocks of its own, want 1" % (what, ks.count(opening)))
    block = ks[ks.find(opening):]
    check(block.endswith("</cpu info cpu_id = %d>\n" % HUNG), "%s: does not end with its CPU block" % what)
    check(ks.find(opening) > ks.find("</cpu info cpu_id = %d, is collecting" % HUNG),
          "%s: its own block does not follow the report" % what)
    check(re.search(r"^TASK: \[pid \d+\], \[tgid \d+\], \[vorn_hang/%d\] \[state R\] \[policy 0\] \[cpu %d\]$"
                    % (HUNG, HUNG), block, re.M) is not None, "%s: the spinning thread is not the task on cpu" % what)
    m = re.search(r"^NIP : <0x([0-9a-f]{8})> LR: <0x[0-9a-f]{8}> CTR : <0x[0-9a-f]{8}> MSR : <0x([0-9a-f]{8})>$",
                  block, re.M)
    if not check(m is not None, "%s: no interrupted registers (not in the dying state?)" % what):
        return
    nip, msr = int(m.group(1), 16), int(m.group(2), 16)
    check(msr & 0x8000 == 0, "%s: MSR %08x has EE set: the CPU was not spinning with interrupts off" % (what, msr))
    check(re.search(r"^TRAP: <0x00000102>", block, re.M) is not None, "%s: not taken as a critical input" % what)
    rng = spin_range(says)
    if check(rng is not None, "no vorn_hang_spin among the module's symbols"):
        check(rng[0] <= nip < rng[1], "%s: NIP %08x outside vorn_hang_spin %08x-%08x" % (what, nip, rng[0], rng[1]))
        print("check_crash: cpu %d interrupted at %08x, vorn_hang_spin+0x%x, MSR %08x" % (HUNG, nip, nip - rng[0], msr))
    check("spin_thread+" in block, "%s: the stack trace does not reach spin_thread" % what)
    check_cpu_trace(block, what, kthread=True)


def check_write_refused(says, kmsg, regions):
    """zarn_write to each region of the earlier boot, and to -1, returns
    the store's "no such region" (-19)."""
    load = [s for s in says if s.startswith("load vorn_store_rule [ids=")]
    if not check(len(load) == 1 and load[0].endswith("-1] = 0"), "vorn_store_rule not loaded: %r" % load):
        return
    ids = load[0][len("load vorn_store_rule [ids="):-len("] = 0")].split(",")
    check(len(ids) == regions + 1, "vorn_store_rule: ids %r, want %d regions and -1" % (ids, regions))
    results = {}
    for _, t in kmsg_texts(kmsg):
        m = re.match(r"vorn_store_rule: zarn_write\((-?\d+)\) = (-?\d+)$", t)
        if m:
            results[m.group(1)] = int(m.group(2))
    for i in ids:
        check(results.get(i) == -19, "zarn_write(%s) on the second boot returned %r, want -19" % (i, results.get(i)))
    print("check_crash: zarn_write refused on ids %s" % ",".join(ids))


def host_reader():
    """The workstation's vorn-report, or None when it is not built."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = os.environ.get("VORN_REPORT", os.path.join(repo, "build", "default", "parser", "vorn-report"))
    return path if os.access(path, os.X_OK) else None


def check_collection(says, regions2, regions1, sums, names, area):
    """vorn-collect, cross-built, ran in the guest: it copied the first
    boot's regions whole into a directory of their own, with the panic's
    log, and its summary and JSON are the workstation reader's on the area
    dumped at the panic, byte for byte (a big-endian board's image, read on
    the workstation through the store's own checks)."""
    text = "\n".join(says)
    m = re.search(r"^collect = 0: vorn-collect: \d+ regions collected in "
                  r"(/var/lib/vorn-snapshot/\d{8}T\d{6}Z-[0-9a-f]{16}) \(snapshot (\w+)\)$", text, re.M)
    if not check(m is not None, "collection in the guest: %r" % [s for s in says if s.startswith("collect")]):
        return
    target, status = m.group(1), m.group(2)
    check(("collected %s" % target) in says, "the collected directory is not %s" % target)
    check(any(s.startswith("collect again = 0: vorn-collect: already collected in %s|" % target) for s in says),
          "the second collection did not find the boot collected: %r"
          % [s for s in says if s.startswith("collect again")])
    for name in names:
        check(sums.get(("collected", name)) == sums.get(("crash1", name)),
              "collected %s: %r, the first boot wrote %r" % (name, sums.get(("collected", name)),
                                                              sums.get(("crash1", name))))
    summary = regions2.get(("collected", "summary.txt"), "")
    report = regions2.get(("collected", "report.json"), "")
    # What happened, its signature, then the status. The panic that ended
    # the boot, kept in zarn_kmsg, is the strongest evidence: it names the
    # snapshot, not CPU 3's hang, which had ended before it.
    head = summary.split("\n")
    check(len(head) > 2 and head[0] == "Kernel panic - not syncing: sysrq triggered crash in sysrq_handle_crash"
          and head[1].startswith("Signature: ") and head[2].startswith("Snapshot: %s" % status),
          "collected summary: %r" % summary[:120])
    try:
        json.loads(report)
    except ValueError as e:
        check(False, "collected report.json is no JSON: %s" % e)
    kmsg = regions2.get(("collected", "zarn_kmsg"), "")
    check(kmsg == regions2.get(("crash2", "zarn_kmsg.previous")), "the collected zarn_kmsg is not the panic's log")
    reader = host_reader()
    if reader is None:
        print("check_crash: note: no workstation vorn-report built, the guest's report is not compared")
        return
    if not check(area is not None and os.path.getsize(area) == 16 << 20, "no dump of the store's area: %r" % area):
        return
    host_summary = subprocess.run([reader, area], capture_output=True, text=True).stdout
    host_json = subprocess.run([reader, "--json", area], capture_output=True, text=True).stdout
    check(summary == host_summary, "the guest's summary differs from the workstation's on the dumped area:\n%s\n%s"
          % (summary, host_summary))
    check(report.strip() == host_json.strip(), "the guest's JSON differs from the workstation's on the dumped area")
    print("check_crash: collected in the guest into %s (snapshot %s), same report as the workstation's on the area "
          "dumped at the panic" % (target, status))


def check_kmsg(regions2):
    """The panic's log, kept by the store's dumper: one whole dump of
    reason Panic holding the panic line, and no second one for the
    emergency restart that ended it."""
    text = regions2.get(("crash2", "zarn_kmsg.previous"), "")
    dumps = re.findall(r"^<kmsg_dump reason=(\w+)>\n(.*?)^</kmsg_dump>\n", text, re.S | re.M)
    if not check(len(dumps) == 1 and dumps[0][0] == "Panic" and text.startswith("<kmsg_dump reason=Panic>\n"),
                 "zarn_kmsg holds %r, want one Panic dump" % [d[0] for d in dumps]):
        return
    body = dumps[0][1]
    check(re.search(r"^\[ *\d+\.\d{6}\] Kernel panic - not syncing: sysrq triggered crash$", body, re.M)
          is not None, "zarn_kmsg has no panic line")
    check(all(re.match(r"\[ *\d+\.\d{6}\] ", l) or l.startswith(" ") for l in body.splitlines()),
          "zarn_kmsg holds lines that are not the log's")
    print("check_crash: the panic's log kept in zarn_kmsg, %d bytes" % len(body))


def check_erase(says, regions2):
    """vorn-collect --erase, once the boot was collected: the first boot's
    contents are gone from the store, this boot's regions stay, and a
    collection after it finds nothing of an earlier boot."""
    text = "\n".join(says)
    check(re.search(r"^collect again = 0: vorn-collect: already collected in \S+\|"
                    r"vorn-collect: erased from the store what \S+ holds$", text, re.M) is not None,
          "the erase did not run: %r" % [s for s in says if s.startswith("collect again")])
    before = regions2.get(("crash2-loaded", "status"), "")
    after = regions2.get(("crash2-erased", "status"), "")
    for name in ["zarn_kmsg", "ks_main", "ks_0", "ks_1", "ks_2", "ks_3"]:
        check(re.search(r"^region \d+ %s\n  current: .*\n  previous: " % name, before, re.M) is not None,
              "before the erase: %s has no previous content" % name)
    check("  previous:" not in after and "(from an earlier boot)" not in after,
          "the first boot's contents are still in the store after the erase:\n" + after)
    for name in ["zarn_default", "zarn_kmsg", "ks_main", "ks_0", "ks_1", "ks_2", "ks_3"]:
        check(re.search(r"^region \d+ %s\n  current: " % name, after, re.M) is not None,
              "%s of this boot is gone after the erase" % name)
    check("collect after the erase = 0: vorn-collect: no snapshot of an earlier boot in /sys/kernel/zarn" in says,
          "a collection after the erase: %r" % [s for s in says if s.startswith("collect after")])
    print("check_crash: the collected boot erased from the store, this boot's regions kept")


def check_crash(text, area):
    parts = boots(text)
    check(len(parts) == 2, "%d boots, want 2 (first, then after the panic)" % len(parts))
    if len(parts) < 2:
        return
    first, second = parts[0], parts[1]
    r1, k1, s1, c1 = parse(first)
    r2, k2, s2, c2 = parse(second)

    check("first boot" in s1, "the first boot did not run its scenario")
    check("second boot" in s2, "the second boot did not find the store kept")
    check("done" in s2, "the second boot did not finish (no 'done' marker)")
    for want in ["load vorn_snapshot [enable_dead_info=1] = 0", "load vorn_hang [] = 0", "hang cpu 3 = 0",
                 "trigger info = 0", "fiq on cpu 3 = 0", "hang stop = 0", "crashing"]:
        check(want in s1, "first boot: %r missing" % want)
    check("still running after the crash" not in s1, "the crash did not happen")
    # A reference for the call CPU 3 holds keeps vorn_snapshot loaded; the
    # call, once run, drops it and the unload goes through.
    in_order("\n".join(s1), ["fiq on cpu 3 = 0",
                              "vorn_snapshot while cpu 3 holds its call: live refcnt 2",
                              "unload vorn_snapshot = -11",
                              "vorn_snapshot after the refused unload: live refcnt 2",
                              "hang stop = 0",
                              "vorn_snapshot after the call ran: live refcnt 1",
                              "unload vorn_client = 0",
                              "unload vorn_snapshot = 0",
                              "crashing"], "first boot: unload while a call is outstanding")

    # The planned panic, and nothing else bad.
    crash_at = c1.find("VORN-E2E: crashing")
    check("Kernel panic - not syncing: sysrq triggered crash" in c1[crash_at:], "no planned panic on the console")
    check_clean("first boot console", c1[:crash_at])
    check_clean("first boot panic", c1[crash_at:], ("Kernel panic - not syncing: sysrq triggered crash",))
    check_clean("first boot kernel log", k1)
    # The fast interrupt left no mark: only the out-of-tree taint.
    taint = re.search(r"^\[ *[\d.]+\] CPU: \d+ PID: \d+ Comm: \S+ Tainted: ([A-Z ]+?) +\d+\.\d+", c1[crash_at:], re.M)
    if check(taint is not None, "no taint flags in the panic report"):
        check(taint.group(1).split() == ["G", "O"], "tainted %r, want only G O" % taint.group(1))
    # The critical doorbell no one asked for is reported as a bad trap,
    # and the user task it interrupted gets SIGTRAP (5).
    check_clean("second boot console", c2)
    check_clean("second boot kernel log", k2, ("Bad trap at PC: ",))
    check("unclaimed doorbell = 0" in s2, "second boot: the unclaimed doorbell was not sent")
    check("spinning task ended by signal 5" in s2, "second boot: the task the unclaimed doorbell interrupted did not "
          "get SIGTRAP")
    bad_traps = [t for _, t in kmsg_texts(k2) if t.startswith("Bad trap at PC: ")]
    check(len(bad_traps) == 1 and bad_traps[0].endswith(", vector=2082"),
          "second boot: the unclaimed doorbell is reported %r, want one bad trap at vector 2082" % bad_traps)
    for source, kmsg in [("first", k1), ("second", k2)]:
        check(kmsg != "", "%s boot: no kernel log dump" % source)
    check(not any("Bad trap" in t for _, t in kmsg_texts(k1)), "first boot: a critical interrupt not ours")
    check(any(t == "vorn_zarn: new store at 0xf000000, 2 regions" for _, t in kmsg_texts(k1)),
          "first boot: the store was not new")
    check("debugfs off = 1, its controls absent" in s2, "the second boot ran with debugfs: %r"
          % [s for s in s2 if s.startswith("debugfs")])
    check(any(re.match(r"vorn_zarn: kept store at 0xf000000, \d+ regions$", t) for _, t in kmsg_texts(k2)),
          "second boot: the store was not kept")
    # QEMU holds the critical doorbell from a CPU with interrupts off: the
    # scenario asks for the MPIC delivery, on the bank QEMU's tree names.
    check("vorn_zarn: fast interrupt by mpic: source 231, shared-MSI register 7" in [t for _, t in kmsg_texts(k1)],
          "first boot: vorn_zarn does not deliver by the MPIC")
    for source, kmsg in [("first", k1), ("second", k2)]:
        check(any(t.startswith(DT_AREA) for _, t in kmsg_texts(kmsg)),
              "%s boot: the store's area did not come from the device tree" % source)

    print("check_crash: by mpic: %s" % "; ".join(s for s in s1 if re.match(r"fiq .* took \d+ us$", s)))
    ks3 = r1.get(("crash1", "ks_3"), "")
    check_dead_report(ks3, "crash1 ks_3")
    check_dying_block(ks3, s1, "crash1 ks_3")
    for cpu in range(3):
        ks = r1.get(("crash1", "ks_%d" % cpu), "")
        check(ks.count("<cpu info cpu_id = %d>\n" % cpu) == 1, "crash1 ks_%d: no CPU block of its own" % cpu)
        # init triggers the snapshot from CPU 1.
        check_cpu_trace(ks[ks.find("<cpu info cpu_id = %d>\n" % cpu):], "crash1 ks_%d" % cpu, trigger=cpu == 1)
        check("cpu_id = %d, is collecting" % HUNG not in ks, "crash1 ks_%d: holds a report of cpu %d" % (cpu, HUNG))
        late = re.findall(r"^<cpu info cpu_id = %d, is collecting by cpu_id = (\d+)>$" % cpu, ks, re.M)
        if late:
            print("check_crash: note: cpu %d answered late and was reported too" % cpu)
    main = r1.get(("crash1", "ks_main"), "")
    check(main.startswith("<vorn_snapshot log_size=512>\n") and main.endswith("</task info>\n"),
          "crash1 ks_main: not a whole main block")
    check_kthread_traces(main, "crash1 ks_main")

    # The first boot's snapshot, whole after the reset and after a new load.
    names = ["ks_main", "ks_0", "ks_1", "ks_2", "ks_3"]
    sums = {}
    for s in s1 + s2:
        m = re.match(r"sum (\S+) (\S+) (\d+) ([0-9a-f]{8})$", s)
        if m:
            sums[(m.group(1), m.group(2))] = (int(m.group(3)), m.group(4))
    total = 0
    for name in names:
        before = sums.get(("crash1", name))
        check(before is not None and before[0] > 0, "crash1 %s: no length and checksum" % name)
        check(sums.get(("crash2", name)) == before, "crash2 %s: %r after the reset, %r before"
              % (name, sums.get(("crash2", name)), before))
        check(sums.get(("crash2", name + ".previous")) == before, "crash2 %s.previous: %r, %r before"
              % (name, sums.get(("crash2", name + ".previous")), before))
        check(r2.get(("crash2", name)) == r1.get(("crash1", name)), "crash2 %s: text differs from the first boot" % name)
        check(sums.get(("crash2-written", name)) == before, "crash2 %s: %r after zarn_write to it, %r before"
              % (name, sums.get(("crash2-written", name)), before))
        total += before[0] if before else 0
    print("check_crash: %d bytes of snapshot kept across the reset" % total)
    check_write_refused(s2, k2, len(names))
    check("fiq write without root refused = 1" in s1,
          "the fast-interrupt control took a write from a process without CAP_SYS_ADMIN")
    check("readback without root refused = 1" in s2,
          "the readback let a process without root read it or erase: %r"
          % [s for s in s2 if s.startswith("readback without root")])
    check_kmsg(r2)
    check_collection(s2, r2, r1, sums, names, area)
    check_erase(s2, r2)


def check_cold(text):
    regions, kmsg, says, console = parse(text)
    check("done" in says, "the cold start did not finish (no 'done' marker)")
    check_clean("console", console)
    check_clean("kernel log", kmsg)
    msgs = [t for _, t in kmsg_texts(kmsg)]
    # Refused before the store was touched: it is still new below.
    for params, result, message in [
            ("fiq_delivery=nmi", -22, "vorn_zarn: `nmi' invalid for parameter `fiq_delivery'"),
            ("fiq_delivery=mpic fiq_msi_reg=8", -22, "vorn_zarn: fiq_msi_reg=8: a bank has registers 0 to 7"),
            ("fiq_delivery=mpic fiq_msi_bank=1", -22,
             "vorn_zarn: fiq_msi_bank=1: the device tree has 1 \"fsl,mpic-msi\" banks"),
            ("fiq_delivery=mpic", -16, "vorn_zarn: MSI bank /soc@fe0000000/msi@41600 is the kernel's (driver "
                                      "vorn_msi_owner): fiq_delivery=mpic needs a bank of its own")]:
        check("load vorn_zarn [%s] = %d" % (params, result) in says, "vorn_zarn with %s did not fail with %d"
              % (params, result))
        check(message in msgs, "vorn_zarn with %s: %r not in the kernel log" % (params, message))
    check("load vorn_msi_owner [] = 0" in says and "unload vorn_msi_owner = 0" in says,
          "the stand-in MSI driver did not load and unload")
    check(msgs.count("vorn_zarn: fast interrupt by doorbell") == 1, "vorn_zarn did not deliver by doorbell once")
    check(any(t == "vorn_zarn: new store at 0xf000000, 2 regions" for _, t in kmsg_texts(kmsg)),
          "the store did not start new")
    check(any(t.startswith(DT_AREA) for _, t in kmsg_texts(kmsg)), "the store's area did not come from the device tree")
    for name in ["ks_main", "ks_0", "ks_1", "ks_2", "ks_3"]:
        check(re.search(r"^region cold %s missing \(-2\)$" % name, "\n".join(says), re.M) is not None,
              "a region %s exists on a cold start" % name)
    check(regions.get(("cold", "zarn_default")) == "", "zarn_default is not empty on a cold start")
    status = regions.get(("cold", "status"), "")
    check(status.startswith("regions 2 unplaced 0 records 0 bytes\nboot 1, previous boot unplaced 0 records 0 "
                            "bytes\n"), "status: %r" % status[:100])
    check("  previous:" not in status, "status: previous content on a cold start")


def main():
    mode, log = sys.argv[1], sys.argv[2]
    with open(log, errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    if mode == "crash":
        check_crash(text, sys.argv[3] if len(sys.argv) > 3 and os.path.exists(sys.argv[3]) else None)
    else:
        check_cold(text)
    failures.extend(check_console.failures)
    print("check_crash: %s: " % mode + ("%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
