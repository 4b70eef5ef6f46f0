/*
 * Declares the plain ESP SPI range match and its rule, so C++ benchmarks can link the C matcher.
 */
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct xt_action_param;

struct esp_baseline_info {
	uint32_t min, max;
	bool invert;
};

bool esp_baseline_mt(const struct sk_buff *skb, struct xt_action_param *par);

#ifdef __cplusplus
}
#endif
