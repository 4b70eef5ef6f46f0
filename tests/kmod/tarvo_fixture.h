// Packets as bytes, rules and connections for driving the "scs" match
// through its registered xt_match on the host stand-in kernel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hostk.h"
#include "include/uapi/xt_scs.h"

namespace tarvo {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, size_t at, uint16_t v)
{
	b[at] = v >> 8;
	b[at + 1] = v & 0xff;
}

inline void put32(Bytes &b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = v >> (24 - 8 * i);
}

inline Bytes cat(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// 20-byte IPv4 header and payload.
inline Bytes ipv4(uint8_t proto, const Bytes &l4)
{
	Bytes b(20);
	b[0] = 0x45;
	put16(b, 2, 20 + l4.size());
	b[8] = 64;
	b[9] = proto;
	put32(b, 12, 0xc0a80001);
	put32(b, 16, 0xc0a80002);
	return cat(b, l4);
}

// 40-byte IPv6 header; rest holds any extension headers and the payload.
inline Bytes ipv6(uint8_t nexthdr, const Bytes &rest)
{
	Bytes b(40);
	b[0] = 0x60;
	put16(b, 4, rest.size());
	b[6] = nexthdr;
	b[7] = 64;
	b[23] = 1;
	b[39] = 2;
	return cat(b, rest);
}

// An 8-byte extension header (options, or a fragment header) before nexthdr.
inline Bytes ext8(uint8_t nexthdr, uint16_t frag_off = 0)
{
	Bytes b(8);
	b[0] = nexthdr;
	put16(b, 2, frag_off);
	return b;
}

inline Bytes esp(uint32_t spi, size_t extra = 16)
{
	Bytes b(8 + extra, 0xab);
	put32(b, 0, spi);
	put32(b, 4, 1);
	return b;
}

inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload)
{
	Bytes b(8);
	put16(b, 0, sport);
	put16(b, 2, dport);
	put16(b, 4, 8 + payload.size());
	return cat(b, payload);
}

// A packet buffer: the first headlen bytes linear, the rest in pages of
// page bytes each (small pages make reads cross page boundaries).
struct Skb {
	Bytes linear;
	std::vector<Bytes> pages;
	sk_buff skb{};

	explicit Skb(const Bytes &bytes, size_t headlen = SIZE_MAX,
		     size_t page = 5)
	{
		headlen = std::min(headlen, bytes.size());
		linear.assign(bytes.begin(), bytes.begin() + headlen);
		for (size_t at = headlen; at < bytes.size(); at += page) {
			// The last page takes whatever is left.
			size_t end = pages.size() + 1 == HOSTK_MAX_FRAGS
					     ? bytes.size()
					     : std::min(at + page, bytes.size());
			pages.emplace_back(bytes.begin() + at, bytes.begin() + end);
			at = end - page;
		}
		skb.head = skb.data = linear.data();
		skb.len = bytes.size();
		skb.data_len = bytes.size() - headlen;
		skb.nr_frags = pages.size();
		for (size_t i = 0; i < pages.size(); i++)
			skb.frags[i] = {pages[i].data(), (unsigned)pages[i].size()};
	}
};

// A connection record, holding one reference as conntrack would.
struct Conn {
	nf_conn ct{};

	explicit Conn(uint32_t key0 = 1, uint32_t key1 = 0)
	{
		atomic_set(&ct.ct_general.use, 1);
		ct.blog_key[0] = key0;
		ct.blog_key[1] = key1;
	}
	int refs() { return atomic_read(&ct.ct_general.use); }
	spinlock_t *owner() { return READ_ONCE(ct.blog_scs_owner); }
	void attach(Skb &s, ip_conntrack_info info = IP_CT_ESTABLISHED)
	{
		s.skb._nfct = reinterpret_cast<unsigned long>(&ct) | info;
	}
};

// The rule's private list record as xt_scs.c lays it out.
struct FlowList {
	list_head head;
	spinlock_t lock;
};

struct Verdict {
	bool match;
	bool hotdrop;
	unsigned int thoff;
	int fragoff;
};

struct Rule {
	scs_mt_info info{};

	Rule(uint8_t flags, uint32_t spi = 0, uint32_t mask = 0,
	     uint8_t class_id = 0, uint16_t port = 0)
	{
		info.flags = flags;
		info.spi = spi;
		info.spi_mask = mask;
		info.class_id = class_id;
		info.port = port;
	}

	int check(uint8_t family = NFPROTO_IPV4)
	{
		xt_mtchk_param p{};
		p.table = "mangle";
		p.match = hostk_match;
		p.matchinfo = &info;
		p.family = family;
		return hostk_match->checkentry(&p);
	}

	void destroy()
	{
		xt_mtdtor_param p{};
		p.match = hostk_match;
		p.matchinfo = &info;
		hostk_match->destroy(&p);
	}

	Verdict run(Skb &s, uint8_t family = NFPROTO_IPV4, int thoff = -1,
		    int fragoff = 0)
	{
		nf_hook_state state{family};
		xt_action_param p{};
		p.match = hostk_match;
		p.matchinfo = &info;
		p.state = &state;
		p.fragoff = fragoff;
		p.thoff = thoff >= 0 ? thoff : (family == NFPROTO_IPV6 ? 0 : 20);
		bool m = hostk_match->match(&s.skb, &p);
		return {m, p.hotdrop, p.thoff, p.fragoff};
	}

	bool run_ok(Skb &s, uint8_t family = NFPROTO_IPV4)
	{
		Verdict v = run(s, family);
		EXPECT_FALSE(v.hotdrop);
		return v.match;
	}

	FlowList *flows() { return reinterpret_cast<FlowList *>(info.flows); }

	// Connections on this rule's list, oldest first, each of whose markers
	// must name this list.
	std::vector<nf_conn *> listed()
	{
		std::vector<nf_conn *> out;
		FlowList *fl = flows();
		for (list_head *n = fl->head.next; n != &fl->head; n = n->next) {
			nf_conn *ct = container_of(n, nf_conn, blog_scs_node);
			EXPECT_EQ(ct->blog_scs_owner, &fl->lock);
			out.push_back(ct);
			if (out.size() > 100000)
				throw std::runtime_error("list loops");
		}
		return out;
	}
};

// Loads the module on the stand-in kernel for each test; checks nothing is
// left allocated and no lock rule was broken.
class Tarvo : public ::testing::Test {
protected:
	long live_before = 0;

	void SetUp() override
	{
		hostk_reset();
		live_before = hostk_kmalloc_live;
		ASSERT_EQ(hostk_module_init(), 0);
		ASSERT_NE(hostk_match, nullptr);
	}
	void TearDown() override
	{
		hostk_module_exit();
		EXPECT_EQ(hostk_match, nullptr);
		EXPECT_EQ(hostk_kmalloc_live, live_before);
		EXPECT_EQ(hostk_blog_violations, 0);
	}
};

} // namespace tarvo
