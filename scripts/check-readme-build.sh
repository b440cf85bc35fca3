#!/usr/bin/env bash
# Follows the README's "Building for your kernel" as a platform team
# would: its first sh block, run as it stands, with KDIR the 5.10 test
# kernel's tree (linux/kernel/build.sh, cached) and ROOTFS a staging root
# into which that kernel's own modules were installed first, as a board's
# kernel install leaves it; in a clean copy of this tree (what git tracks
# and what it would add: no build output). Then:
#   - every product module is installed (vorn_securec, vorn_zarn,
#     vorn_snapshot, and vorn_trigger where linux/trigger exists), and no
#     test-only module;
#   - depmod finds every symbol with its version (-e against the kernel's
#     Module.symvers), and modules.dep has each module's dependencies;
#   - modinfo shows every parameter of every module with its type and a
#     description;
#   - nothing printed a warning, and the block's "make clean" left the
#     copy as clean as it came;
#   - with HOST_SYMVERS (the README's host of one's own) vorn_snapshot.ko
#     alone is built, against that Module.symvers.
# Exit 0 is a pass. Usage: scripts/check-readme-build.sh
# Environment: JOBS (build jobs, default nproc), VORN_CACHE (kernel cache).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cross=powerpc-linux-gnu-
work=$(mktemp -d /tmp/vorn-readme-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "check-readme-build: FAIL: $*" >&2
	failed=1
}

kdir=$("$repo/linux/kernel/build.sh" 5.10 normal | tail -n 1)
release=$(cat "$kdir/include/config/kernel.release")
export KDIR=$kdir ROOTFS=$work/rootfs MAKEFLAGS=-j${JOBS:-$(nproc)}

# A clean copy of the tree: the files git tracks and those it would add.
copy_tree() {
	mkdir -p "$1"
	(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
		while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
		cpio -0 -pdm --quiet "$1")
}
tree=$work/tree
copy_tree "$tree"

# The board's root as its kernel's install leaves it.
make -s -C "$kdir" ARCH=powerpc CROSS_COMPILE="$cross" INSTALL_MOD_PATH="$ROOTFS" \
	modules_install >"$work/kernel-install.log" 2>&1 ||
	{ cat "$work/kernel-install.log" >&2; fail "the kernel's own modules_install"; exit 1; }

# The README's commands: the first sh block of its "Building for your
# kernel" section, as it stands.
block=$(awk '/^## Building for your kernel$/ { section = 1; next }
	section && /^## / { exit }
	section && /^```sh$/ { inside = 1; next }
	inside && /^```$/ { exit }
	inside { print }' "$repo/README.md")
[ -n "$block" ] || { fail "no sh block in the README's \"Building for your kernel\""; exit 1; }
printf 'check-readme-build: the README'"'"'s commands, KDIR=%s ROOTFS=%s:\n' "$KDIR" "$ROOTFS"
sed 's/^/  /' <<<"$block"
if ! (cd "$tree" && bash -euo pipefail -c "$block") >"$work/readme.log" 2>&1; then
	cat "$work/readme.log" >&2
	fail "the README's commands failed"
	exit 1
fi
if grep -i 'warning' "$work/readme.log" >&2; then
	fail "the README's build warned (above)"
fi

# What got installed: the product's modules, nothing else.
want=(vorn_securec vorn_zarn vorn_snapshot)
[ ! -f "$tree/linux/trigger/Kbuild" ] || want+=(vorn_trigger)
moddir=$ROOTFS/lib/modules/$release
got=$(cd "$moddir" && find . -name '*.ko' -path './extra/*' -printf '%f\n' | sed 's/\.ko$//' | sort)
if [ "$got" != "$(printf '%s\n' "${want[@]}" | sort)" ]; then
	fail "installed in extra/: $(echo $got), want ${want[*]}"
fi

# depmod: every symbol found, every version matching the kernel's.
if ! depmod -b "$ROOTFS" -e -E "$kdir/Module.symvers" "$release" >"$work/depmod.log" 2>&1 ||
	[ -s "$work/depmod.log" ]; then
	cat "$work/depmod.log" >&2
	fail "depmod reports the above"
fi
deps() { sed -n "s|^extra/$1\.ko:||p" "$moddir/modules.dep" | tr ' ' '\n' | sed -n 's|^extra/\(.*\)\.ko$|\1|p' | sort | tr '\n' ' '; }
[ "$(deps vorn_snapshot)" = "vorn_securec vorn_zarn " ] ||
	fail "modules.dep: vorn_snapshot needs '$(deps vorn_snapshot)', want vorn_securec and vorn_zarn"
[ ! -f "$tree/linux/trigger/Kbuild" ] || [[ " $(deps vorn_trigger)" == *" vorn_snapshot "* ]] ||
	fail "modules.dep: vorn_trigger does not need vorn_snapshot"

# modinfo: each parameter (a parmtype line) with a description (a parm line).
for m in "${want[@]}"; do
	ko=$moddir/extra/$m.ko
	[ -f "$ko" ] || continue
	while IFS=: read -r name type; do
		desc=$(modinfo -F parm "$ko" | sed -n "s/^$name://p" | sed "s/ *($type)\$//")
		if [ -z "$type" ] || [ -z "$desc" ]; then
			fail "modinfo $m: parameter $name has type '$type', description '$desc'"
		else
			echo "check-readme-build: modinfo $m: $name ($type): $desc"
		fi
	done < <(modinfo -F parmtype "$ko")
done

# The block's "make clean" leaves nothing behind.
left=$(cd "$tree" && find . -type f \( -name '*.o' -o -name '*.ko' -o -name '*.cmd' -o -name '*.mod' \
	-o -name '*.mod.c' -o -name 'Module.symvers' -o -name 'modules.order' -o -name '*.su' \
	-o -name '*.ci' \) -print)
[ -z "$left" ] || fail "make clean left: $(echo $left)"

# A host of one's own: vorn_snapshot.ko alone, against that host's
# Module.symvers (this tree's host stands in for it).
own=$work/own
copy_tree "$own"
make -s -C "$kdir" ARCH=powerpc CROSS_COMPILE="$cross" M="$own/linux/host" modules >"$work/host.log" 2>&1 ||
	{ cat "$work/host.log" >&2; fail "building the stand-in host"; }
mv "$own/linux/host/Module.symvers" "$work/host.symvers"
make -s -C "$kdir" M="$own/linux/host" clean >/dev/null 2>&1
if (cd "$own" && make KDIR="$KDIR" ARCH=powerpc CROSS_COMPILE="$cross" HOST_SYMVERS="$work/host.symvers") \
	>"$work/own.log" 2>&1; then
	built=$(cd "$own" && find . -name '*.ko' -printf '%P\n' | sort | tr '\n' ' ')
	[ "$built" = "vorn_snapshot.ko " ] || fail "HOST_SYMVERS built '$built', want vorn_snapshot.ko alone"
else
	cat "$work/own.log" >&2
	fail "the build with HOST_SYMVERS failed"
fi

if [ $failed -eq 0 ]; then
	echo "check-readme-build: pass: $(echo "${want[@]}") built, installed and resolved by depmod"
else
	echo "check-readme-build: FAIL" >&2
fi
exit $failed
