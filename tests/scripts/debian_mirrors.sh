#!/usr/bin/env bash
# scripts/debian-mirrors.sh, which the kernel source fetch and the
# fresh-machine script take their mirrors from: deb822 and one-line
# sources, disabled and source-only entries, keyrings, and the security
# archive derived where the sources name none. The URIs are local paths.
# Arguments (unused): the vorn-sim binary and the build directory.
set -uo pipefail
mirrors=$(cd "$(dirname "$0")/../../scripts" && pwd)/debian-mirrors.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0

# case NAME EXPECTED-OUTPUT: runs the script on the sources laid out in
# $dir/NAME; an expected output of "error" means it must fail.
case_() {
	local name=$1 want=$2 got status=0
	got=$(APT_SOURCES_DIR="$dir/$name" "$mirrors" 2>"$dir/$name.err") || status=$?
	if [ "$want" = error ]; then
		[ $status -ne 0 ] || { echo "FAIL: $name: exit 0, want a failure (got: $got)"; fail=1; }
	elif [ $status -ne 0 ] || [ "$got" != "$want" ]; then
		echo "FAIL: $name: exit $status"
		diff <(echo "$want") <(echo "$got")
		fail=1
	fi
}
sources() { # NAME FILE, the file's text on stdin
	mkdir -p "$dir/$1/sources.list.d"
	cat >"$dir/$1/$2"
}

sources deb822 sources.list.d/debian.sources <<'T'
# the archive
Types: deb
URIs: file:///srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: file:///srv/security/debian-security
Suites: bookworm-security
Components: main
Signed-By: /srv/keys/security.gpg
T
case_ deb822 "main file:///srv/mirror/debian /usr/share/keyrings/debian-archive-keyring.gpg
security file:///srv/security/debian-security /srv/keys/security.gpg"

# A disabled entry and a source-only one are no mirrors; a key given inline
# (continuation lines) is not a keyring path; no security entry: derived.
sources skipped sources.list.d/debian.sources <<'T'
Types: deb
URIs: file:///srv/old/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: file:///srv/src/debian
Suites: bookworm

Types: deb
URIs: file:///srv/mirror/debian/
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----
T
case_ skipped "main file:///srv/mirror/debian/ -
security file:///srv/mirror/debian-security -"

sources classic sources.list <<'T'
# deb file:///srv/commented/debian bookworm main
deb-src file:///srv/src/debian bookworm main
deb [arch=amd64 signed-by=/srv/keys/archive.gpg] file:///srv/mirror/debian bookworm main
deb file:///srv/mirror/debian-security bookworm-security main
T
case_ classic "main file:///srv/mirror/debian /srv/keys/archive.gpg
security file:///srv/mirror/debian-security -"

sources classic-only-archive sources.list <<'T'
deb file:///srv/mirror/debian bookworm main contrib
T
case_ classic-only-archive "main file:///srv/mirror/debian -
security file:///srv/mirror/debian-security -"

# No Debian tree to derive the security archive from, or no archive at all.
sources not-a-debian-tree sources.list <<'T'
deb file:///srv/mirror/ubuntu bookworm main
T
case_ not-a-debian-tree error
sources nothing sources.list <<'T'
deb-src file:///srv/src/debian bookworm main
T
case_ nothing error

[ $fail -eq 0 ] && echo "debian_mirrors: ok"
exit $fail
