#!/usr/bin/env python3
"""Checks what the kernel's own scripts/decode_stacktrace.sh made of a
snapshot's traces on a kernel with debug info: every frame of the module
named (vorn_snapshot by default) must carry the source file and line of
the module's own code, C++ core and C glue alike, and the C++ frames every
CPU block passes through (hook_on_cpu_task, ksnapshot_call_chain,
call_func) must be among them.

A frame printed "(unreliable)" (the first of each trace) is left as it is
by decode_stacktrace.sh, whose parser takes the last word for the module,
for the kernel's own frames too; it is not counted.

usage: check_decode.py DECODED_TEXT MODULE_SRC_DIR [MODULE]"""
import re
import sys

# The frames a CPU block's trace runs through in the core's C++.
MUST_RESOLVE = ["hook_on_cpu_task", "ksnapshot_call_chain", "call_func"]


def main():
    decoded, src = sys.argv[1], sys.argv[2].rstrip("/")
    module = sys.argv[3] if len(sys.argv) > 3 else "vorn_snapshot"
    # decode_stacktrace.sh writes "name (file:line [file:line...]) module"
    # for a frame it resolved; an unresolved one keeps "name+off/size
    # [module]" or gets "??:?".
    # addr2line may add "(discriminator N)" to a place.
    place = r"\S+:\d+(?: \(discriminator \d+\))?"
    resolved = re.compile(r"\s(\w+) \(((?:[^()]|\(discriminator \d+\))*)\) %s$" % re.escape(module))
    location = re.compile(r"^(.+):(\d+)(?: \(discriminator \d+\))?$")
    failures = []
    seen = {}
    total = 0
    with open(decoded, errors="replace") as f:
        for line in f:
            line = line.rstrip()
            if module not in line or line.endswith(" unreliable"):
                continue
            m = resolved.search(line)
            if not m:
                if "[%s]" % module in line:
                    total += 1
                    failures.append("not resolved: " + line.strip())
                continue
            total += 1
            name, places = m.group(1), re.findall(place, m.group(2))
            bad = [p for p in places if not (location.match(p) and p.startswith(src + "/"))]
            if not places or bad or "??" in m.group(2) or re.sub(place, "", m.group(2)).strip():
                failures.append("no source line of the module: " + line.strip())
                continue
            seen.setdefault(name, location.match(places[-1]).group(1)[len(src) + 1:] + ":" +
                            location.match(places[-1]).group(2))
    for name in MUST_RESOLVE:
        where = seen.get(name)
        if not where or not re.match(r".+\.cpp:\d+$", where):
            failures.append("%s: no frame resolved to a line of the C++ core (%s)" % (name, where or "none"))
    for msg in failures[:20]:
        print("check_decode: FAIL: " + msg)
    if failures:
        print("check_decode: %d failures (%d frames of %s)" % (len(failures), total, module))
        return 1
    print("check_decode: all %d frames of %s resolved to file and line, e.g. %s" % (
        total, module, ", ".join("%s at %s" % (n, seen[n]) for n in MUST_RESOLVE)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
