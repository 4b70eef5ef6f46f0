// Several CPUs stamping packets of the same connections through two rules
// at once, and a rule removed while another keeps stamping: every
// connection ends up on exactly one list.  Meant to run under TSan.
#include "tarvo_fixture.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

namespace tarvo {
namespace {

constexpr int kConns = 48;
constexpr int kThreads = 4;
constexpr int kRounds = 60;

void stamp_all(Rule *rules[2], std::vector<Conn> &conns, unsigned seed,
	       const Bytes &pkt)
{
	std::mt19937 rng(seed);
	std::vector<int> order(conns.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	for (int round = 0; round < kRounds; round++) {
		std::shuffle(order.begin(), order.end(), rng);
		for (int i : order) {
			Skb s(pkt);
			conns[i].attach(s, rng() & 1 ? IP_CT_ESTABLISHED_REPLY
						     : IP_CT_ESTABLISHED);
			Rule *r = rules[rng() & 1];
			if (!r->run_ok(s))
				ADD_FAILURE() << "no match";
		}
	}
}

TEST_F(Tarvo, ConcurrentStampingListsEachConnectionOnce)
{
	Rule a(SCS_F_STAMP | SCS_F_SPI, 0, 0, 1), b(SCS_F_STAMP | SCS_F_SPI, 0, 0, 2);
	ASSERT_EQ(a.check(), 0);
	ASSERT_EQ(b.check(), 0);
	std::vector<Conn> conns;
	for (int i = 0; i < kConns; i++)
		conns.emplace_back(i + 1, 0);
	const Bytes esp_pkt = ipv4(IPPROTO_ESP, esp(0x100));
	const Bytes udp_pkt = ipv4(IPPROTO_UDP, udp(4500, 4500, esp(0x100)));

	Rule *both[2] = {&a, &b};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back(stamp_all, both, std::ref(conns), t,
				     t % 2 ? esp_pkt : udp_pkt);
	for (std::thread &t : threads)
		t.join();

	std::vector<nf_conn *> on_a = a.listed(), on_b = b.listed();
	std::set<nf_conn *> all(on_a.begin(), on_a.end());
	all.insert(on_b.begin(), on_b.end());
	EXPECT_EQ(on_a.size() + on_b.size(), size_t(kConns));
	EXPECT_EQ(all.size(), size_t(kConns));

	// Rule a goes away while other CPUs keep stamping through b: what a
	// held is notified once and may move over to b.
	size_t was_on_a = on_a.size();
	Rule *only_b[2] = {&b, &b};
	threads.clear();
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back(stamp_all, only_b, std::ref(conns), 100 + t,
				     esp_pkt);
	a.destroy();
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(size_t(hostk_blog_ncalls), was_on_a);

	for (Conn &c : conns) {
		Skb s(esp_pkt);
		c.attach(s);
		EXPECT_TRUE(b.run_ok(s));
	}
	on_b = b.listed();
	EXPECT_EQ(std::set<nf_conn *>(on_b.begin(), on_b.end()).size(),
		  size_t(kConns));
	EXPECT_EQ(on_b.size(), size_t(kConns));

	b.destroy();
	EXPECT_EQ(size_t(hostk_blog_ncalls), was_on_a + kConns);
	for (Conn &c : conns) {
		EXPECT_EQ(c.owner(), nullptr);
		EXPECT_EQ(c.refs(), 1);
	}
}

} // namespace
} // namespace tarvo
