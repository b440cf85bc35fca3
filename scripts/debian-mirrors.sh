#!/usr/bin/env bash
# Prints the Debian mirrors this machine's apt sources name, as two lines:
#   main URI SIGNED-BY       the archive (the first entry of a suite that is
#                            not a -security one)
#   security URI SIGNED-BY   the security archive; when the sources name
#                            none, derived from the main URI as Debian lays
#                            its trees out ("debian-security" beside
#                            "debian")
# SIGNED-BY is the entry's keyring, or "-" for apt's own trusted keys.
# Reads the deb822 files (*.sources) and the one-line lists (sources.list,
# *.list). Writes no host name anywhere: everything comes from the sources.
#
# Environment: APT_SOURCES_DIR (default /etc/apt; for tests).
set -euo pipefail

apt_etc=${APT_SOURCES_DIR:-/etc/apt}

# Every "deb" entry as "URI SUITE SIGNED-BY".
entries() {
	local f
	for f in "$apt_etc"/sources.list.d/*.sources; do
		[ -r "$f" ] || continue
		awk '
		function flush() {
			if (types ~ /(^| )deb( |$)/ && enabled != "no")
				for (i = 1; i <= nu; i++)
					for (j = 1; j <= ns; j++)
						print uris[i], suites[j], (signed == "" ? "-" : signed)
			types = ""; nu = 0; ns = 0; signed = ""; enabled = ""
		}
		/^[ \t]*#/ { next }
		/^[ \t]*$/ { flush(); next }
		/^[ \t]/ { next }
		{
			key = tolower($1); sub(/:$/, "", key)
			$1 = ""; sub(/^[ \t]+/, "")
			if (key == "types") types = $0
			else if (key == "uris") nu = split($0, uris, /[ \t]+/)
			else if (key == "suites") ns = split($0, suites, /[ \t]+/)
			else if (key == "signed-by") signed = $0
			else if (key == "enabled") enabled = tolower($0)
		}
		END { flush() }' "$f"
	done
	for f in "$apt_etc"/sources.list "$apt_etc"/sources.list.d/*.list; do
		[ -r "$f" ] || continue
		awk '
		/^[ \t]*deb[ \t]/ {
			signed = "-"; i = 2
			if ($2 ~ /^\[/) {
				while (i <= NF) {
					if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
					if ($i ~ /\]$/) { i++; break }
					i++
				}
			}
			print $i, $(i + 1), signed
		}' "$f"
	done
}

all=$(entries)
main=$(awk '$2 !~ /-security$/ { print $1, $3; exit }' <<<"$all")
security=$(awk '$2 ~ /-security$/ { print $1, $3; exit }' <<<"$all")
[ -n "$main" ] || { echo "debian-mirrors.sh: no Debian archive in $apt_etc's sources" >&2; exit 1; }
if [ -z "$security" ]; then
	uri=${main%% *}
	uri=${uri%/}
	case $uri in
	*/debian) security="${uri%/debian}/debian-security ${main#* }" ;;
	*) echo "debian-mirrors.sh: no security archive named, and $uri is not a .../debian tree" >&2; exit 1 ;;
	esac
fi
echo "main $main"
echo "security $security"
