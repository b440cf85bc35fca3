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
}


def main():
    dirs = sys.argv[1:]
    if not dirs:
        print(__doc__)
        return 64
    failures = []
    seen = {}  # type -> {signature: [(dir, kernel)]}
    rows = []
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(d, "*", "crashes", "*"))):
            kernel = os.path.basename(os.path.dirname(os.path.dirname(path)))
            kind = os.path.basename(path)
            report = os.path.join(path, "report.json")
            try:
                with open(report) as f:
                    j = json.load(f)
            except (OSError, ValueError) as e:
                failures.append("%s %s: no report.json to read (%s)" % (kernel, kind, e))
                continue
            title = j.get("title") or ""
            signature = j.get("signature") or ""
            want = FUNCTIONS.get(kind, "lkdtm_" + kind)
            if not title.endswith(" in " + want) and (" in %s " % want) not in title:
                failures.append("%s %s: title %r does not name %s" % (kernel, kind, title, want))
            seen.setdefault(kind, {}).setdefault(signature, []).append((d, kernel))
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
