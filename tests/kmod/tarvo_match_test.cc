// The "scs" match's own source on the host stand-in kernel: packet
// decisions, stamping, flow lists and the rule lifecycle.
#include "tarvo_fixture.h"

namespace tarvo {
namespace {

// Drives the scs match through its registered xt_match entry points using the fixture's Rule, Skb
// and Conn helpers. Each TEST_F loads the module in SetUp. Rules that stamp are checked before
// they run and destroyed at the end, so TearDown's allocation and lock checks balance. The tests
// cover registration, copying rules back to user space, test mode, and ESP SPI and UDP port
// matching over linear and paged layouts. They also cover IPv6 header walking, fragments, how
// stamping rewrites blog_mark, and how connections are listed on a rule's flow list and drained
// from it. kStampSpi, stamp on an SPI hit, is the flag pair most cases use.
constexpr uint8_t kStampSpi = SCS_F_STAMP | SCS_F_SPI;

// Header layouts: all linear, transport header wholly paged, and the
// transport header split between linear data and pages.
const size_t kLayouts4[] = {SIZE_MAX, 20, 23};

// A plain TEST rather than the fixture, whose SetUp asserts that loading succeeds. It calls
// hostk_reset before forcing the registration result and again afterwards, so the forced -EEXIST
// does not stay set for later tests.
TEST(TarvoModule, LoadFailsWhenRegistrationFails)
{
	hostk_reset();
	hostk_register_result = -EEXIST;
	EXPECT_EQ(hostk_module_init(), -EEXIST);
	// A failed registration must leave no match published.
	EXPECT_EQ(hostk_match, nullptr);
	hostk_reset();
}

TEST_F(Tarvo, RegistersOneMatchForBothFamilies)
{
	const xt_match *m = hostk_match;
	EXPECT_STREQ(m->name, "scs");
	EXPECT_EQ(m->revision, 0);
	// NFPROTO_UNSPEC gives one entry that serves every family, so limits that depend on the family
	// have to be enforced in check.
	EXPECT_EQ(m->family, NFPROTO_UNSPEC);
	EXPECT_EQ(m->matchsize, 24u);
	// Only the first 16 of the 24 matchsize bytes are copied back to user space. The next test
	// shows that the remaining 8 come back zeroed even while check has set flows.
	EXPECT_EQ(m->usersize, 16u);
	// Zero hooks, protocol and table place no restriction on where the rule may be used.
	EXPECT_EQ(m->hooks, 0u);
	EXPECT_EQ(m->proto, 0);
	EXPECT_EQ(m->table, nullptr);
	EXPECT_EQ(sizeof(scs_mt_info), 24u);
}

TEST_F(Tarvo, ReadingRulesBackGivesOnlyTheUserBytes)
{
	Rule r(kStampSpi, 0x11223344, 0xffffffff, 3, 4500);
	r.info.reserved = 0xa5a5a5a5;
	ASSERT_EQ(r.check(), 0);
	ASSERT_NE(r.info.flows, nullptr);
	uint8_t out[24];
	// out starts as 0xee everywhere, so the zeros expected at offsets 16 to 23 show that the copy
	// wrote them rather than left them.
	memset(out, 0xee, sizeof(out));
	hostk_match_to_user(hostk_match, &r.info, out);
	EXPECT_EQ(memcmp(out, &r.info, 16), 0);
	for (int i = 16; i < 24; i++)
		EXPECT_EQ(out[i], 0) << i;
	r.destroy();
	// destroy frees the flow list and clears the pointer, which keeps the fixture's allocation
	// count balanced.
	EXPECT_EQ(r.info.flows, nullptr);
}

TEST_F(Tarvo, TestModeReadsOnlyTheClassifiedFlag)
{
	struct Case {
		uint8_t flags;
		bool classified;
		bool match;
	} cases[] = {
		{SCS_F_TEST, true, true},
		{SCS_F_TEST, false, false},
		{SCS_F_TEST | SCS_F_TEST_INVERT, true, false},
		{SCS_F_TEST | SCS_F_TEST_INVERT, false, true},
		// Every other flag is ignored, STAMP included.
		{0xff & ~SCS_F_TEST_INVERT, true, true},
		{0xff & ~SCS_F_TEST_INVERT, false, false},
		{0xff, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << int(c.flags)
						<< " classified " << c.classified);
		// Class 5 is set, but the blog_mark check below shows that test mode never writes it, just
		// as the flags cases show STAMP being ignored there.
		Rule r(c.flags, 0, 0, 5);
		ASSERT_EQ(r.check(), 0);
		Conn conn;
		Skb s(ipv4(IPPROTO_UDP, udp(4500, 4500, esp(1))));
		conn.attach(s);
		s.skb.blog_mark = 0x1230;
		// blog_flags also carries an unrelated low bit, so the test shows that only the CLASSIFIED
		// bit is read and nothing is written back.
		s.skb.blog_flags = c.classified ? BLOG_SKB_CLASSIFIED | 1 : 1;
		EXPECT_EQ(r.run_ok(s), c.match);
		EXPECT_EQ(s.skb.blog_mark, 0x1230u);
		EXPECT_EQ(s.skb.blog_flags, c.classified ? BLOG_SKB_CLASSIFIED | 1 : 1);
		// Test mode reports no skips and lists no connection, even with a connection attached and
		// STAMP among the flags.
		EXPECT_EQ(atomic_read(&hostk_blog_skips), 0);
		EXPECT_EQ(conn.owner(), nullptr);
		r.destroy();
	}
}

TEST_F(Tarvo, TestModeSeesAnEarlierStamp)
{
	Rule stamp(kStampSpi, 7, 0xffffffff, 2);
	// Neither test-mode rule goes through check or destroy. CheckAllocatesOnlyForStampingRules
	// shows that check would give a TEST rule no flow list anyway.
	Rule test(SCS_F_TEST), untested(SCS_F_TEST | SCS_F_TEST_INVERT);
	ASSERT_EQ(stamp.check(), 0);
	Skb hit(ipv4(IPPROTO_ESP, esp(7))), miss(ipv4(IPPROTO_ESP, esp(8)));
	EXPECT_TRUE(stamp.run_ok(hit));
	EXPECT_FALSE(stamp.run_ok(miss));
	// Test mode sees the CLASSIFIED flag the stamping rule left on hit. miss was never stamped, so
	// only the inverted rule matches it.
	EXPECT_TRUE(test.run_ok(hit));
	EXPECT_FALSE(untested.run_ok(hit));
	EXPECT_FALSE(test.run_ok(miss));
	EXPECT_TRUE(untested.run_ok(miss));
	stamp.destroy();
}

TEST_F(Tarvo, EspSpiUnderMask)
{
	struct Case {
		uint32_t spi, mask;
		uint8_t extra;
		uint32_t packet_spi;
		bool match;
	} cases[] = {
		{0x1000, 0xffffffff, 0, 0x1000, true},
		{0x1000, 0xffffffff, 0, 0x1001, false},
		{0x1000, 0xffffffff, SCS_F_INVERT, 0x1000, false},
		{0x1000, 0xffffffff, SCS_F_INVERT, 0x1001, true},
		{0x1000, 0, 0, 0xdeadbeef, true},
		{0x1000, 0, SCS_F_INVERT, 0xdeadbeef, false},
		{0x12345600, 0xffffff00, 0, 0x123456ff, true},
		{0x12345600, 0xffffff00, 0, 0x123457ff, false},
		{0x80000001, 0xffffffff, 0, 0x80000001, true},
		// Rules that never stamp never match, even on a hit.
		{0x1000, 0xffffffff, SCS_F_STAMP, 0x1000, false},
	};
	// Every case runs with each layout in kLayouts4. With headlen 23, three bytes of the ESP
	// header are linear and the rest sit in 5-byte pages, so the 4-byte SPI read crosses from
	// linear data into a page.
	for (const Case &c : cases)
		for (size_t headlen : kLayouts4) {
			SCOPED_TRACE(testing::Message() << std::hex << "spi " << c.spi
				     << " mask " << c.mask << " flags " << int(c.extra)
				     << " packet " << c.packet_spi << std::dec
				     << " headlen " << headlen);
			// extra == STAMP stands for "take STAMP away".
			uint8_t flags = c.extra == SCS_F_STAMP ? SCS_F_SPI
							       : kStampSpi | c.extra;
			// Packet and rule SPI are compared under the mask. With mask 0xffffff00, 0x123456ff
			// masks to 0x12345600 and hits, while 0x123457ff masks to 0x12345700 and misses. With
			// mask 0 both sides become 0, so any SPI hits. INVERT flips each outcome.
			Rule r(flags, c.spi, c.mask, 6);
			ASSERT_EQ(r.check(), 0);
			Skb s(ipv4(IPPROTO_ESP, esp(c.packet_spi)), headlen);
			EXPECT_EQ(r.run_ok(s), c.match);
			// The packet starts with both fields 0, so a hit must leave exactly CLASSIFIED and
			// class 6, and a miss must leave both untouched.
			EXPECT_EQ(s.skb.blog_flags, c.match ? BLOG_SKB_CLASSIFIED : 0);
			EXPECT_EQ(s.skb.blog_mark, c.match ? 6u : 0u);
			r.destroy();
		}
}

TEST_F(Tarvo, ShortEspHeaderIsDropped)
{
	for (size_t len = 0; len <= 8; len++)
		for (size_t headlen : kLayouts4) {
			SCOPED_TRACE(testing::Message() << len << " bytes, headlen "
							<< headlen);
			Rule stamping(kStampSpi), plain(SCS_F_SPI);
			ASSERT_EQ(stamping.check(), 0);
			// esp(1, 0) is the bare 8-byte SPI and sequence header, which is then cut to len bytes
			// after the 20-byte IPv4 header.
			Bytes b = ipv4(IPPROTO_ESP, esp(1, 0));
			b.resize(20 + len);
			for (Rule *r : {&stamping, &plain}) {
				Skb s(b, headlen);
				Verdict v = r->run(s);
				// Hotdrop depends only on the length, not on whether the rule stamps. At exactly 8
				// bytes, only the stamping rule matches, since mask 0 accepts SPI 1.
				EXPECT_EQ(v.match, len == 8 && r == &stamping);
				EXPECT_EQ(v.hotdrop, len < 8);
			}
			stamping.destroy();
		}
}

TEST_F(Tarvo, UdpPortsAndSkipReports)
{
	struct Case {
		uint16_t sport, dport;
		uint8_t extra;
		uint16_t port;
		size_t payload;	// bytes after the UDP header
		bool qualifies;	// passes the port test with 8 bytes to read
	} cases[] = {
		{4500, 33000, 0, 0, 8, true},
		{33000, 4500, 0, 0, 8, true},
		{500, 33000, 0, 0, 8, true},
		{33000, 500, 0, 0, 100, true},
		{4501, 5000, 0, 0, 8, false},
		{5000, 4501, 0, 0, 8, false},
		{7000, 33000, SCS_F_PORT, 7000, 8, true},
		{33000, 7000, SCS_F_PORT, 7000, 8, true},
		{500, 33000, SCS_F_PORT, 7000, 8, false},
		{33000, 4500, SCS_F_PORT, 7000, 8, false},
		{4500, 4500, 0, 0, 1, false},	// NAT keepalive
		{4500, 4500, 0, 0, 7, false},
		{4500, 4500, 0, 0, 0, false},
	};
	for (const Case &c : cases)
		for (size_t headlen : kLayouts4) {
			SCOPED_TRACE(testing::Message() << c.sport << " -> " << c.dport
				     << " port " << c.port << " payload " << c.payload
				     << " headlen " << headlen);
			Bytes payload(c.payload, 0xff);
			// The payload's first four bytes hold the SPI the exact rule looks for. other differs
			// from it in one bit and misses. Payloads shorter than four bytes stay all 0xff.
			if (c.payload >= 4)
				put32(payload, 0, 0x00c0ffee);
			Bytes pkt = ipv4(IPPROTO_UDP, udp(c.sport, c.dport, payload));
			// Hits every SPI, hits the packet's SPI, misses it, never stamps.
			Rule any(kStampSpi | c.extra, 0, 0, 1, c.port);
			Rule exact(kStampSpi | c.extra, 0x00c0ffee, ~0u, 1, c.port);
			Rule other(kStampSpi | c.extra, 0x00c0fffe, ~0u, 1, c.port);
			Rule nostamp(SCS_F_SPI | c.extra, 0, 0, 1, c.port);
			Rule *rules[] = {&any, &exact, &other, &nostamp};
			bool expect[] = {c.qualifies, c.qualifies, false, false};
			// Resets the harness counters before the four rules run, so the skip count checked
			// below covers only this case.
			hostk_reset();
			for (int i = 0; i < 4; i++) {
				ASSERT_EQ(rules[i]->check(), 0);
				Skb s(pkt, headlen);
				EXPECT_EQ(rules[i]->run_ok(s), expect[i]) << "rule " << i;
				rules[i]->destroy();
			}
			// Each rule reports a skip on a qualifying packet, even other and nostamp, which then
			// don't match. A qualifying case therefore counts 4 and any other case counts 0.
			EXPECT_EQ(atomic_read(&hostk_blog_skips), c.qualifies ? 4 : 0);
			if (c.qualifies) {
				EXPECT_EQ(hostk_blog_last_reason, 5);
			}
		}
}

TEST_F(Tarvo, TruncatedUdpHeaderIsNoMatchAndNoDrop)
{
	Rule r(kStampSpi);
	ASSERT_EQ(r.check(), 0);
	Bytes b = ipv4(IPPROTO_UDP, udp(4500, 4500, Bytes(8)));
	b.resize(20 + 7);
	Skb s(b);
	// Seven bytes cannot hold the UDP header, yet unlike a short ESP header this is neither a drop
	// nor a skip report.
	Verdict v = r.run(s);
	EXPECT_FALSE(v.match);
	EXPECT_FALSE(v.hotdrop);
	EXPECT_EQ(atomic_read(&hostk_blog_skips), 0);
	r.destroy();
}

TEST_F(Tarvo, OtherProtocolsNeverMatchInSpiMode)
{
	Rule r(kStampSpi);
	ASSERT_EQ(r.check(), 0);
	// The payloads carry a well-formed ESP header and mask 0 accepts any SPI, so only the protocol
	// number rules them out.
	Skb tcp(ipv4(IPPROTO_TCP, esp(1))), ah(ipv4(IPPROTO_AH, esp(1)));
	EXPECT_FALSE(r.run_ok(tcp));
	EXPECT_FALSE(r.run_ok(ah));
	r.destroy();
}

TEST_F(Tarvo, Ipv6FindsTheTransportHeaderButNotBehindExtensions)
{
	Bytes ah(12);
	ah[0] = IPPROTO_ESP;
	ah[1] = 1;	// (1 + 2) * 4 bytes
	struct Case {
		const char *name;
		Bytes pkt;
		unsigned thoff_in;
		bool match, hotdrop;
		unsigned thoff;
		int fragoff;
	} cases[] = {
		{"esp", ipv6(50, esp(0x4242)), 0, true, false, 40, 0},
		{"esp, offset handed in", ipv6(50, esp(0x4242)), 40, true, false, 40, 0},
		{"udp 4500", ipv6(17, udp(4500, 1234, esp(0x4242))), 0, true, false, 40, 0},
		{"short esp", ipv6(50, Bytes(5)), 0, false, true, 40, 0},
		{"dest options, esp", ipv6(60, cat(ext8(50), esp(0x4242))), 0,
		 false, false, 48, 0},
		{"hop-by-hop, udp", ipv6(0, cat(ext8(17), udp(4500, 1, esp(0x4242)))),
		 0, false, false, 48, 0},
		{"auth header stops the walk", ipv6(51, cat(ah, esp(0x4242))), 0,
		 false, false, 40, 0},
		{"first fragment", ipv6(44, cat(ext8(50, 0), esp(0x4242))), 0,
		 false, false, 48, 0},
		// The walk ends at a later fragment without an offset.
		{"second fragment", ipv6(44, cat(ext8(50, 0x0100), esp(0x4242))), 0,
		 false, false, 0, 0x0100},
	};
	for (const Case &c : cases)
		for (size_t headlen : {SIZE_MAX, size_t(40), size_t(42)}) {
			SCOPED_TRACE(testing::Message() << c.name << ", headlen " << headlen);
			Rule r(kStampSpi, 0x4242, ~0u, 1);
			ASSERT_EQ(r.check(), 0);
			// Pages of 8 bytes, with headlens of 40 and 42, put the transport header wholly in
			// pages or split it with two bytes linear, mirroring kLayouts4 for IPv4.
			Skb s(c.pkt, headlen, 8);
			// thoff_in 0 asks the match to find the transport header itself, and the verdict's
			// thoff shows where the walk ended. It ends at 40 right after the fixed header, or at
			// 48 after one 8-byte extension header, where nothing matches. A fragment header with
			// a nonzero offset puts that offset in fragoff and leaves thoff at 0.
			Verdict v = r.run(s, NFPROTO_IPV6, c.thoff_in);
			EXPECT_EQ(v.match, c.match);
			EXPECT_EQ(v.hotdrop, c.hotdrop);
			EXPECT_EQ(v.thoff, c.thoff);
			EXPECT_EQ(v.fragoff, c.fragoff);
			r.destroy();
		}
}

TEST_F(Tarvo, LaterFragmentsNeverMatch)
{
	Rule r(kStampSpi);
	ASSERT_EQ(r.check(), 0);
	struct {
		Bytes pkt;
		uint8_t family;
	} cases[] = {
		{ipv4(IPPROTO_ESP, esp(1)), NFPROTO_IPV4},
		{ipv4(IPPROTO_ESP, Bytes(3)), NFPROTO_IPV4},	// short: still no drop
		{ipv4(IPPROTO_UDP, udp(4500, 4500, esp(1))), NFPROTO_IPV4},
		{ipv6(50, esp(1)), NFPROTO_IPV6},
		{ipv6(17, udp(500, 500, esp(1))), NFPROTO_IPV6},
	};
	for (auto &c : cases) {
		Skb s(c.pkt);
		// A nonzero fragment offset handed in rules out any match. Even the 3-byte ESP payload,
		// which ShortEspHeaderIsDropped shows being dropped when unfragmented, is neither dropped
		// nor stamped.
		Verdict v = r.run(s, c.family, -1, 185);
		EXPECT_FALSE(v.match);
		EXPECT_FALSE(v.hotdrop);
		EXPECT_EQ(s.skb.blog_flags, 0);
	}
	EXPECT_EQ(atomic_read(&hostk_blog_skips), 0);
	r.destroy();
}

TEST_F(Tarvo, StampWritesClassBitsAndFlagOnly)
{
	struct Case {
		uint32_t before;
		uint8_t class_id;
		uint32_t after;
	} cases[] = {
		{0xabcdef0f, 5, 0xabcdef0d},
		{0, 7, 7},
		{0xffffffff, 0, 0xfffffff8},
	};
	// The class fills the low three bits of blog_mark and the other bits are kept. For example,
	// 0xabcdef0f with class 5 clears bits 0 to 2 to give 0xabcdef08, then ORs in 5 to give
	// 0xabcdef0d.
	for (const Case &c : cases) {
		// Neither SPI nor TEST: every packet is stamped, whatever it is.
		Rule r(SCS_F_STAMP | SCS_F_PORT | SCS_F_INVERT, 0, 0, c.class_id);
		ASSERT_EQ(r.check(), 0);
		Skb s(ipv4(IPPROTO_TCP, Bytes(20)));
		s.skb.blog_mark = c.before;
		s.skb.blog_flags = 0x41;
		s.skb.mark = 0x5a5a;
		EXPECT_TRUE(r.run_ok(s));
		EXPECT_EQ(s.skb.blog_mark, c.after);
		// Only the CLASSIFIED bit is added to blog_flags, keeping the unrelated 0x41 bits, and
		// skb->mark is never written.
		EXPECT_EQ(s.skb.blog_flags, 0x41 | BLOG_SKB_CLASSIFIED);
		EXPECT_EQ(s.skb.mark, 0x5a5au);
		r.destroy();
	}
}

TEST_F(Tarvo, ConnectionIsListedOnceOnTheFirstStampingRule)
{
	Rule a(kStampSpi, 0, 0, 1), b(SCS_F_STAMP, 0, 0, 2);
	ASSERT_EQ(a.check(), 0);
	ASSERT_EQ(b.check(), 0);
	Conn c1, c2;
	for (int i = 0; i < 10; i++)
		for (Conn *c : {&c1, &c2}) {
			Skb s(ipv4(IPPROTO_ESP, esp(i)));
			c->attach(s, i % 2 ? IP_CT_ESTABLISHED_REPLY : IP_CT_NEW);
			EXPECT_TRUE(a.run_ok(s));
			EXPECT_TRUE(b.run_ok(s));
			// b runs after a, so its class 2 overwrites a's class 1 in the mark.
			EXPECT_EQ(s.skb.blog_mark, 2u);
		}
	// Each connection stays on the first rule that listed it, in the order first seen, across ten
	// packets in both directions. b stamps too but lists nothing.
	EXPECT_EQ(a.listed(), (std::vector<nf_conn *>{&c1.ct, &c2.ct}));
	EXPECT_TRUE(b.listed().empty());
	// Listing takes no reference in the gateway kernel.
	EXPECT_EQ(c1.refs(), 1);

	// Without a connection the packet is stamped and nothing is listed.
	Skb s(ipv4(IPPROTO_ESP, esp(1)));
	EXPECT_TRUE(b.run_ok(s));
	EXPECT_EQ(s.skb.blog_flags, BLOG_SKB_CLASSIFIED);
	EXPECT_TRUE(b.listed().empty());
	a.destroy();
	b.destroy();
}

TEST_F(Tarvo, CheckAllocatesOnlyForStampingRules)
{
	struct Case {
		uint8_t flags;
		uint8_t class_id;
		int fail_allocs;
		int result;
		bool has_list;
		uint8_t family = NFPROTO_IPV4;
	} cases[] = {
		{SCS_F_SPI, 200, 0, 0, false},	// class unused: left alone
		{SCS_F_TEST, 0, 1, 0, false},
		{0, 0, 0, 0, false},
		{SCS_F_STAMP, 7, 0, 0, true},
		{kStampSpi, 8, 0, -EINVAL, false},
		{SCS_F_STAMP, 255, 0, -EINVAL, false},
		{kStampSpi, 3, 1, -ENOMEM, false},
		// Bridge tables give no transport offset: no SPI mode there.
		{kStampSpi, 3, 0, -EINVAL, false, NFPROTO_BRIDGE},
		{SCS_F_SPI, 0, 0, -EINVAL, false, NFPROTO_BRIDGE},
		{SCS_F_STAMP, 3, 0, 0, true, NFPROTO_BRIDGE},
		{SCS_F_TEST | SCS_F_SPI, 0, 0, 0, false, NFPROTO_BRIDGE},
		{kStampSpi, 3, 0, 0, true, NFPROTO_IPV6},
	};
	// An arbitrary nonzero value placed in the private slot of rules that do not stamp. check must
	// leave it exactly as it was.
	const uint64_t sentinel = 0x5eed5eed5eed5eedull;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " class "
						<< int(c.class_id) << " family "
						<< int(c.family));
		Rule r(c.flags, 0, 0, c.class_id);
		bool stamping = c.flags & SCS_F_STAMP;
		// Userspace junk in the private slot must never be followed.
		r.info.flows_slot = stamping ? 0 : sentinel;
		// fail_allocs makes allocation fail during check. The TEST case still returns 0 with a
		// failure armed, which shows that check allocates nothing for it.
		hostk_kmalloc_fail = c.fail_allocs;
		EXPECT_EQ(r.check(c.family), c.result);
		hostk_kmalloc_fail = 0;
		if (c.has_list) {
			ASSERT_NE(r.info.flows, nullptr);
			EXPECT_TRUE(r.listed().empty());
		} else {
			// A rule that gets no list keeps its slot unchanged. Stamping rules that fail keep the
			// 0 set above, and every other rule keeps the sentinel.
			EXPECT_EQ(r.info.flows_slot, stamping ? 0 : sentinel);
		}
		if (c.result == 0)
			r.destroy();
		// Every case, passing or failing, ends with allocations balanced, so a failing check frees
		// whatever it allocated.
		EXPECT_EQ(hostk_kmalloc_live, live_before);
	}
	// hostk_blog_locks stays 0 across all cases, so neither check nor the destroy of an empty list
	// takes that lock.
	EXPECT_EQ(hostk_blog_locks, 0);
}

TEST_F(Tarvo, DestroyNotifiesEachConnectionWithAKey)
{
	Rule idle(SCS_F_STAMP);
	ASSERT_EQ(idle.check(), 0);
	idle.destroy();
	EXPECT_EQ(hostk_blog_locks, 0);

	Rule r(kStampSpi);
	ASSERT_EQ(r.check(), 0);
	Conn conns[] = {Conn(0, 0), Conn(7, 0), Conn(0, 9), Conn(3, 4)};
	for (Conn &c : conns) {
		Skb s(ipv4(IPPROTO_ESP, esp(1)));
		c.attach(s);
		ASSERT_TRUE(r.run_ok(s));
	}
	ASSERT_EQ(r.listed().size(), 4u);
	r.destroy();
	EXPECT_EQ(r.info.flows, nullptr);

	// Four connections are listed and three are notified in list order. conns[0], whose two key
	// words are both 0, gets no call. Each call passes the connection and both of its key words.
	ASSERT_EQ(hostk_blog_ncalls, 3);
	for (int i = 0; i < 3; i++) {
		const hostk_blog_call &call = hostk_blog_calls[i];
		Conn &c = conns[i + 1];
		EXPECT_EQ(call.event, 0);
		EXPECT_EQ(call.net_p, &c.ct);
		EXPECT_EQ(call.p1, c.ct.blog_key[0]);
		EXPECT_EQ(call.p2, c.ct.blog_key[1]);
		// Each connection holds 2 references during its call and is back at 1 afterwards, so
		// destroy pins it for the call and then drops the pin.
		EXPECT_EQ(call.refs, 2) << "connection not pinned during the call";
	}
	for (Conn &c : conns) {
		EXPECT_EQ(c.owner(), nullptr);
		EXPECT_EQ(c.refs(), 1);
	}
	// Dropping the pin never released a connection's last reference.
	EXPECT_EQ(atomic_read(&hostk_ct_destroyed), 0);
}

TEST_F(Tarvo, DestroySkipsAConnectionAlreadyBeingFreed)
{
	Rule r(SCS_F_STAMP);
	ASSERT_EQ(r.check(), 0);
	Conn live(1, 1), dying(2, 2);
	for (Conn *c : {&dying, &live}) {
		Skb s(ipv4(IPPROTO_TCP, Bytes(20)));
		c->attach(s);
		ASSERT_TRUE(r.run_ok(s));
	}
	// Conntrack dropped its last reference; the kernel will unlink it.
	atomic_set(&dying.ct.ct_general.use, 0);
	// dying already has 0 references, so destroy neither notifies it nor pins it. It is still
	// unlinked, its owner is cleared and its count stays 0.
	r.destroy();
	ASSERT_EQ(hostk_blog_ncalls, 1);
	EXPECT_EQ(hostk_blog_calls[0].net_p, &live.ct);
	EXPECT_EQ(dying.owner(), nullptr);
	EXPECT_EQ(dying.refs(), 0);
	EXPECT_EQ(atomic_read(&hostk_ct_destroyed), 0);
}

TEST_F(Tarvo, TableReplaceStartsEmptyAndDrainsTheOldRule)
{
	Rule old_rule(kStampSpi, 0, 0, 4);
	ASSERT_EQ(old_rule.check(), 0);
	Conn c1(11), c2(12);
	for (Conn *c : {&c1, &c2}) {
		Skb s(ipv4(IPPROTO_ESP, esp(1)));
		c->attach(s);
		ASSERT_TRUE(old_rule.run_ok(s));
	}
	// The kernel checks the new table's copy of the rule, then destroys
	// the old one.
	Rule new_rule = old_rule;
	// The copy starts out carrying old_rule's flows pointer. check gives it a fresh empty list
	// instead, as the two checks after it show.
	ASSERT_EQ(new_rule.check(), 0);
	EXPECT_NE(new_rule.info.flows, old_rule.info.flows);
	EXPECT_TRUE(new_rule.listed().empty());
	{
		Skb s(ipv4(IPPROTO_ESP, esp(1)));
		c1.attach(s);
		EXPECT_TRUE(new_rule.run_ok(s));
		EXPECT_TRUE(new_rule.listed().empty());	// still the old rule's
	}
	// Destroying the old rule notifies its connections in list order and releases them, after
	// which c1 can be listed on the new rule.
	old_rule.destroy();
	ASSERT_EQ(hostk_blog_ncalls, 2);
	EXPECT_EQ(hostk_blog_calls[0].p1, 11u);
	EXPECT_EQ(hostk_blog_calls[1].p1, 12u);

	Skb s(ipv4(IPPROTO_ESP, esp(1)));
	c1.attach(s);
	EXPECT_TRUE(new_rule.run_ok(s));
	EXPECT_EQ(new_rule.listed(), std::vector<nf_conn *>{&c1.ct});
	new_rule.destroy();
	// Destroying new_rule notifies c1 once more, making three calls in all.
	EXPECT_EQ(hostk_blog_ncalls, 3);
}

} // namespace
} // namespace tarvo
