#!/bin/sh
# Builds tarvo.ko against the kernel headers (Kbuild treats warnings as
# errors) and checks what modinfo shows of it.
#   tarvo_kmod_build.sh KDIR KMOD_SRCDIR WORKDIR
set -eu
kdir=$1 src=$2 work=$3
rm -rf "$work"
"$src/build-ko.sh" "$kdir" "$src" "$work/src" "$work/tarvo.ko"
ko=$work/tarvo.ko
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(modinfo -F name "$ko")" = tarvo ] || fail "module name"
[ "$(modinfo -F description "$ko")" = "Xtables: stream classification service" ] ||
	fail "description"
[ "$(modinfo -F alias "$ko" | sort | tr '\n' ' ')" = "ip6t_scs ipt_scs " ] ||
	fail "aliases: $(modinfo -F alias "$ko")"
[ "$(modinfo -F license "$ko")" = GPL ] || fail "license"
echo "tarvo.ko ok: $(modinfo -F vermagic "$ko")"
