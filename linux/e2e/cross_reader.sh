#!/usr/bin/env bash
# Builds the snapshot reader's commands for the target, 32-bit big-endian
# PowerPC, static (the test's initramfs has no C library of its own):
#   linux/e2e/cross_reader.sh OUT_DIR
# writes OUT_DIR/vorn-report and OUT_DIR/vorn-collect. The reader's
# sources are built as they are, with the store's image checks
# (linux/host/zarn_image.c, the module's own source), so the commands run
# on the board are the ones the workstation tests, with two parts left
# out: libsystemd and libdw exist for the workstation only (Debian has no
# powerpc build of either, and no static libsystemd at all), so this
# vorn-collect writes no journal entry (only its export format, when
# asked) and this vorn-report resolves no frames from a kernel image.
set -euo pipefail

out=${1:?usage: cross_reader.sh OUT_DIR}
repo=$(cd "$(dirname "$0")/../.." && pwd)
parser=$repo/parser
host=$repo/linux/host
cxx=${CROSS_CXX:-powerpc-linux-gnu-g++}
cc=${CROSS_CC:-powerpc-linux-gnu-gcc}
command -v "$cxx" >/dev/null || { echo "cross_reader: $cxx not installed (scripts/setup.sh)" >&2; exit 1; }
mkdir -p "$out/obj"

inc=(-I"$parser/include" -I"$parser/src" -I"$parser/cmd" -I"$host" -I"$host/user")
flags=(-std=c++20 -O2 -Wall -Wextra -Werror "${inc[@]}")
objs=()
for s in "$parser"/src/*.cpp "$parser"/cmd/report_input.cpp "$parser"/cmd/read_file.cpp \
	"$parser"/cmd/store_status.cpp "$parser"/cmd/collect.cpp "$parser"/cmd/cli_setup.cpp \
	"$host"/user/zarn_area_file.cpp; do
	o=$out/obj/$(basename "$s" .cpp).o
	"$cxx" "${flags[@]}" -c "$s" -o "$o"
	objs+=("$o")
done
"$cc" -std=gnu11 -O2 -Wall -Wextra -Werror "${inc[@]}" -c "$host/zarn_image.c" -o "$out/obj/zarn_image.o"
objs+=("$out/obj/zarn_image.o")
"$cxx" "${flags[@]}" -static -o "$out/vorn-report" "$parser/cmd/vorn_report_main.cpp" "${objs[@]}"
"$cxx" "${flags[@]}" -static -o "$out/vorn-collect" "$parser/cmd/vorn_collect_main.cpp" \
	"$parser/cmd/journal_entry.cpp" "${objs[@]}"
echo "cross_reader: $out/vorn-report $out/vorn-collect"
