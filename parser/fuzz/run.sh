#!/bin/bash
# Fuzzes the snapshot reader with libFuzzer for a bounded time.
#   parser/fuzz/run.sh [SECONDS] [WORK_DIR]
# Starts from the seeds beside this script and from the inputs kept from
# earlier failures, and fails (exit 1) on any crash, sanitizer report,
# leak, invalid JSON, a summary byte that could reach a terminal raw, or an
# input that takes over 10 s. The input of a failure is copied to
# parser/tests/fixtures/fuzz/, where the hostile-input test runs it from
# then on: add it to git with the fix. Exit 77 (skipped) only when no clang
# with libFuzzer is installed (scripts/libfuzzer.sh builds and runs it).
set -uo pipefail

secs=${1:-60}
work=${2:-$(mktemp -d /tmp/vorn-fuzz.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
parser=$(dirname "$here")
kept="$parser/tests/fixtures/fuzz"

exec "$parser/../scripts/libfuzzer.sh" "$secs" "$work" --keep="$kept" \
	-I"$parser/include" -I"$parser/src" -I"$parser/testing" \
	"$here/fuzz_parse.cpp" "$parser"/src/*.cpp "$parser/testing/fuzz_input.cpp" \
	-- "$here/seeds" "$kept"
