/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Rule record of the xtables match "scs" (stream classification service),
 * shared by the kernel module and the iptables/ip6tables extension.
 *
 * The record is 24 bytes.  Userspace fills and reads back the first 16
 * (SCS_MT_USERSIZE); the last 8 are a kernel-private slot for the rule's
 * flow list pointer, sized 8 so the layout is the same on 32- and 64-bit.
 */
#ifndef _XT_SCS_H
#define _XT_SCS_H

#include <linux/types.h>

enum {
	SCS_F_INVERT      = 0x01, /* invert the SPI test */
	SCS_F_TEST_INVERT = 0x02, /* with SCS_F_TEST: match unclassified packets */
	SCS_F_PORT        = 0x08, /* UDP qualifies by .port, not 500/4500 */
	SCS_F_SPI         = 0x10, /* classify ESP and UDP-carried IPsec by SPI */
	SCS_F_TEST        = 0x20, /* only test the classified flag */
	SCS_F_STAMP       = 0x80, /* stamp matches and track their connections */
};

#define SCS_CLASS_MAX   7     /* class_id occupies 3 bits of the packet word */
#define SCS_MT_USERSIZE 16

struct scs_flow_list;

struct scs_mt_info {
	__u32 spi;       /* host byte order */
	__u32 spi_mask;  /* host byte order; 0 lets every SPI match */
	__u16 port;      /* host byte order; only with SCS_F_PORT */
	__u8 flags;
	__u8 class_id;
	__u32 reserved;

	/* kernel-private from here on, never copied back to userspace */
	union {
		struct scs_flow_list *flows;
		__u64 flows_slot __attribute__((aligned(8)));
	};
};

#endif /* _XT_SCS_H */
