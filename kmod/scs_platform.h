/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the "scs" match needs from the kernel around it beyond stock
 * netfilter: the per-packet class word and classified flag, the
 * per-connection flow-list link (list node, membership marker, two
 * flow-cache key words) and the flow cache itself.
 *
 * The match reaches all of it through the operations below, so its own
 * code is the same on every kernel.  Two implementations:
 *   scs_platform_blog.h  - the gateway kernel, which carries the fields
 *                          in sk_buff and nf_conn and exports blog_*;
 *                          selected with CONFIG_TARVO_PLATFORM_BLOG=y.
 *   scs_platform_stock.h - a stock kernel (the default): skb->mark and a
 *                          module-private connection table.
 *
 * Each implementation provides:
 *
 *   bool scs_skb_classified(const struct sk_buff *skb);
 *   void scs_skb_set_classified(struct sk_buff *skb);
 *   u32 *scs_skb_class_word(struct sk_buff *skb);
 *	The word whose low 3 bits are the packet's class.
 *
 *   struct scs_ct_link;
 *	A connection as seen by a flow list.
 *   bool scs_ct_listed(struct nf_conn *ct);
 *	Lockless hint, no lock held: true when the connection is on a flow
 *	list.  False may be stale; scs_ct_claim() decides then.
 *   struct scs_ct_link *scs_ct_claim(struct nf_conn *ct, spinlock_t *owner);
 *	Called with @owner held.  Atomically tests the connection's marker
 *	and, when clear, sets it to @owner and returns the link with its
 *	list node initialised, for the caller to append.  NULL when the
 *	connection is on a flow list already (this one or another).
 *   struct list_head *scs_ct_node(struct scs_ct_link *link);
 *   struct scs_ct_link *scs_ct_of_node(struct list_head *node);
 *   bool scs_ct_unclaim(struct scs_ct_link *link);
 *	Called with the owning list's lock held, after list_del: clears the
 *	marker.  True when the link stays valid after the lock is dropped,
 *	until scs_ct_release(); false when the connection is already being
 *	freed (or was let go of) and neither it nor the link may be touched
 *	any more.
 *   struct nf_conn *scs_ct_conn(struct scs_ct_link *link);
 *   u32 scs_ct_key(struct scs_ct_link *link, int i);
 *	The connection's flow-cache key words, i = 0 or 1.
 *   void scs_ct_release(struct scs_ct_link *link);
 *
 *   void blog_lock(void);
 *   void blog_unlock(void);
 *   int blog_notify(int event, void *net_p, unsigned long p1, unsigned long p2);
 *   void blog_skip(struct sk_buff *skb, int reason);
 *
 *   int scs_platform_init(void);
 *   void scs_platform_exit(void);
 */
#ifndef _SCS_PLATFORM_H
#define _SCS_PLATFORM_H

#define SCS_BLOG_SKIP_IPSEC	5	/* blog_skip reason: IPsec over UDP */
#define SCS_BLOG_EVENT_DESTROY	0	/* blog_notify event: flow unlisted */

#ifdef TARVO_PLATFORM_BLOG
#include "scs_platform_blog.h"
#else
#include "scs_platform_stock.h"
#endif

#endif /* _SCS_PLATFORM_H */
