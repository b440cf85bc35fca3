#!/usr/bin/env bash
# Installs what building and testing vorn_snapshot needs on Debian 12:
# the userspace toolchain and test libraries, and the powerpc cross
# toolchain, QEMU and kernel source for the Linux host's end-to-end test.
set -euo pipefail

packages=(
	build-essential cmake g++ clang libclang-rt-14-dev
	libgtest-dev libgmock-dev libbenchmark-dev python3
	gcc-powerpc-linux-gnu g++-powerpc-linux-gnu binutils-powerpc-linux-gnu
	libc6-dev-powerpc-cross qemu-system-ppc linux-source-6.1
	bc bison flex libssl-dev libelf-dev cpio xz-utils kmod
	# QEMU's ppce500 machine loads efi-virtio.rom, a recommendation that
	# --no-install-recommends leaves out; scripts/profile.sh runs valgrind.
	ipxe-qemu valgrind
)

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
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
