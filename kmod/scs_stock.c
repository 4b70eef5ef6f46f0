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
#include <linux/version.h>
#include <net/net_namespace.h>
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
	/* A dying namespace has had its references let go: take no more. */
	if (!check_net(nf_ct_net(ct)) || scs_table_find(ct))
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
	bool held;

	spin_lock_bh(&scs_table_lock);
	hash_del(&link->hash);
	link->owner = NULL;
	held = link->ct != NULL;
	spin_unlock_bh(&scs_table_lock);
	/* Our reference keeps the connection until scs_ct_release(). */
	if (held)
		return true;
	/* Its reference went with its namespace: nothing left to tell. */
	kfree(link);
	return false;
}

void scs_ct_release(struct scs_ct_link *link)
{
	nf_ct_put(link->ct);
	kfree(link);
	atomic_dec(&scs_listed_count);
}

/*
 * Conntrack's teardown of a namespace waits until every connection of it
 * is freed, and may run before the namespace's tables are torn down, so
 * before their rules' destroy would drop our references.  Let go of them
 * first; the entries stay on their flow lists, without a connection,
 * until their rule goes.
 */
static void scs_stock_net_exit(struct net *net)
{
	struct nf_conn *gone[16];
	struct scs_ct_link *link;
	struct hlist_node *tmp;
	int bkt, i, n;

	do {
		n = 0;
		spin_lock_bh(&scs_table_lock);
		hash_for_each_safe(scs_table, bkt, tmp, link, hash) {
			if (!net_eq(nf_ct_net(link->ct), net))
				continue;
			hash_del(&link->hash);
			gone[n++] = link->ct;
			link->ct = NULL;
			if (n == ARRAY_SIZE(gone))
				break;
		}
		spin_unlock_bh(&scs_table_lock);
		for (i = 0; i < n; i++) {
			nf_ct_put(gone[i]);
			atomic_dec(&scs_listed_count);
		}
	} while (n == ARRAY_SIZE(gone));
}

/*
 * pre_exit methods run before any exit method.  Kernels without them run
 * exit methods in the reverse order of registration: there nf_conntrack
 * must be loaded before this module.
 */
static struct pernet_operations scs_stock_net_ops = {
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 3, 0)
	.pre_exit = scs_stock_net_exit,
#else
	.exit = scs_stock_net_exit,
#endif
};

int scs_platform_init(void)
{
	struct dentry *dir;
	int ret;

	ret = register_pernet_subsys(&scs_stock_net_ops);
	if (ret)
		return ret;

	/* The counters are for tests; the match works without them. */
	dir = debugfs_create_dir("tarvo", NULL);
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
	unregister_pernet_subsys(&scs_stock_net_ops);
	debugfs_remove_recursive(scs_debugfs);
	scs_debugfs = NULL;
	/* Rules hold the module, so every flow list is drained by now. */
	WARN_ON(!hash_empty(scs_table));
}
