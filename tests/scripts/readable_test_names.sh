#!/usr/bin/env bash
# Every parameterized test prints a name a person reads: no case named by
# its index alone, and no parameter printed as "N-byte object <...>".
# Arguments: the vorn-sim binary (unused) and the build directory.
set -uo pipefail
build=$2
fail=0
found=0
for bin in "$build/tests/vorn_tests" "$build/parser/vorn_report_tests" \
	"$build/cli/tests/vorn_sim_cli_tests"; do
	[ -x "$bin" ] || continue
	found=1
	suite=
	while IFS= read -r line; do
		case "$line" in
		" "*) ;;
		*)
			suite=${line%%  *}
			continue
			;;
		esac
		case "$line" in *"GetParam()"*) ;; *) continue ;; esac
		name=${line#  }
		name=${name%%  *}
		if [[ $name =~ ^[0-9]+$ ]] || [[ $line == *"-byte object"* ]]; then
			echo "FAIL: $(basename "$bin"): $suite$name reads:${line#*#}"
			fail=1
		fi
	done < <("$bin" --gtest_list_tests)
done
if [ $found -eq 0 ]; then
	echo "FAIL: no test binary under $build"
	exit 1
fi
[ $fail -eq 0 ] && echo "every parameterized test has a readable name"
exit $fail
