#include <gtest/gtest.h>

#include "mqtt_session.h"

// The n-th disconnection waits n x 5 s, capped at the 100th (500 s).
TEST(VeladBackoff, GrowsAndCaps)
{
	struct {
		int n;
		int ms;
	} cases[] = {{1, 5000}, {2, 10000}, {3, 15000}, {99, 495000}, {100, 500000}, {101, 500000}, {5000, 500000}};
	for (auto &c : cases)
		EXPECT_EQ(mqtt_backoff_ms(c.n), c.ms) << c.n;
}
