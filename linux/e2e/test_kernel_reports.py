#!/usr/bin/env python3
"""The kernel report headers the end-to-end checks fail on: a snapshot's
quoted stack traces (threads inside lockdep or KASAN code, the module
list, lock-up diagnostics) are no report; each real header, in the
console's form and in /dev/kmsg's, is."""
import os
import unittest

import kernel_reports

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


def read(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


class KernelReports(unittest.TestCase):
    def test_quoted_traces_are_no_report(self):
        self.assertEqual(kernel_reports.reports(read("stale-trace.log")), [])

    def test_every_header_is_a_report(self):
        self.assertEqual(kernel_reports.reports(read("reports.log")), [
            "WARNING: possible circular locking dependency detected",
            "WARNING: inconsistent lock state",
            "WARNING: possible recursive locking detected",
            "DEBUG_LOCKS_WARN_ON(!lockdep_hardirqs_enabled())",
            "WARNING: CPU: 2 PID: 1 at kernel/locking/lockdep.c:4116 lockdep_hardirqs_on_prepare+0x2a0/0x4a0",
            "BUG: KASAN: out-of-bounds in show_stack+0x1a8/0x2a0",
            "BUG: sleeping function called from invalid context at kernel/locking/mutex.c:935",
            "rcu: INFO: rcu_sched self-detected stall on CPU",
            "INFO: task kworker/0:1:23 blocked for more than 10 seconds.",
            "watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [vorn_hang/3:39]",
            "Oops: Exception in kernel mode, sig: 5 [#1]",
            "kernel BUG at drivers/misc/lkdtm/bugs.c:76!",
            "list_add corruption. prev->next should be next (c0a1b2c4), but was c0a1b2c8. (prev=c0a1b2c0).",
            "BUG: scheduling while atomic: init/1/0x00000002",
            "Kernel panic - not syncing: Fatal exception",
        ])

    def test_an_allowed_panic_is_left_out(self):
        found = kernel_reports.reports(read("reports.log"), ("Kernel panic - not syncing: Fatal exception",))
        self.assertNotIn("Kernel panic - not syncing: Fatal exception", found)
        self.assertEqual(len(found), 14)


if __name__ == "__main__":
    unittest.main()
