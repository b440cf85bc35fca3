#!/usr/bin/env bash
# vorn-sim as scripts use it: exit codes, errors, a snapshot kept in a store
# file across runs and read back without running anything.
# Arguments: the vorn-sim binary and the build directory.
set -uo pipefail
sim=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() { # description, then a command that must succeed
	local what=$1
	shift
	if ! "$@"; then
		echo "FAIL: $what"
		fail=1
	fi
}
status_of() { "$@" >"$dir/out" 2>"$dir/err"; echo $?; }

check "--help exits 0" test "$(status_of "$sim" --help)" -eq 0
check "--help names every option" grep -q -- '--trigger KIND@CPU' "$dir/out"
check "an unknown option exits 2" test "$(status_of "$sim" --bogus)" -eq 2
check "an unknown option is named" grep -q -- "--bogus" "$dir/err"
check "--cpus 33 exits 2" test "$(status_of "$sim" --cpus 33)" -eq 2
check "a trigger on an offline CPU exits 2" \
	test "$(status_of "$sim" --online 0-3,9 --trigger info@5)" -eq 2
check "a bad trigger kind exits 2" test "$(status_of "$sim" --trigger nmi@0)" -eq 2
check "a negative count exits 2" test "$(status_of "$sim" --tasks -5)" -eq 2
check "the count is named as given" \
	grep -qx -- 'vorn-sim: --tasks -5: not a whole number from 0 to 18446744073709551615' "$dir/err"
check "possible CPUs that never came up" \
	test "$(status_of "$sim" --cpus 4 --nr-cpu-ids 8 --hang 3 --param enable_dead_info=1)" -eq 0
check "the hung CPU of that board is reported" \
	grep -q '^<cpu info cpu_id = 3, is collecting by cpu_id = [0-2]>' "$dir/out"

check "a refused parameter fails the load with 1" \
	test "$(status_of "$sim" --param log_size=abc)" -eq 1
check "the load's result is shown" grep -q 'loading vorn_snapshot failed: -22' "$dir/out"
check "the kernel's refusal is in the log" \
	grep -q "^<3>vorn_snapshot: \`abc' invalid for parameter \`log_size'" "$dir/out"
check "per_cpu_size=5 fails with -22 and the size message" \
	test "$(status_of "$sim" --param per_cpu_size=5)" -eq 1
check "the size message has no level" \
	grep -q '^<d>register_ks_region : The input parameters do not meet requirements: log_size=512 per_cpu_size=5 cpu_num=4' "$dir/out"

store=$dir/board.store
check "a snapshot into a store file" \
	test "$(status_of "$sim" --store "$store" --trigger info@1 --sched-clock 42)" -eq 0
check "every region is printed under a header" grep -q '^--- region 1 "ks_main"' "$dir/out"
for cpu in 0 1 2 3; do
	check "ks_$cpu holds its CPU block" grep -q "^<cpu info cpu_id = $cpu>" "$dir/out"
done
check "the main block is there" grep -q '^<vorn_snapshot log_size=512>' "$dir/out"
first=$(sed -n '/^--- region 1 "ks_main"/,/^--- end of region 1/p' "$dir/out" | sed '1d;$d')

check "the store reads back without running anything" \
	test "$(status_of "$sim" --read "$store")" -eq 0
check "the read-back main region is the snapshot" \
	test "$(sed -n '/^--- region 1 "ks_main"/,/^--- end of region 1/p' "$dir/out" | sed '1d;$d')" = "$first"

check "a second run on the same store" \
	test "$(status_of "$sim" --store "$store" --trigger fiq@2)" -eq 0
check "the first snapshot is kept as the previous content" \
	grep -q 'previous content of region 1 "ks_main"' "$dir/out"
check "the fast interrupt on CPU 2 wrote CPU 2's block" grep -q '^<cpu info cpu_id = 2>' "$dir/out"

check "a missing store file is an input error" \
	test "$(status_of "$sim" --read "$dir/none")" -eq 2
check "which says so" grep -q -- "--read $dir/none: no such file" "$dir/err"
check "--read of a directory is an input error" test "$(status_of "$sim" --read "$dir")" -eq 2
check "which says so" grep -q -- "--read $dir: is a directory, not a store file" "$dir/err"
check "a store path that is a directory exits 2" test "$(status_of "$sim" --store "$dir")" -eq 2
check "and says why" grep -q -- "--store $dir: is a directory, not a store file" "$dir/err"
check "a store path in a missing directory exits 2" \
	test "$(status_of "$sim" --store "$dir/missing/board.store")" -eq 2
check "and names the directory" \
	grep -q -- "--store $dir/missing/board.store: its directory $dir/missing does not exist" "$dir/err"
head -c 8192 /dev/urandom >"$dir/junk"
check "junk is not read as a store" test "$(status_of "$sim" --read "$dir/junk")" -eq 1

check "a trigger on a hung CPU is refused up front" \
	test "$(timeout 5 "$sim" --hang 2 --trigger info@2 >"$dir/out" 2>"$dir/err"; echo $?)" -eq 2
check "naming the CPU and what it still takes" grep -q "CPU 2 is given to --hang.*fiq@2" "$dir/err"
check "a fast interrupt on a hung CPU is taken" \
	test "$(status_of "$sim" --hang 2 --trigger fiq@2)" -eq 0
check "and CPU 2 writes its block" grep -q '^<cpu info cpu_id = 2>' "$dir/out"
check "an offline CPU's trigger keeps its kind" \
	test "$(status_of "$sim" --online 0-3 --trigger fiq@4)" -eq 2
check "in the message" grep -q -- "--trigger fiq@4: that CPU is not online" "$dir/err"
check "--time 1.5 is 1 s and 500000 us" test "$(status_of "$sim" --time 1.5)" -eq 0
check "the time block shows it" grep -q '^\[1970.01.01 00:00:01-500000\]' "$dir/out"
check "a negative time is refused" test "$(status_of "$sim" --time -1)" -eq 2
check "more than six decimals are refused" test "$(status_of "$sim" --time 1.1234567)" -eq 2
check "as many threads as the machine holds" test "$(status_of "$sim" --tasks 131039)" -eq 0
check "one more is refused" test "$(status_of "$sim" --tasks 131040)" -eq 2
check "naming the limit" grep -q "holds at most 131039 threads" "$dir/err"

check "a hung CPU with dead-CPU collection" \
	test "$(status_of "$sim" --param enable_dead_info=1 --hang 3 --trigger info@0)" -eq 0
check "the hung CPU is reported by another" \
	grep -q '^<cpu info cpu_id = 3, is collecting by cpu_id = [012]>' "$dir/out"

[ $fail -eq 0 ] && echo "vorn-sim behaves as scripts expect"
exit $fail
