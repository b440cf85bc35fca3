#!/usr/bin/env bash
# Fetches Debian's linux-source package of a kernel that the machine's own
# release does not carry (5.10: bullseye and bullseye-security) without
# touching the machine's apt configuration: a private sources list names
# those suites of the mirrors the machine's own apt sources name, and apt
# keeps its lists and cache under the cache directory. The .deb stays in
# the cache, so a later run fetches nothing. Prints the .deb's path.
#
# Usage: fetch-source.sh 5.10
# Environment: VORN_CACHE (default /var/cache/vorn), APT_SOURCES_DIR
# (where the machine's sources are, default /etc/apt).
set -euo pipefail

version=${1:?usage: fetch-source.sh 5.10}
case $version in
5.10) release=bullseye ;;
*) echo "fetch-source.sh: no Debian release known for $version" >&2; exit 2 ;;
esac
package=linux-source-$version
here=$(cd "$(dirname "$0")" && pwd)
cache_root=${VORN_CACHE:-/var/cache/vorn}
store=$cache_root/debian-$release
mkdir -p "$store/debs"

exec 8>"$store.lock"
flock 8

cached=$(ls "$store"/debs/"${package}"_*_all.deb 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$cached" ]; then
	echo "fetch-source.sh: cached $cached" >&2
	echo "$cached"
	exit 0
fi

# The machine's own archive and security mirrors, as its apt sources name
# them.
mirrors=$("$here/../../scripts/debian-mirrors.sh")
main_uri=$(sed -n 's/^main //p' <<<"$mirrors")
sec_uri=$(sed -n 's/^security //p' <<<"$mirrors")

line() { # URI SIGNED-BY SUITE
	local opt=""
	[ "$2" = "-" ] || opt="[signed-by=$2] "
	echo "deb ${opt}$1 $3 main"
}
work=$store/apt
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
{
	line ${main_uri} "$release"
	line ${sec_uri} "$release-security"
} >"$work/sources.list"
echo "fetch-source.sh: $package from:" >&2
sed 's/^/  /' "$work/sources.list" >&2

apt_private() {
	apt-get -q -o Dir::Etc::sourcelist="$work/sources.list" \
		-o Dir::Etc::sourceparts=/dev/null \
		-o Dir::State::Lists="$work/lists" \
		-o Dir::Cache="$work/cache" \
		-o APT::Sandbox::User=root "$@"
}
apt_private update >&2
(cd "$store/debs" && apt_private download "$package" >&2)
cached=$(ls "$store"/debs/"${package}"_*_all.deb | sort -V | tail -n 1)
echo "$cached"
