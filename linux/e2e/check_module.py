#!/usr/bin/env python3
"""Checks of the built vorn_snapshot.ko before it is booted: modinfo shows
every parameter with its type and description, the module depends on the
bounds-checking module, Module.symvers lists the four exports with CRCs, and
the stack usage of the collection pass leaves room in an 8 KiB stack, and
on a kernel with KASAN the core's C++ objects are instrumented as its C
objects are (each calls the outline checks __asan_load*/__asan_store*).

usage: check_module.py MODULE_SRC_DIR KERNEL_DIR"""
import glob
import os
import re
import subprocess
import sys

PARAMS = {
    "log_size": ("uint", "The size of the regions for holding information collected by the vorn_snapshot."),
    "per_cpu_size": ("uint", "The size of the regions for per cpu to hold information collected by the vorn_snapshot."),
    "compat_force": ("bool", "if history ks_main region size exist, force to using history ks_main region size."),
    "enable_dead_info": ("bool", "flag to enable or disable dead cpu info collect."),
    "kdump_offset_start": ("ulong", "The start offset of memory dump by vorn_snapshot."),
    "kdump_offset_end": ("ulong", "The end offset of memory dump by vorn_snapshot."),
}
EXPORTS = ["ks_main_register_hook", "ks_main_unregister_hook", "ksnapshot_info", "ksnapshot_taskinfo"]

# The functions of the deepest path of a collection pass: the pass, the
# main block, a chain run, the task report, its register block and the
# record writer (which formats into its 440-byte buffer).
PASS_PATH = ["call_func", "write_main_block", "walk_tasks", "ksnapshot_call_chain",
             "hook_task_info", "show_task_regs", "ks_print"]

# The objects kbuild compiles as C, for comparison, and the directories of
# the core's C++ (the /Kbuild list).
GLUE_OBJECTS = ["linux/vorn_snapshot_glue.o", "linux/glue_kernel.o", "linux/glue_tasks.o"]
CORE_DIRS = ["module", "core", "main", "arch/powerpc", "deadcpu"]
ASAN_CHECK = re.compile(r"^__asan_(load|store)(1|2|4|8|16|N)(_noabort)?$")

failures = []


def fail(msg):
    failures.append(msg)
    print("check_module: FAIL: " + msg)


def check_ok(ok, msg):
    if not ok:
        fail(msg)
    return ok


def modinfo(ko, field):
    out = subprocess.run(["modinfo", "-F", field, ko], capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def kernel_config(kdir):
    config = {}
    with open(os.path.join(kdir, ".config")) as f:
        for line in f:
            m = re.match(r"(CONFIG_\w+)=(.*)$", line.strip())
            if m:
                config[m.group(1)] = m.group(2)
    return config


def asan_checks(obj):
    """The outline KASAN checks an object calls (its undefined symbols)."""
    nm = os.environ.get("NM", "powerpc-linux-gnu-nm")
    out = subprocess.run([nm, "-u", obj], capture_output=True, text=True, check=True)
    return sorted({line.split()[-1] for line in out.stdout.splitlines() if ASAN_CHECK.match(line.split()[-1])})


def sanitizer_flags(obj):
    """The KASAN flags of the command kbuild recorded for an object (its
    .cmd file): -fsanitize=*, -fasan-*, and each "--param asan-*"."""
    cmd_file = os.path.join(os.path.dirname(obj), "." + os.path.basename(obj) + ".cmd")
    with open(cmd_file) as f:
        words = f.readline().split()
    flags = set()
    for i, w in enumerate(words):
        if w.startswith("-fsanitize") or w.startswith("-fasan"):
            flags.add(w)
        elif w == "--param" and i + 1 < len(words) and words[i + 1].startswith("asan-"):
            flags.add("--param " + words[i + 1])
        elif w.startswith("--param=asan-"):
            flags.add("--param " + w[len("--param="):])
    return flags


def check_instrumented(src, config):
    """Under KASAN the core's C++ objects are compiled with every KASAN
    flag that kbuild gives the C glue, and, as the C glue does, they call
    the outline shadow checks; without KASAN nothing calls them."""
    core = sorted(os.path.splitext(cpp)[0] + ".o" for d in CORE_DIRS
                  for cpp in glob.glob(os.path.join(src, d, "*.cpp")))
    glue = [os.path.join(src, g) for g in GLUE_OBJECTS]
    if not core:
        fail("no C++ core objects under %s" % src)
        return
    if config.get("CONFIG_KASAN") != "y":
        for obj in glue + core:
            checks = asan_checks(obj)
            if checks:
                fail("%s calls %s on a kernel without KASAN" % (os.path.relpath(obj, src), checks[0]))
        return
    want = set.union(*(sanitizer_flags(g) for g in glue))
    if not check_ok(any(f.startswith("-fsanitize=kernel-address") for f in want),
                    "the C glue was not built with -fsanitize=kernel-address: %r" % sorted(want)):
        return
    for obj in core:
        lacking = want - sanitizer_flags(obj)
        if lacking:
            fail("%s is built without the KASAN flags %s" % (os.path.relpath(obj, src), " ".join(sorted(lacking))))
    calls = {obj: asan_checks(obj) for obj in core}
    kinds = {re.match(r"__asan_(load|store)", c).group(1) for cs in calls.values() for c in cs}
    if kinds != {"load", "store"}:
        fail("the C++ core calls no outline KASAN %s check" % " or ".join(sorted({"load", "store"} - kinds)))
    instrumented = [o for o in core if calls[o]]
    flagged = [o for o in core if not want - sanitizer_flags(o)]
    print("check_module: KASAN flags of the C glue: %s; %d of %d C++ objects built with them, %d call the "
          "checks (arch/powerpc/task_reports.o: %s)"
          % (" ".join(sorted(want)), len(flagged), len(core), len(instrumented),
             " ".join(calls.get(os.path.join(src, "arch/powerpc/task_reports.o"), [])) or "none"))


def main():
    src, kdir = sys.argv[1], sys.argv[2]
    check_instrumented(src, kernel_config(kdir))
    ko = os.path.join(src, "vorn_snapshot.ko")
    parms = {}
    for line in modinfo(ko, "parm"):
        name, _, rest = line.partition(":")
        parms[name] = rest
    for name, (ptype, desc) in PARAMS.items():
        want = "%s (%s)" % (desc, ptype)
        if parms.get(name) != want:
            fail("parm %s is %r, want %r" % (name, parms.get(name), want))
    for field, want in [("license", "GPL"), ("version", "2.0"), ("import_ns", "VORN_DEBUG_KSNAPSHOT"),
                        ("description", "Vorn_snapshot is a tool for collecting system information \tsuch as "
                                        "tasks' registers and stack of every CPU.")]:
        got = modinfo(ko, field)
        if got != [want]:
            fail("%s is %r, want %r" % (field, got, want))
    depends = ",".join(modinfo(ko, "depends")).split(",")
    if "vorn_securec" not in depends:
        fail("depends %r lacks vorn_securec" % depends)

    symvers = {}
    with open(os.path.join(src, "Module.symvers")) as f:
        for line in f:
            crc, sym, mod, kind = line.rstrip("\n").split("\t")[:4]
            symvers[sym] = (crc, kind)
    for sym in EXPORTS:
        crc, kind = symvers.get(sym, ("", ""))
        if not re.fullmatch(r"0x[0-9a-f]{8}", crc) or int(crc, 16) == 0 or kind != "EXPORT_SYMBOL":
            fail("Module.symvers: %s has %r %r" % (sym, crc, kind))

    usage = {}
    for su in glob.glob(os.path.join(src, "**", "*.su"), recursive=True):
        with open(su) as f:
            for line in f:
                where, size, _ = line.rstrip("\n").split("\t")
                m = re.match(r"(.*?):\d+:\d+:(.*)$", where)
                names = re.findall(r"(\w+)\(", m.group(2)) if m else []
                # GCC names a variadic function ")": its file names it.
                fn = names[-1] if names else os.path.splitext(os.path.basename(m.group(1) if m else where))[0]
                usage[fn] = max(usage.get(fn, 0), int(size))
    path = [(fn, usage.get(fn, 0)) for fn in PASS_PATH]
    total = sum(size for _, size in path)
    print("check_module: collection pass stack, deepest path: " +
          " -> ".join("%s %d" % p for p in path) + " = %d bytes of the core's own frames" % total)
    # A nested pass (fast interrupt in the middle of one) doubles it; the
    # kernel's formatter, stack printer and interrupt frames need the rest.
    if 2 * total > 4096:
        fail("two nested collection passes take %d bytes of an 8 KiB stack" % (2 * total))
    print("check_module: " + ("%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
