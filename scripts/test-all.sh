#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same
# suite under AddressSanitizer+UBSan and under ThreadSanitizer, the static
# checks, a plain Release and a plain Debug build (the usual cmake way, no
# preset, warnings not errors), the device-tree binding, and the Linux
# host's end-to-end test in QEMU on every test kernel (5.10, 6.1 and the
# 5.10 debug kernel). Environment: JOBS (default nproc), VORN_KERNELS (see
# linux/e2e/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${JOBS:-$(nproc)}

for preset in default asan tsan; do
	echo "== build and test: $preset"
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j"$jobs"
	ctest --preset "$preset" -j"$jobs"
done

for type in Release Debug; do
	echo "== plain build and test: CMAKE_BUILD_TYPE=$type"
	dir="build/plain-${type,,}"
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" >/dev/null
	cmake --build "$dir" -j"$jobs"
	ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
done

echo "== device-tree binding"
scripts/check-binding.sh

if [ -x linux/e2e/run.sh ]; then
	echo "== Linux host: kbuild module and end-to-end test in QEMU"
	linux/e2e/run.sh
fi
