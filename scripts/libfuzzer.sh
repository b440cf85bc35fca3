#!/usr/bin/env bash
# Builds a libFuzzer target with clang (-fsanitize=fuzzer,address,undefined)
# and runs it for a bounded time:
#   scripts/libfuzzer.sh SECONDS WORK_DIR [--keep=DIR] SOURCE|COMPILER_FLAG...
#                        [-- CORPUS_DIR...]
# C++ and C sources may be mixed; WORK_DIR/corpus keeps what it learns and
# WORK_DIR/artifacts the inputs of failures. With --keep=DIR every failing
# input is also copied into DIR, a fixture directory that the target's own
# tests run from then on (add it to git with the fix).
#
# Exit status: 0 nothing found; 1 anything else (the build failed, or the
# fuzzer found a crash, sanitizer report, leak, out-of-memory or time-out);
# 77 (ctest's "skipped") only when no clang with libFuzzer is installed.
# libFuzzer's own codes are never passed on: its default for a crash is
# 77, which would read as a skip.
set -uo pipefail

secs=$1 work=$2
shift 2
keep=""
sources=() flags=() seeds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
	case $1 in
	--keep=*) keep=${1#--keep=} ;;
	-*) flags+=("$1") ;;
	*) sources+=("$1") ;;
	esac
	shift
done
[ $# -gt 0 ] && shift
seeds=("$@")

cxx=${FUZZ_CXX:-}
for c in clang++-14 clang++; do
	[ -n "$cxx" ] && break
	command -v "$c" >/dev/null 2>&1 && cxx=$c
done
if [ -z "$cxx" ]; then
	echo "fuzz: no clang++ found, skipped"
	exit 77
fi
mkdir -p "$work/corpus" "$work/obj" "$work/artifacts" || exit 1
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
	"$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
	echo "fuzz: $cxx has no libFuzzer, skipped"
	exit 77
fi

san=(-O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Wall -Wextra -Werror)
objs=()
for s in "${sources[@]}"; do
	o=$work/obj/$(basename "$s").o
	case $s in
	*.c) "${cxx%++*}" -x c -std=gnu11 "${san[@]}" "${flags[@]}" -c "$s" -o "$o" ;;
	*) "$cxx" -std=c++20 "${san[@]}" "${flags[@]}" -c "$s" -o "$o" ;;
	esac || { echo "fuzz: cannot build $s"; exit 1; }
	objs+=("$o")
done
bin=$work/fuzzer
"$cxx" -fsanitize=fuzzer,address,undefined "${objs[@]}" -o "$bin" || { echo "fuzz: cannot link"; exit 1; }

existing=()
for d in "${seeds[@]}"; do [ -d "$d" ] && existing+=("$d"); done
rm -f "$work"/artifacts/*
echo "fuzz: running $bin for ${secs}s"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
	-error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 \
	-artifact_prefix="$work/artifacts/" "$work/corpus" "${existing[@]}"
status=$?

found=("$work"/artifacts/*)
if [ $status -eq 0 ] && [ ! -e "${found[0]}" ]; then
	echo "fuzz: nothing found in ${secs}s"
	exit 0
fi
if [ -e "${found[0]}" ]; then
	for f in "${found[@]}"; do
		if [ -n "$keep" ]; then
			mkdir -p "$keep"
			cp "$f" "$keep/$(basename "$f")"
			echo "fuzz: failing input kept as $keep/$(basename "$f")"
		else
			echo "fuzz: failing input $f"
		fi
	done
fi
echo "fuzz: FAILED (fuzzer exit status $status)"
exit 1
