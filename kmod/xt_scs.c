// SPDX-License-Identifier: GPL-2.0
/*
 * Xtables match "scs" (stream classification service): classifies IPsec
 * streams - ESP, and IKE or ESP carried in UDP - by SPI under a mask,
 * stamps matching packets with a class and a classified flag, and keeps
 * the connections it stamped on a per-rule list so that the flow cache
 * hears about each of them when the rule goes away.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/version.h>
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>
#include <linux/in.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>
#include <net/ipv6.h>
#include <net/netfilter/nf_conntrack.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif

#include "include/uapi/xt_scs.h"
#include "scs_platform.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Xtables: stream classification service");
MODULE_ALIAS("ipt_scs");
MODULE_ALIAS("ip6t_scs");

/* Connections stamped by one rule, each listed on at most one rule. */
struct scs_flow_list {
	struct list_head head;	/* oldest first */
	spinlock_t lock;	/* guards head and the markers that name it */
};

#define SCS_CLASS_BITS		0x7u
#define SCS_PORT_IKE		htons(500)
#define SCS_PORT_NATT		htons(4500)

static bool scs_port_fits(const struct udphdr *uh,
			  const struct scs_mt_info *info)
{
	if (info->flags & SCS_F_PORT) {
		__be16 port = htons(info->port);

		return uh->source == port || uh->dest == port;
	}
	return uh->source == SCS_PORT_IKE || uh->source == SCS_PORT_NATT ||
	       uh->dest == SCS_PORT_IKE || uh->dest == SCS_PORT_NATT;
}

/* SPI mode: true when the packet's SPI passes the rule's (inverted) test. */
static bool scs_spi_hit(const struct sk_buff *skb, struct xt_action_param *par,
			const struct scs_mt_info *info)
{
	struct udphdr _uh;
	const struct udphdr *uh;
	u8 _hdr[8];
	const u8 *hdr;
	u8 proto;
	bool hit;

	if (par->fragoff != 0)
		return false;

	if (xt_family(par) == NFPROTO_IPV6) {
		/*
		 * The fixed header's next header, not the one found behind
		 * extension headers: IPsec behind them is not classified.
		 */
		proto = ipv6_hdr(skb)->nexthdr;
		if (par->thoff == 0) {
			unsigned short fragoff = 0;
			int fh_flags = IP6_FH_F_AUTH;

			ipv6_find_hdr(skb, &par->thoff, -1, &fragoff,
				      &fh_flags);
			par->fragoff = fragoff;
		}
	} else {
		proto = ip_hdr(skb)->protocol;
	}

	switch (proto) {
	case IPPROTO_UDP:
		uh = skb_header_pointer(skb, par->thoff, sizeof(_uh), &_uh);
		if (!uh || !scs_port_fits(uh, info))
			return false;
		/* Fewer than 8 bytes: a NAT keepalive, nothing to classify. */
		hdr = skb_header_pointer(skb, par->thoff + sizeof(_uh),
					 sizeof(_hdr), _hdr);
		if (!hdr)
			return false;
		blog_skip((struct sk_buff *)skb, SCS_BLOG_SKIP_IPSEC);
		break;
	case IPPROTO_ESP:
		hdr = skb_header_pointer(skb, par->thoff, sizeof(_hdr), _hdr);
		if (!hdr) {
			par->hotdrop = true;
			return false;
		}
		break;
	default:
		return false;
	}

	hit = !((get_unaligned_be32(hdr) ^ info->spi) & info->spi_mask);
	return hit != !!(info->flags & SCS_F_INVERT);
}

static void scs_stamp(struct sk_buff *skb, const struct scs_mt_info *info)
{
	struct scs_flow_list *fl = info->flows;
	enum ip_conntrack_info ctinfo;
	struct scs_ct_link *link;
	struct nf_conn *ct;
	u32 *word;

	scs_skb_set_classified(skb);
	word = scs_skb_class_word(skb);
	*word = (*word & ~SCS_CLASS_BITS) | info->class_id;

	ct = nf_ct_get(skb, &ctinfo);
	/*
	 * A connection already listed stays as it is, so most packets of
	 * a stamped stream need not take the lock at all.
	 */
	if (!ct || scs_ct_listed(ct))
		return;

	spin_lock_bh(&fl->lock);
	link = scs_ct_claim(ct, &fl->lock);
	if (link)
		list_add_tail(scs_ct_node(link), &fl->head);
	spin_unlock_bh(&fl->lock);
}

static bool scs_mt(const struct sk_buff *skb, struct xt_action_param *par)
{
	const struct scs_mt_info *info = par->matchinfo;
	u8 flags = info->flags;

	if (flags & SCS_F_TEST)
		return scs_skb_classified(skb) != !!(flags & SCS_F_TEST_INVERT);

	if ((flags & SCS_F_SPI) && !scs_spi_hit(skb, par, info))
		return false;

	if (!(flags & SCS_F_STAMP))
		return false;

	/* Stamping writes the packet's own class word and flag. */
	scs_stamp((struct sk_buff *)skb, info);
	return true;
}

static int scs_mt_check(const struct xt_mtchk_param *par)
{
	struct scs_mt_info *info = par->matchinfo;
	struct scs_flow_list *fl;

	/*
	 * ebtables hands a match neither a transport header offset nor a
	 * fragment offset: SPI mode would read the packet at a garbage one.
	 */
	if ((info->flags & (SCS_F_SPI | SCS_F_TEST)) == SCS_F_SPI &&
	    par->family == NFPROTO_BRIDGE) {
		pr_info_ratelimited("no SPI classification in bridge tables\n");
		return -EINVAL;
	}

	if (!(info->flags & SCS_F_STAMP))
		return 0;

	/* class_id is ORed into the class word: wider would spill over. */
	if (info->class_id > SCS_CLASS_MAX) {
		pr_info_ratelimited("class %u out of range\n", info->class_id);
		return -EINVAL;
	}

	fl = kmalloc(sizeof(*fl), GFP_KERNEL);
	if (!fl)
		return -ENOMEM;
	INIT_LIST_HEAD(&fl->head);
	spin_lock_init(&fl->lock);
	info->flows = fl;
	return 0;
}

static void scs_flow_forget(struct scs_ct_link *link)
{
	u32 key0, key1;

	blog_lock();
	key0 = scs_ct_key(link, 0);
	key1 = scs_ct_key(link, 1);
	if (key0 || key1)
		blog_notify(SCS_BLOG_EVENT_DESTROY, scs_ct_conn(link), key0,
			    key1);
	blog_unlock();
	scs_ct_release(link);
}

static void scs_mt_destroy(const struct xt_mtdtor_param *par)
{
	struct scs_mt_info *info = par->matchinfo;
	struct scs_flow_list *fl;

	if (!(info->flags & SCS_F_STAMP) || !info->flows)
		return;
	fl = info->flows;

	/*
	 * The flow cache's lock is never taken with ours held: drop ours
	 * around each notification and take the first entry afresh, since
	 * the list may have changed meanwhile.
	 */
	spin_lock_bh(&fl->lock);
	while (!list_empty(&fl->head)) {
		struct scs_ct_link *link = scs_ct_of_node(fl->head.next);
		bool held;

		list_del(scs_ct_node(link));
		held = scs_ct_unclaim(link);
		spin_unlock_bh(&fl->lock);
		if (held)
			scs_flow_forget(link);
		spin_lock_bh(&fl->lock);
	}
	spin_unlock_bh(&fl->lock);

	info->flows = NULL;
	kfree(fl);
}

static struct xt_match scs_mt_reg __read_mostly = {
	.name		= "scs",
	.revision	= 0,
	.family		= NFPROTO_UNSPEC,
	.match		= scs_mt,
	.checkentry	= scs_mt_check,
	.destroy	= scs_mt_destroy,
	.matchsize	= sizeof(struct scs_mt_info),
	.usersize	= SCS_MT_USERSIZE,
	.me		= THIS_MODULE,
};

static int __init scs_mt_init(void)
{
	int ret;

	BUILD_BUG_ON(sizeof(struct scs_mt_info) != 24);
	BUILD_BUG_ON(offsetof(struct scs_mt_info, flows) != SCS_MT_USERSIZE);

	ret = scs_platform_init();
	if (ret)
		return ret;
	ret = xt_register_match(&scs_mt_reg);
	if (ret)
		scs_platform_exit();
	return ret;
}

static void __exit scs_mt_exit(void)
{
	xt_unregister_match(&scs_mt_reg);
	scs_platform_exit();
}

module_init(scs_mt_init);
module_exit(scs_mt_exit);
