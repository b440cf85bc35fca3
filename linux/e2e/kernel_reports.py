"""The kernel's own reports of a fault (an oops, a warning, a BUG, KASAN,
lockdep, an atomic sleep, a stall, list corruption, a panic), found by the
line that opens each, where the kernel prints it: at the start of a log
record. A snapshot quotes kernel text too (stack traces of threads that
were inside lockdep or KASAN code, the module list, lock-up diagnostics),
but that text never opens a record with one of these headers, so it is
never taken for a report.

Records are read from both forms the end-to-end logs hold: /dev/kmsg
lines ("6,97,339901,-;text", a record's own newlines escaped as \\x0a) and
console lines ("[    5.123456] text")."""
import re

# The headers, each as the kernel starts a record with it; a subsystem's
# prefix may stand before some ("rcu: INFO: ...", "watchdog: BUG: ...").
HEADERS = [
    r"Oops: ",  # die(): "Oops: Exception in kernel mode, sig: 5 [#1]"
    r"Oops - ",
    r"[Kk]ernel BUG at ",  # BUG()
    # __warn()'s "WARNING: CPU: 1 PID: 1 at ...", and lockdep's "WARNING:
    # possible circular locking dependency detected", "WARNING: inconsistent
    # lock state", "WARNING: possible recursive locking detected", "WARNING:
    # suspicious RCU usage", "WARNING: bad unlock balance detected!", ...
    r"WARNING: ",
    # "BUG: KASAN: ...", "BUG: sleeping function called from invalid
    # context", "BUG: scheduling while atomic", "BUG: spinlock ...", "BUG:
    # soft lockup - CPU#0 stuck", "BUG: Unable to handle kernel data access"
    r"BUG: ",
    # The hung-task detector, lockdep's notes, the RCU stall reports
    r"INFO: ",
    r"DEBUG_LOCKS_WARN_ON\(",
    r"UBSAN: ",
    r"list_(?:add|del) corruption",
    r"Unable to handle kernel ",
    r"Kernel stack overflow",
    r"Machine check in kernel mode",
    # An interrupt no handler claimed (unknown_exception())
    r"Bad trap at PC: ",
    # Also the ends of SCHED_STACK_END_CHECK ("corrupted stack end
    # detected inside scheduler") and the stack protector
    r"Kernel panic - not syncing: ",
]
HEADER = re.compile(r"(?:[\w.-]+: )?(?:%s)" % "|".join(HEADERS))

KMSG_RECORD = re.compile(r"^\d+,\d+,\d+,[^;]*;(.*)$")
CONSOLE_RECORD = re.compile(r"^\[ *\d+\.\d+\] (.*)$")


def record_lines(text):
    """Each line of a log record in text, /dev/kmsg's and the console's."""
    for line in text.splitlines():
        m = KMSG_RECORD.match(line)
        if m:
            yield from m.group(1).split("\\x0a")
            continue
        m = CONSOLE_RECORD.match(line)
        if m:
            yield m.group(1)


def reports(text, allowed=()):
    """The lines of text that open a kernel report, but those holding one
    of the allowed texts (a panic a scenario provokes)."""
    return [line.strip() for line in record_lines(text)
            if HEADER.match(line) and not any(a in line for a in allowed)]
