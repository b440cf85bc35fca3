#!/bin/bash
# Fuzzes the snapshot reader with libFuzzer for a bounded time.
#   parser/fuzz/run.sh [SECONDS] [WORK_DIR]
# Builds the fuzzer with clang (-fsanitize=fuzzer,address,undefined) into
# WORK_DIR, starts from the seeds beside this script and fails on any
# crash, sanitizer report, invalid JSON or input that takes over 10 s.
# Exits 77 (skipped) when no clang with libFuzzer is installed.
set -euo pipefail

secs=${1:-60}
work=${2:-$(mktemp -d /tmp/vorn-fuzz.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
parser=$(dirname "$here")

cxx=${FUZZ_CXX:-}
for c in clang++-14 clang++; do
	[ -n "$cxx" ] && break
	command -v "$c" >/dev/null 2>&1 && cxx=$c
done
if [ -z "$cxx" ]; then
	echo "fuzz: no clang++ found, skipped"
	exit 77
fi

mkdir -p "$work/corpus"
bin="$work/fuzz_parse"
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
	"$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
	echo "fuzz: $cxx has no libFuzzer, skipped"
	exit 77
fi

"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
	-fno-sanitize-recover=all -Wall -Wextra -Werror \
	-I"$parser/include" -I"$parser/src" -I"$parser/tests" \
	"$here/fuzz_parse.cpp" "$parser"/src/*.cpp "$parser/tests/json_value.cpp" \
	-o "$bin"

echo "fuzz: running for ${secs}s in $work"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
	-max_len=65536 -print_final_stats=1 \
	-artifact_prefix="$work/" "$work/corpus" "$here/seeds"
