#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them, then prints one table: a
# whole snapshot on the simulated host per task-set size beside the floor of
# formatting and copying the same records, and how many threads the main
# region holds whole.
#
#   scripts/bench.sh [benchmark arguments...]
#
# BENCH_BUILD_DIR (default build/bench) is where it builds; the raw results
# are kept there as bench.json. Arguments go to every run of vorn_bench
# (e.g. --benchmark_filter=snapshot picks which benchmarks run).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BENCH_BUILD_DIR:-build/bench}"
# -O2: GCC 12 at -O3 sees a false overlap in std::string code and stops the
# build under -Werror.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
	"-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
	"-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	-DVORN_WITH_PARSER=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorn_bench >/dev/null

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
i=0
while IFS= read -r name; do
	[ -n "$name" ] || continue
	i=$((i + 1))
	"$bin" "$@" "--benchmark_filter=^${name}\$" \
		--benchmark_out="$runs/$i.json" --benchmark_out_format=json >&2
done < <("$bin" "${filter[@]}" --benchmark_list_tests)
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
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def ns(run):
    return run["real_time"] * SCALE[run["time_unit"]]


def key(run):
    parts = run["name"].split("/")
    return parts[0], parts[1] if len(parts) > 1 else ""


by = {}
for run in runs:
    if run.get("run_type", "iteration") != "iteration":
        continue
    by[key(run)] = run

sizes = sorted({int(s) for (kind, s) in by if kind == "snapshot" and s})

head = ("threads", "preempt off ms", "mean ms", "worst ms", "bytes", "records",
        "dropped", "ns/thread", "ns/record", "floor ms", "floor ns/rec",
        "x floor")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---:" for _ in head) + "|")
for size in sizes:
    snap = by.get(("snapshot", str(size)))
    floor = by.get(("floor", str(size)))
    if snap is None or snap.get("error_occurred"):
        why = snap.get("error_message", "not run") if snap else "not run"
        print(f"| {size:,} | not run: {why} |" + " |" * (len(head) - 2))
        continue
    # The median: other work on the machine shows in the mean and worst.
    t = snap["median_ns"]
    formatted = snap["records"] + snap["dropped_records"]
    row = [f"{size:,}", f"{t / 1e6:.3f}", f"{ns(snap) / 1e6:.3f}",
           f"{snap['worst_ns'] / 1e6:.3f}",
           f"{int(snap['bytes']):,}", f"{int(snap['records']):,}",
           f"{int(snap['dropped_records']):,}",
           f"{t / size:.0f}", f"{t / formatted:.0f}"]
    if floor and not floor.get("error_occurred"):
        f_ns = ns(floor)
        f_formatted = floor["records"] + floor["dropped_records"]
        row += [f"{f_ns / 1e6:.3f}", f"{f_ns / f_formatted:.0f}",
                f"{t / f_ns:.1f}"]
    else:
        row += ["-", "-", "-"]
    print("| " + " | ".join(row) + " |")

fit = by.get(("main_region_fit", "iterations:1"))
if fit and not fit.get("error_occurred"):
    print(f"\nThe main region (4096 KiB) holds {int(fit['threads']):,} threads "
          f"whole ({int(fit['bytes']):,} bytes, {int(fit['records']):,} records); "
          "past that the store drops the rest.")
print("\npreempt off: median time of ksnapshot_info() on CPU 0, timed on "
      "CPU 0 (preemption is off from its first statement to its last); "
      "ns/thread, ns/record and x floor use it.")
print("ns/record counts every record formatted, dropped ones included; "
      "the floor formats the same records and copies the ones the store kept.")
PY
