// Cost per packet of the "scs" match on the host stand-in kernel, beside a
// plain ESP range match.  Google Benchmark for time; with
//   tarvo_bench --loop <case> <packets>
// it only runs one case, for counting instructions under callgrind (run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostk.h"
#include "include/uapi/xt_scs.h"
#include "esp_baseline.h"

namespace {

using Bytes = std::vector<uint8_t>;
using match_fn = bool (*)(const sk_buff *, xt_action_param *);

// Builds an IPv4 header with only byte 0 and the protocol byte set. For UDP it adds an 8-byte
// header carrying port as both source and destination. Then come the SPI in big-endian order and
// 64 zero bytes. ESP gives 92 bytes and UDP gives 100.
Bytes packet(uint8_t proto, uint16_t port, uint32_t spi)
{
	Bytes b(20 + (proto == IPPROTO_UDP ? 8 : 0) + 8 + 64, 0);
	b[0] = 0x45;
	b[9] = proto;
	size_t at = 20;
	if (proto == IPPROTO_UDP) {
		b[20] = b[22] = port >> 8;
		b[21] = b[23] = port & 0xff;
		at = 28;
	}
	for (int i = 0; i < 4; i++)
		b[at + i] = spi >> (24 - 8 * i);
	return b;
}

// Cases come in pairs, an "scs" case followed by its baseline. print_ratios depends on that order.
struct Case {
	const char *name;
	uint8_t proto;
	uint32_t packet_spi;
	bool baseline;
};

// spi 0x1000 is the rule's; 0x2000 misses it.
const Case kCases[] = {
	{"esp_miss", IPPROTO_ESP, 0x2000, false},
	{"esp_miss_baseline", IPPROTO_ESP, 0x2000, true},
	{"esp_hit_stamp_listed", IPPROTO_ESP, 0x1000, false},
	{"esp_hit_baseline", IPPROTO_ESP, 0x1000, true},
	{"udp4500_miss", IPPROTO_UDP, 0x2000, false},
	{"udp4500_baseline", IPPROTO_UDP, 0x2000, true},
};

struct Setup {
	Bytes bytes;
	sk_buff skb{};
	nf_conn ct{};
	scs_mt_info info{};
	// The baseline matches only SPI 0x1000.
	esp_baseline_info base{0x1000, 0x1000, false};
	nf_hook_state state{NFPROTO_IPV4};
	xt_action_param par{};
	match_fn fn;

	explicit Setup(const Case &c)
	{
		// In the UDP case, the baseline still reads at offset 20, the UDP header. It sees 4500 =
		// 0x1194 twice, which gives 0x11941194, outside 0x1000..0x1000, so it misses.
		bytes = packet(c.proto, 4500, c.packet_spi);
		skb.head = skb.data = bytes.data();
		skb.len = bytes.size();
		atomic_set(&ct.ct_general.use, 1);
		ct.blog_key[0] = 1;
		// The skb points at ct with one reference held, so the match sees a connection.
		skb._nfct = reinterpret_cast<unsigned long>(&ct);
		par.state = &state;
		// Transport offset just past the 20-byte IPv4 header.
		par.thoff = 20;
		if (c.baseline) {
			fn = esp_baseline_mt;
			par.matchinfo = &base;
			return;
		}
		info.flags = SCS_F_SPI | SCS_F_STAMP;
		info.spi = 0x1000;
		info.spi_mask = 0xffffffff;
		info.class_id = 3;
		xt_mtchk_param chk{};
		chk.matchinfo = &info;
		// A rule that checkentry rejects aborts the run, rather than timing an unchecked match.
		if (hostk_match->checkentry(&chk) != 0)
			abort();
		fn = hostk_match->match;
		par.match = hostk_match;
		par.matchinfo = &info;
		// The connection is listed by the first stamped packet.
		fn(&skb, &par);
	}
	// Only "scs" cases passed checkentry, so only they call destroy.
	~Setup()
	{
		if (fn == esp_baseline_mt)
			return;
		xt_mtdtor_param d{};
		d.matchinfo = &info;
		hostk_match->destroy(&d);
	}
	bool once() { return fn(&skb, &par); }
};

void run_case(benchmark::State &state, const Case *c)
{
	Setup s(*c);
	// DoNotOptimize keeps the match result live, so the call is not optimised away.
	for (auto _ : state)
		benchmark::DoNotOptimize(s.once());
	// Lets the benchmark library report packets per second.
	state.SetItemsProcessed(state.iterations());
}

// Prints each case's time per packet beside its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> ns;

	// Keeps the normal console output. Only plain iteration runs, not aggregates, are recorded,
	// keyed by benchmark name.
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Iteration)
				ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
	}
	void print_ratios()
	{
		printf("\n%-22s %10s %10s %8s\n", "case", "ns/packet", "baseline",
		       "ratio");
		// Steps through the pairs: i is the case and i + 1 its baseline.
		for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i += 2) {
			double t = ns[kCases[i].name], b = ns[kCases[i + 1].name];
			printf("%-22s %10.2f %10.2f %8.2f\n", kCases[i].name, t, b,
			       b > 0 ? t / b : 0);
		}
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (hostk_module_init() != 0)
		return 1;
	// Loop mode needs exactly four arguments. It runs one named case n times with no benchmark
	// timing, so an instruction counter sees only the match.
	if (argc == 4 && strcmp(argv[1], "--loop") == 0) {
		long n = atol(argv[3]);
		for (const Case &c : kCases)
			if (strcmp(c.name, argv[2]) == 0) {
				Setup s(c);
				for (long i = 0; i < n; i++)
					benchmark::DoNotOptimize(s.once());
				hostk_module_exit();
				return 0;
			}
		fprintf(stderr, "no case %s\n", argv[2]);
		return 2;
	}
	for (const Case &c : kCases)
		benchmark::RegisterBenchmark(c.name, run_case, &c);
	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratios();
	hostk_module_exit();
	return 0;
}
