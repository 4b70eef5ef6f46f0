#!/bin/sh
# Builds tarvo.ko out of the source tree.
#   build-ko.sh KDIR SRCDIR WORKDIR OUT.ko [make arguments...]
# Copies the module sources into WORKDIR, runs Kbuild there and copies the
# module to OUT.ko.
set -eu
kdir=$1 src=$2 work=$3 out=$4
shift 4
mkdir -p "$work/include/uapi"
cp -p "$src/Kbuild" "$src"/*.c "$src"/*.h "$work/"
cp -p "$src/include/uapi/xt_scs.h" "$work/include/uapi/"
make -C "$kdir" M="$work" "$@" modules
cp "$work/tarvo.ko" "$out"
