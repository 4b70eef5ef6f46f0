# Cases of the booted-kernel test of the match "scs".  Each case runs in
# its own network namespace with packets on the loopback device, so they
# cross OUTPUT and then INPUT; counters are read after -Z.
#
# Packet class word: skb->mark, class in bits 0-2, classified flag bit 31.

. /guest/lib.sh

module_loaded() { grep -q '^tarvo ' /proc/modules; }
module_gone() { module_loaded && rmmod tarvo 2>/dev/null; ! module_loaded; }

# The match module loads on demand through its alias for the family
# (ipt_scs, ip6t_scs), and unloads once its rules are gone.
case_load() {
	local fam
	for fam in 4 6; do
		use $fam
		wait_for 20 module_gone || { echo "  tarvo still loaded before ipv$fam"; return 1; }
		must $IPT -A INPUT -m scs --spi 1 --stamp || return 1
		module_loaded || { echo "  ipv$fam rule did not load tarvo"; BAD=1; }
		must $IPT -D INPUT -m scs --spi 1 --stamp
		wait_for 20 module_gone || { echo "  tarvo still in use after its ipv$fam rule went"; BAD=1; }
	done
	return $BAD
}

# One ESP rule against a fixed packet mix: three of SPI 0x1234, two of
# 0x1235, one of 0x5634.
case_esp_spi() {
	use $1
	while IFS='|' read -r args want; do
		[ -n "$args" ] || continue
		must $IPT -A INPUT $args || continue
		$IPT -Z
		send -c 3 esp 0x1234
		send -c 2 esp 0x1235
		send -c 1 esp 0x5634
		expect_soon "$args" "$want" pkts INPUT 1
		$IPT -F INPUT
	done <<-EOF
	-m scs --spi 0x1234 --stamp|3
	-m scs --spi 4660 --stamp|3
	-m scs ! --spi 0x1234 --stamp|3
	-m scs --spi 0x1200/0xff00 --stamp|5
	-m scs ! --spi 0x1200/0xff00 --stamp|1
	-m scs --spi 0x34/0xff --stamp|4
	-m scs --spi 0x1234/0 --stamp|6
	-m scs --spi 0x1234|0
	-p esp -m scs --stamp|6
	EOF
	return $BAD
}

# UDP: ports 500 and 4500 by default, the rule's own port with --port.
# The flow cache is told to skip every UDP packet that passes the port
# test and carries 8 bytes after its header, whether the SPI hits or not.
case_udp() {
	use $1
	while IFS='|' read -r args want skips; do
		[ -n "$args" ] || continue
		must $IPT -A INPUT $args || continue
		$IPT -Z
		s0=$(dbg skip)
		send udp 4500 4500 0x100
		send udp 1000 500 0x100
		send udp 4500 1000 0x100
		send udp 4501 5000 0x100
		send udp 5000 7 0x100
		send udp 500 500 0x200
		expect_soon "$args" "$want" pkts INPUT 1
		expect_soon "$args: skip" "$skips" delta skip $s0
		$IPT -F INPUT
	done <<-EOF
	-m scs --spi 0x100 --stamp|3|4
	-m scs ! --spi 0x100 --stamp|1|4
	-m scs --spi 0x100 --port 5000 --stamp|2|2
	-m scs --spi 0/0 --port 500 --stamp|2|2
	EOF
	return $BAD
}

# A NAT keepalive (one byte 0xff on port 4500) neither matches nor is
# dropped, and the flow cache is not told about it.
case_keepalive() {
	use $1
	must $IPT -A INPUT -m scs --spi 0/0 --stamp
	must $IPT -A INPUT -p udp --dport 4500
	$IPT -Z
	s0=$(dbg skip)
	send -c 2 keepalive 4500 4500
	expect_soon "scs rule" 0 pkts INPUT 1
	expect_soon "next rule" 2 pkts INPUT 2
	expect_soon "skip" 0 delta skip $s0
	send udp 4500 4500 0x1
	expect_soon "scs rule after ESP-in-UDP" 1 pkts INPUT 1
	return $BAD
}

# ESP with fewer than 8 bytes after the IP header is dropped.
case_short_esp() {
	use $1
	must $IPT -A INPUT -m scs --spi 0/0 --stamp
	must $IPT -A INPUT -p esp
	$IPT -Z
	send -c 2 shortesp
	send esp 0x1
	expect_soon "scs rule" 1 pkts INPUT 1
	expect_soon "next rule (short ones dropped)" 1 pkts INPUT 2
	return $BAD
}

# IPv6: ESP right after the fixed header matches; behind a
# destination-options header it does not.
case_ipv6_dstopt() {
	use 6
	must $IPT -A INPUT -m scs --spi 7 --stamp
	must $IPT -A INPUT -p esp
	$IPT -Z
	send esp 7
	send dstopt 7
	expect_soon "scs rule" 1 pkts INPUT 1
	expect_soon "next rule" 2 pkts INPUT 2
	return $BAD
}

# Fragments: only a first fragment can match.  IPv4 reassembles before
# INPUT, so look in raw PREROUTING (no conntrack here, so no defrag);
# an IPv6 fragment starts with an extension header, so neither piece
# matches.
case_fragments() {
	use 4
	must $IPT -t raw -A PREROUTING -m scs --spi 5 --stamp
	must $IPT -t raw -A PREROUTING -p esp
	$IPT -t raw -Z
	send frag 5
	expect_soon "ipv4 scs rule" 1 pkts -t raw PREROUTING 1
	expect_soon "ipv4 fragments seen" 2 pkts -t raw PREROUTING 2

	use 6
	must $IPT -A INPUT -m scs --spi 5 --stamp
	must $IPT -A INPUT -p esp
	$IPT -Z
	send frag 5
	expect_soon "ipv6 scs rule" 0 pkts INPUT 1
	expect_soon "ipv6 fragments seen" 2 pkts INPUT 2
	return $BAD
}

# A later rule in test mode sees what an earlier rule stamped, its
# inversion the rest; the class lands in the mark with the flag, other
# mark bits kept.
case_test_mode() {
	use $1
	must $IPT -t mangle -A PREROUTING -p esp -j MARK --set-mark 0x100
	must $IPT -A INPUT -m scs --spi 0x10 --stamp --class 5
	must $IPT -A INPUT -p esp -m scs --test
	must $IPT -A INPUT -p esp -m scs ! --test
	must $IPT -A INPUT -p esp -m mark --mark 0x80000105
	must $IPT -A INPUT -p esp -m mark --mark 0x100
	$IPT -Z
	send -c 2 esp 0x10
	send -c 3 esp 0x11
	expect_soon "stamping rule" 2 pkts INPUT 1
	expect_soon "--test" 2 pkts INPUT 2
	expect_soon "! --test" 3 pkts INPUT 3
	expect_soon "mark 0x80000105" 2 pkts INPUT 4
	expect_soon "mark 0x100 untouched" 3 pkts INPUT 5
	return $BAD
}

# Nothing is listed while the module is not loaded (no counters then).
listed_is() {
	local v=$(dbg listed)
	[ "$v" = "$1" ] || { [ "$1" = 0 ] && [ "$v" = none ]; }
}

# A stamping rule holds the connections it stamped; removing the rule
# releases them all, and the conntrack table drains once they expire.
case_release() {
	use $1
	wait_for 30 listed_is 0 || { echo "  listed not 0 at start: $(dbg listed)"; return 1; }
	ct_on
	ct_fast_timeouts
	must $IPT -A INPUT -m scs --spi 0/0 --stamp --class 2
	$IPT -Z
	# 20 UDP connections and (IPv4) 5 ESP ones from as many sources
	send -c 40 -v 20 udp 40000 4500 0x1
	send -c 10 -v 5 esp 0x1
	want=25
	[ "$1" = 6 ] && want=21
	expect_soon "listed" "$want" dbg listed
	expect_soon "stamped" 50 pkts INPUT 1
	n0=$(dbg notify)
	must $IPT -D INPUT 1
	wait_for 30 listed_is 0 || expect "listed after delete" "$(dbg listed)" 0
	expect_soon "notified" "$want" delta notify $n0
	wait_for 60 ct_drained || expect "conntrack entries after expiry" "$(ct_count)" 0
	return $BAD
}

# A namespace that goes away while its stamping rule still holds
# connections: conntrack's teardown of the namespace, which may run before
# the rule's destroy, waits for every one of its connections to be freed,
# so the held references must be let go and the namespace freed, its rule
# and list with it.
case_netns_exit() {
	use $1
	wait_for 30 listed_is 0 || { echo "  listed not 0 at start: $(dbg listed)"; return 1; }
	unshare -n sh -c '
		. /guest/run.sh
		use "$1"
		ip link set lo up
		ct_on
		must $IPT -A INPUT -m scs --spi 0/0 --stamp
		send -c 6 -v 3 udp 40000 4500 0x1
		expect_soon "listed in the inner namespace" 3 dbg listed
		exit $BAD' inner "$1" || BAD=1
	wait_for 60 listed_is 0 || expect "listed after the namespace went" "$(dbg listed)" 0
	return $BAD
}

# Delete and re-add the stamping rule 1000 times while traffic flows
# (one restore run, one table update each); no connection reference may
# be left behind.
case_churn() {
	use $1
	wait_for 30 listed_is 0 || { echo "  listed not 0 at start: $(dbg listed)"; return 1; }
	ct_on
	ct_fast_timeouts
	rule="-m scs --spi 0/0x1 --stamp --class 1"
	must $IPT -A INPUT $rule
	i=0
	while [ $i -lt 1000 ]; do
		printf '*filter\n-D INPUT %s\nCOMMIT\n*filter\n-A INPUT %s\nCOMMIT\n' "$rule" "$rule"
		i=$((i + 1))
	done > /tmp/churn
	$SEND -d 600 -i 200 -v 50 udp 30000 4500 0x2 > /dev/null &
	p1=$!
	$SEND -d 600 -i 500 -v 20 esp 0x4 > /dev/null &
	p2=$!
	n0=$(dbg notify)
	must $IPT-restore --noflush < /tmp/churn
	kill $p1 $p2
	wait $p1 $p2 2>/dev/null
	expect "rules after churn" "$($IPT -S INPUT | grep -c scs)" 1
	# Rules went away holding stamped connections, again and again.
	n=$(( $(dbg notify) - n0 ))
	echo "  note: connections released by removed rules: $n"
	[ $n -gt 100 ] || expect "released connections > 100" "$n" ">100"
	must $IPT -D INPUT $rule
	wait_for 30 listed_is 0 || expect "listed after delete" "$(dbg listed)" 0
	wait_for 60 ct_drained || expect "conntrack entries after expiry" "$(ct_count)" 0
	return $BAD
}

# Bad values and contradictory options are refused with a clear message
# and leave no rule behind.
case_refused() {
	use $1
	while IFS='|' read -r args msg; do
		[ -n "$msg" ] || continue
		if $IPT -A INPUT -m scs $args > /tmp/err 2>&1; then
			echo "  accepted: -m scs $args"
			BAD=1
		elif ! grep -qF -- "$msg" /tmp/err; then
			echo "  -m scs $args: message '$(cat /tmp/err)' lacks '$msg'"
			BAD=1
		fi
	done <<-EOF
	--stamp --class 8|bad value for option "--class", or out of range (0-7)
	--class 3|--class needs --stamp
	--port 4501|--port needs --spi
	|one of --spi, --stamp or --test is required
	--test --stamp|cannot be used together with "--test"
	--spi 1 --test|cannot be used together with "--test"
	--spi 0x1zz --stamp|trailing garbage after value for option "--spi"
	--spi 0x100000000 --stamp|out of range
	--spi 1 --port 70000|invalid port/service \`70000' specified
	EOF
	expect "rules left" "$($IPT -S INPUT | grep -c scs)" 0
	return $BAD
}

# Every rule prints back in the form it was given and survives
# save | restore; a rule is deleted by its options even after its
# kernel-private part has been filled.
case_save_restore() {
	use $1
	cat > /tmp/rules <<-EOF
	-A INPUT -m scs --spi 0x1234 --stamp --class 0
	-A INPUT -p esp -m scs ! --spi 0x1200/0xff00 --stamp --class 7
	-A INPUT -p udp -m scs --spi 0x100 --port 5000 --stamp --class 2
	-A INPUT -m scs --spi 0xffffffff/0x0
	-A INPUT -p esp -m scs --stamp --class 4
	-A INPUT -m scs --test
	-A INPUT -m scs ! --test
	EOF
	while read -r line; do
		must $IPT $line
	done < /tmp/rules
	$IPT -S INPUT | grep '^-A' > /tmp/shown
	if ! cmp -s /tmp/rules /tmp/shown; then
		echo "  -S differs:"; diff /tmp/rules /tmp/shown | sed 's/^/    /'; BAD=1
	fi
	expect "-L form" "$($IPT -L INPUT -n | grep -c 'scs ! spi 0x1200/0xff00 stamp class 7')" 1
	send -c 2 esp 0x1234
	$IPT-save | grep -v '^[#:]' > /tmp/save1
	must $IPT-restore < /tmp/save1
	$IPT-save | grep -v '^[#:]' > /tmp/save2
	if ! cmp -s /tmp/save1 /tmp/save2; then
		echo "  save | restore differs:"; diff /tmp/save1 /tmp/save2 | sed 's/^/    /'; BAD=1
	fi
	send -c 2 esp 0x1234
	must $IPT -D INPUT -m scs --spi 0x1234 --stamp --class 0
	must $IPT -D INPUT -p esp -m scs --stamp --class 4
	expect "rules left" "$($IPT -S INPUT | grep -c scs)" 5
	return $BAD
}

main() {
	say "kernel $(uname -r), $(nproc) cpu(s)"
	# The tables first, as on a gateway whose firewall is up before any
	# rule names the match: nf_conntrack then comes in with the match,
	# and a dying namespace's conntrack teardown runs before its tables'.
	modprobe -a iptable_filter ip6table_filter
	for BK in legacy nft; do
		export BK
		run_case "$BK load-on-demand" case_load
	done
	for BK in legacy nft; do
		export BK
		for fam in 4 6; do
			run_case "$BK ipv$fam esp-spi" case_esp_spi $fam
			run_case "$BK ipv$fam udp-ports" case_udp $fam
			run_case "$BK ipv$fam nat-keepalive" case_keepalive $fam
			run_case "$BK ipv$fam short-esp" case_short_esp $fam
			run_case "$BK ipv$fam test-mode-and-class" case_test_mode $fam
			run_case "$BK ipv$fam release-on-delete" case_release $fam
			run_case "$BK ipv$fam namespace-exit" case_netns_exit $fam
			run_case "$BK ipv$fam refused" case_refused $fam
			run_case "$BK ipv$fam save-restore" case_save_restore $fam
		done
		run_case "$BK ipv6 dstopt" case_ipv6_dstopt
		run_case "$BK fragments" case_fragments
		run_case "$BK ipv4 churn" case_churn 4
	done
	run_case "module unloads" wait_for 60 module_gone
	check_kernel_log
	finish
}

[ -n "$SCS_CASE" ] || main
