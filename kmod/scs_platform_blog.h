/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Gateway kernel: the fields live in the kernel's own structures.
 *
 *   sk_buff: blog_mark   u32, class in bits 0-2
 *            blog_flags  u8,  bit 5 (BLOG_SKB_CLASSIFIED) = classified
 *   nf_conn: blog_scs_node   list node on one rule's flow list
 *            blog_scs_owner  marker: lock of the list holding it, or NULL
 *            blog_key[2]     flow-cache key words
 *
 * The kernel unlinks a connection that is destroyed while listed, under
 * the lock its marker names.
 */
#ifndef _SCS_PLATFORM_BLOG_H
#define _SCS_PLATFORM_BLOG_H

#include <linux/version.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <net/netfilter/nf_conntrack.h>

#ifndef BLOG_SKB_CLASSIFIED
#define BLOG_SKB_CLASSIFIED	0x20
#endif

/* Exported by the gateway kernel's flow cache. */
extern void blog_lock(void);
extern void blog_unlock(void);
extern int blog_notify(int event, void *net_p, unsigned long param1,
		       unsigned long param2);
extern void blog_skip(struct sk_buff *skb, int reason);

struct scs_ct_link;

static inline bool scs_skb_classified(const struct sk_buff *skb)
{
	return skb->blog_flags & BLOG_SKB_CLASSIFIED;
}

static inline void scs_skb_set_classified(struct sk_buff *skb)
{
	skb->blog_flags |= BLOG_SKB_CLASSIFIED;
}

static inline u32 *scs_skb_class_word(struct sk_buff *skb)
{
	return &skb->blog_mark;
}

static inline struct nf_conn *scs_ct_conn(struct scs_ct_link *link)
{
	return (struct nf_conn *)link;
}

static inline bool scs_ct_listed(struct nf_conn *ct)
{
	/* Once set, only the holder clears it: a set marker stays "leave it". */
	return READ_ONCE(ct->blog_scs_owner) != NULL;
}

static inline struct scs_ct_link *scs_ct_claim(struct nf_conn *ct,
					       spinlock_t *owner)
{
	/*
	 * The caller holds @owner, not the lock of whichever list may hold
	 * the connection already, so the test and the set must be one
	 * atomic step against another rule on another CPU.
	 */
	if (cmpxchg(&ct->blog_scs_owner, NULL, owner) != NULL)
		return NULL;
	INIT_LIST_HEAD(&ct->blog_scs_node);
	return (struct scs_ct_link *)ct;
}

static inline struct list_head *scs_ct_node(struct scs_ct_link *link)
{
	return &scs_ct_conn(link)->blog_scs_node;
}

static inline struct scs_ct_link *scs_ct_of_node(struct list_head *node)
{
	return (struct scs_ct_link *)list_entry(node, struct nf_conn,
						blog_scs_node);
}

static inline bool scs_ct_unclaim(struct scs_ct_link *link)
{
	struct nf_conn *ct = scs_ct_conn(link);

	/* Release: our list_del is done before another rule may claim it. */
	smp_store_release(&ct->blog_scs_owner, NULL);
	/*
	 * Listing holds no reference; once our lock is dropped the
	 * connection may be freed.  Pin it for the notification unless it
	 * is already on its way out.
	 */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
	return refcount_inc_not_zero(&ct->ct_general.use);
#else
	return atomic_inc_not_zero(&ct->ct_general.use);
#endif
}

static inline u32 scs_ct_key(struct scs_ct_link *link, int i)
{
	return scs_ct_conn(link)->blog_key[i];
}

static inline void scs_ct_release(struct scs_ct_link *link)
{
	nf_ct_put(scs_ct_conn(link));
}

static inline int scs_platform_init(void)
{
	return 0;
}

static inline void scs_platform_exit(void)
{
}

#endif /* _SCS_PLATFORM_BLOG_H */
