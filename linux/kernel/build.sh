#!/usr/bin/env bash
# Builds a test kernel (ppce500/e500mc, 4 CPUs, preemptible, modules with
# versioning) from Debian's linux-source package of that version, once
# per configuration: the tree is kept in a cache directory named by a hash
# of everything that shapes it (version, flavour, source package version,
# configuration fragments, patch series, cross compiler and this script),
# outside the clone, so a later run on the same machine reuses it. Prints
# the kernel build directory (KDIR) on its last line.
#
# The patch series patches/<version>/ is applied with "git am" onto a git
# tree of the pristine source, so every patch is known to apply as a
# platform team would apply it to its own tree. The test kernels run under
# QEMU, so patches/<version>/qemu/, for what only QEMU needs, is applied
# after the series; a board applies the series alone.
#
# Usage: build.sh [VERSION [FLAVOUR]]
#   VERSION  5.10 (default; the module's target) or 6.1
#   FLAVOUR  normal (default) or debug (KASAN, lockdep, debug info, ...)
# Environment: VORN_CACHE (default /var/cache/vorn), JOBS (default nproc).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
version=${1:-5.10}
flavour=${2:-normal}
cache_root=${VORN_CACHE:-/var/cache/vorn}
jobs=${JOBS:-$(nproc)}
cross=powerpc-linux-gnu-

case $version in
5.10 | 6.1) ;;
*) echo "build.sh: unknown kernel version $version (5.10 or 6.1)" >&2; exit 2 ;;
esac
fragments=("$here/config.fragment")
[ ! -r "$here/config-$version.fragment" ] || fragments+=("$here/config-$version.fragment")
case $flavour in
normal) ;;
debug) fragments+=("$here/config-debug.fragment") ;;
*) echo "build.sh: unknown flavour $flavour (normal or debug)" >&2; exit 2 ;;
esac
patches=("$here/patches/$version"/*.patch)
[ -r "${patches[0]}" ] || { echo "build.sh: no patches in $here/patches/$version" >&2; exit 1; }
qemu_patches=()
for p in "$here/patches/$version/qemu"/*.patch; do
	[ ! -r "$p" ] || qemu_patches+=("$p")
done

# The pristine source as a tarball inside Debian's package: 6.1 is the
# machine's own release (scripts/setup.sh installs it), 5.10 comes from
# the release before, fetched into the cache.
package=linux-source-$version
if [ "$version" = 6.1 ]; then
	tarball=/usr/src/$package.tar.xz
	[ -r "$tarball" ] || { echo "build.sh: $tarball missing (apt-get install $package)" >&2; exit 1; }
	src_version=$(dpkg-query -W -f='${Version}' "$package")
	unpack() { tar -C "$1" -xf "$tarball" --use-compress-program='xz -d -T0'; }
else
	deb=$("$here/fetch-source.sh" "$version" | tail -n 1)
	src_version=$(dpkg-deb -f "$deb" Version)
	unpack() {
		dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/src/$package.tar.xz" |
			tar -C "$1" -xf - --use-compress-program='xz -d -T0'
	}
fi
cc_version=$("${cross}gcc" --version | head -n 1)

key=$({
	echo "$version $flavour $src_version"
	echo "$cc_version"
	cat "${fragments[@]}" "$here/build.sh"
	for p in "${patches[@]}" "${qemu_patches[@]}"; do
		echo "${p#"$here/patches/$version/"}"
		cat "$p"
	done
} | sha256sum | cut -c1-16)
dir=$cache_root/kernel-$version-$flavour-$key
kdir=$dir/$package

mkdir -p "$cache_root"
# One builder per key at a time; a second caller waits, then reuses.
exec 9>"$dir.lock"
flock 9

if [ -f "$dir/.complete" ]; then
	echo "build.sh: cached kernel $dir" >&2
	echo "$kdir"
	exit 0
fi

rm -rf "$dir"
mkdir -p "$dir"
echo "build.sh: unpacking $package $src_version" >&2
unpack "$dir"

cd "$kdir"
# Debian's tree ignores its own top level in .gitignore: add everything.
git_q() {
	git -c user.name="vorn build" -c user.email=build@vorn.invalid \
		-c core.autocrlf=false "$@"
}
git_q init -q .
git_q add -f -A .
git_q commit -q -m "$package $src_version"
echo "build.sh: git am ${#patches[@]} patches of patches/$version" >&2
if ! git_q am --quiet --keep-cr "${patches[@]}"; then
	echo "build.sh: the series patches/$version does not apply with git am" >&2
	git_q am --abort || true
	exit 1
fi
if [ ${#qemu_patches[@]} -gt 0 ]; then
	echo "build.sh: git am ${#qemu_patches[@]} QEMU-only patches of patches/$version/qemu" >&2
	if ! git_q am --quiet --keep-cr "${qemu_patches[@]}"; then
		echo "build.sh: patches/$version/qemu does not apply with git am after the series" >&2
		git_q am --abort || true
		exit 1
	fi
fi
applied=$((${#patches[@]} + ${#qemu_patches[@]}))
git_q log --format='build.sh:   %s' "HEAD~$applied..HEAD" | tac >&2
# The kernel's version string would gain a "+" from a git tree.
rm -rf .git

make_k() { make -s ARCH=powerpc CROSS_COMPILE="$cross" "$@"; }
make_k tinyconfig
scripts/kconfig/merge_config.sh -m -O . .config "${fragments[@]}" >/dev/null
make_k olddefconfig

# A fragment option the configuration dropped (a missing dependency) would
# give a kernel that boots without it: refuse that here.
missing=0
for fragment in "${fragments[@]}"; do
	while IFS= read -r line; do
		case $line in
		CONFIG_*=*)
			grep -qxF "$line" .config || { echo "build.sh: not in .config: $line" >&2; missing=1; } ;;
		"# CONFIG_"*" is not set")
			opt=${line#\# }
			opt=${opt%% *}
			! grep -q "^$opt=" .config || { echo "build.sh: set in .config: $opt" >&2; missing=1; } ;;
		esac
	done <"$fragment"
done
[ $missing -eq 0 ] || exit 1

echo "build.sh: building $version $flavour: vmlinux and modules with $jobs jobs" >&2
make_k -j"$jobs" vmlinux modules
touch "$dir/.complete"
echo "$kdir"
