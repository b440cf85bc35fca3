#!/usr/bin/env bash
# Installs what building and testing vorn_snapshot needs on Debian 12:
# the userspace toolchain and test libraries, and the powerpc cross
# toolchain, QEMU, git (the kernel build applies its patch series with
# "git am") and the 6.1 kernel source for the Linux host's end-to-end test.
# The 5.10 source is fetched by linux/kernel/fetch-source.sh into the
# kernel cache. Packages go in without their recommendations, so every
# tool the tests run must be named here.
set -euo pipefail

packages=(
	build-essential cmake g++ clang libclang-rt-14-dev
	libgtest-dev libgmock-dev libbenchmark-dev python3
	gcc-powerpc-linux-gnu g++-powerpc-linux-gnu binutils-powerpc-linux-gnu
	libc6-dev-powerpc-cross qemu-system-ppc linux-source-6.1
	bc bison flex libssl-dev libelf-dev cpio xz-utils kmod git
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
