/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stock kernel: no flow cache and no spare fields in sk_buff or nf_conn.
 *
 * Packet: both values live in skb->mark, the other mark bits are kept:
 *   bits 0-2  class (SCS_STOCK_CLASS_MASK)
 *   bit 31    classified flag (SCS_STOCK_CLASSIFIED)
 *
 * Connection: a module-private table holds one entry per listed
 * connection (its list node, marker and key words) and a conntrack
 * reference on it, dropped when the connection leaves its flow list; so
 * a listed connection stays allocated until its rule is removed, or until
 * its network namespace goes away (conntrack waits for those).
 *
 * Flow cache: counters only, in debugfs under tarvo/ (skip, notify,
 * listed).  The module works without debugfs.
 */
#ifndef _SCS_PLATFORM_STOCK_H
#define _SCS_PLATFORM_STOCK_H

#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <net/netfilter/nf_conntrack.h>

#define SCS_STOCK_CLASS_MASK	0x00000007u
#define SCS_STOCK_CLASSIFIED	0x80000000u

void blog_lock(void);
void blog_unlock(void);
int blog_notify(int event, void *net_p, unsigned long param1,
		unsigned long param2);
void blog_skip(struct sk_buff *skb, int reason);

static inline bool scs_skb_classified(const struct sk_buff *skb)
{
	return skb->mark & SCS_STOCK_CLASSIFIED;
}

static inline void scs_skb_set_classified(struct sk_buff *skb)
{
	skb->mark |= SCS_STOCK_CLASSIFIED;
}

static inline u32 *scs_skb_class_word(struct sk_buff *skb)
{
	return &skb->mark;
}

struct scs_ct_link {
	struct hlist_node hash;		/* in the table while listed */
	struct list_head node;		/* on the owner's flow list */
	spinlock_t *owner;		/* marker */
	struct nf_conn *ct;		/* referenced; NULL once let go of */
	u32 key[2];
};

/* The table needs its lock to be read; scs_ct_claim() decides. */
static inline bool scs_ct_listed(struct nf_conn *ct)
{
	return false;
}

struct scs_ct_link *scs_ct_claim(struct nf_conn *ct, spinlock_t *owner);
bool scs_ct_unclaim(struct scs_ct_link *link);
void scs_ct_release(struct scs_ct_link *link);

static inline struct list_head *scs_ct_node(struct scs_ct_link *link)
{
	return &link->node;
}

static inline struct scs_ct_link *scs_ct_of_node(struct list_head *node)
{
	return list_entry(node, struct scs_ct_link, node);
}

static inline struct nf_conn *scs_ct_conn(struct scs_ct_link *link)
{
	return link->ct;
}

static inline u32 scs_ct_key(struct scs_ct_link *link, int i)
{
	return link->key[i];
}

int scs_platform_init(void);
void scs_platform_exit(void);

#endif /* _SCS_PLATFORM_STOCK_H */
