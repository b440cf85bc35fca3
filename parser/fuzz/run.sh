#!/bin/bash
# Fuzzes the snapshot reader with libFuzzer for a bounded time.
#   parser/fuzz/run.sh [SECONDS] [WORK_DIR]
# Builds the fuzzer with clang (-fsanitize=fuzzer,address,undefined) into
# WORK_DIR, starts from the seeds beside this script and from the inputs
# kept from earlier failures, and fails (exit 1) on any crash, sanitizer
# report, leak, invalid JSON, a summary byte that could reach a terminal
# raw, or an input that takes over 10 s. The input of a failure is copied
# to parser/tests/fixtures/fuzz/, where the hostile-input test runs it
# from then on: add it to git with the fix.
#
# Exit status: 0 no failure, 1 a failure (or the fuzzer did not build),
# 77 skipped, only when no clang with libFuzzer is installed. libFuzzer's
# own exit code after a crash is 77 as well, so it is never passed on.
set -uo pipefail

secs=${1:-60}
work=${2:-$(mktemp -d /tmp/vorn-fuzz.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
parser=$(dirname "$here")
kept="$parser/tests/fixtures/fuzz"

cxx=${FUZZ_CXX:-}
for c in clang++-14 clang++; do
	[ -n "$cxx" ] && break
	command -v "$c" >/dev/null 2>&1 && cxx=$c
done
if [ -z "$cxx" ]; then
	echo "fuzz: no clang++ found, skipped"
	exit 77
fi

mkdir -p "$work/corpus" "$work/artifacts" || exit 1
bin="$work/fuzz_parse"
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
	"$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
	echo "fuzz: $cxx has no libFuzzer, skipped"
	exit 77
fi

if ! "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
	-fno-sanitize-recover=all -Wall -Wextra -Werror \
	-I"$parser/include" -I"$parser/src" -I"$parser/testing" \
	"$here/fuzz_parse.cpp" "$parser"/src/*.cpp "$parser/testing/fuzz_input.cpp" \
	-o "$bin"; then
	echo "fuzz: the fuzzer did not build"
	exit 1
fi

seeds=("$here/seeds")
[ -d "$kept" ] && seeds+=("$kept")
rm -f "$work"/artifacts/*
echo "fuzz: running for ${secs}s in $work"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
	-max_len=65536 -print_final_stats=1 \
	-error_exitcode=1 -timeout_exitcode=1 \
	-artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}"
status=$?

found=("$work"/artifacts/*)
if [ $status -eq 0 ] && [ ! -e "${found[0]}" ]; then
	echo "fuzz: no failure in ${secs}s"
	exit 0
fi
if [ -e "${found[0]}" ]; then
	mkdir -p "$kept"
	for f in "${found[@]}"; do
		cp "$f" "$kept/$(basename "$f")"
		echo "fuzz: failing input kept as $kept/$(basename "$f")"
	done
fi
echo "fuzz: FAILED (fuzzer exit status $status)"
exit 1
