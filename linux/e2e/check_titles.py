#!/usr/bin/env python3
"""Checks the titles and signatures of the crash matrix's snapshots, as
vorn-collect wrote them into each type's directory
(<E2E_DIR>/<kernel>/crashes/<TYPE>/report.json):

- every type's title names its faulting function: by default LKDTM's
  lkdtm_<TYPE>; for the types whose function leaves no frame of its own
  (a tail call at its end, a jump to a bad address), the first frame that
  is there, as the kernel's own report shows it (FUNCTIONS below);
- two runs of one type give one signature (give two or more E2E_DIRs,
  each a run of the matrix; and one run on two kernels, whose signatures
  agree as well);
- no two types share a signature.

Prints a table: kernel, type, title, signature, one line per type and
run. A type whose report.json is missing is a failure; a type none of
the runs has is skipped.

usage: check_titles.py E2E_DIR [E2E_DIR...]"""
import glob
import json
import os
import sys

# The function a type's title must name where it is not lkdtm_<TYPE>:
# lkdtm_PANIC and lkdtm_HUNG_TASK end in a tail call (of panic(), of
# schedule()) and lkdtm_do_action is inlined, so LKDTM's debugfs write is
# the first frame that is not the kernel's machinery; EXEC_NULL and its
# kin jump to a bad address from execute_location; the stack overflow
# recurses in recursive_loop; a lock spun on is held by its caller.
FUNCTIONS = {
    "PANIC": "direct_entry",
    "HUNG_TASK": "direct_entry",
    "EXEC_NULL": "execute_location",
    "EXEC_DATA": "execute_location",
    "EXEC_STACK": "execute_location",
    "EXEC_KMALLOC": "execute_location",
    "EXEC_VMALLOC": "execute_location",
    "EXEC_RODATA": "execute_location",
    "EXEC_USERSPACE": "execute_user_location",
    "EXHAUST_STACK": "recursive_loop",
    # The crash matrix's own cases. The CPU spinning in lkdtm_HARDLOCKUP
    # is caught there by the fast interrupt (its NIP), which the reader
    # names by the functions the snapshot's traces place: on the debug
    # kernel a trace passes lkdtm_HARDLOCKUP, on the others none does,
    # and the title names its caller. A spin lock spun on is the kernel's
    # machinery, and lkdtm_SPINLOCKUP ends in a tail call of it.
    "HARDLOCKUP": ("direct_entry", "lkdtm_HARDLOCKUP"),
    "SPINLOCKUP": "direct_entry",
    "IRQ_EXCEPTION": "lkdtm_EXCEPTION",
    "PANIC_DOORBELL": "direct_entry",
    # QEMU holds the doorbell while the hung CPU has interrupts off, so
    # no block of that CPU says where it was: the title names no function.
    "HARDLOCKUP_DOORBELL": None,
}
# Cases that are another case taken another way (the doorbell instead of
# the MPIC): the same fault, so the same signature.
SAME_FAULT = {"PANIC_DOORBELL": "PANIC"}
# Types whose title depends on what a kernel's traces name (above): one
# signature per kernel.
BY_KERNEL = {"HARDLOCKUP"}


def main():
    dirs = sys.argv[1:]
    if not dirs:
        print(__doc__)
        return 64
    failures = []
    seen = {}  # type -> {signature: [(dir, kernel)]}
    rows = []
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "*", "crashes", "*", ""))):
            path = os.path.dirname(path)
            kernel = os.path.basename(os.path.dirname(os.path.dirname(path)))
            kind = os.path.basename(path)
            report = os.path.join(path, "report.json")
            # A case whose outcome check_crashes.py records as a finding
            # (the machine may not survive it) has no title to check.
            try:
                with open(os.path.join(os.path.dirname(path), "results.json")) as f:
                    if json.load(f)["cases"].get(kind, {}).get("findings"):
                        print("check_titles: %s %s: a finding, skipped" % (kernel, kind))
                        continue
            except (OSError, ValueError, KeyError):
                pass
            try:
                with open(report) as f:
                    j = json.load(f)
            except (OSError, ValueError) as e:
                failures.append("%s %s: no report.json to read (%s)" % (kernel, kind, e))
                continue
            title = j.get("title") or ""
            signature = j.get("signature") or ""
            want = FUNCTIONS.get(kind, "lkdtm_" + kind)
            wants = want if isinstance(want, tuple) else (want,)
            if want is None:
                if " in " in title:
                    failures.append("%s %s: title %r names a function" % (kernel, kind, title))
            elif not any(title.endswith(" in " + w) or (" in %s " % w) in title for w in wants):
                failures.append("%s %s: title %r does not name %s" % (kernel, kind, title, " or ".join(wants)))
            group = SAME_FAULT.get(kind, kind)
            if group in BY_KERNEL:
                group += " on " + kernel
            seen.setdefault(group, {}).setdefault(signature, []).append((d, kernel))
            rows.append((kernel, kind, title, signature))
    width = max([len(r[1]) for r in rows] + [4])
    print("%-10s %-*s %-16s %s" % ("KERNEL", width, "TYPE", "SIGNATURE", "TITLE"))
    for kernel, kind, title, signature in rows:
        print("%-10s %-*s %-16s %s" % (kernel, width, kind, signature, title))
    for kind, sigs in sorted(seen.items()):
        if len(sigs) > 1:
            failures.append("%s: %d signatures over its runs: %s" % (kind, len(sigs), sorted(sigs)))
    owner = {}
    for kind, sigs in sorted(seen.items()):
        for sig in sigs:
            kind = kind.split(" on ")[0]
            if sig in owner and owner[sig] != kind:
                failures.append("%s and %s share the signature %s" % (owner[sig], kind, sig))
            owner.setdefault(sig, kind)
    runs = sum(len(v) for sigs in seen.values() for v in sigs.values())
    if not rows:
        failures.append("no crashes/<TYPE>/report.json under %s" % ", ".join(dirs))
    for f in failures:
        print("check_titles: FAIL: " + f)
    print("check_titles: %d types, %d runs: %s" % (len(seen), runs,
                                                  "%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
