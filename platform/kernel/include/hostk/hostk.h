/*
 * Host stand-in for the slice of the kernel API that the "scs" match uses,
 * so the module's own source runs in user space under test: sk_buff with
 * linear and paged data, header reads, ipv6_find_hdr, connection records,
 * lists, spinlocks on real threads, kmalloc with a failure switch, the
 * xtables registration, and the gateway kernel's packet and connection
 * fields with a recording flow cache.
 *
 * Compiles as C11 (the module) and as gnu++17 (tests and benchmarks).
 */
#ifndef HOSTK_H
#define HOSTK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <errno.h>
#include <pthread.h>
#include <asm/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- types, compiler ---------------------------------------------------- */

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef uint16_t __be16, __sum16;
typedef uint32_t __be32;
typedef unsigned int gfp_t;
typedef uint8_t u_int8_t;

/* Fixed at 4.19.0, so version checks in the module's source take that release's branches.
   KERNEL_VERSION packs it as (4<<16)+(19<<8)+0 = 267008. Defining that macro on the next line is
   fine, because macros expand only where they are used. */
#define LINUX_VERSION_CODE KERNEL_VERSION(4, 19, 0)
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

#ifdef __KERNEL__	/* the module's side only: these clash with C++ */
#define __init
#define __exit
#define __read_mostly
/* These exist only for the module's C side, because C++ test code could clash with them. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif
/* Steps back from a member's address by that member's offset to reach the enclosing struct.
   list_entry uses this to turn an embedded list_head back into its owner. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
#ifdef __KERNEL__
/* Wraps a C11 _Static_assert in do/while so that it can stand as a statement; the condition must
   be a constant expression. */
#define BUILD_BUG_ON(cond) \
	do { _Static_assert(!(cond), #cond); } while (0)
#endif

/* Relaxed atomics give accesses that cannot tear but impose no ordering. Only smp_store_release
   orders the stores before it. */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
/* A GNU statement expression that yields the value found in *ptr. On success that equals old. On
   failure the builtin writes the current value into __hk_old, so callers compare the result with
   old to learn whether the swap took place. */
#define cmpxchg(ptr, old, nw) ({ \
	__typeof__(*(ptr)) __hk_old = (old); \
	__atomic_compare_exchange_n((ptr), &__hk_old, (nw), 0, \
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
	__hk_old; })

typedef struct { int counter; } atomic_t;
static inline int atomic_read(const atomic_t *v)
{
	return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
}
static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
}
/* Increments only while the count is non-zero. A failed compare-exchange reloads c with the
   current value, so the loop retries until it either increments or sees 0. For example, a count of
   2 becomes 3 and the call returns true, while a count of 0 returns false and is left unchanged. */
static inline bool atomic_inc_not_zero(atomic_t *v)
{
	int c = atomic_read(v);

	while (c != 0)
		if (__atomic_compare_exchange_n(&v->counter, &c, c + 1, 0,
						__ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return true;
	return false;
}
/* True only for the one call that takes the count from 1 to 0, so whatever follows a true result
   runs once per object. */
static inline bool atomic_dec_and_test(atomic_t *v)
{
	return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST) == 0;
}

#ifdef __KERNEL__
/* Little-endian host. */
#define htons(x) ((__be16)__builtin_bswap16((u16)(x)))
#define ntohs(x) ((u16)__builtin_bswap16((__be16)(x)))
#define htonl(x) ((__be32)__builtin_bswap32((u32)(x)))
#define ntohl(x) ((u32)__builtin_bswap32((__be32)(x)))
#endif

/* The memcpy into a local avoids an unaligned load. The swap then turns the big-endian bytes into
   host order, so bytes 00 00 01 02 read as 258. The swap is unconditional, so this holds only on a
   little-endian host. */
static inline u32 get_unaligned_be32(const void *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return __builtin_bswap32(v);
}

/* ---- printk, module --------------------------------------------------- */

extern int hostk_printk_count;
/* The format attribute lets the compiler check callers' arguments against the printf-style string. */
void hostk_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Both are defined by the module_init and module_exit macros expanded in the module's source, so
   the test driver can call the module's entry points directly. */
int hostk_module_init(void);
void hostk_module_exit(void);

#ifdef __KERNEL__
#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_info(fmt, ...) hostk_printk(pr_fmt(fmt), ##__VA_ARGS__)
/* There is no rate limit here: every call prints and is counted in hostk_printk_count. */
#define pr_info_ratelimited(fmt, ...) hostk_printk(pr_fmt(fmt), ##__VA_ARGS__)
/* Yields the tested condition, so it can sit inside an if. When the condition is true, it also
   prints the expression's text. */
#define WARN_ON(c) ({ bool __w = !!(c); if (__w) hostk_printk("WARN_ON(%s)\n", #c); __w; })

struct module;
#define THIS_MODULE ((struct module *)0)
#define MODULE_LICENSE(s)
#define MODULE_DESCRIPTION(s)
#define MODULE_ALIAS(s)
/* The module's entry points, reachable from the test driver. */
#define module_init(fn) int hostk_module_init(void) { return fn(); }
#define module_exit(fn) void hostk_module_exit(void) { fn(); }
#endif /* __KERNEL__ */

/* ---- memory -------------------------------------------------------------- */

#define GFP_KERNEL 0x1u
/* kmalloc ignores these flags, so atomic and sleeping allocations behave the same here. */
#define GFP_ATOMIC 0x2u
/* While non-zero, that many kmalloc calls fail. */
extern int hostk_kmalloc_fail;
/* Allocations made by kmalloc and not yet passed to kfree. Tests can compare it before and after a
   run to find leaks. */
extern long hostk_kmalloc_live;
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);

/* ---- lists --------------------------------------------------------------- */

struct list_head {
	struct list_head *next, *prev;
};
/* list_del stores these in a removed entry's links, so a removed entry cannot be mistaken for one
   still on a list. */
#define LIST_POISON1 ((struct list_head *)0x100)
#define LIST_POISON2 ((struct list_head *)0x122)
/* An empty list is a head whose two links point to itself; list_empty tests exactly that. */
static inline void INIT_LIST_HEAD(struct list_head *l)
{
	l->next = l;
	l->prev = l;
}
static inline bool list_empty(const struct list_head *h)
{
	return h->next == h;
}
/* Links n in just before the head, which is the end of the circular list. */
static inline void list_add_tail(struct list_head *n, struct list_head *h)
{
	struct list_head *prev = h->prev;

	n->next = h;
	n->prev = prev;
	prev->next = n;
	h->prev = n;
}
/* Does not reinitialise the entry, so list_empty on a removed entry is meaningless until
   INIT_LIST_HEAD is called again. */
static inline void list_del(struct list_head *e)
{
	e->prev->next = e->next;
	e->next->prev = e->prev;
	e->next = LIST_POISON1;
	e->prev = LIST_POISON2;
}
#define list_entry(ptr, type, member) container_of(ptr, type, member)

/* ---- locks ----------------------------------------------------------------- */

typedef struct {
	pthread_spinlock_t s;
} spinlock_t;
/* Spinlocks the calling thread holds: checks the lock discipline. */
extern __thread int hostk_spins_held;
void spin_lock_init(spinlock_t *l);
/* There are no bottom halves to disable here. The lock is a plain pthread spinlock plus a
   per-thread count of held locks, which blog_lock checks. */
void spin_lock_bh(spinlock_t *l);
void spin_unlock_bh(spinlock_t *l);

/* ---- packets --------------------------------------------------------------- */

#define HOSTK_MAX_FRAGS 17
struct hostk_frag {
	const unsigned char *data;
	unsigned int size;
};

/* The first skb_headlen bytes sit at data. Paged bytes follow in frags[0..nr_frags), in order, and
   their sizes should sum to data_len. */
struct sk_buff {
	unsigned char *head;
	unsigned char *data;
	unsigned int len;		/* linear + paged */
	unsigned int data_len;		/* paged */
	unsigned int network_header;	/* offset from head */
	u32 mark;
	/* Holds an nf_conn pointer with the ip_conntrack_info in its low three bits, which nf_ct_get
	   splits apart. */
	unsigned long _nfct;
	/* gateway kernel fields */
	u32 blog_mark;
	u8 blog_flags;
	unsigned int nr_frags;
	struct hostk_frag frags[HOSTK_MAX_FRAGS];
};

/* For example, len 1500 with data_len 1000 leaves 500 linear bytes. */
static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}
static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->head + skb->network_header;
}
static inline int skb_network_offset(const struct sk_buff *skb)
{
	return (int)(skb_network_header(skb) - skb->data);
}
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
/* Returns a direct pointer when the whole range lies in the linear area. Otherwise it copies into
   buffer, and returns NULL when the range runs past skb->len. For example, with headlen 40, offset
   36 and len 8, 40-36=4 is less than 8, so the bytes are gathered by skb_copy_bits. */
static inline void *skb_header_pointer(const struct sk_buff *skb, int offset,
				       int len, void *buffer)
{
	if ((int)skb_headlen(skb) - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return NULL;
	return buffer;
}

enum {
	IPPROTO_IP = 0,
	IPPROTO_TCP = 6,
	IPPROTO_UDP = 17,
	IPPROTO_ESP = 50,
	IPPROTO_AH = 51,
};

/* Field order and widths follow the on-wire header, so a pointer from ip_hdr reads packet bytes
   directly. ihl_version packs the version and header length into one byte. */
struct iphdr {
	u8 ihl_version;
	u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	u8 ttl;
	u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};
/* ipv6_find_hdr takes the version from the top nibble of priority_version. */
struct ipv6hdr {
	u8 priority_version;
	u8 flow_lbl[3];
	__be16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	u8 saddr[16];
	u8 daddr[16];
};
struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};
static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}
static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_network_header(skb);
}

#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_ESP 50
#define NEXTHDR_AUTH 51
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60
/* Bits ORed into the flags argument of ipv6_find_hdr. The function sets IP6_FH_F_FRAG when it
   passes a fragment header; callers set IP6_FH_F_AUTH to stop at an authentication header. */
enum {
	IP6_FH_F_FRAG = 1 << 0,
	IP6_FH_F_AUTH = 1 << 1,
	IP6_FH_F_SKIP_RH = 1 << 2,
};
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target,
		  unsigned short *fragoff, int *fragflg);

/* ---- connection tracking --------------------------------------------------- */

enum ip_conntrack_info {
	IP_CT_ESTABLISHED,
	IP_CT_RELATED,
	IP_CT_NEW,
	IP_CT_IS_REPLY,
	/* Equals 3: a reply direction is encoded by adding IP_CT_IS_REPLY to the base state. */
	IP_CT_ESTABLISHED_REPLY = IP_CT_ESTABLISHED + IP_CT_IS_REPLY,
};
/* Three low bits carry the state, which requires nf_conn objects to be 8-byte aligned so that the
   pointer bits are free. */
#define NFCT_INFOMASK 7UL
#define NFCT_PTRMASK (~NFCT_INFOMASK)

struct nf_conntrack {
	atomic_t use;
};
struct nf_conn {
	struct nf_conntrack ct_general;
	/* gateway kernel fields */
	struct list_head blog_scs_node;
	spinlock_t *blog_scs_owner;
	u32 blog_key[2];
};
/* Connections whose last reference went: counted, never freed here. */
extern atomic_t hostk_ct_destroyed;
static inline struct nf_conn *nf_ct_get(const struct sk_buff *skb,
					enum ip_conntrack_info *ctinfo)
{
	*ctinfo = (enum ip_conntrack_info)(skb->_nfct & NFCT_INFOMASK);
	return (struct nf_conn *)(skb->_nfct & NFCT_PTRMASK);
}
/* Drops one reference. The last one bumps hostk_ct_destroyed instead of freeing, so tests can
   count destructions and still inspect the object. */
static inline void nf_ct_put(struct nf_conn *ct)
{
	if (atomic_dec_and_test(&ct->ct_general.use))
		__atomic_add_fetch(&hostk_ct_destroyed.counter, 1,
				   __ATOMIC_SEQ_CST);
}

/* ---- xtables --------------------------------------------------------------- */

enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_IPV4 = 2,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
};
struct net;
struct nf_hook_state {
	u8 pf;
};
struct xt_match;
/* The single-member anonymous unions keep the kernel's field names, so the module's source
   compiles unchanged. */
struct xt_action_param {
	union {
		const struct xt_match *match;
	};
	union {
		const void *matchinfo;
	};
	const struct nf_hook_state *state;
	int fragoff;
	unsigned int thoff;
	bool hotdrop;
};
/* Takes the family from the hook state, so every caller must set par->state. */
static inline u8 xt_family(const struct xt_action_param *par)
{
	return par->state->pf;
}
struct xt_mtchk_param {
	struct net *net;
	const char *table;
	const void *entryinfo;
	const struct xt_match *match;
	void *matchinfo;
	unsigned int hook_mask;
	u_int8_t family;
	bool nft_compat;
};
struct xt_mtdtor_param {
	struct net *net;
	const struct xt_match *match;
	void *matchinfo;
	u_int8_t family;
};
struct xt_match {
	const char *name;
	u_int8_t revision;
	bool (*match)(const struct sk_buff *skb, struct xt_action_param *);
	int (*checkentry)(const struct xt_mtchk_param *);
	void (*destroy)(const struct xt_mtdtor_param *);
	struct module *me;
	const char *table;
	unsigned int matchsize;
	unsigned int usersize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
};
/* The match the module registered, NULL when none. */
extern struct xt_match *hostk_match;
extern int hostk_register_result;	/* what xt_register_match returns */
int xt_register_match(struct xt_match *m);
void xt_unregister_match(struct xt_match *m);
/* What reading a rule back gives userspace: usersize bytes, rest zero. */
void hostk_match_to_user(const struct xt_match *m, const void *info, void *out);

/* ---- gateway kernel flow cache -------------------------------------------- */

#define BLOG_SKB_CLASSIFIED 0x20

struct hostk_blog_call {
	int event;
	void *net_p;
	unsigned long p1, p2;
	/* A snapshot of the use count taken inside blog_notify, letting tests check that a reference
	   was held across the notification. */
	int refs;	/* the connection's references during the call */
};
/* blog_notify aborts once this many calls are recorded, so long runs must call hostk_reset. */
#define HOSTK_BLOG_MAX 4096
extern struct hostk_blog_call hostk_blog_calls[HOSTK_BLOG_MAX];
extern int hostk_blog_ncalls;
extern int hostk_blog_locks;		/* blog_lock calls */
/* Also bumped by blog_notify when called without blog_lock held. */
extern int hostk_blog_violations;	/* blog_lock with a spinlock held */
extern atomic_t hostk_blog_skips;
extern int hostk_blog_last_reason;
/* Clears the counters and switches between tests; see its definition for what it leaves alone. */
void hostk_reset(void);

void blog_lock(void);
void blog_unlock(void);
int blog_notify(int event, void *net_p, unsigned long param1,
		unsigned long param2);
void blog_skip(struct sk_buff *skb, int reason);

#ifdef __cplusplus
}
#endif

#endif /* HOSTK_H */
