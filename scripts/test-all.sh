#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the same
# suite under AddressSanitizer+UBSan and under ThreadSanitizer, the static
# checks, a plain Release and a plain Debug build (the usual cmake way, no
# preset, warnings not errors, but checked free of them), the README's
# first command as a new user runs it (its build must print nothing), the
# device-tree binding, the README's build for a board's kernel, the kernel
# series against each kernel's checkpatch.pl, and the Linux host's
# end-to-end test in QEMU on every test kernel (5.10, 6.1 and
# the 5.10 debug kernel). Environment: JOBS (default nproc), VORN_KERNELS
# (see linux/e2e/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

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
	# Warnings do not stop a plain build, but the project has none: an
	# optimiser's warning (GCC's -Wrestrict at -O2) shows only here.
	cmake --build "$dir" -j"$jobs" 2>&1 | tee "$dir/build.log"
	if grep -q 'warning:' "$dir/build.log"; then
		echo "== the plain $type build warned (above)" >&2
		exit 1
	fi
	ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
done

echo "== the first run: scripts/run-sim.sh, whose build must print nothing"
# From an empty build dir, as a new user's first run builds.
rm -rf build/run-sim
first_run=build/run-sim.log
if ! scripts/run-sim.sh >"$first_run" 2>"$first_run.err" || [ -s "$first_run.err" ]; then
	cat "$first_run.err" >&2
	echo "== scripts/run-sim.sh failed or printed the above besides its output" >&2
	exit 1
fi
grep -q '^=== kernel log ===$' "$first_run" || { echo "== scripts/run-sim.sh printed no kernel log" >&2; exit 1; }

echo "== device-tree binding"
scripts/check-binding.sh

echo "== the README's build for a board's kernel"
scripts/check-readme-build.sh

echo "== the kernel series: checkpatch.pl, authorship, numbering"
scripts/check-patches.sh

if [ -x linux/e2e/run.sh ]; then
	echo "== Linux host: kbuild module and end-to-end test in QEMU"
	linux/e2e/run.sh
fi
