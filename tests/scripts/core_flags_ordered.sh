#!/usr/bin/env bash
# The core's cross-CPU flags are ordered by the host's primitives: the
# objects that keep them call the host for each of the ordered accesses
# their flags use (ks_ordered.h), so no access was made weaker inside the
# type, where the compiler alone would see it.
# Arguments: the vorn-sim binary (unused) and the build directory.
set -euo pipefail
build=$2
objdir=$(find "$build" -type d -name vorn_core.dir | head -n 1)
[ -n "$objdir" ] || { echo "the core's objects are not under $build"; exit 1; }

fail=0
need() { # object (path under the core's objects), then the host calls
	local obj
	obj=$(find "$objdir" -path "*/$1.o" | head -n 1)
	shift
	if [ -z "$obj" ]; then
		echo "no core object for $1"
		fail=1
		return
	fi
	local undefined
	undefined=$(nm -u "$obj" | awk '{print $NF}')
	for call in "$@"; do
		if ! grep -qx "$call" <<<"$undefined"; then
			echo "$(basename "$obj") does not call $call"
			fail=1
		fi
	done
}
# The unresponsive-CPU flags: set at start-up, claimed and marked, the
# report's end released and acquired.
need deadcpu/deadcpu.cpp kern_store_release kern_load_acquire kern_atomic_cmpxchg
# The pending cross-CPU calls and the regions' readiness.
need main/collect.cpp kern_store_release kern_atomic_cmpxchg kern_load_acquire
need main/regions.cpp kern_store_release kern_load_acquire
[ $fail -eq 0 ] && echo "the core's flags go through the host's ordered accesses"
exit $fail
