#!/usr/bin/env bash
# Runs the README's first two commands on a fresh, minimal Debian 12, as a
# new user would: a system made by debootstrap (--variant=minbase), with a
# clean clone of this repository copied in, /proc, /sys and /dev mounted,
# and the commands run there as root. Prints each command's exit status
# and wall time; exits 0 only when both passed. A command that fails
# leaves its whole log (and the end-to-end work dir) in /tmp.
#
# The minimal system is made once and kept as a pristine tarball in the
# cache; every run starts from a fresh copy of it, so nothing one run
# installs is there for the next. The mirror is the one this machine's own
# apt sources name. Everything is unmounted and removed on exit, also on
# failure. Needs root and about 5 GB under /tmp; installs debootstrap when
# it is missing.
#
# Usage: scripts/fresh-machine.sh [REF]   (default: HEAD of this clone)
# Environment: VORN_CACHE (default /var/cache/vorn; the pristine system is
# kept in its fresh-machine/), JOBS (passed on to the commands).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:-HEAD}
cache=${VORN_CACHE:-/var/cache/vorn}/fresh-machine
pristine=$cache/bookworm-minbase.tar

[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: run as root (debootstrap, mount, chroot)" >&2; exit 1; }
if ! command -v debootstrap >/dev/null; then
	echo "fresh-machine: installing debootstrap"
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
		{ echo "fresh-machine: cannot install debootstrap" >&2; exit 1; }
fi

# The README's first two commands: the first lines of its first sh block,
# each without its comment.
mapfile -t commands < <(awk '/^```sh$/ { inside = 1; next } inside && /^```/ { exit }
	inside { sub(/[ \t]+#.*$/, ""); if ($0 != "") print }' "$repo/README.md" | head -n 2)
[ ${#commands[@]} -eq 2 ] || { echo "fresh-machine: no two commands at the top of README.md" >&2; exit 1; }

mirrors=$("$repo/scripts/debian-mirrors.sh")
read -r _ mirror keyring < <(grep '^main ' <<<"$mirrors")

mkdir -p "$cache"
(
	flock 9
	if [ ! -f "$pristine" ]; then
		echo "fresh-machine: debootstrap --variant=minbase bookworm from $mirror"
		tmp=$(mktemp -d /tmp/vorn-debootstrap.XXXXXX)
		trap 'rm -rf "$tmp"' EXIT
		opts=(--variant=minbase)
		[ "$keyring" = "-" ] || opts+=(--keyring="$keyring")
		start=$SECONDS
		debootstrap "${opts[@]}" bookworm "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
			{ tail -n 20 "$tmp/debootstrap.log" >&2; exit 1; }
		tar -C "$tmp/root" -cf "$pristine.new" .
		mv "$pristine.new" "$pristine"
		echo "fresh-machine: minimal Debian 12 made in $((SECONDS - start)) s, kept as $pristine"
	fi
) 9>"$cache.lock"

work=$(mktemp -d /tmp/vorn-fresh.XXXXXX)
root=$work/root
cleanup() {
	local m
	# Innermost mounts first; a lazy unmount for anything still busy.
	for m in dev sys proc; do
		if mountpoint -q "$root/$m"; then
			umount -R "$root/$m" 2>/dev/null || umount -R -l "$root/$m" || true
		fi
	done
	if grep -q " $root/" /proc/mounts; then
		echo "fresh-machine: mounts left under $root, not removed" >&2
	else
		rm -rf "$work"
	fi
}
trap cleanup EXIT

mkdir -p "$root"
tar -C "$root" -xf "$pristine"
# The machine's own apt sources and name resolution, as a new machine on
# this network would have them.
rm -f "$root/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
[ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$root/etc/apt/"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# A clean clone: only what is committed at REF.
git clone --quiet --no-local "$repo" "$root/root/vorn_snapshot"
git -C "$root/root/vorn_snapshot" checkout --quiet --detach "$(git -C "$repo" rev-parse "$ref")"
echo "fresh-machine: $(git -C "$root/root/vorn_snapshot" log -1 --format='%h %s') in $root"

failed=0
results=()
for i in 0 1; do
	cmd=${commands[$i]}
	log=$work/command-$((i + 1)).log
	echo "fresh-machine: running $cmd"
	start=$SECONDS
	status=0
	chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
		PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		${JOBS:+JOBS=$JOBS} /bin/bash -c "cd /root/vorn_snapshot && $cmd" </dev/null >"$log" 2>&1 || status=$?
	took=$((SECONDS - start))
	results+=("$(printf '%-22s exit %d, %dm%02ds' "$cmd" "$status" $((took / 60)) $((took % 60)))")
	if [ $status -ne 0 ]; then
		failed=1
		echo "fresh-machine: $cmd failed; its last lines:" >&2
		tail -n 30 "$log" >&2
		# The machine goes on exit: its whole log and an end-to-end
		# work dir the failure left stay outside it.
		kept=$(mktemp -d /tmp/vorn-fresh-failed.XXXXXX)
		cp "$log" "$kept/"
		for d in "$root"/tmp/vorn-e2e.*; do
			[ ! -d "$d" ] || cp -a "$d" "$kept/"
		done
		echo "fresh-machine: the log and what the failure left kept in $kept" >&2
	else
		tail -n 3 "$log" | sed 's/^/  | /'
	fi
done
printf 'fresh-machine: %s\n' "${results[@]}"
[ $failed -eq 0 ] && echo "fresh-machine: pass" || echo "fresh-machine: FAIL" >&2
exit $failed
