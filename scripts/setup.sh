#!/usr/bin/env bash
# Installs what vorn_snapshot needs on Debian 12.
#
#   scripts/setup.sh main   what building the programs needs (vorn-sim,
#                           vorn-report, vorn-collect): the compiler,
#                           cmake, pkg-config and the libraries they link
#   scripts/setup.sh        that, and what the tests need: the test
#                           libraries, clang for the fuzzer, and the powerpc
#                           cross toolchain, QEMU, git (the kernel build
#                           applies its patch series with "git am"), the
#                           6.1 kernel source for the Linux host's
#                           end-to-end test, and the device-tree schema
#                           tools that check the region store's binding
#
# The 5.10 source is fetched by linux/kernel/fetch-source.sh into the
# kernel cache. Packages go in without their recommendations, so every
# tool the tests run must be named here.
set -euo pipefail

main_packages=(
	build-essential cmake g++ pkg-config
	nlohmann-json3-dev libcli11-dev
	# vorn-report reads kernel images with elfutils; vorn-collect writes
	# its journal entry with libsystemd.
	libdw-dev libsystemd-dev
)
test_packages=(
	clang libclang-rt-14-dev
	libgtest-dev libgmock-dev libbenchmark-dev python3
	gcc-powerpc-linux-gnu g++-powerpc-linux-gnu binutils-powerpc-linux-gnu
	libc6-dev-powerpc-cross qemu-system-ppc linux-source-6.1
	bc bison flex libssl-dev libelf-dev cpio xz-utils kmod git
	# dtc for the end-to-end test's device tree; dt-schema (dt-doc-validate,
	# dt-validate) checks the region store's binding against it.
	device-tree-compiler dt-schema
	# scripts/profile.sh counts instructions with callgrind.
	valgrind
	# vorn-collect's journal entry is checked through systemd's own
	# tools, with no journal daemon running.
	systemd-journal-remote
)

case "${1:-all}" in
main) packages=("${main_packages[@]}") ;;
all) packages=("${main_packages[@]}" "${test_packages[@]}") ;;
*)
	echo "usage: scripts/setup.sh [main]" >&2
	exit 64
	;;
esac

missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
		missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
# Through env: sudo drops the caller's environment.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
