// SPDX-License-Identifier: GPL-2.0
/*
 * Stock-kernel stand-ins for what the gateway kernel provides to the
 * "scs" match: a table for the per-connection flow-list fields and a
 * flow cache reduced to counters.  See scs_platform_stock.h.
 */
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/hashtable.h>
#include <linux/debugfs.h>
#include <linux/atomic.h>
#include <linux/err.h>
#include "scs_platform.h"

/*
 * One lock for the whole table: taken inside a flow list's lock, never
 * the other way round, and never together with the flow-cache lock.
 */
static DEFINE_SPINLOCK(scs_table_lock);
static DEFINE_HASHTABLE(scs_table, 8);

static DEFINE_SPINLOCK(scs_blog_lock);
static atomic_t scs_skip_count = ATOMIC_INIT(0);
static atomic_t scs_notify_count = ATOMIC_INIT(0);
static atomic_t scs_listed_count = ATOMIC_INIT(0);
static atomic_t scs_key_seq = ATOMIC_INIT(0);
static struct dentry *scs_debugfs;

void blog_lock(void)
{
	spin_lock_bh(&scs_blog_lock);
}

void blog_unlock(void)
{
	spin_unlock_bh(&scs_blog_lock);
}

int blog_notify(int event, void *net_p, unsigned long param1,
		unsigned long param2)
{
	atomic_inc(&scs_notify_count);
	return 0;
}

void blog_skip(struct sk_buff *skb, int reason)
{
	atomic_inc(&scs_skip_count);
}

static struct scs_ct_link *scs_table_find(struct nf_conn *ct)
{
	struct scs_ct_link *link;

	hash_for_each_possible(scs_table, link, hash, (unsigned long)ct)
		if (link->ct == ct)
			return link;
	return NULL;
}

struct scs_ct_link *scs_ct_claim(struct nf_conn *ct, spinlock_t *owner)
{
	struct scs_ct_link *link = NULL;
	u32 key;

	spin_lock_bh(&scs_table_lock);
	if (scs_table_find(ct))
		goto out;
	/* No field in nf_conn to use: this is the one allocation we need. */
	link = kmalloc(sizeof(*link), GFP_ATOMIC);
	if (!link)
		goto out;
	nf_conntrack_get(&ct->ct_general);
	link->ct = ct;
	link->owner = owner;
	/* A flow cache would have keyed the flow; give it a non-zero key. */
	do
		key = atomic_inc_return(&scs_key_seq);
	while (!key);
	link->key[0] = key;
	link->key[1] = 0;
	INIT_LIST_HEAD(&link->node);
	hash_add(scs_table, &link->hash, (unsigned long)ct);
	atomic_inc(&scs_listed_count);
out:
	spin_unlock_bh(&scs_table_lock);
	return link;
}

bool scs_ct_unclaim(struct scs_ct_link *link)
{
	spin_lock_bh(&scs_table_lock);
	hash_del(&link->hash);
	link->owner = NULL;
	spin_unlock_bh(&scs_table_lock);
	/* Our reference keeps the connection until scs_ct_release(). */
	return true;
}

void scs_ct_release(struct scs_ct_link *link)
{
	nf_ct_put(link->ct);
	kfree(link);
	atomic_dec(&scs_listed_count);
}

int scs_platform_init(void)
{
	struct dentry *dir = debugfs_create_dir("tarvo", NULL);

	/* The counters are for tests; the match works without them. */
	if (IS_ERR_OR_NULL(dir))
		return 0;
	scs_debugfs = dir;
	debugfs_create_atomic_t("skip", 0444, dir, &scs_skip_count);
	debugfs_create_atomic_t("notify", 0444, dir, &scs_notify_count);
	debugfs_create_atomic_t("listed", 0444, dir, &scs_listed_count);
	return 0;
}

void scs_platform_exit(void)
{
	debugfs_remove_recursive(scs_debugfs);
	scs_debugfs = NULL;
	/* Rules hold the module, so every flow list is drained by now. */
	WARN_ON(!hash_empty(scs_table));
}
