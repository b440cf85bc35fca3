#!/usr/bin/env bash
# End-to-end test of the Linux host: builds the test kernel (cached), the
# host modules, vorn_snapshot.ko from the core sources and the client, an
# initramfs with the scenario's init, boots a 4-CPU ppce500/e500mc machine
# under QEMU with CPUs in parallel, and checks the console log. Exit 0 is
# a pass.
#
# Environment: VORN_CACHE (kernel cache root), VORN_E2E_DIR (work dir,
# default a new one under /tmp), QEMU_TIMEOUT (seconds, default 300).
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
cross=powerpc-linux-gnu-
work=${VORN_E2E_DIR:-$(mktemp -d /tmp/vorn-e2e.XXXXXX)}
timeout_s=${QEMU_TIMEOUT:-300}
mkdir -p "$work"

for tool in "${cross}gcc" "${cross}g++" qemu-system-ppc64 cpio python3; do
	command -v "$tool" >/dev/null || { echo "e2e: $tool not installed (scripts/setup.sh)" >&2; exit 1; }
done

echo "e2e: work dir $work"
kdir=$("$repo/linux/kernel/build.sh" | tail -n 1)

# The clone stays clean: the modules are built in a copy of the sources.
src=$work/src
rm -rf "$src"
mkdir -p "$src"
(cd "$repo" && cp -r Kbuild Makefile include module core main arch deadcpu linux "$src/")

kmake() { make -s ARCH=powerpc CROSS_COMPILE="$cross" -C "$kdir" "$@"; }
echo "e2e: building host modules, vorn_snapshot.ko and the client"
kmake M="$src/linux/host" modules
make -s -C "$src" KDIR="$kdir" ARCH=powerpc CROSS_COMPILE="$cross" \
	HOST_SYMVERS="$src/linux/host/Module.symvers"
kmake M="$src/linux/client" \
	KBUILD_EXTRA_SYMBOLS="$src/Module.symvers $src/linux/host/Module.symvers" modules

python3 "$repo/linux/e2e/check_module.py" "$src"

echo "e2e: building the initramfs"
root=$work/root
rm -rf "$root"
mkdir -p "$root/mod" "$root/proc" "$root/sys" "$root/dev"
"${cross}gcc" -static -O2 -Wall -Wextra -Werror -o "$root/init" "$repo/linux/initramfs/init.c"
cp "$src/linux/host/vorn_securec.ko" "$src/linux/host/vorn_zarn.ko" \
	"$src/vorn_snapshot.ko" "$src/linux/client/vorn_client.ko" "$root/mod/"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

echo "e2e: booting QEMU (4 CPUs, time-out ${timeout_s}s)"
log=$work/console.log
# mem=240M of -m 256 leaves the top 16 MiB to the region store.
status=0
timeout "$timeout_s" qemu-system-ppc64 -M ppce500 -cpu e500mc -smp 4 -m 256 \
	-nographic -monitor none -serial stdio -no-reboot \
	-kernel "$kdir/vmlinux" -initrd "$work/initrd.cpio" \
	-append "console=ttyS0 mem=240M panic=-1 oops=panic" \
	</dev/null >"$log" 2>&1 || status=$?
if [ "$status" -eq 124 ]; then
	echo "e2e: QEMU did not finish within ${timeout_s}s (hang)" >&2
fi
python3 "$repo/linux/e2e/check_console.py" "$log" "$work/snapshot"
echo "e2e: console log $log, snapshot read back in $work/snapshot"
