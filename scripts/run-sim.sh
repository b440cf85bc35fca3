#!/usr/bin/env bash
# Sets up, builds, and takes a snapshot of a simulated 4-CPU machine: prints
# the kernel log and every region read back from the store. Arguments go to
# vorn-sim (see vorn-sim --help). Installs and builds only what vorn-sim
# needs: no test libraries, no cross toolchain. Environment: JOBS (build
# jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh main
build=build/run-sim
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target vorn-sim >/dev/null
exec "$build/cli/vorn-sim" "$@"
