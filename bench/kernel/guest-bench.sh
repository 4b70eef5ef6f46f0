# Guest side of the kernel bench: packets per second delivered through
# INPUT with no rule, one SPI rule that misses and one stamping rule that
# hits; same sender, same boot.  The three settings run back to back in
# each round, so a round's ratios share the emulator's load of the
# moment; the figures are the medians over the rounds.
. /guest/lib.sh

SECONDS_PER_RUN=2
ROUNDS=7

# Delivered past INPUT: ESP has no handler here, so it ends as an
# unknown protocol after the hook; count both.
delivered() { awk '/^Ip:/ && n++ {print $8 + $10}' /proc/net/snmp; }

rate() {
	local d0 d1 t
	d0=$(delivered)
	t=$(pktsend -d $SECONDS_PER_RUN esp 0x1234 | awk '{print $4}')
	d1=$(delivered)
	awk -v n=$((d1 - d0)) -v t="$t" 'BEGIN {printf "%d", n / t}'
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b / a}'; }

bench() {
	use 4
	ct_on
	local r a b c none="" miss="" hit="" rmiss="" rhit=""
	for r in $(seq $ROUNDS); do
		$IPT -F INPUT
		a=$(rate)
		$IPT -A INPUT -m scs --spi 0x9999 --stamp
		b=$(rate)
		$IPT -F INPUT
		$IPT -A INPUT -m scs --spi 0x1234 --stamp --class 1
		c=$(rate)
		none="$none $a" miss="$miss $b" hit="$hit $c"
		rmiss="$rmiss $(ratio $a $b)" rhit="$rhit $(ratio $a $c)"
		echo "  note: round $r pps: no rule $a, miss $b, hit $c"
	done
	echo "  note: BENCH median pps: no rule $(echo $none | median), SPI rule missing $(echo $miss | median), stamping rule hitting $(echo $hit | median)"
	echo "  note: BENCH median ratio to no rule: SPI rule missing $(echo $rmiss | median), stamping rule hitting $(echo $rhit | median)"
}

if [ -z "$SCS_CASE" ]; then
	run_case "bench esp-through-input" bench
	finish
fi
