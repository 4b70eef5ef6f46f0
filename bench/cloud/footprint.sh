#!/bin/sh
# Idle footprint of velad with a connected MQTT session, its stripped size,
# and the time from the "init" call to status "connect" on loopback.
#   bench/cloud/footprint.sh [BUILD_DIR]     (root; runs inside the sandbox)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ "${FOOTPRINT_INSIDE:-}" != 1 ]; then
	FOOTPRINT_INSIDE=1 exec "$root/tests/lib/sandbox" "$0" "$build"
fi

velad=$build/cloud/velad
ubusd=$(find "$build/platform/ubus" -maxdepth 2 -type f -name ubusd -perm -u+x | head -n1)
ubus=$(find "$build/platform/ubus" -maxdepth 2 -type f -name ubus -perm -u+x | head -n1)
for f in "$velad" "$ubusd" "$ubus"; do
	[ -x "$f" ] || { echo "footprint: missing $f (build velad, ubusd and the ubus CLI first)" >&2; exit 1; }
done

work=/tmp/etc/footprint
mkdir -p "$work" /tmp/etc/velad /var/run/ubus
cd "$work"

# TLS material: CA, server (localhost) and client certificates.
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -new $ec -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
	-extfile server.ext 2>/dev/null
openssl req -new $ec -keyout client.key -out client.csr -subj /CN=bench-client 2>/dev/null
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 1 2>/dev/null
cp ca.pem /tmp/etc/velad/ca.pem
cp client.pem /tmp/etc/velad/client.pem
cp client.key /tmp/etc/velad/private.pem

cat >mosquitto.conf <<CONF
per_listener_settings false
user root
persistence false
log_dest none
set_tcp_nodelay true
listener 8883
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
require_certificate true
allow_anonymous true
CONF

mosquitto -c mosquitto.conf &
broker=$!
"$ubusd" -s /var/run/ubus/ubus.sock &
bus=$!
i=0
until "$ubus" list >/dev/null 2>&1; do i=$((i + 1)); [ $i -lt 500 ] || exit 1; sleep 0.01; done

"$velad" -s -l 2 2>velad.log &
vpid=$!
i=0
until "$ubus" list velad >/dev/null 2>&1; do i=$((i + 1)); [ $i -lt 500 ] || exit 1; sleep 0.01; done
sleep 0.5 # let the broker listen

status() { "$ubus" call velad status 2>/dev/null | tr -d ' \t\n'; }

runs=5
total=0
best=
n=0
while [ $n -lt $runs ]; do
	n=$((n + 1))
	t0=$(date +%s%N)
	"$ubus" call velad init "{\"addr\":\"localhost\",\"port\":8883,\"cid\":\"bench-$n\",\"topic\":\"bench/in\"}" >/dev/null
	until [ "$(status)" = '{"status":"connect"}' ]; do :; done
	t1=$(date +%s%N)
	us=$(((t1 - t0) / 1000))
	total=$((total + us))
	if [ -z "$best" ] || [ $us -lt $best ]; then best=$us; fi
	# a second init ends the session (answers 9), leaving none for the next run
	"$ubus" call velad init "{\"addr\":\"localhost\",\"port\":8883,\"cid\":\"x\",\"topic\":\"x\"}" >/dev/null 2>&1 || true
done
"$ubus" call velad init '{"addr":"localhost","port":8883,"cid":"bench-idle","topic":"bench/in"}' >/dev/null
until [ "$(status)" = '{"status":"connect"}' ]; do :; done
sleep 2

dirty=$(awk '/^Private_Dirty:/ {print $2}' /proc/$vpid/smaps_rollup)
rss=$(awk '/^Rss:/ {print $2}' /proc/$vpid/smaps_rollup)
cp "$velad" velad.stripped
strip velad.stripped
size=$(stat -c %s velad.stripped)

echo "velad idle, connected session: Private_Dirty ${dirty} kB (Rss ${rss} kB)"
echo "velad stripped binary: ${size} bytes (x86_64, $(basename "$velad"))"
echo "init -> status connect (loopback, TLS, MQTT 5): best $((best / 1000)).$(( (best % 1000) / 100 )) ms, mean $((total / runs / 1000)).$(( (total / runs % 1000) / 100 )) ms over $runs runs (status polled with the ubus CLI)"

kill -TERM $vpid; wait $vpid || true
kill -TERM $bus $broker; wait || true
