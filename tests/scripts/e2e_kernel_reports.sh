#!/usr/bin/env bash
# The kernel report headers the end-to-end checks fail on
# (linux/e2e/kernel_reports.py), against a quoted stale trace that must
# pass and real headers that must fail. Arguments (unused): the vorn-sim
# binary and the build directory.
set -uo pipefail
command -v python3 >/dev/null || { echo "python3 not installed: skipped"; exit 77; }
e2e=$(cd "$(dirname "$0")/../../linux/e2e" && pwd)
PYTHONDONTWRITEBYTECODE=1 python3 "$e2e/test_kernel_reports.py" -v
