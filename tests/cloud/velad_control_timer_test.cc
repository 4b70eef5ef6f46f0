// The control timer asks for the control script only while no MQTT client
// exists, and not at all without a positive -t.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

using namespace cloudtest;

static const std::string kMarks = "/tmp/etc/work/control-runs";

static size_t runs()
{
	return testlib::count(testlib::read_file(kMarks), "velad-control start\n");
}

class VeladControlTimer : public testing::Test {
protected:
	void SetUp() override
	{
		mkdir("/tmp/etc/work", 0755);
		mkdir("/usr/lib/lua/velad", 0755);
		testlib::write_file("/usr/lib/lua/velad/script.lua",
				    "function service_call(p)\n"
				    "  local f = io.open('" + kMarks + "', 'a')\n"
				    "  f:write(p, '\\n')\n"
				    "  f:close()\n"
				    "end\n");
		unlink(kMarks.c_str());
		bus = start_bus();
	}
	void TearDown() override
	{
		testlib::stop_bus(bus);
	}
	testlib::bus bus;
};

TEST_F(VeladControlTimer, TicksUntilAClientExists)
{
	pki pk = make_pki();
	install_client_tls(pk);
	broker br = start_broker(pk);
	velad v = start_velad({"-t", "1"});

	EXPECT_TRUE(testlib::wait_until([] { return runs() >= 2; }, 20000)) << v.text();

	ASSERT_EQ(call("init", init_args(br, "velad-ctl", "c/1")).status, 0);
	usleep(1500 * 1000); // a run started just before init may still write
	size_t settled = runs();
	usleep(3500 * 1000); // three more ticks: none asks any more
	EXPECT_EQ(runs(), settled);

	stop_velad(v);
	stop_broker(br);
}

TEST_F(VeladControlTimer, NoTimerWithoutPositiveInterval)
{
	for (const char *t : {"0", "-1", "abc"}) {
		velad v = start_velad({"-t", t});
		usleep(2500 * 1000);
		EXPECT_EQ(runs(), 0u) << "-t " << t;
		stop_velad(v);
	}
}

// An interval whose milliseconds do not fit an int still waits, instead of
// firing at once and on every pass of the loop.
TEST_F(VeladControlTimer, HugeIntervalDoesNotFireAtOnce)
{
	velad v = start_velad({"-t", "2147484"});
	usleep(2500 * 1000);
	EXPECT_EQ(runs(), 0u) << v.text();
	stop_velad(v);
}
