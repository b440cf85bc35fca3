#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them, then prints one table: a
# whole snapshot on the simulated host per task-set size against its floor
# (every line the pass formats, formatted and copied as the pass does,
# nothing else), measured in the same run, with the simulated host's own
# share of the pass, what the main region stored and refused, and the
# allocations made during a pass.
#
#   scripts/bench.sh [benchmark arguments...]
#
# BENCH_RUNS (default 3) is how many times every benchmark runs, each time
# in a process of its own; the table gives the least, the median and the
# greatest of the runs' figures. BENCH_BUILD_DIR (default build/bench) is
# where it builds; the raw results are kept there as bench.json.
# Arguments go to every run of vorn_bench (e.g.
# --benchmark_filter=snapshot picks which benchmarks run).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BENCH_BUILD_DIR:-build/bench}"
runs_wanted="${BENCH_RUNS:-3}"
# -O2: GCC 12 at -O3 sees a false overlap in std::string code and stops the
# build under -Werror.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
	"-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
	"-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	-DVORN_WITH_PARSER=OFF >/dev/null
cmake --build "$build" -j8 --target vorn_bench >/dev/null

# Each benchmark runs in a process of its own: a large task set built and
# freed before leaves the process's memory in a state that shows as stalls
# in the next one's passes.
bin="$build/bench/vorn_bench"
filter=()
for a in "$@"; do
	case "$a" in --benchmark_filter=*) filter=("$a") ;; esac
done
runs="$build/bench-runs"
rm -rf "$runs"
mkdir -p "$runs"
names=()
while IFS= read -r name; do
	[ -n "$name" ] && names+=("$name")
done < <("$bin" "${filter[@]}" --benchmark_list_tests)
i=0
for ((run = 1; run <= runs_wanted; run++)); do
	for name in "${names[@]}"; do
		i=$((i + 1))
		"$bin" "$@" "--benchmark_filter=^${name}\$" \
			--benchmark_out="$runs/$i.json" \
			--benchmark_out_format=json >&2
	done
done
json="$build/bench.json"
python3 - "$runs" "$json" <<'PY'
import glob
import json
import sys

merged = None
for path in sorted(glob.glob(sys.argv[1] + "/*.json"),
                   key=lambda p: int(p.rsplit("/", 1)[1].split(".")[0])):
    with open(path) as f:
        one = json.load(f)
    if merged is None:
        merged = one
    else:
        merged["benchmarks"] += one["benchmarks"]
with open(sys.argv[2], "w") as f:
    json.dump(merged or {"benchmarks": []}, f, indent=1)
PY

python3 - "$json" <<'PY'
import json
import statistics
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]


def key(run):
    parts = run["name"].split("/")
    return parts[0], parts[1] if len(parts) > 1 else ""


by = {}
for run in runs:
    if run.get("run_type", "iteration") != "iteration":
        continue
    by.setdefault(key(run), []).append(run)


def spread(values, fmt):
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return f"{fmt(lo)} / {fmt(mid)} / {fmt(hi)}"


ms = lambda v: f"{v / 1e6:.3f}"
ratio = lambda v: f"{v:.2f}"
pct = lambda v: f"{100 * v:.1f}"

sizes = sorted({int(s) for (kind, s) in by if kind == "snapshot" and s})
head = ("threads", "pass / floor of what it formats", "pass ms", "floor ms",
        "ns/thread", "host share %", "stored", "refused", "core allocs",
        "host allocs")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---:" for _ in head) + "|")
parts = []
for size in sizes:
    got = by.get(("snapshot", str(size)), [])
    ok = [r for r in got if not r.get("error_occurred")]
    if not ok:
        why = got[0].get("error_message", "not run") if got else "not run"
        print(f"| {size:,} | not run: {why} |" + " |" * (len(head) - 2))
        continue
    last = ok[-1]
    allocs = max(r["host_allocations"] for r in ok)
    row = [f"{size:,}",
           spread([r["ratio"] for r in ok], ratio),
           spread([r["pass_ns"] for r in ok], ms),
           spread([r["floor_ns"] for r in ok], ms),
           f"{statistics.median(r['pass_ns'] for r in ok) / size:,.0f}",
           spread([r["host_share"] for r in ok], pct),
           f"{int(last['records']):,}",
           f"{int(last['dropped_records']):,}",
           f"{int(max(r['core_allocations'] for r in ok)):,}",
           f"{int(allocs):,}" if allocs >= 0 else "not counted"]
    print("| " + " | ".join(row) + " |")
    med = lambda k: statistics.median(r[k] for r in ok)
    parts.append((size, len(ok), med("host_log"), med("host_symbols"),
                  med("host_stack_walk"), med("host_store"),
                  med("metered_slowdown"), med("metered_corrected"),
                  med("page_faults"),
                  int(last["all_records"]),
                  int(last["formatted_records"]),
                  int(last["dropped_bytes"])))

if parts:
    print("\nThe host's share by part (% of the pass, median of the runs), "
          "and what the pass formats:\n")
    head = ("threads", "runs", "log", "symbols", "stack walk", "store",
            "metered pass x", "less the meter x", "page faults", "records",
            "formatted (the floor)",
            "bytes refused (at least)")
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---:" for _ in head) + "|")
    for (size, n, log, sym, walk, store, slow, corr, faults, records,
         formatted, refused) in parts:
        print(f"| {size:,} | {n} | {pct(log)} | {pct(sym)} | {pct(walk)} | "
              f"{pct(store)} | {slow:.2f} | {corr:.2f} | {faults:,.0f} | "
              f"{records:,} | {formatted:,} | {refused:,} |")

fit = [r for r in by.get(("main_region_fit", "iterations:1"), [])
       if not r.get("error_occurred")]
if fit:
    f = fit[-1]
    print(f"\nThe main region (4096 KiB) holds {int(f['threads']):,} threads "
          f"whole ({int(f['bytes']):,} bytes, {int(f['records']):,} records); "
          "past that the store refuses the rest.")
print("""
Each figure is least / median / greatest over the runs, each run's own
figure being the median of its iterations. pass: ksnapshot_info() on
CPU 0, timed on CPU 0 (preemption is off from its first statement to its
last), CPUs 1 to 3 busy. floor of what it formats: every line CPU 0's
pass formats, as the pass formats and copies it, on CPU 0 in the same
run: the record writer's records (a zeroed 440-byte buffer, appended
when the store kept them) and the host printers' lines (the kernel log's
record buffer, copied into a log ring, and appended when the store kept
them), formatted again from the formats and arguments a capture took
from the pass, each kept one appended as the pass appends it, through
the store's zarn_write() into a region of the same store; past the point where the main region fills that is the
host printers' lines, which the pass still formats for the kernel log,
and none of the writer's records for that region. The ratio is the
median of the iterations' ratios; each timed run starts right after a
load. host share: the time of the pass spent in the simulated host's
kernel log, symbol text, stack walks and store calls, from a pass with
those calls timed (the meter's own cost taken out; metered pass x is how
much slower that pass ran, less the meter x the same once the meter's
cost is taken out, which is near 1 when the correction holds).
stored / refused: records the main region took and refused. core
allocs: kern_alloc() calls during a pass (must be 0); host allocs: the C
library allocations CPU 0 made during its pass. page faults: those CPU
0's thread took during its pass (median). records / formatted: records
CPU 0's pass makes, and those it formats (the floor's).""")
PY
