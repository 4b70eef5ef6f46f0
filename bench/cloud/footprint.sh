#!/bin/sh
# Idle footprint of velad with a connected MQTT session (Private_Dirty), its
# stripped size, and the time from the "init" call to status "connect" on
# loopback (TLS with client certificates, MQTT 5), measured with an
# in-process bus client so that no process start-up is counted.
#   bench/cloud/footprint.sh [BUILD_DIR] [RUNS]      (as root)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tool=$build/bench/velad_footprint/velad_footprint
if [ ! -x "$tool" ]; then
	cmake --build "$build" --target velad_footprint >/dev/null
fi
exec "$root/tests/lib/sandbox" "$tool" "${2:-10}"
