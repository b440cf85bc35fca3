#!/usr/bin/env bash
# Checks the kernel series in the form a maintainer takes it, for each
# kernel version: patches/<version>/*.patch and patches/<version>/qemu/,
# where the QEMU-only patches are.
#   - The kernel's own scripts/checkpatch.pl, of the matching kernel tree
#     (the one linux/kernel/build.sh keeps in its cache), on every patch:
#     any ERROR or WARNING fails. It runs with --no-signoff: the series
#     carries no Signed-off-by by design, since the team that applies it
#     to its own tree is the one that signs it off (README, "The kernel
#     series").
#   - No patch carries a Signed-off-by, and each is from the team's one
#     identity.
#   - Each folder is numbered 0001 to N without a gap or a duplicate, so
#     that git am applies the files in order and a new patch goes at the
#     end as N+1.
# One finding of checkpatch is let through, by its shape rather than by
# patch: OPEN_BRACE on a function definition (at file scope, column 0)
# whose name starts with for_each_. checkpatch takes any "for_each...(" for
# a loop macro, whose brace belongs on the same line; a definition's
# brace belongs on the next line, and moving it would only earn the
# opposite error. A loop inside a function is indented and still fails.
#
# Usage: scripts/check-patches.sh [PATCHES_DIR]
#   PATCHES_DIR  default linux/kernel/patches; its <version>/ folders are
#                checked with the checkpatch.pl of that version's tree.
# Exit 0 is a pass.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
patches_dir=${1:-$repo/linux/kernel/patches}
identity="vorn_snapshot maintainers <maintainers@vorn.invalid>"
failed=0
fail() {
	echo "check-patches: FAIL: $*" >&2
	failed=1
}

# checkpatch's findings, less the one false positive above; prints what
# is left, one block a finding.
findings() {
	awk -v RS= '
		/^(ERROR|WARNING):/ {
			split($0, line, "\n")
			if (line[1] ~ /^ERROR:OPEN_BRACE:/ &&
			    line[3] ~ /^\+[A-Za-z_][A-Za-z0-9_ *]*[ *]for_each_[a-z0-9_]+\(/)
				next
			print $0 "\n"
		}'
}

# Sets n to the number of patches in a folder.
check_numbering() {
	local dir=$1 f base
	n=0
	for f in "$dir"/*.patch; do
		[ -e "$f" ] || continue
		n=$((n + 1))
		base=$(basename "$f")
		[ "${base%%-*}" = "$(printf '%04d' "$n")" ] ||
			fail "${dir#"$patches_dir/"}: $base is patch $n of the folder: number it 0001 to N, no gap"
	done
}

checked=0
for version in 5.10 6.1; do
	series=$patches_dir/$version
	[ -d "$series" ] || { fail "no series $series"; continue; }
	kdir=$("$repo/linux/kernel/build.sh" "$version" normal | tail -n 1)
	checkpatch=$kdir/scripts/checkpatch.pl
	[ -r "$checkpatch" ] || { fail "$checkpatch missing"; continue; }
	for dir in "$series" "$series/qemu"; do
		[ -d "$dir" ] || continue
		check_numbering "$dir"
		for p in "$dir"/*.patch; do
			[ -e "$p" ] || continue
			name=${p#"$patches_dir/"}
			grep -qxF "From: $identity" "$p" || fail "$name: not From: $identity"
			! grep -qi '^Signed-off-by:' "$p" ||
				fail "$name: carries a Signed-off-by (the team that applies the series signs it off)"
			# checkpatch exits 1 on any finding (what counts is what
			# findings() leaves), anything else when it could not check.
			rc=0
			out=$(perl "$checkpatch" --root="$kdir" --no-signoff --show-types -q "$p" 2>&1) || rc=$?
			left=$(printf '%s\n' "$out" | findings)
			if [ $rc -gt 1 ]; then
				fail "$name: checkpatch.pl of $version exited $rc:"
				printf '%s\n' "$out" >&2
			elif [ -n "$left" ]; then
				fail "$name: checkpatch.pl of $version:"
				printf '%s\n' "$left" >&2
			fi
			checked=$((checked + 1))
		done
		echo "check-patches: ${dir#"$patches_dir/"}: $n patches, checkpatch.pl of $version"
	done
done
[ "$checked" -gt 0 ] || fail "no patch checked"
[ $failed -eq 0 ] || exit 1
echo "check-patches: $checked patches: ok"
