#!/usr/bin/env python3
"""Checks the console log of the end-to-end run: the scenario's markers and
results, the snapshot read back from the regions block by block, what the
traces say (every CPU block's trace has frames, the triggering CPU's
reaches its system-call entry, every sleeping kernel thread's runs back to
ret_from_kernel_thread, the fast interrupt's blocks show the interrupted
context alone), and no oops, warning, BUG, KASAN or lockdep
report anywhere in the kernel log. Writes the regions it found into
OUT_DIR (one file per round and region).

usage: check_console.py CONSOLE_LOG OUT_DIR [STACK_USE]
  STACK_USE: the stack-use.txt check_module.py wrote for the module"""
import os
import re
import sys

import kernel_reports

failures = []


def check(ok, msg):
    if not ok:
        failures.append(msg)
        print("check_console: FAIL: " + msg)
    return ok



# One frame of a powerpc stack trace: "[sp] [return address] function+off/size",
# a module's name in brackets after it, "(unreliable)" on a first frame.
FRAME = re.compile(r"^\[([0-9a-f]{8})\] \[([0-9a-f]{8})\] (\S+?)(?:\+0x[0-9a-f]+/0x[0-9a-f]+)?"
                   r"(?: \[\w+\])?(?: \(unreliable\))?$")
# Where the trace of a task that entered the kernel by a system call ends:
# the return path the ppc32 system call entry calls the handler from.
SYSCALL_ENTRY = "ret_from_syscall"
# Where every kernel thread's stack starts.
KTHREAD_ENTRY = "ret_from_kernel_thread"


def parse(text):
    """The regions dumped to the console by (round, name), the kernel log
    dumps joined, init's own lines, and the console without the dumps."""
    regions = {}
    for m in re.finditer(r"^VORN-E2E-REGION-BEGIN (\S+) (\S+) (\d+)\n(.*?)^VORN-E2E-REGION-END \1 \2\n",
                         text, re.S | re.M):
        regions[(m.group(1), m.group(2))] = m.group(4)
    kmsg = "".join(m.group(1) for m in re.finditer(r"^VORN-E2E-KMSG-BEGIN\n(.*?)^VORN-E2E-KMSG-END\n",
                                                    text, re.S | re.M))
    says = re.findall(r"^VORN-E2E: (.*)$", text, re.M)
    # The console outside the region and log dumps (the kernel's own output).
    console = re.sub(r"^VORN-E2E-(REGION|KMSG)-BEGIN.*?^VORN-E2E-(REGION|KMSG)-END.*?\n", "", text,
                     flags=re.S | re.M)
    return regions, kmsg, says, console


def kmsg_texts(kmsg):
    """The text of each /dev/kmsg record with its level."""
    out = []
    for line in kmsg.splitlines():
        m = re.match(r"(\d+),\d+,\d+,[^;]*;(.*)", line)
        if m:
            out.append((int(m.group(1)) & 7, m.group(2)))
    return out


def trace_frames(text):
    """The frames of the first trace in text, from "Call Trace:" on, as
    (stack pointer, return address, function) in the printed order
    (innermost first)."""
    start = text.find("Call Trace:\n")
    if start < 0:
        return []
    frames = []
    for line in text[start:].splitlines()[1:]:
        m = FRAME.match(line)
        if m:
            frames.append((m.group(1), m.group(2), m.group(3)))
        elif not line.startswith("--- interrupt:") and not line.startswith("    LR = "):
            break
    return frames


def cpu_trace(text):
    """The frames between a CPU block's "<stack>" and "</stack>"."""
    begin = text.find("<stack>\n")
    end = text.find("</stack>\n", begin)
    return trace_frames(text[begin:end]) if begin >= 0 and end > begin else []


def check_cpu_trace(text, what, trigger=False, kthread=False):
    """A CPU block's trace holds frames; the CPU that triggered the
    snapshot from a user process's write shows that process's way into
    the kernel down to its system-call entry; a kernel thread's ends where
    every kernel thread starts."""
    frames = cpu_trace(text)
    if not check(len(frames) > 0, "%s: the running task's trace holds no frame" % what):
        return frames
    last = frames[-1][2]
    if trigger:
        check(last == SYSCALL_ENTRY, "%s: the triggering task's trace ends in %s, not at the system-call entry %s"
              % (what, last, SYSCALL_ENTRY))
    if kthread:
        check(last == KTHREAD_ENTRY, "%s: the kernel thread's trace ends in %s, not %s" % (what, last, KTHREAD_ENTRY))
    return frames


def task_entries(text):
    """The thread entries of a main block: (pid, comm, state letter, whether
    a register frame was shown, the entry's text)."""
    heads = list(re.finditer(r"^TASK: \[pid (\d+)\], \[tgid \d+\], \[([^\]]*)\] \[state (.)\] "
                             r"\[policy \d+\] \[cpu \d+\]$", text, re.M))
    out = []
    for i, m in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        body = text[m.end():end]
        out.append((int(m.group(1)), m.group(2), m.group(3), not body.startswith("\nNo related regs info\n"), body))
    return out


def check_kthread_traces(text, what):
    """Every sleeping kernel thread (no user register frame) has a trace
    that ends at ret_from_kernel_thread. Returns how many were checked.

    One thread in a hundred (at least one) may end elsewhere: a CPU whose
    own pass has ended runs its threads again while CPU 0 still walks,
    and a thread woken there (seen: migration/2, with 8 guests on 3 host
    CPUs) may be running while the walk reads its stack, as it may under
    the kernel's own sysrq t."""
    sleeping = 0
    cut = []
    for pid, comm, state, has_regs, body in task_entries(text):
        if has_regs or state not in "SDI":
            continue
        sleeping += 1
        frames = trace_frames(body)
        last = frames[-1][2] if frames else "nothing"
        if last != KTHREAD_ENTRY:
            cut.append("sleeping kernel thread %d [%s]: trace ends in %s, not %s" % (pid, comm, last, KTHREAD_ENTRY))
    if len(cut) > max(1, sleeping // 100):
        for c in cut:
            check(False, "%s: %s" % (what, c))
    elif cut:
        print("check_console: note: %s: %s (it may have run while the walk read its stack)" % (what, cut[0]))
    check(sleeping > 0, "%s: no sleeping kernel thread" % what)
    return sleeping


def in_order(text, parts, what):
    pos = 0
    for p in parts:
        i = text.find(p, pos)
        if not check(i >= 0, "%s: %r missing or out of order" % (what, p)):
            return
        pos = i + len(p)


def check_cpu_block(text, cpu, what, trigger=False):
    opening = "<cpu info cpu_id = %d>\n" % cpu
    check(text.count(opening) == 1, "%s: %d CPU blocks, want 1" % (what, text.count(opening)))
    check(text.startswith(opening), "%s: does not start with its CPU block" % what)
    check(text.endswith("</cpu info cpu_id = %d>\n" % cpu), "%s: does not end its CPU block" % what)
    in_order(text, [opening, "<time>\n", "sched_clock : ", "</time>\n", "<task on cpu>\n", "TASK: [pid ",
                    "[cpu %d]\n" % cpu, "</task on cpu>\n", "<stack>\n", "Call Trace:\n", "</stack>\n",
                    "</cpu info cpu_id = %d>\n" % cpu], what)
    check(re.search(r"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d-\d+\]$", text, re.M) is not None,
          "%s: no time record" % what)
    check_cpu_trace(text, what, trigger=trigger)


# The critical level's own ways in and out (5.10's and 6.1's names): never
# part of the context it interrupted, unless it was taken again while its
# entry still ran.
CRITICAL_ONLY = {"CriticalInput", "CriticalDoorbell", "crit_transfer_to_handler", "ret_from_crit_exc"}
# The trap each delivery of the fast interrupt comes in by: the critical
# doorbell (IVOR37) or the MPIC's critical output (the critical input).
FIQ_TRAP = {"doorbell": 0x2082, "mpic": 0x102}
# The way in that every interrupt level shares. MSR[CE] stays set through
# an ordinary interrupt's entry, so a critical input that reaches an idle
# CPU may be taken there, and its trace then rightly passes these; one
# taken in the very code that asked for it cannot.
SHARED_ENTRY = {"transfer_to_handler", "transfer_to_handler_full", "transfer_to_handler_cont",
                "reenable_mmu", "prepare_transfer_to_handler"}
MSR_EE, MSR_PR = 0x8000, 0x4000


def spin_range(says, module="vorn_hang", function="vorn_hang_spin"):
    """The function's start and the next text symbol of the module, from
    the "sym" lines init printed from /proc/kallsyms."""
    text = []
    for s in says:
        m = re.match(r"sym %s ([0-9a-f]{8}) [tT] (\S+)$" % module, s)
        if m:
            text.append((int(m.group(1), 16), m.group(2)))
    text.sort()
    for i, (addr, name) in enumerate(text):
        if name == function:
            end = text[i + 1][0] if i + 1 < len(text) else addr + 0x100
            return addr, end
    return None


def fiq_delivery(says):
    """The delivery the scenario's vorn_zarn uses, as init read it."""
    for s in says:
        m = re.match(r"fiq delivery (\S+)$", s)
        if m:
            return m.group(1)
    return None


def check_fiq_block(text, cpu, what, trigger=False, delivery="doorbell"):
    """A CPU block written in the fast interrupt: the interrupted frame of
    the delivery's critical interrupt, whose trace is a chain through the
    interrupted context alone (no frame twice, none of the critical level's
    own entry; for the CPU that asked for it itself, none of any
    interrupt's entry). Returns the interrupted NIP and MSR, or None."""
    check_cpu_block(text, cpu, what, trigger=trigger)
    trap = FIQ_TRAP.get(delivery, 0)
    check(re.search(r"^TRAP: <0x%08x>" % trap, text, re.M) is not None,
          "%s: not taken as the %s delivery's interrupt (trap 0x%x)" % (what, delivery, trap))
    frames = cpu_trace(text)
    entry_names = CRITICAL_ONLY | SHARED_ENTRY if trigger else CRITICAL_ONLY
    entry = sorted({f[2] for f in frames if f[2] in entry_names})
    check(not entry, "%s: the trace runs through the critical input's own entry (%s): taken inside it"
          % (what, ", ".join(entry)))
    sps = [f[0] for f in frames]
    check(len(sps) == len(set(sps)), "%s: the trace holds a frame twice (a chain that loops)" % what)
    m = re.search(r"^NIP : <0x([0-9a-f]{8})> LR: <0x[0-9a-f]{8}> CTR : <0x[0-9a-f]{8}> MSR : <0x([0-9a-f]{8})>$",
                  text, re.M)
    if not check(m is not None, "%s: no interrupted registers" % what):
        return None
    print("check_console: %s: interrupted at %s, MSR %s, trace %s" % (what, m.group(1), m.group(2),
          " <- ".join(f[2] for f in frames) or "empty"))
    return int(m.group(1), 16), int(m.group(2), 16)


def check_main_block(text, what, threads):
    check(text.startswith("<vorn_snapshot log_size=512>\n"), "%s: no main header first" % what)
    check(text.count("<vorn_snapshot log_size=512>\n") == 1, "%s: more than one main header" % what)
    in_order(text, ["<vorn_snapshot log_size=512>\n", "<time>\n", "</time>\n", "<module list>\n",
                    "Module                  Size  Used by\n", "</module list>\n",
                    "vorn_client: once hook ran on cpu 0\n", "<task info>\n", "TASK: [pid 1], [tgid 1], [init]",
                    "</task info>\n"], what)
    modules = text[text.find("<module list>\n"):text.find("</module list>\n")]
    for mod in ["vorn_snapshot", "vorn_zarn", "vorn_securec", "vorn_client"]:
        check(re.search(r"^%s +\d+  \d+$" % mod, modules, re.M) is not None, "%s: module %s not listed" % (what, mod))
    check(text.endswith("</task info>\n"), "%s: does not end with </task info>" % what)
    tasks = re.findall(r"^TASK: \[pid (\d+)\], \[tgid (\d+)\], \[([^\]]*)\] \[state (.)\] \[policy \d+\] \[cpu \d+\]$",
                       text, re.M)
    pids = [int(t[0]) for t in tasks]
    check(len(pids) == len(set(pids)), "%s: a thread reported twice" % what)
    if threads:
        check(abs(len(pids) - threads) <= 3, "%s: %d thread entries for %d threads" % (what, len(pids), threads))
    check(text.count("Call Trace:\n") >= len(pids), "%s: fewer stack traces than threads" % what)
    regs = len(re.findall(r"^NIP : <0x[0-9a-f]{8}> LR: <0x[0-9a-f]{8}> CTR : <0x[0-9a-f]{8}> MSR : <0x[0-9a-f]{8}>$",
                          text, re.M)) + text.count("No related regs info\n")
    check(regs >= len(pids), "%s: %d register blocks for %d threads" % (what, regs, len(pids)))
    kthreads = check_kthread_traces(text, what)
    print("check_console: %s: %d sleeping kernel threads, each trace reaching %s" % (what, kthreads, KTHREAD_ENTRY))
    return len(pids)


def read_stack_use(path):
    """What check_module.py found of the module's own frames: the most
    they take, as built, when a pass enters each kernel function (its
    stack-use.txt, "into FUNCTION BYTES" lines), and those the module's
    own code needs on its deepest path ("own BYTES")."""
    into, own = {}, None
    if path:
        with open(path) as f:
            for line in f:
                w = line.split()
                if len(w) == 3 and w[0] == "into":
                    into[w[1]] = int(w[2])
                elif len(w) == 2 and w[0] == "own":
                    own = int(w[1])
    return into, own


def check_stack_use(says, msgs, stack_use):
    """The stack a pass took on CPU 0 in its caller's context (vorn_stack),
    its CPU block and the task walk, below the caller; beside it the
    kernel's formatter ("%pS" into a 440-byte buffer) and stack printer
    alone, as the pass enters them. The deepest path of all, an
    unresponsive CPU's "%pS" lines through the record writer, runs on the
    CPU that claims the report first, so it is the module's own frames
    into the formatter (check_module.py) plus the formatter's. With an
    interrupt frame at the deepest point, a pass must leave half the
    thread's stack to its caller and whatever nests."""
    check("stack run = 0" in says, "stack: 'stack run = 0' missing")
    got = None
    for t in msgs:
        m = re.match(r"vorn_stack: cpu (\d+) thread_size (\d+) caller (\d+) pass (\d+) formatter (\d+) "
                     r"printer (\d+)$", t)
        if m:
            got = [int(g) for g in m.groups()]
    if not check(got is not None, "stack: no measurement from vorn_stack"):
        return
    cpu, size, caller, used, formatter, printer = got
    into, own = read_stack_use(stack_use)
    check(cpu == 0, "stack: measured on cpu %d, want 0" % cpu)
    check(used >= max(formatter, printer) > 0,
          "stack: the pass took %d bytes, less than the kernel's printers alone (%d, %d)" % (used, formatter, printer))
    print("check_console: stack: a pass on cpu 0 took %d bytes below its caller (which had used %d) of a %d-byte "
          "stack, any interrupt frame at its deepest point included; the kernel's formatter with a \"%%pS\" record "
          "takes %d below its caller, the stack printer %d" % (used, caller, size, formatter, printer))
    if not check(into and own is not None, "stack: no frame sizes of the module (stack-use.txt)"):
        return
    dead = into.get("vscnprintf", 0) + formatter
    deepest = max(used, dead)
    print("check_console: stack: an unresponsive CPU's report: the module's %d into the formatter and its %d: %d; "
          "the deepest path: %d bytes, the module's own frames at most %d of them"
          % (into.get("vscnprintf", 0), formatter, dead, deepest, own))
    # An interrupt's frame on this stack (INT_FRAME_SIZE, before the switch
    # to the interrupt stack) is already in the measured pass.
    check(caller + deepest + 256 <= size // 2,
          "stack: the caller's %d bytes and the deepest path's %d leave less than half of %d"
          % (caller, deepest, size))


def check_spinning_cpus(regions, says, msgs, delivery):
    """The fast interrupt on CPU 2 spinning with preemption disabled,
    interrupts on: its own block, interrupted in vorn_hang_spin in kernel
    code with MSR[EE] set. On CPU 1 spinning with interrupts disabled, the
    doorbell in QEMU waits for MSR[EE]: the request times out and is
    withdrawn, and the doorbell taken when the spin ended ran nothing."""
    for want in ["spin cpu 2 = 0", "fiq on spinning cpu 2 = 0", "spin stop = 0", "hang cpu 1 = 0",
                 "fiq on hung cpu 1 = -110", "hang stop = 0", "held fiq wrote 0 bytes"]:
        check(want in says, "spinning cpus: %r missing" % want)
    block = regions.get(("fiq-spin", "ks_2"), "")
    got = check_fiq_block(block, 2, "fiq-spin ks_2", delivery=delivery)
    check(re.search(r"^TASK: \[pid \d+\], \[tgid \d+\], \[vorn_hang/2\] \[state R\]", block, re.M) is not None,
          "fiq-spin ks_2: the spinning thread is not the task on cpu")
    spin = spin_range(says)
    if check(spin is not None, "spinning cpus: vorn_hang_spin not in the module's symbols") and got is not None:
        # With interrupts on, the spin takes the timer and its softirqs, and
        # the doorbell may land in them: then the spin is the frame the
        # ordinary interrupt's return leads back to.
        in_spin = spin[0] <= got[0] < spin[1] or re.search(
            r"^--- interrupt: [0-9a-f]+ at vorn_hang_spin\+0x", block, re.M) is not None
        check(in_spin, "fiq-spin ks_2: NIP %08x not in vorn_hang_spin, nor an interrupt of it" % got[0])
        check(got[1] & (MSR_EE | MSR_PR) == MSR_EE,
              "fiq-spin ks_2: MSR %08x: not kernel code with interrupts enabled" % got[1])
    withdrawn = "vorn_zarn: cpu 1 did not take the fast interrupt (%s) within 2000 ms: withdrawn" % delivery
    check(withdrawn in msgs, "spinning cpus: %r not in the kernel log" % withdrawn)
    # Each CPU's runs since vorn_zarn loaded: one per request (a doorbell
    # taken once, none firing again), and on CPU 1 the one taken after its
    # request was withdrawn, which ran nothing.
    counts = dict((int(m.group(1)), m.groups()[1:]) for m in re.finditer(
        r"^cpu (\d) entered (\d+) completed (\d+) late (\d+) pending (\d+)$",
        regions.get(("fiq-held", "fiq"), ""), re.M))
    want = {0: ("0", "0", "0", "0"), 1: ("0", "0", "1", "0"), 2: ("1", "1", "0", "0"), 3: ("3", "3", "0", "0")}
    check(counts == want, "zarn/fiq counts (entered, completed, late, pending) by cpu %r, want %r" % (counts, want))


def check_nested(regions, says, delivery):
    """The fast interrupt nested in CPU 0's own pass, in init's context,
    while vorn_nest's once hook printed as a host printer does: between
    the printer's two lines the main region holds the nested pass's main
    block, with every thread's trace, and nothing else (on 5.10 the kernel
    prints text kept in NMI context to the log again once the interrupt
    returns, still inside the printer, which must not reach the region
    again, and keeps only a few KiB of it); CPU 0's region holds
    the nested pass's own block after the outer one's, with the trace of
    the interrupted printer."""
    check("nest run = 0" in says, "nest: the run failed")
    main = regions.get(("nest", "ks_main"), "")
    begin = "vorn_nest: host printer on cpu 0 begins\n"
    end = "vorn_nest: host printer on cpu 0 ends, fast interrupt 0\n"
    if not check(main.count(begin) == 1 and main.count(end) == 1 and main.find(begin) < main.find(end),
                 "nest ks_main: the printer's lines once each, in order, the interrupt delivered (0)"):
        return
    span = main[main.find(begin) + len(begin):main.find(end)]
    check(span.startswith("<vorn_snapshot log_size=512>\n") and span.endswith("</task info>\n"),
          "nest ks_main: inside the printer, more than the nested pass's main block: ...%r" % span[-300:])
    check(span.count("Module                  Size  Used by\n") == 1,
          "nest ks_main: the nested pass's module list %d times" % span.count("Module                  Size  Used by\n"))
    check("nest_once_hook+" not in main, "nest ks_main: holds the nested pass's CPU block trace, which is ks_0's")
    # Printed in NMI context: all of it, not only what 5.10's per-CPU NMI
    # buffer had room for.
    tasks, traces = span.count("\nTASK: "), span.count("\nCall Trace:\n")
    check(tasks > 0 and traces == tasks, "nest ks_main: %d of the nested pass's %d threads have a trace" % (traces, tasks))
    ks0 = regions.get(("nest", "ks_0"), "")
    check(ks0.count("<cpu info cpu_id = 0>\n") == 2, "nest ks_0: %d CPU blocks, want the outer pass's and the "
          "nested one's" % ks0.count("<cpu info cpu_id = 0>\n"))
    nested = ks0[ks0.rfind("<cpu info cpu_id = 0>\n"):]
    check(re.search(r"^TRAP: <0x%08x>" % FIQ_TRAP.get(delivery, 0), nested, re.M) is not None,
          "nest ks_0: the second block is not the fast interrupt's")
    check("nest_once_hook+" in nested, "nest ks_0: the nested block's trace does not pass the interrupted printer")
    print("check_console: nest: the nested pass's main block alone inside the printer (%d bytes), its CPU block "
          "in ks_0" % len(span))


def main():
    log, out_dir = sys.argv[1], sys.argv[2]
    with open(log, errors="replace") as f:
        text = f.read().replace("\r\n", "\n")
    regions, kmsg, says, console = parse(text)
    os.makedirs(out_dir, exist_ok=True)
    for (tag, name), body in regions.items():
        with open(os.path.join(out_dir, "%s.%s" % (tag, name)), "w") as f:
            f.write(body)

    check("done" in says, "the scenario did not finish (no 'done' marker): hang or crash")
    for source, body in [("console", console), ("kernel log", kmsg)]:
        for line in kernel_reports.reports(body):
            check(False, "%s: %s" % (source, line))
    check(kmsg != "", "no kernel log dump")

    for name in ["vorn_securec", "vorn_zarn"]:
        check("load %s [] = 0" % name in says, "%s did not load" % name)
    # Six for the snapshots and fast interrupts, one for the stack measurement.
    check(says.count("load vorn_snapshot [] = 0") == 7, "vorn_snapshot did not load seven times")
    check(says.count("load vorn_client [] = 0") == 2, "vorn_client did not load twice")
    check("load vorn_snapshot [per_cpu_size=5] = -22" in says, "per_cpu_size=5 did not fail with -22")
    check(says.count("unload vorn_snapshot = 0") == 6, "vorn_snapshot did not unload six times")
    for name, value in [("log_size", "512"), ("per_cpu_size", "4"), ("compat_force", "N"),
                        ("enable_dead_info", "N"), ("kdump_offset_start", "0"), ("kdump_offset_end", "128")]:
        check("param %s=%s mode=0440" % (name, value) in says, "parameter %s not %s with 0440" % (name, value))
    check("trigger info = 0" in says and "trigger taskinfo = 0" in says, "a trigger failed")
    check("second trigger wrote 0 bytes" in says, "the second trigger wrote something")
    check("fiq on cpu 3 = 0" in says, "the fast interrupt was not delivered")
    check("fiq from cpu 3 on cpu 3 = 0" in says, "the fast interrupt from cpu 3 to itself was not delivered")
    # Taken, but that CPU completed its pass earlier in this load: the
    # control says so (-EALREADY), and the kernel log once.
    check("fiq from cpu 3 on cpu 3 again = -114" in says,
          "the second fast interrupt from cpu 3 to itself did not fail with -EALREADY (-114)")
    check("second fiq wrote 0 bytes" in says, "the second fast interrupt on cpu 3 wrote something")

    records = kmsg_texts(kmsg)
    msgs = [t for _, t in records]
    for what, want in [("register NULL", -22), ("register once hook", 0), ("register once hook again", -17),
                       ("unregister never registered", -19), ("unregister NULL", -22),
                       ("register short-lived hook", 0), ("unregister short-lived hook", 0),
                       ("unregister once hook", 0)]:
        check("vorn_client: %s = %d" % (what, want) in msgs, "client result %s != %d" % (what, want))
    wrote_nothing = [(lvl, t) for lvl, t in records if t.startswith("vorn_zarn: cpu ") and "wrote nothing" in t]
    check(wrote_nothing == [(6, "vorn_zarn: cpu 3 took the fast interrupt and wrote nothing: it completed its pass "
                                "earlier in this load")],
          "the fast interrupt that wrote nothing is logged %r, want once at level 6" % wrote_nothing)
    bad_size = "register_ks_region : The input parameters do not meet requirements: " \
               "log_size=512 per_cpu_size=5 cpu_num=4"
    levels = [lvl for lvl, t in records if t == bad_size]
    check(levels == [4], "size message %r at levels %r, want once at the default level 4" % (bad_size, levels))

    threads = 0
    for s in says:
        m = re.match(r"threads (\d+)$", s)
        if m:
            threads = int(m.group(1))
    # The first snapshot is triggered from CPU 2, the one after the reload
    # from CPU 1, each by init's write to the client's file.
    for tag, trigger_cpu in [("first", 2), ("reload", 1)]:
        for cpu in range(4):
            name = "ks_%d" % cpu
            check((tag, name) in regions, "%s: region %s not read back" % (tag, name))
            check_cpu_block(regions.get((tag, name), ""), cpu, "%s %s" % (tag, name), trigger=cpu == trigger_cpu)
        frames = cpu_trace(regions.get((tag, "ks_%d" % trigger_cpu), ""))
        print("check_console: %s: cpu %d's trace of the triggering task: %s" % (tag, trigger_cpu,
              " <- ".join(f[2] for f in frames) or "empty"))
        check((tag, "ks_main") in regions, "%s: ks_main not read back" % tag)
        n = check_main_block(regions.get((tag, "ks_main"), ""), "%s ks_main" % tag, threads if tag == "first" else 0)
        print("check_console: %s snapshot: %d thread entries (%d threads)" % (tag, n, threads))
    prev = regions.get(("reload", "ks_main.previous"), "")
    check(prev == regions.get(("first", "ks_main")), "reload: ks_main.previous is not the first snapshot")

    delivery = fiq_delivery(says)
    check(delivery == "doorbell", "the host's default delivery is %s, not doorbell" % delivery)
    check(("vorn_zarn: fast interrupt by %s" % delivery) in msgs, "vorn_zarn did not say its delivery")
    check_fiq_block(regions.get(("fiq", "ks_3"), ""), 3, "fiq ks_3", delivery=delivery)
    check(regions.get(("fiq", "ks_main"), None) == "", "fiq: the main region is not empty")
    check_stack_use(says, msgs, sys.argv[3] if len(sys.argv) > 3 else None)

    # Asked for by CPU 3 itself: taken in init's write, in the host's
    # delivery, with interrupts enabled, and the trace runs down to the
    # system call.
    self_block = regions.get(("fiq-self", "ks_3"), "")
    got = check_fiq_block(self_block, 3, "fiq-self ks_3", trigger=True, delivery=delivery)
    check(re.search(r"^TASK: \[pid 1\], \[tgid 1\], \[init\] \[state R\]", self_block, re.M) is not None,
          "fiq-self ks_3: init, whose write asked for it, is not the task on cpu")
    check("fiq_write+" in self_block, "fiq-self ks_3: the trace does not pass the control's write, fiq_write")
    if got is not None:
        check(got[1] & (MSR_EE | MSR_PR) == MSR_EE,
              "fiq-self ks_3: MSR %08x: not kernel code with interrupts enabled" % got[1])
    check_spinning_cpus(regions, says, msgs, delivery)
    print("check_console: by %s: %s" % (delivery, "; ".join(s for s in says if re.match(r"fiq .* took \d+ us$", s))))
    check_nested(regions, says, delivery)

    print("check_console: " + ("%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
