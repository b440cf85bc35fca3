#!/usr/bin/env bash
# Sets up, builds, and takes a snapshot of a simulated 4-CPU machine: prints
# the kernel log and every region read back from the store. Arguments go to
# vorn-sim (see vorn-sim --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target vorn-sim >/dev/null
exec build/default/cli/vorn-sim "$@"
