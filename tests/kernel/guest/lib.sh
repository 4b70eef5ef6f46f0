# Helpers for the guest scripts (busybox sh).  A case is a shell function
# run by run_case in a fresh network namespace; it reports mismatches on
# its output and returns non-zero if any.  $BK selects the iptables
# backend (legacy or nft).

NPASS=0
NFAIL=0
BAD=0
BK=${BK:-legacy}

say() { echo "SCS $*"; }

# use 4|6: pick the rule tool and sender for an address family.
use() {
	if [ "$1" = 6 ]; then
		IPT=ip6tables-$BK
		SEND="pktsend -6"
	else
		IPT=iptables-$BK
		SEND=pktsend
	fi
}

expect() {
	[ "$2" = "$3" ] && return 0
	echo "  $1: got '$2', want '$3'"
	BAD=1
}

# expect_soon LABEL WANT CMD...: CMD's output becomes WANT.  Packets on
# the loopback are normally through INPUT when the sender returns, but
# the receive softirq may have been deferred to its thread.
expect_soon() {
	local label=$1 want=$2 got n=25
	shift 2
	while :; do
		got=$("$@")
		[ "$got" = "$want" ] && return 0
		n=$((n - 1))
		[ $n -gt 0 ] || break
		usleep 200000
	done
	expect "$label" "$got" "$want"
}

# delta NAME BEFORE: growth of a debugfs counter
delta() { echo $(( $(dbg $1) - $2 )); }

must() {
	"$@" >/tmp/must.out 2>&1 && return 0
	echo "  failed: $*"
	sed 's/^/    /' /tmp/must.out
	BAD=1
	return 1
}

send() { must $SEND "$@"; }

# pkts [-t table] CHAIN N: packet counter of rule N
pkts() {
	local t=filter
	if [ "$1" = -t ]; then t=$2; shift 2; fi
	$IPT -t $t -L "$1" -v -x -n --line-numbers | awk -v n="$2" '$1 == n {print $2}'
}

dbg() { cat /sys/kernel/debug/tarvo/$1 2>/dev/null || echo none; }

# wait_for SECONDS CMD...: poll until CMD succeeds
wait_for() {
	local n=$(( $1 * 5 ))
	shift
	while [ $n -gt 0 ]; do
		"$@" && return 0
		usleep 200000
		n=$((n - 1))
	done
	return 1
}

# Conntrack only runs in a namespace once a rule needs it; a FORWARD rule
# asks for it without ever seeing the local traffic.
ct_on() { must $IPT -A FORWARD -m conntrack --ctstate INVALID -j DROP; }

ct_count() { cat /proc/sys/net/netfilter/nf_conntrack_count 2>/dev/null || echo 0; }

ct_fast_timeouts() {
	local k
	for k in generic_timeout udp_timeout udp_timeout_stream icmp_timeout icmpv6_timeout; do
		[ -e /proc/sys/net/netfilter/nf_conntrack_$k ] &&
			echo 1 > /proc/sys/net/netfilter/nf_conntrack_$k
	done
}

# Expired entries leave the table when the collector or a dump meets them.
ct_drained() {
	cat /proc/net/nf_conntrack > /dev/null 2>&1
	[ "$(ct_count)" = 0 ]
}

flush_all() {
	local f t
	for f in iptables ip6tables; do
		for t in filter raw mangle; do
			$f-$BK -t $t -F 2>/dev/null
		done
	done
}

# run_case NAME FUNC ARGS...
run_case() {
	local name=$1 t0 t1
	shift
	t0=$(cut -d' ' -f1 /proc/uptime)
	if SCS_CASE=1 unshare -n sh -c '
		. /guest/run.sh
		ip link set lo up
		"$@"
		rc=$?
		flush_all
		exit $rc' case "$@" > /tmp/case.out 2>&1; then
		NPASS=$((NPASS + 1))
		t1=$(cut -d' ' -f1 /proc/uptime)
		say "CASE $name PASS ($(awk -v a=$t0 -v b=$t1 'BEGIN{printf "%.1f", b - a}') s)"
		grep '^  note:' /tmp/case.out | sed 's/^/SCS /'
	else
		NFAIL=$((NFAIL + 1))
		say "CASE $name FAIL"
		sed 's/^/SCS   /' /tmp/case.out
	fi
}

# Kernel log: any oops, warning, BUG, lockdep or KASAN report fails.
check_kernel_log() {
	if dmesg | grep -E 'Oops|BUG:|WARNING:|KASAN|lockdep|circular locking|general protection|Out of memory|Call Trace|refcount_t' > /tmp/klog; then
		NFAIL=$((NFAIL + 1))
		say "CASE kernel-log FAIL"
		sed 's/^/SCS   /' /tmp/klog
	else
		NPASS=$((NPASS + 1))
		say "CASE kernel-log PASS"
	fi
}

finish() { say "RESULT pass=$NPASS fail=$NFAIL"; }
