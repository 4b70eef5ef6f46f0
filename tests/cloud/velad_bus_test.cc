// velad and the bus daemon: losing the bus and getting it back, and a bus
// that refuses the object.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"

using namespace cloudtest;
using testlib::contains;

TEST(VeladBus, ReconnectsAfterBusRestart)
{
	pki pk = make_pki();
	install_client_tls(pk);
	broker br = start_broker(pk);
	testlib::bus bus = start_bus();
	velad v = start_velad({"-l", "-1"}); // out of range: debug level
	ASSERT_EQ(call("init", init_args(br, "velad-bus", "b/1")).status, 0);
	ASSERT_TRUE(wait_status("connect"));
	EXPECT_TRUE(v.has("subscribe b/1"));

	testlib::stop_bus(bus);
	// Retries every 2 s for as long as the bus is away.
	EXPECT_TRUE(v.has("failed to reconnect, trying again in 2 seconds\n", 2, 20000));
	EXPECT_FALSE(contains(v.text(), "reconnected to ubus"));

	bus = start_bus();
	ASSERT_TRUE(v.has("reconnected to ubus, new id: "));
	EXPECT_TRUE(std::regex_search(v.text(), std::regex("reconnected to ubus, new id: [0-9a-f]{8}\n")))
		<< v.text();
	// The object is back, and the MQTT session was not disturbed.
	EXPECT_TRUE(wait_status("connect"));
	EXPECT_EQ(call("call").status, 0);

	int st = stop_velad(v);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	testlib::stop_bus(bus);
	stop_broker(br);
}

// A second daemon cannot register "velad" again: it reports the refusal,
// stops with status 0 and leaves the first one serving.
TEST(VeladBus, ObjectRefused)
{
	testlib::bus bus = start_bus();
	velad first = start_velad();
	velad second = start_velad({}, false);
	int st = testlib::wait_exit(second.pid, 10000);
	second.pid = -1;
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0);
	std::string log = second.text();
	EXPECT_TRUE(contains(log, "Failed to add mqtt: ")) << log;
	EXPECT_TRUE(contains(log, "\nError: ubus init error\n")) << log;
	EXPECT_FALSE(contains(log, "stop velad"));
	EXPECT_EQ(status(), "disconnect");
	stop_velad(first);
	testlib::stop_bus(bus);
}
