# Guest side of the kernel bench: packets per second delivered through
# INPUT with no rule, one SPI rule that misses and one stamping rule that
# hits; same sender, same boot, rounds interleaved, median per setting.
. /guest/lib.sh

SECONDS_PER_RUN=${SECONDS_PER_RUN:-4}
ROUNDS=3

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

median() { tr ' ' '\n' | sort -n | sed -n 2p; }

bench() {
	use 4
	ct_on
	local r none="" miss="" hit=""
	for r in $(seq $ROUNDS); do
		$IPT -F INPUT
		none="$none $(rate)"
		$IPT -A INPUT -m scs --spi 0x9999 --stamp
		miss="$miss $(rate)"
		$IPT -F INPUT
		$IPT -A INPUT -m scs --spi 0x1234 --stamp --class 1
		hit="$hit $(rate)"
		echo "  note: round $r pps: none$(echo $none | awk '{print " " $NF}') miss$(echo $miss | awk '{print " " $NF}') hit$(echo $hit | awk '{print " " $NF}')"
	done
	none=$(echo $none | median)
	miss=$(echo $miss | median)
	hit=$(echo $hit | median)
	echo "  note: BENCH median pps: no rule $none, SPI rule missing $miss, stamping rule hitting $hit"
	awk -v a=$none -v b=$miss -v c=$hit 'BEGIN {
		printf "  note: BENCH ratio to no rule: miss %.3f, hit %.3f\n", b / a, c / a }'
}

run_case "bench esp-through-input" bench
finish
