#!/usr/bin/env bash
# Builds the test kernel (ppce500/e500mc, 4 CPUs, preemptible, modules with
# versioning) from Debian's linux-source-6.1, once per configuration: the
# tree is kept in a cache directory named by a hash of everything that
# shapes it (source package version, fragment, patches, cross compiler and
# this script), outside the clone, so a later run on the same machine
# reuses it. Prints the kernel build directory (KDIR) on its last line.
#
# Environment: VORN_CACHE (default /var/cache/vorn), JOBS (default nproc).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VORN_CACHE:-/var/cache/vorn}
jobs=${JOBS:-$(nproc)}
cross=powerpc-linux-gnu-
tarball=/usr/src/linux-source-6.1.tar.xz

[ -r "$tarball" ] || { echo "build.sh: $tarball missing (apt-get install linux-source-6.1)" >&2; exit 1; }
src_version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
cc_version=$("${cross}gcc" --version | head -n 1)

key=$({
	echo "$src_version"
	echo "$cc_version"
	cat "$here/config.fragment" "$here/build.sh"
	for p in "$here"/patches/*.patch; do
		echo "$(basename "$p")"
		cat "$p"
	done
} | sha256sum | cut -c1-16)
dir=$cache_root/kernel-$key
kdir=$dir/linux-source-6.1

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
echo "build.sh: extracting $tarball" >&2
tar -C "$dir" -xf "$tarball" --use-compress-program='xz -d -T0'

cd "$kdir"
for p in "$here"/patches/*.patch; do
	echo "build.sh: applying $(basename "$p")" >&2
	patch -p1 --forward --quiet <"$p"
done

make_k() { make -s ARCH=powerpc CROSS_COMPILE="$cross" "$@"; }
make_k tinyconfig
scripts/kconfig/merge_config.sh -m -O . .config "$here/config.fragment" >/dev/null
make_k olddefconfig

# A fragment option the configuration dropped (a missing dependency) would
# give a kernel that boots without it: refuse that here.
missing=0
while IFS= read -r line; do
	case $line in
	CONFIG_*=*)
		grep -qxF "$line" .config || { echo "build.sh: not in .config: $line" >&2; missing=1; } ;;
	"# CONFIG_"*" is not set")
		opt=${line#\# }
		opt=${opt%% *}
		! grep -q "^$opt=" .config || { echo "build.sh: set in .config: $opt" >&2; missing=1; } ;;
	esac
done <"$here/config.fragment"
[ $missing -eq 0 ] || exit 1

echo "build.sh: building vmlinux and modules with $jobs jobs" >&2
make_k -j"$jobs" vmlinux modules
touch "$dir/.complete"
echo "$kdir"
