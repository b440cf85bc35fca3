#!/usr/bin/env bash
# The core's objects must be loadable as kernel code: no static
# constructors, no exception tables, no calls into the C++ runtime.
# Arguments: the vorn-sim binary (unused) and the build directory.
set -euo pipefail
build=$2
objdir=$(find "$build" -type d -name vorn_core.dir | head -n 1)
[ -n "$objdir" ] || { echo "the core's objects are not under $build"; exit 1; }
mapfile -t objects < <(find "$objdir" -name '*.o')
[ ${#objects[@]} -gt 0 ] || { echo "no core objects in $objdir"; exit 1; }

# Sanitizers add their own constructors to every object: the check means
# something only in an uninstrumented build.
if grep -qE '^VORN_SANITIZE:STRING=.+' "$build/CMakeCache.txt"; then
	echo "instrumented build: skipped"
	exit 77
fi

fail=0
sections=$(readelf -S -W "${objects[@]}")
for bad in .init_array .ctors .eh_frame .gcc_except_table; do
	if grep -qF " $bad " <<<"$sections"; then
		echo "core object has a $bad section"
		fail=1
	fi
done
runtime=$(nm -u "${objects[@]}" | grep -E '__cxa_|_Unwind_|operator new|_Znw|_Zdl|__gxx_personality|__dynamic_cast|typeinfo' || true)
if [ -n "$runtime" ]; then
	echo "core objects call into the C++ runtime:"
	echo "$runtime"
	fail=1
fi
state=$(readelf -S -W "${objects[@]}" | grep -c ' ks_module_state ' || true)
if [ "$state" -eq 0 ]; then
	echo "no module state section: the simulated loader could not reset a load"
	fail=1
fi
[ $fail -eq 0 ] && echo "core objects are kernel-safe"
exit $fail
