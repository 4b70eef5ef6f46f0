/* Host stand-in kernel: the out-of-line parts of hostk/hostk.h. */
#include <hostk/hostk.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

int hostk_printk_count;
int hostk_kmalloc_fail;
long hostk_kmalloc_live;
/* Per thread, so one thread's locks never count against another thread's blog_lock call. */
__thread int hostk_spins_held;
atomic_t hostk_ct_destroyed;
struct xt_match *hostk_match;
int hostk_register_result;

struct hostk_blog_call hostk_blog_calls[HOSTK_BLOG_MAX];
int hostk_blog_ncalls;
int hostk_blog_locks;
int hostk_blog_violations;
atomic_t hostk_blog_skips;
int hostk_blog_last_reason;
static pthread_mutex_t hostk_blog_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Set only while this thread holds hostk_blog_mutex. blog_notify relies on it to reject calls made
   outside the lock. */
static __thread bool hostk_blog_held;

void hostk_printk(const char *fmt, ...)
{
	va_list ap;

	__atomic_add_fetch(&hostk_printk_count, 1, __ATOMIC_RELAXED);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}

/* Each call made while hostk_kmalloc_fail is positive uses up one failure. Setting it to 2 makes
   the next two calls return NULL and the third succeed. A failed call leaves hostk_kmalloc_live
   unchanged. */
void *kmalloc(size_t size, gfp_t flags)
{
	void *p;

	(void)flags;
	if (hostk_kmalloc_fail > 0) {
		hostk_kmalloc_fail--;
		return NULL;
	}
	p = malloc(size);
	if (p)
		__atomic_add_fetch(&hostk_kmalloc_live, 1, __ATOMIC_RELAXED);
	return p;
}

/* NULL is ignored and not counted, matching kmalloc, which counts only successful allocations. */
void kfree(const void *p)
{
	if (!p)
		return;
	__atomic_sub_fetch(&hostk_kmalloc_live, 1, __ATOMIC_RELAXED);
	free((void *)p);
}

void spin_lock_init(spinlock_t *l)
{
	pthread_spin_init(&l->s, PTHREAD_PROCESS_PRIVATE);
}

void spin_lock_bh(spinlock_t *l)
{
	pthread_spin_lock(&l->s);
	hostk_spins_held++;
}

void spin_unlock_bh(spinlock_t *l)
{
	/* The count drops before the unlock, so it never reports the lock as free while it is still
	   held. */
	hostk_spins_held--;
	pthread_spin_unlock(&l->s);
}

/* The range check is written as offset > len - len so that offset + len cannot overflow. For
   example, with headlen 100, one 200-byte fragment, offset 90 and len 30, 10 bytes come from the
   linear area, then fragment 0 spans 100..300 and supplies 20 bytes from its start. Fragments that
   do not cover the range give -EFAULT. */
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	unsigned char *out = to;
	int start = (int)skb_headlen(skb);
	unsigned int i;

	if (offset < 0 || len < 0 || offset > (int)skb->len - len)
		return -EFAULT;
	if (offset < start) {
		int n = start - offset < len ? start - offset : len;

		memcpy(out, skb->data + offset, n);
		out += n;
		offset += n;
		len -= n;
	}
	for (i = 0; len > 0 && i < skb->nr_frags; i++) {
		int end = start + (int)skb->frags[i].size;

		if (offset < end) {
			int n = end - offset < len ? end - offset : len;

			memcpy(out, skb->frags[i].data + (offset - start), n);
			out += n;
			offset += n;
			len -= n;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

struct ipv6_opt_hdr {
	u8 nexthdr;
	u8 hdrlen;
};

/* NEXTHDR_NONE is included, but every caller here also tests for it separately, so it ends a walk
   rather than being skipped. */
static bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING ||
	       nexthdr == NEXTHDR_FRAGMENT || nexthdr == NEXTHDR_AUTH ||
	       nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

/*
 * Walks the extension headers from the fixed header (or from the IPv6
 * header at *offset when non-zero) to @target, or with @target < 0 to the
 * first header that is not an extension header.  A non-first fragment
 * ends the walk and reports its offset; with IP6_FH_F_AUTH and
 * @target < 0 the walk stops at an authentication header.
 */
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
		  unsigned short *fragoff, int *flags)
{
	unsigned int start = skb_network_offset(skb) + sizeof(struct ipv6hdr);
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	bool found;

	if (fragoff)
		*fragoff = 0;
	/* A non-zero *offset points at an inner IPv6 header, whose version nibble must be 6, and the
	   walk starts after it. */
	if (*offset) {
		struct ipv6hdr _ip6;
		const struct ipv6hdr *ip6;

		ip6 = skb_header_pointer(skb, *offset, sizeof(_ip6), &_ip6);
		if (!ip6 || (ip6->priority_version >> 4) != 6)
			return -EBADMSG;
		start = *offset + sizeof(struct ipv6hdr);
		nexthdr = ip6->nexthdr;
	}

	do {
		struct ipv6_opt_hdr _hdr;
		const struct ipv6_opt_hdr *hp;
		unsigned int hdrlen;

		/* When the current header is the target, the loop body still validates it. The end of the
		   body then leaves start on the target's own offset. */
		found = nexthdr == target;
		if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		hp = skb_header_pointer(skb, start, sizeof(_hdr), &_hdr);
		if (!hp)
			return -EBADMSG;

		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 _fo;
			const __be16 *fp;
			unsigned short fo;

			if (flags)
				*flags |= IP6_FH_F_FRAG;
			fp = skb_header_pointer(skb, start + 2, sizeof(_fo),
						&_fo);
			if (!fp)
				return -EBADMSG;
			/* Masking off the three flag bits leaves the offset in bytes. For example, a field of
			   0x00b9 gives 184, a non-first fragment, whose later headers are not in this packet. */
			fo = ntohs(*fp) & ~0x7;
			if (fo) {
				/* With target < 0 and an upper-layer protocol next, the walk reports that protocol
				   and the fragment offset without updating *offset. */
				if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) ||
						   hp->nexthdr == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = fo;
					return hp->nexthdr;
				}
				if (!found)
					return -ENOENT;
				if (fragoff)
					*fragoff = fo;
				break;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			/* Authentication header length counts 4-byte units minus 2, so hdrlen 4 means (4+2)<<2
			   = 24 bytes. */
			hdrlen = (hp->hdrlen + 2) << 2;
		} else {
			/* Other extension headers count 8-byte units beyond the first 8, so hdrlen 0 means 8
			   bytes. */
			hdrlen = (hp->hdrlen + 1) << 3;
		}

		if (!found) {
			nexthdr = hp->nexthdr;
			start += hdrlen;
		}
	} while (!found);

	*offset = start;
	return nexthdr;
}

int xt_register_match(struct xt_match *m)
{
	/* A non-zero hostk_register_result makes registration fail with that value and leaves
	   hostk_match unchanged. */
	if (hostk_register_result)
		return hostk_register_result;
	hostk_match = m;
	return 0;
}

void xt_unregister_match(struct xt_match *m)
{
	if (hostk_match == m)
		hostk_match = NULL;
}

void hostk_match_to_user(const struct xt_match *m, const void *info, void *out)
{
	/* usersize 0 means the whole matchsize is copied. Otherwise the bytes past usersize read back
	   as zero. */
	unsigned int n = m->usersize ? m->usersize : m->matchsize;

	memcpy(out, info, n);
	memset((char *)out + n, 0, m->matchsize - n);
}

/* A violation is counted, but the lock is still taken, so a test sees the ordering error without a
   deadlock in the test itself. */
void blog_lock(void)
{
	/* Never with a flow list's lock held: the two locks do not nest. */
	if (hostk_spins_held)
		__atomic_add_fetch(&hostk_blog_violations, 1, __ATOMIC_RELAXED);
	pthread_mutex_lock(&hostk_blog_mutex);
	hostk_blog_held = true;
	hostk_blog_locks++;
}

void blog_unlock(void)
{
	hostk_blog_held = false;
	pthread_mutex_unlock(&hostk_blog_mutex);
}

int blog_notify(int event, void *net_p, unsigned long param1,
		unsigned long param2)
{
	struct hostk_blog_call *c;

	if (!hostk_blog_held) {
		__atomic_add_fetch(&hostk_blog_violations, 1, __ATOMIC_RELAXED);
		return 0;
	}
	if (hostk_blog_ncalls == HOSTK_BLOG_MAX)
		abort();
	c = &hostk_blog_calls[hostk_blog_ncalls++];
	c->event = event;
	c->net_p = net_p;
	c->p1 = param1;
	c->p2 = param2;
	/* Treats net_p as an nf_conn, so every caller must pass a connection. */
	c->refs = atomic_read(&((struct nf_conn *)net_p)->ct_general.use);
	return 0;
}

void blog_skip(struct sk_buff *skb, int reason)
{
	(void)skb;
	/*
	 * Counted for single-threaded tests only: a plain increment keeps
	 * the stand-in from weighing on the benchmark's per-packet cost.
	 */
	atomic_set(&hostk_blog_skips, atomic_read(&hostk_blog_skips) + 1);
	__atomic_store_n(&hostk_blog_last_reason, reason, __ATOMIC_RELAXED);
}

/* Leaves hostk_kmalloc_live, hostk_match and the recorded blog call entries as they are. The
   entries are overwritten once hostk_blog_ncalls restarts at zero. */
void hostk_reset(void)
{
	hostk_printk_count = 0;
	hostk_kmalloc_fail = 0;
	hostk_register_result = 0;
	atomic_set(&hostk_ct_destroyed, 0);
	hostk_blog_ncalls = 0;
	hostk_blog_locks = 0;
	hostk_blog_violations = 0;
	atomic_set(&hostk_blog_skips, 0);
	hostk_blog_last_reason = 0;
}
