#!/usr/bin/env bash
# vorn-sim's store file as scripts meet it: what is no regular file is
# refused at once (exit 2, never a hang), a filesystem without room for
# the store is an error message (exit 2, never a SIGBUS) that leaves no
# file behind, and a board's area image is read like any store file.
# Arguments: the vorn-sim binary and the build directory.
set -uo pipefail
sim=$1
build=$2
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
# Every run is bounded: a hang is a failure (124), never a wait.
status_of() { timeout 20 "$@" >"$dir/out" 2>"$dir/err"; echo $?; }

mkfifo "$dir/fifo"
check "--read of a FIFO exits 2 at once" test "$(status_of "$sim" --read "$dir/fifo")" -eq 2
check "and says why" grep -q -- "--read $dir/fifo: is not a regular file, so it cannot be a store file" "$dir/err"
check "--store of a FIFO exits 2 at once" test "$(status_of "$sim" --store "$dir/fifo")" -eq 2
check "and says why" grep -q -- "--store $dir/fifo: is not a regular file" "$dir/err"
# The device through a link of the test's own: a vorn-sim that took it
# for a file would set the link aside, never /dev/null itself.
ln -s /dev/null "$dir/null"
check "--store of /dev/null exits 2" test "$(status_of "$sim" --store "$dir/null")" -eq 2
check "and says why" grep -q -- "--store $dir/null: is not a regular file" "$dir/err"
check "the link still leads to the device" test -c "$dir/null"

# The file-size limit answers as a full disk does.
check "a store the filesystem cannot hold exits 2" \
	test "$(ulimit -f 1024; status_of "$sim" --store "$dir/small.store")" -eq 2
check "with the reason" grep -q "cannot give region store $dir/small.store its 16777216 bytes: File too large" "$dir/err"
check "and no partial file" test ! -e "$dir/small.store"

# A real small tmpfs, where the system lets this test mount one in a
# namespace of its own.
if unshare -rm true 2>/dev/null; then
	mkdir "$dir/tmpfs"
	status=$(unshare -rm sh -c "mount -t tmpfs -o size=2m tmpfs '$dir/tmpfs' &&
		timeout 20 '$sim' --store '$dir/tmpfs/board.store' >'$dir/out' 2>'$dir/err';
		echo \$?; ls '$dir/tmpfs' >'$dir/left'")
	check "a store on a 2 MiB tmpfs exits 2" test "$status" -eq 2
	check "saying there is no space" grep -q "cannot give region store $dir/tmpfs/board.store its 16777216 bytes: No space left on device" "$dir/err"
	check "leaving nothing there" test ! -s "$dir/left"
else
	echo "note: no user namespace to mount a tmpfs in; the file-size limit stands for a full disk"
fi

# A snapshot into a store file, read back as an area image by both
# readers (it is one, byte for byte as a board's area).
check "a snapshot into a store file" test "$(status_of "$sim" --store "$dir/board.store" --trigger info@0)" -eq 0
check "its length is the board's area" test "$(stat -c %s "$dir/board.store")" -eq 16777216
check "its table begins with the big-endian magic" test "$(head -c 4 "$dir/board.store")" = ZARN
report=$build/parser/vorn-report
if [ -x "$report" ]; then
	check "vorn-report reads it as an area image" test "$(status_of "$report" "$dir/board.store")" -eq 0
	check "a complete snapshot" grep -q "^Snapshot: complete (5 regions read)" "$dir/out"
fi

[ $fail -eq 0 ] && echo "vorn-sim's store file behaves as scripts expect"
exit $fail
