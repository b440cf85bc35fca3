#!/usr/bin/env python3
"""Checks of the built vorn_snapshot.ko before it is booted: modinfo shows
every parameter with its type and description, the module depends on the
bounds-checking module, Module.symvers lists the four exports with CRCs, the
glue's ordered accesses of the core's cross-CPU flags hold the kernel's
barriers (smp_store_release(), smp_load_acquire(), cmpxchg()), and
on a kernel with KASAN the core's C++ objects are instrumented as its C
objects are (each calls the outline checks __asan_load*/__asan_store*).
The module's own frames on the deepest path of a pass, from GCC's call
graphs with frame sizes (.ci), must stay within 1 KiB; what they take
as built when the pass enters each kernel function goes to
stack-use.txt in MODULE_SRC_DIR, for the measurement in the basic
scenario.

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
# vorn_trigger's parameters, each shown with its type, and a description
# that gives its default (and, for a time, its unit).
TRIGGER_PARAMS = {"on_panic": "bool", "on_oops": "bool", "sysrq_key": "charp", "hang_ms": "uint",
                  "hang_panic": "bool", "fiq_wait_ms": "uint", "pass_wait_ms": "uint"}

# Where a collection pass starts: the exported trigger in its caller's
# context, the cross-CPU call on the other CPUs, the fast interrupt. The
# hook chains call their members through a pointer: the module's own hooks
# are its hook_* functions but the fast interrupt's handler.
FIQ_HANDLER = "hook_for_fiq"
PASS_ENTRIES = ["ksnapshot_info", "call_func_remote", FIQ_HANDLER]
CHAIN_RUNNER = "ksnapshot_call_chain"
# The module's own frames on the deepest path of a pass, whatever the
# kernel's functions it calls then need.
OWN_STACK_LIMIT = 1024

# The objects kbuild compiles as C, for comparison, and the directories of
# the core's C++ (the /Kbuild list).
GLUE_OBJECTS = ["linux/vorn_snapshot_glue.o", "linux/glue_kernel.o", "linux/glue_tasks.o"]
CORE_DIRS = ["module", "core", "main", "arch/powerpc", "deadcpu"]
ASAN_CHECK = re.compile(r"^__asan_(load|store)(1|2|4|8|16|N)(_noabort)?$")

# The glue's functions that order the core's cross-CPU flags
# (include/ks_ordered.h), and the barriers each must hold where the kernel's
# primitive puts them: powerpc's smp_store_release() is a barrier and then
# the store, smp_load_acquire() the load and then a barrier, cmpxchg() a
# barrier before the reservation and one after a successful store (e500mc
# builds LWSYNC as sync, patched to lwsync at boot).
ORDERED_GLUE = "linux/glue_kernel.o"
BARRIER = re.compile(r"^(hwsync|sync|lwsync|isync)$")
STORE_BARRIER = re.compile(r"^(hwsync|sync|lwsync)$")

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


def read_callgraph(path):
    """The functions an object defines with their frame sizes, and the
    calls each makes: GCC's -fcallgraph-info=su graph (a .ci file)."""
    sizes, calls = {}, {}
    with open(path) as f:
        for line in f:
            m = re.match(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \((\w+)', line)
            if m:
                sizes[m.group(1)] = (int(m.group(2)), m.group(3))
                continue
            m = re.match(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', line)
            if m:
                calls.setdefault(m.group(1), set()).add(m.group(2))
    return sizes, calls


def module_callgraph(src, plain):
    """The module's call graph, merged over its objects: with plain, from
    the compile without sanitizers where there is one (the frames the
    module's own code needs), else as built."""
    sizes, calls, where = {}, {}, {}
    for ci in sorted(glob.glob(os.path.join(src, "**", "*.ci"), recursive=True)):
        if ci.endswith(".plain.ci"):
            continue
        if plain and os.path.exists(ci[:-3] + ".plain.ci"):
            ci = ci[:-3] + ".plain.ci"
        s, c = read_callgraph(ci)
        for fn in s:
            where[fn] = os.path.relpath(ci, src)
        sizes.update(s)
        for fn, callees in c.items():
            calls.setdefault(fn, set()).update(callees)
    hooks = {fn for fn in sizes if fn.startswith("hook_") and fn != FIQ_HANDLER}
    if CHAIN_RUNNER in calls and "__indirect_call" in calls[CHAIN_RUNNER]:
        calls[CHAIN_RUNNER] |= hooks
    return sizes, calls, where


def deepest(fn, sizes, calls, memo, stack=()):
    """(bytes, path, into) of the deepest chain of the module's own frames
    from fn: the path as (function, bytes), into the functions outside the
    module that its last frame calls."""
    if fn in memo:
        return memo[fn]
    if fn in stack:
        raise ValueError("recursion through %s" % " -> ".join(stack + (fn,)))
    size = sizes[fn][0]
    outside = sorted(c for c in calls.get(fn, ()) if c not in sizes and c != "__indirect_call")
    best = (size, [(fn, size)], outside)
    for callee in sorted(c for c in calls.get(fn, ()) if c in sizes):
        depth, path, into = deepest(callee, sizes, calls, memo, stack + (fn,))
        if size + depth > best[0]:
            best = (size + depth, [(fn, size)] + path, into)
    memo[fn] = best
    return best


def into_kernel(entries, sizes, calls):
    """For each function outside the module that a pass calls: the most
    the module's own frames can take when it is entered (the longest path
    to a caller of it, that caller's frame included)."""
    reach = {}

    def visit(fn, depth):
        if reach.get(fn, -1) >= depth:
            return
        reach[fn] = depth
        for callee in calls.get(fn, ()):
            if callee in sizes:
                visit(callee, depth + sizes[callee][0])

    for e in entries:
        visit(e, sizes[e][0])
    into = {}
    for fn, depth in reach.items():
        for callee in calls.get(fn, ()):
            if callee not in sizes and callee != "__indirect_call":
                into[callee] = max(into.get(callee, 0), depth)
    return into


def pretty(fn):
    out = subprocess.run(["c++filt", fn], capture_output=True, text=True)
    name = out.stdout.strip() if out.returncode == 0 else fn
    return re.sub(r"\(.*", "", name)


def disassembly(obj):
    """Each function of an object as a list of (mnemonic, operands)."""
    objdump = os.environ.get("OBJDUMP", "powerpc-linux-gnu-objdump")
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", obj], capture_output=True, text=True, check=True)
    funcs, cur = {}, None
    for line in out.stdout.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if m:
            cur = funcs.setdefault(m.group(1), [])
            continue
        m = re.match(r"^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$", line)
        if m and cur is not None:
            cur.append((m.group(1), m.group(2).strip()))
    return funcs


def word_access(insns, mnemonics):
    """The index of the first load or store of the given mnemonics that is
    not of the function's own stack frame (r1), or None."""
    for i, (op, args) in enumerate(insns):
        if op in mnemonics and not re.search(r"\(r1\)$|,r1$", args):
            return i
    return None


def check_ordered_glue(src):
    """The core's flags are ordered by the kernel's primitives: each of the
    glue's ordered accesses holds its barrier on the right side of the
    access, so a weaker mapping (WRITE_ONCE(), READ_ONCE(), a relaxed
    exchange) fails here, on the code the board runs."""
    funcs = disassembly(os.path.join(src, ORDERED_GLUE))
    found = []

    def barrier_between(insns, lo, hi, kind=BARRIER):
        return [op for op, _ in insns[lo:hi] if kind.match(op)]

    insns = funcs.get("kern_store_release", [])
    store = word_access(insns, ("stw", "stwx"))
    before = barrier_between(insns, 0, store, STORE_BARRIER) if store is not None else []
    if check_ok(before, "kern_store_release has no barrier before its store: the core's releases are not "
                        "smp_store_release()"):
        found.append("kern_store_release %s, stw" % before[-1])
    insns = funcs.get("kern_load_acquire", [])
    load = word_access(insns, ("lwz", "lwzx"))
    after = barrier_between(insns, load + 1, len(insns)) if load is not None else []
    if check_ok(after, "kern_load_acquire has no barrier after its load: the core's acquires are not "
                       "smp_load_acquire()"):
        found.append("kern_load_acquire lwz, %s" % after[0])
    insns = funcs.get("kern_atomic_cmpxchg", [])
    ops = [op for op, _ in insns]
    if "lwarx" in ops and "stwcx." in ops:
        entry = barrier_between(insns, 0, ops.index("lwarx"), STORE_BARRIER)
        exit_ = barrier_between(insns, ops.index("stwcx.") + 1, len(insns))
    else:
        entry = exit_ = []
    if check_ok(entry and exit_, "kern_atomic_cmpxchg is not fully ordered (a barrier before lwarx and after "
                                 "stwcx.): the core's claims are not cmpxchg()"):
        found.append("kern_atomic_cmpxchg %s, lwarx/stwcx., %s" % (entry[-1], exit_[0]))
    print("check_module: the core's flags are ordered by the kernel's barriers: " + "; ".join(found))


def check_stack(src, config):
    """The deepest path of a pass through the module's own frames (the
    core's and the glue's), from each place a pass starts, into the kernel
    function it then calls. The module's own share must stay within
    OWN_STACK_LIMIT: on a KASAN kernel that is the compile without the
    sanitizer (KASAN's redzones are paid from its doubled stack), and the
    frames as built are shown beside it."""
    kasan = config.get("CONFIG_KASAN") == "y"
    results = {}
    for plain in ([True, False] if kasan else [True]):
        sizes, calls, _ = module_callgraph(src, plain)
        missing = [e for e in PASS_ENTRIES + [CHAIN_RUNNER, "ks_print"] if e not in sizes]
        if not check_ok(not missing, "no frame size for %s: no call graph (.ci) from the build?" % missing):
            return
        not_static = sorted(fn for fn, (_, kind) in sizes.items() if kind != "static")
        check_ok(not not_static, "frames of unbounded size: %s" % not_static)
        # As built: what the kernel's stack really holds.
        if plain != kasan:
            entered = into_kernel(PASS_ENTRIES, sizes, calls)
        memo = {}
        try:
            results[plain] = max((deepest(e, sizes, calls, memo) + (e,) for e in PASS_ENTRIES),
                                 key=lambda r: r[0])
        except ValueError as e:
            fail("the pass's call graph: %s" % e)
            return
    depth, path, into, entry = results[True]
    print("check_module: collection pass stack, deepest path of the module's own frames (from %s): %s, "
          "then into the kernel's %s"
          % (entry, " -> ".join("%s %d" % (pretty(fn), size) for fn, size in path),
             ", ".join(pretty(fn) for fn in into) or "nothing (its last frame calls none)"))
    print("check_module: the module's own share of it: %d bytes (at most %d)%s"
          % (depth, OWN_STACK_LIMIT, "" if not kasan else
             "; as built with KASAN's redzones: %d bytes (%s)"
             % (results[False][0], " -> ".join("%s %d" % (pretty(fn), size) for fn, size in results[False][1]))))
    top = sorted(entered.items(), key=lambda kv: -kv[1])[:6]
    print("check_module: the module's frames as built when a pass enters the kernel, deepest first: " +
          ", ".join("%s %d" % (pretty(fn), d) for fn, d in top))
    with open(os.path.join(src, "stack-use.txt"), "w") as f:
        f.write("own %d\n" % depth)
        for fn, d in sorted(entered.items()):
            f.write("into %s %d\n" % (pretty(fn), d))
    check_ok(depth <= OWN_STACK_LIMIT, "the module's own frames on the pass's deepest path take %d bytes, more than %d"
             % (depth, OWN_STACK_LIMIT))


def check_trigger(ko):
    parms = {}
    for line in modinfo(ko, "parm"):
        name, _, rest = line.partition(":")
        parms[name] = rest
    check_ok(sorted(parms) == sorted(TRIGGER_PARAMS), "vorn_trigger's parameters are %s" % sorted(parms))
    for name, ptype in TRIGGER_PARAMS.items():
        desc = parms.get(name, "")
        check_ok(desc.endswith(" (%s)" % ptype) and re.search(r"\(default [^)]+\)", desc) is not None and
                 (not name.endswith("_ms") or "Milliseconds" in desc),
                 "vorn_trigger parm %s: %r gives no default, unit or type %s" % (name, desc, ptype))
    depends = ",".join(modinfo(ko, "depends")).split(",")
    check_ok("vorn_snapshot" in depends and "vorn_zarn" in depends,
             "vorn_trigger depends on %r, not on vorn_snapshot and vorn_zarn" % depends)
    check_ok(modinfo(ko, "import_ns") == ["VORN_DEBUG_KSNAPSHOT"], "vorn_trigger imports no VORN_DEBUG_KSNAPSHOT")


def main():
    src, kdir = sys.argv[1], sys.argv[2]
    config = kernel_config(kdir)
    check_instrumented(src, config)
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

    check_ordered_glue(src)
    check_stack(src, config)
    check_trigger(os.path.join(src, "linux", "trigger", "vorn_trigger.ko"))
    print("check_module: " + ("%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
