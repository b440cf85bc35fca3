#!/usr/bin/env bash
# Where the instructions of a whole snapshot go, by function: runs the
# snapshot benchmark at one size under callgrind, counting only the plain
# passes (not the metered or capturing ones, not the loads), and prints the
# top functions by their own instructions and with their callees, per pass.
# With "floor" it counts the floor's replay of what the pass formats
# instead, so the two can be set side by side. Instruction counts repeat from run to
# run, also on a busy machine.
#
#   scripts/profile.sh [THREADS] [TOP] [pass|floor]
#                                  (default 1000 threads, top 25, pass)
#
# BENCH_BUILD_DIR (default build/bench) is where scripts/bench.sh builds;
# the callgrind output is kept there as callgrind.WHAT.THREADS.out.
set -euo pipefail
cd "$(dirname "$0")/.."

threads="${1:-1000}"
top="${2:-25}"
what="${3:-pass}"
case "$what" in
pass) toggle=plain_pass ;;
floor) toggle=floor_replay ;;
*) echo "profile.sh: count pass or floor, not $what" >&2; exit 2 ;;
esac
build="${BENCH_BUILD_DIR:-build/bench}"
command -v valgrind >/dev/null || {
	echo "profile.sh: valgrind is not installed" >&2
	exit 1
}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
	"-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG" \
	"-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" \
	-DVORN_WITH_PARSER=OFF >/dev/null
cmake --build "$build" -j8 --target vorn_bench >/dev/null

out="$build/callgrind.$what.$threads.out"
BENCH_IDLE_CPUS=1 valgrind --tool=callgrind --callgrind-out-file="$out" \
	--toggle-collect="$toggle" \
	"$build/bench/vorn_bench" "--benchmark_filter=^snapshot/$threads/" \
	--benchmark_out="$build/callgrind.$threads.json" \
	--benchmark_out_format=json >/dev/null 2>"$build/callgrind.$threads.log"

python3 - "$out" "$build/callgrind.$threads.json" "$top" "$what" <<'PY'
import json
import re
import subprocess
import sys

out, bench_json, top, what = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(bench_json) as f:
    runs = [r for r in json.load(f)["benchmarks"]
            if r.get("run_type", "iteration") == "iteration"]
if not runs or runs[0].get("error_occurred"):
    sys.exit("profile.sh: the benchmark did not run: " +
             (runs[0].get("error_message", "") if runs else "no result"))
passes = int(runs[0]["iterations"])


def table(inclusive):
    text = subprocess.run(
        ["callgrind_annotate", "--auto=no", f"--inclusive={'yes' if inclusive else 'no'}",
         out], capture_output=True, text=True, check=True).stdout
    rows, total = [], None
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*)", line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        name = m.group(3)
        if "PROGRAM TOTALS" in name:
            total = ir
            continue
        name = re.sub(r" \[[^]]*\]$", "", name)
        # "file:function": the file is the source's or "???".
        name = re.sub(r"^(\?\?\?|[^ (]*\.[a-zA-Z]+):", "", name)
        rows.append((ir, float(m.group(2)), name))
    # With debug information a function can show once per source file of
    # its inlined parts; keep each name once, at its largest count.
    seen, unique = set(), []
    for row in sorted(rows, key=lambda r: -r[0]):
        if row[2] not in seen:
            seen.add(row[2])
            unique.append(row)
    return total, unique


total, own = table(False)
_, incl = table(True)
# Each iteration runs one plain pass and one floor (every line the pass
# formats, formatted and copied as the pass does).
name = "passes" if what == "pass" else "floors"
print(f"{passes} {name}, {total / passes:,.0f} instructions each\n")
for title, rows in (("own instructions", own), ("with callees", incl)):
    print(f"| {title} each | % | function |")
    print("|---:|---:|---|")
    for ir, p, name in rows[:top]:
        print(f"| {ir / passes:,.0f} | {p:.1f} | `{name[:90]}` |")
    print()
PY
