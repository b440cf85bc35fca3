#!/usr/bin/env bash
# Checks the region store's device-tree binding with the kernel's schema
# tools (Debian's dt-schema):
#   - dt-doc-validate: the binding is a valid schema, its $id matches its
#     path, and its $ref to the reserved-memory schema resolves (Linux
#     6.1's reserved-memory.yaml, shipped beside it: neither Debian's
#     dt-schema nor 5.10's tree has one);
#   - dt-validate: a device tree with the end-to-end test's node
#     (linux/e2e/zarn-store.dtsi) passes, and the same node without
#     no-map, with two reg ranges or with a property the binding does not
#     name each fails with the schema's own message.
# Exit 0 is a pass. Usage: scripts/check-binding.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bindings=$repo/docs/bindings
node=$repo/linux/e2e/zarn-store.dtsi
for tool in dt-doc-validate dt-mk-schema dt-validate dtc; do
	command -v "$tool" >/dev/null || { echo "check-binding: $tool not installed (scripts/setup.sh)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/vorn-binding.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
	echo "check-binding: FAIL: $*" >&2
	failed=1
}

# dt-doc-validate exits 0 after some of its findings (a $id that does not
# match the path, a $ref that does not resolve): anything it prints fails.
if ! out=$(dt-doc-validate -u "$bindings" "$bindings"/reserved-memory/*.yaml 2>&1) || [ -n "$out" ]; then
	fail "dt-doc-validate:"
	printf '%s\n' "$out" >&2
else
	echo "check-binding: dt-doc-validate: $(cd "$bindings" && echo reserved-memory/*.yaml): ok"
fi

if ! dt-mk-schema -j -o "$work/schema.json" "$bindings" >"$work/mk-schema.log" 2>&1 ||
	[ -s "$work/mk-schema.log" ]; then
	cat "$work/mk-schema.log" >&2
	fail "dt-mk-schema"
	exit 1
fi

# A board's tree around the node: the root's own required properties,
# then the node as the end-to-end test adds it, or changed by a sed
# script.
#   validate <name> <sed script> <message the schema must give, or "">
validate() {
	local name=$1 edit=$2 want=$3 dts=$work/$1.dts out
	{
		printf '/dts-v1/;\n\n/ {\n\tcompatible = "fsl,qemu-e500";\n\tmodel = "QEMU ppce500";\n'
		printf '\t#address-cells = <2>;\n\t#size-cells = <2>;\n};\n\n'
		sed -e "$edit" "$node"
	} >"$dts"
	if ! dtc -q -I dts -O dtb -o "$work/$name.dtb" "$dts" 2>"$work/$name.dtc"; then
		fail "$name: dtc refused the tree: $(cat "$work/$name.dtc")"
		return
	fi
	# dt-validate exits 0 whatever it finds: its messages are the result.
	out=$(dt-validate -s "$work/schema.json" "$work/$name.dtb" 2>&1) || true
	if [ -z "$want" ]; then
		if [ -n "$out" ]; then
			fail "$name: the binding refuses the end-to-end test's node:"
			printf '%s\n' "$out" >&2
		else
			echo "check-binding: $name: accepted"
		fi
	elif ! grep -qF "zarn@f000000: $want" <<<"$out"; then
		fail "$name: want \"zarn@f000000: $want\", dt-validate said: ${out:-nothing}"
	else
		echo "check-binding: $name: refused ($want)"
	fi
}

validate e2e-node '' ''
validate without-no-map '/no-map;/d' "'no-map' is a required property"
validate two-reg-ranges \
	's|reg = <[^>]*>;|reg = <0x0 0x0f000000 0x0 0x00800000>, <0x0 0x0f800000 0x0 0x00800000>;|' \
	"reg: [[0, 251658240, 0, 8388608], [0, 260046848, 0, 8388608]] is too long"
validate extra-property 's|no-map;|no-map;\n\t\t\tmem-type = <1>;|' \
	"Unevaluated properties are not allowed ('mem-type' was unexpected)"

[ $failed -eq 0 ] && echo "check-binding: pass" || echo "check-binding: FAIL" >&2
exit $failed
