/*
 * iptables/ip6tables extension for the match "scs": classify IPsec
 * streams (ESP, and IKE or ESP in UDP) by SPI and stamp them with a
 * class, or test whether an earlier rule stamped the packet.
 *
 *   [!] --spi value[/mask]   SPI under a mask (decimal or hex)
 *       --port port          UDP qualifies by this port, not 500/4500
 *       --stamp              stamp matching packets, track connections
 *       --class 0..7         class value to stamp (default 0)
 *   [!] --test               packet was stamped by an earlier rule
 */
#include <stddef.h>
#include <stdio.h>
#include <xtables.h>

#include "xt_scs.h"

enum {
	O_SPI = 0,
	O_PORT,
	O_STAMP,
	O_CLASS,
	O_TEST,
};

#define F_SPI   (1 << O_SPI)
#define F_PORT  (1 << O_PORT)
#define F_STAMP (1 << O_STAMP)
#define F_CLASS (1 << O_CLASS)
#define F_TEST  (1 << O_TEST)

/* Only these bytes are the rule's identity; the rest is the kernel's. */
_Static_assert(SCS_MT_USERSIZE == offsetof(struct scs_mt_info, flows),
	       "user part must end where the kernel-private slot begins");
_Static_assert(sizeof(struct scs_mt_info) == 24, "rule record is 24 bytes");

static const struct xt_option_entry scs_mt_opts[] = {
	{.name = "spi", .id = O_SPI, .type = XTTYPE_MARKMASK32,
	 .flags = XTOPT_INVERT, .excl = F_TEST},
	/* Parsed by xtables_parse_port: the generic port type lets 70000 wrap. */
	{.name = "port", .id = O_PORT, .type = XTTYPE_STRING, .excl = F_TEST},
	{.name = "stamp", .id = O_STAMP, .type = XTTYPE_NONE,
	 .excl = F_TEST},
	{.name = "class", .id = O_CLASS, .type = XTTYPE_UINT8,
	 .min = 0, .max = SCS_CLASS_MAX, .excl = F_TEST},
	{.name = "test", .id = O_TEST, .type = XTTYPE_NONE,
	 .flags = XTOPT_INVERT,
	 .excl = F_SPI | F_PORT | F_STAMP | F_CLASS},
	XTOPT_TABLEEND,
};

static void scs_mt_help(void)
{
	printf(
"scs match options:\n"
"[!] --spi value[/mask]     match ESP, and UDP on ports 500/4500, by SPI\n"
"                           (decimal or 0x hex; mask defaults to all ones)\n"
"    --port port            with --spi: UDP qualifies by this port instead\n"
"                           of 500 and 4500\n"
"    --stamp                mark matching packets as classified and track\n"
"                           their connections\n"
"    --class value          with --stamp: class to stamp, 0 to %u (default 0)\n"
"[!] --test                 match packets an earlier rule has stamped\n",
	       SCS_CLASS_MAX);
}

static void scs_mt_parse(struct xt_option_call *cb)
{
	struct scs_mt_info *info = cb->data;

	xtables_option_parse(cb);
	switch (cb->entry->id) {
	case O_SPI:
		info->flags |= SCS_F_SPI;
		info->spi = cb->val.mark;
		info->spi_mask = cb->val.mask;
		if (cb->invert)
			info->flags |= SCS_F_INVERT;
		break;
	case O_PORT:
		info->flags |= SCS_F_PORT;
		info->port = xtables_parse_port(cb->arg, "udp");
		break;
	case O_STAMP:
		info->flags |= SCS_F_STAMP;
		break;
	case O_CLASS:
		info->class_id = cb->val.u8;
		break;
	case O_TEST:
		info->flags |= SCS_F_TEST;
		if (cb->invert)
			info->flags |= SCS_F_TEST_INVERT;
		break;
	}
}

static void scs_mt_check(struct xt_fcheck_call *cb)
{
	if ((cb->xflags & F_PORT) && !(cb->xflags & F_SPI))
		xtables_error(PARAMETER_PROBLEM, "scs: --port needs --spi");
	if ((cb->xflags & F_CLASS) && !(cb->xflags & F_STAMP))
		xtables_error(PARAMETER_PROBLEM, "scs: --class needs --stamp");
	/* A rule with none of these never matches and does nothing. */
	if (!(cb->xflags & (F_SPI | F_STAMP | F_TEST)))
		xtables_error(PARAMETER_PROBLEM,
			      "scs: one of --spi, --stamp or --test is required");
}

/*
 * Print what the kernel acts on: test mode overrides everything else,
 * and the port is only looked at in SPI mode, so a record that did not
 * come from this tool still prints as a rule that restores to the same
 * behaviour.
 */
static void scs_mt_dump(const struct scs_mt_info *info, const char *pfx)
{
	if (info->flags & SCS_F_TEST) {
		printf("%s %stest",
		       (info->flags & SCS_F_TEST_INVERT) ? " !" : "", pfx);
		return;
	}
	if (info->flags & SCS_F_SPI) {
		printf("%s %sspi 0x%x", (info->flags & SCS_F_INVERT) ? " !" : "",
		       pfx, info->spi);
		if (info->spi_mask != 0xffffffffU)
			printf("/0x%x", info->spi_mask);
		if (info->flags & SCS_F_PORT)
			printf(" %sport %u", pfx, info->port);
	}
	if (info->flags & SCS_F_STAMP)
		printf(" %sstamp %sclass %u", pfx, pfx, info->class_id);
}

static void scs_mt_print(const void *ip __attribute__((unused)),
			 const struct xt_entry_match *match,
			 int numeric __attribute__((unused)))
{
	printf(" scs");
	scs_mt_dump((const void *)match->data, "");
}

static void scs_mt_save(const void *ip __attribute__((unused)),
			const struct xt_entry_match *match)
{
	scs_mt_dump((const void *)match->data, "--");
}

static struct xtables_match scs_mt_reg = {
	.version       = XTABLES_VERSION,
	.name          = "scs",
	.revision      = 0,
	.family        = NFPROTO_UNSPEC,
	.size          = XT_ALIGN(sizeof(struct scs_mt_info)),
	.userspacesize = offsetof(struct scs_mt_info, flows),
	.help          = scs_mt_help,
	.print         = scs_mt_print,
	.save          = scs_mt_save,
	.x6_parse      = scs_mt_parse,
	.x6_fcheck     = scs_mt_check,
	.x6_options    = scs_mt_opts,
};

static void __attribute__((constructor)) scs_mt_ldr(void)
{
	xtables_register_match(&scs_mt_reg);
}
