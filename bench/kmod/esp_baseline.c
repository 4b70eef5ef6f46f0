// The shape of a plain ESP match, for comparison: read the 8-byte ESP
// header at the transport offset and test the SPI against a range.
#include <linux/skbuff.h>
#include <linux/netfilter/x_tables.h>
#include <asm/unaligned.h>

#include "esp_baseline.h"

static bool spi_in_range(u32 min, u32 max, u32 spi, bool invert)
{
	return (spi >= min && spi <= max) != invert;
}

bool esp_baseline_mt(const struct sk_buff *skb, struct xt_action_param *par)
{
	const struct esp_baseline_info *info = par->matchinfo;
	u8 _hdr[8];
	const u8 *hdr;

	if (par->fragoff != 0)
		return false;
	hdr = skb_header_pointer(skb, par->thoff, sizeof(_hdr), _hdr);
	if (!hdr) {
		par->hotdrop = true;
		return false;
	}
	return spi_in_range(info->min, info->max, get_unaligned_be32(hdr),
			    info->invert);
}
