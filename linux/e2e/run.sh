#!/usr/bin/env bash
# End-to-end test of the Linux host: for each test kernel, builds it
# (cached), the host modules, vorn_snapshot.ko from the core sources, the
# client and the test modules, an initramfs with the scenarios' init, and
# boots QEMU's ppce500/e500mc machine once per scenario, each checked by
# its console log:
#   basic  4 CPUs in parallel: loads, triggers, reload, fast interrupt
#   crash  4 CPUs: a CPU that really hangs, reported and caught by the fast
#          interrupt, then a panic with automatic restart; the second boot
#          finds the first boot's snapshot whole
#   cold   a new QEMU process: no snapshot, no garbage
#   cpus   a kernel built for 64 CPUs with 32 possible (cpu nodes QEMU
#          never starts), 4 online: loads, every block whole
#   peer   1 CPU, guest time in instructions, 1,000 sleeping kernel
#          threads, 3 runs: a snapshot against its floor (the same work
#          with no module in between) and the kernel's all-task dump,
#          frame by frame
#   peer10k  the same with 10,000 threads, 3 boots of one run each, set
#          against peer's figures when peer ran before it (named only:
#          it takes minutes)
#   lockup 4 CPUs, short detector thresholds: a snapshot at rest held
#          against /proc's thread states, then one with a task LKDTM
#          blocks for good and one with a CPU LKDTM holds with preemption
#          off, each taken once the kernel reported it; the host's
#          lock-up lines and the reader's titles held against the
#          kernel's reports
#   quiet  4 CPUs, 10,000 sleeping kernel threads: vorn_trigger's SysRq
#          key takes a snapshot whose walk runs longer than the hard-hang
#          detector's hang_ms; nothing may fire (named only)
#   crashes  the crash matrix: LKDTM breaks the machine in each way of
#          check_crashes.py (a subset on a debug kernel), vorn_trigger
#          takes the snapshot, the restart keeps RAM, the second boot
#          collects it; a table of what survived, crash type by kernel
# Kernels: 5.10 (the module's target), 6.1, and 5.10-debug (KASAN,
# lockdep, atomic-sleep, list and preemption checks), on which basic,
# crash, lockup and the matrix's debug subset run unless scenarios are
# named.
# Exit 0 is a pass.
#
# Usage: run.sh [kernel...] [scenario...]
#   kernels: 5.10 6.1 5.10-debug (default: $VORN_KERNELS, else all three)
#   scenarios: basic crash cold peer cpus lockup crashes peer10k quiet
#   (default: all but peer10k and quiet; basic, crash, lockup and crashes
#   on a debug kernel)
# Environment: VORN_KERNELS, VORN_CACHE (kernel cache root), VORN_E2E_DIR
# (work dir, kept; default a new one under /tmp, removed when the run
# passes), QEMU_TIMEOUT (seconds per run, default 300), JOBS (build jobs;
# default the number of CPUs), CRASH_JOBS (the crash matrix's QEMUs at
# once; default a quarter of JOBS, rounded up),
# VORN_CRASHES (the crash matrix's cases to run, by name; default all),
# CRASH_TIMEOUT (seconds per case of the crash matrix, default 180).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
cross=powerpc-linux-gnu-
for tool in "${cross}gcc" "${cross}g++" "${cross}nm" qemu-system-ppc64 qemu-system-ppc cpio python3 git dtc; do
	command -v "$tool" >/dev/null || { echo "e2e: $tool not installed (scripts/setup.sh)" >&2; exit 1; }
done

timeout_s=${QEMU_TIMEOUT:-300}
# A work dir of its own (about 80 MB with every kernel) goes when the run
# passes and stays, named, when it fails; one named in VORN_E2E_DIR stays.
passed=0
if [ -n "${VORN_E2E_DIR:-}" ]; then
	work=$VORN_E2E_DIR
	mkdir -p "$work"
else
	work=$(mktemp -d /tmp/vorn-e2e.XXXXXX)
	trap 'if [ $passed -eq 1 ]; then rm -rf "$work"; else echo "e2e: work dir kept: $work" >&2; fi' EXIT
fi

kernels=()
scenarios=()
for a in "$@"; do
	case $a in
	5.10 | 6.1 | 5.10-debug | 6.1-debug) kernels+=("$a") ;;
	*) scenarios+=("$a") ;;
	esac
done
if [ ${#kernels[@]} -eq 0 ]; then
	read -r -a kernels <<<"${VORN_KERNELS:-5.10 6.1 5.10-debug}"
fi
echo "e2e: work dir $work; kernels ${kernels[*]}"

# The modules of one kernel, built in a copy of the sources (the clone
# stays clean), and the initramfs that carries them.
build_for_kernel() {
	local kdir=$1 kw=$2 src=$2/src root=$2/root
	rm -rf "$src"
	mkdir -p "$src"
	(cd "$repo" && cp -r Kbuild Makefile include module core main arch deadcpu linux "$src/")

	# The product's modules as a team builds them (the top Makefile, the
	# README's build), with warnings as errors; then the test-only modules
	# against every Module.symvers that build left.
	echo "e2e: building the product's modules, the client and the test modules"
	local kbuild=(ARCH=powerpc CROSS_COMPILE="$cross" VORN_WERROR=y -j"${JOBS:-$(nproc)}")
	make -s -C "$src" KDIR="$kdir" "${kbuild[@]}" || return 1
	local symvers
	symvers=$(printf '%s ' "$src"/Module.symvers "$src"/linux/*/Module.symvers)
	make -s -C "$kdir" M="$src/linux/client" KBUILD_EXTRA_SYMBOLS="$symvers" "${kbuild[@]}" modules || return 1
	make -s -C "$kdir" M="$src/linux/testmods" KBUILD_EXTRA_SYMBOLS="$symvers" "${kbuild[@]}" modules || return 1

	python3 "$repo/linux/e2e/check_module.py" "$src" "$kdir" || return 1

	echo "e2e: building the initramfs"
	rm -rf "$root"
	mkdir -p "$root/mod" "$root/proc" "$root/sys" "$root/dev" "$root/bin"
	"${cross}gcc" -static -O2 -Wall -Wextra -Werror -o "$root/init" "$repo"/linux/initramfs/*.c || return 1
	cp "$src/linux/host/vorn_securec.ko" "$src/linux/host/vorn_zarn.ko" \
		"$src/vorn_snapshot.ko" "$src/linux/trigger/vorn_trigger.ko" \
		"$src/linux/client/vorn_client.ko" \
		"$src/linux/testmods/vorn_hang.ko" "$src/linux/testmods/vorn_peer.ko" \
		"$src/linux/testmods/vorn_sleepers.ko" "$src/linux/testmods/vorn_stack.ko" \
		"$src/linux/testmods/vorn_store_rule.ko" "$src/linux/testmods/vorn_msi_owner.ko" \
		"$src/linux/testmods/vorn_nest.ko" "$src/linux/testmods/vorn_dbell.ko" "$root/mod/"
	# The kernel's crash test module, for the lock-up scenario and the
	# crash matrix.
	cp "$kdir/drivers/misc/lkdtm/lkdtm.ko" "$root/mod/"
	# The reader, built for the target: the crash scenario collects the
	# previous boot's snapshot inside the guest.
	cp "$work/cross/vorn-report" "$work/cross/vorn-collect" "$root/bin/"
	(cd "$root" && find . | cpio -o -H newc --quiet) >"$kw/initrd.cpio"
}

# The machine's device tree with the region store's area reserved: the
# node of zarn-store.dtsi (the top 16 MiB of -m 256, no-map, compatible
# with "vorn,zarn-store"), where vorn_zarn finds it. QEMU dumps the tree
# of the very machine it is given (its /chosen holds the initrd bounds and
# the command line, so each run gets its own), dtc turns it into source,
# the node is appended (dtc merges it into the root node as its last
# child), dtc compiles it back.
#   store_dtb <out.dtb> <qemu binary and all machine options but -M...>
store_dtb() {
	local out=$1
	shift
	timeout 60 "$@" -M ppce500,dumpdtb="$out.dumped" -serial null </dev/null >/dev/null 2>&1
	dtc -q -I dtb -O dts -o "$out.dts" "$out.dumped"
	cat "$repo/linux/e2e/zarn-store.dtsi" ${dt_extra:+"$dt_extra"} >>"$out.dts"
	dtc -q -I dts -O dtb -o "$out" "$out.dts"
}

# cpu nodes beside QEMU's 4 up to N possible CPUs, which QEMU never starts:
# status "disabled" and no enable-method, so the kernel counts them
# possible (nr_cpu_ids) but never present.
#   cpu_nodes <N> >file.dtsi
cpu_nodes() {
	local n
	printf '/ {\n\tcpus {\n'
	for ((n = 4; n < $1; n++)); do
		printf '\t\tcpu@%d {\n\t\t\tdevice_type = "cpu";\n\t\t\treg = <%d>;\n' "$n" "$n"
		printf '\t\t\tstatus = "disabled";\n\t\t};\n'
	done
	printf '\t};\n};\n'
}

# One boot (or, for crash, a boot that restarts itself) of a scenario:
# qemu <log> <qemu binary and machine options...> -- <kernel arguments>.
# The device tree of store_dtb keeps the store's 16 MiB from the kernel.
# No network device: QEMU installed without its recommended packages has
# no network boot ROMs, and the test needs none.
qemu() {
	local log=$1 status=0
	shift
	local opts=()
	while [ "$1" != "--" ]; do opts+=("$1"); shift; done
	shift
	local machine=(-cpu e500mc -m 256 -nic none -nographic -monitor "${qemu_monitor:-none}"
		-kernel "$kdir/vmlinux" -initrd "$kw/initrd.cpio"
		-append "console=ttyS0 $*")
	store_dtb "$log.dtb" "${opts[@]}" "${machine[@]}"
	timeout "$timeout_s" "${opts[@]}" -M ppce500 -dtb "$log.dtb" "${machine[@]}" \
		-serial stdio </dev/null >"$log" 2>&1 || status=$?
	if [ "$status" -eq 124 ]; then
		echo "e2e: QEMU did not finish within ${timeout_s}s (hang)" >&2
	fi
}

# The crash scenario's run, test-only and QEMU's own beside it: at the
# first boot's panic QEMU's monitor dumps the store's area into
# <log>.area, as a debugger would from a board that no longer boots, and
# the second boot gets debugfs=off on its command line
# (linux/e2e/qemu_area_dump.py).
#   crash_with_area_dump <log> <qemu binary and options...> -- <kernel arguments>
crash_with_area_dump() {
	local log=$1 sock=$kw/monitor.sock watcher=0
	# The watcher reads the console from its start: none of an earlier run.
	rm -f "$log" "$log.area" "$sock"
	python3 "$repo/linux/e2e/qemu_area_dump.py" "$log" "$sock" "$log.area" "$log.dtb" &
	watcher=$!
	qemu_monitor="unix:$sock,server,nowait" qemu "$@"
	wait "$watcher" || echo "e2e: the store's area was not dumped at the panic" >&2
	rm -f "$sock"
}

# The first snapshot read back from the board must parse as a complete
# snapshot with nothing left unparsed (vorn-report exits 0 only then). The
# reader is built by the userspace build; without it this check is skipped
# with a note.
read_back_with_report() {
	local dir=$1 round=$2 report=${VORN_REPORT:-$repo/build/default/parser/vorn-report}
	if [ ! -x "$report" ]; then
		echo "e2e: $report not built: the readback is not parsed" >&2
		return 0
	fi
	local args=() f
	for f in "$dir/$round".ks_*; do
		case $f in *.previous) continue ;; esac
		args+=("${f##*/$round.}=$f")
	done
	if ! "$report" "${args[@]}" >"$dir/$round.report" 2>&1; then
		echo "e2e: the $round snapshot does not read back complete:" >&2
		cat "$dir/$round.report" >&2
		return 1
	fi
	head -n 1 "$dir/$round.report"
}

# The reader cross-built for the target once: every kernel's initramfs
# carries it.
echo "e2e: cross-building the reader for the target"
"$repo/linux/e2e/cross_reader.sh" "$work/cross" >/dev/null

# On a kernel built with debug info, the reader resolves the snapshot's
# frames to file and line from the kernel image and the modules' objects:
# the triggering CPU's row must name the client's source line, and the
# kernel threads' groups the kernel's own.
symbols_from_image() {
	local kdir=$1 kw=$2 round=$3 report=${VORN_REPORT:-$repo/build/default/parser/vorn-report}
	[ -x "$report" ] || return 0
	local args=() f out=$kw/snapshot/$round.symbols
	for f in "$kw/snapshot/$round".ks_*; do
		case $f in *.previous | *.report | *.symbols) continue ;; esac
		args+=("${f##*/$round.}=$f")
	done
	"$report" --vmlinux "$kdir/vmlinux" --modules "$kw/src" "${args[@]}" >"$out" 2>&1 || {
		echo "e2e: vorn-report --vmlinux failed:" >&2
		cat "$out" >&2
		return 1
	}
	if ! grep -q 'at .*linux/client/vorn_client\.c:[0-9]' "$out" ||
		! grep -q 'at kernel/kthread\.c:[0-9]\|at kernel/workqueue\.c:[0-9]' "$out"; then
		echo "e2e: frames not resolved to source lines from $kdir/vmlinux:" >&2
		cat "$out" >&2
		return 1
	fi
	echo "e2e: $round snapshot's frames resolved to source lines from the kernel image"
}

# The kernel's own decoder, as a team reads a trace: on a kernel with
# debug info, scripts/decode_stacktrace.sh must give every frame of the
# module's own code (the C++ core's included) its file and line.
decode_with_kernel_script() {
	local kdir=$1 kw=$2 round=$3
	local out=$kw/snapshot/$round.decoded f
	for f in "$kw/snapshot/$round".ks_*; do
		case $f in *.previous | *.report | *.symbols) continue ;; esac
		cat "$f"
	done | CROSS_COMPILE="$cross" bash "$kdir/scripts/decode_stacktrace.sh" \
		"$kdir/vmlinux" "$kdir" "$kw/src" >"$out" 2>&1
	python3 "$repo/linux/e2e/check_decode.py" "$out" "$kw/src"
}

# The crash matrix of one kernel: each case of check_crashes.py in a QEMU
# of its own (the crash, the restart that keeps RAM, the collection),
# CRASH_JOBS at a time; then the check, which keeps what survived per
# case under $kw/crashes/<case>/ and prints the case's row of the table.
run_crashes() {
	local k=$1 dir=$kw/crashes name args running=0 started
	# Each guest has 4 CPUs, which spin at 100 % once stopped by a panic:
	# a quarter of the host's CPUs as many guests at once, so that their
	# CPUs are not starved of host time (a starved guest CPU takes the
	# fast interrupt late and is reported before its own block).
	local jobs=${CRASH_JOBS:-$(((${JOBS:-$(nproc)} + 3) / 4))} crash_timeout=${CRASH_TIMEOUT:-180}
	rm -rf "$dir"
	mkdir -p "$dir"
	started=$(date +%s)
	while read -r name args; do
		mkdir -p "$dir/$name"
		if [ "$running" -ge "$jobs" ]; then
			wait -n || true
			running=$((running - 1))
		fi
		# No -no-reboot: each crash restarts the machine. A case whose
		# machine wedges without a panic ends at the time-out.
		timeout_s=$crash_timeout qemu "$dir/$name/console.log" qemu-system-ppc64 -smp 4 -- $args &
		running=$((running + 1))
	done < <(python3 "$repo/linux/e2e/check_crashes.py" list "$k")
	wait
	echo "e2e: $k: crash matrix booted in $(($(date +%s) - started)) s, $jobs at a time"
	python3 "$repo/linux/e2e/check_crashes.py" check "$k" "$dir"
}

failed=0
summary=()
crash_tables=()
for k in "${kernels[@]}"; do
	version=${k%-debug}
	flavour=normal
	[ "$version" = "$k" ] || flavour=debug
	kw=$work/$k
	mkdir -p "$kw"
	echo "e2e: == kernel $k"
	if ! kdir=$("$repo/linux/kernel/build.sh" "$version" "$flavour" | tail -n 1) ||
		! build_for_kernel "$kdir" "$kw"; then
		echo "e2e: $k: build failed" >&2
		failed=1
		summary+=("$k: build FAIL")
		continue
	fi
	run=("${scenarios[@]}")
	if [ ${#run[@]} -eq 0 ]; then
		if [ "$flavour" = debug ]; then run=(basic crash lockup crashes); else run=(basic crash cold cpus peer lockup crashes); fi
	fi
	for s in "${run[@]}"; do
		log=$kw/console-$s.log
		echo "e2e: $k: scenario $s"
		ok=0
		case $s in
		basic)
			qemu "$log" qemu-system-ppc64 -smp 4 -no-reboot -- panic=-1 oops=panic
			python3 "$repo/linux/e2e/check_console.py" "$log" "$kw/snapshot" "$kw/src/stack-use.txt" &&
				read_back_with_report "$kw/snapshot" first &&
				{ [ "$flavour" != debug ] || { symbols_from_image "$kdir" "$kw" first &&
					decode_with_kernel_script "$kdir" "$kw" first; }; } || ok=1 ;;
		crash)
			# No -no-reboot: the planned panic restarts the machine, and
			# QEMU keeps RAM across that reset.
			crash_with_area_dump "$log" qemu-system-ppc64 -smp 4 -- panic=1 oops=panic vorn_e2e=crash
			python3 "$repo/linux/e2e/check_crash.py" crash "$log" "$log.area" || ok=1 ;;
		crashes)
			crash_tables+=("$kw/crashes")
			run_crashes "$k" || ok=1 ;;
		cold)
			qemu "$log" qemu-system-ppc64 -smp 4 -no-reboot -- panic=-1 oops=panic vorn_e2e=cold
			python3 "$repo/linux/e2e/check_crash.py" cold "$log" || ok=1 ;;
		lockup)
			# watchdog_thresh=2: a soft lockup is reported after 4 s.
			qemu "$log" qemu-system-ppc64 -smp 4 -no-reboot -- panic=-1 oops=panic \
				watchdog_thresh=2 vorn_e2e=lockup
			python3 "$repo/linux/e2e/check_lockup.py" "$log" "$kw/lockup" \
				"${VORN_REPORT:-$repo/build/default/parser/vorn-report}" || ok=1 ;;
		peer)
			# Guest time counts instructions, so cost ratios repeat from
			# run to run; icount needs the one-thread binary and one CPU.
			# The log buffer holds the whole all-task dump and the
			# snapshot's traces, so the two can be compared thread by
			# thread.
			qemu "$log" qemu-system-ppc -smp 1 -icount shift=0 -no-reboot -- \
				panic=-1 oops=panic log_buf_len=8M vorn_e2e=peer \
				vorn_threads=1000 vorn_runs=3
			python3 "$repo/linux/e2e/check_peer.py" "$log" || ok=1 ;;
		cpus)
			# 32 possible CPUs, 4 of them started: the kernel's MPIC
			# driver boots no more (a BUG in mpic_alloc() from 33 on).
			cpu_nodes 32 >"$kw/cpus.dtsi"
			dt_extra="$kw/cpus.dtsi" qemu "$log" qemu-system-ppc64 -smp 4 -no-reboot -- \
				panic=-1 oops=panic vorn_e2e=cpus
			python3 "$repo/linux/e2e/check_cpus.py" "$log" || ok=1 ;;
		peer10k)
			# A snapshot of 10,000 threads needs the largest main
			# region, and the floor a region as large: one run per
			# boot leaves no earlier content to keep beside them.
			logs=()
			for boot in 1 2 3; do
				qemu "$log.$boot" qemu-system-ppc -smp 1 -icount shift=0 -no-reboot -- \
					panic=-1 oops=panic log_buf_len=8M vorn_e2e=peer \
					vorn_threads=10000 vorn_runs=1
				logs+=("$log.$boot")
			done
			[ ! -f "$kw/console-peer.log" ] || logs+=("$kw/console-peer.log")
			python3 "$repo/linux/e2e/check_peer.py" "${logs[@]}" || ok=1 ;;
		quiet)
			# The hard-hang detector through a snapshot of 10,000
			# threads: CPU 0 walks them with interrupts off for longer
			# than hang_ms. The log buffer keeps the whole boot, the
			# snapshot's traces included, so nothing the detector says
			# is pushed out.
			qemu "$log" qemu-system-ppc64 -smp 4 -no-reboot -- panic=-1 oops=panic log_buf_len=8M \
				vorn_e2e=quiet vorn_threads=10000 vorn_hang_ms=200
			python3 "$repo/linux/e2e/check_quiet.py" "$log" || ok=1 ;;
		*)
			echo "e2e: unknown scenario $s" >&2
			ok=1 ;;
		esac
		echo "e2e: console log $log"
		if [ $ok -eq 0 ]; then summary+=("$k $s: pass"); else summary+=("$k $s: FAIL"); failed=1; fi
	done
done
if [ ${#crash_tables[@]} -gt 0 ]; then
	echo "e2e: what survived each crash, by kernel:"
	python3 "$repo/linux/e2e/check_crashes.py" table "${crash_tables[@]}"
	# Each type's title and signature, the same on every kernel.
	if ! python3 "$repo/linux/e2e/check_titles.py" "$work"; then
		summary+=("crash titles: FAIL")
		failed=1
	fi
fi
printf 'e2e: %s\n' "${summary[@]}"
if [ $failed -eq 0 ]; then
	passed=1
	echo "e2e: pass"
else
	echo "e2e: FAIL" >&2
fi
exit $failed
