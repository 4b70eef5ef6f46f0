// Prints lumetd's figures on a simulated bridge: idle private memory,
// stripped size, the `ports` round trip over the bus and the time from a
// bridge join event to its "wireless" event at a listener (medians).
// Runs inside the sandbox (bench/bridge/run does that).
#include "testlib.h"

#include <hyfi_netlink.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

using clk = std::chrono::steady_clock;

static clk::time_point event_at;
static bool event_seen;

// Handler for "wireless" events. Records the arrival time of the first event whose "action"
// attribute is "join" and stops the loop. Other events are ignored, and the loop keeps running.
static void on_event(struct ubus_context *, struct ubus_event_handler *, const char *, struct blob_attr *msg)
{
	struct blob_attr *cur;
	size_t rem;
	blobmsg_for_each_attr(cur, msg, rem)
	{
		if (strcmp(blobmsg_name(cur), "action") == 0 && strcmp(blobmsg_get_string(cur), "join") == 0) {
			event_at = clk::now();
			event_seen = true;
			uloop_end();
		}
	}
}

// Timeout callback for the join loop. Ending the loop here leaves event_seen false, and main then
// gives up.
static void give_up(struct uloop_timeout *)
{
	uloop_end();
}

static void ignore_reply(struct ubus_request *, int, struct blob_attr *)
{
}

// Takes the vector by value, so sorting leaves the caller's samples in order. For an even count it
// returns the upper middle: four samples give index 2, the third smallest. Empty input gives 0.
static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

static int ip(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/sbin/ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	return testlib::run(argv);
}

int main(int argc, char **argv)
{
	// atoi turns a non-numeric argument into 0. Then no calls or joins are made, and the median
	// prints as 0.
	int calls = argc > 1 ? atoi(argv[1]) : 1000;
	int joins = argc > 2 ? atoi(argv[2]) : 200;

	if (ip({"link", "add", "br-lan", "type", "bridge"}))
		return 1;
	// Each name becomes one end of a veth pair enslaved to br-lan. The "-p" peer stays outside the
	// bridge.
	for (const char *p : {"eth0", "eth1", "ath0"}) {
		ip({"link", "add", p, "type", "veth", "peer", "name", std::string(p) + "-p"});
		ip({"link", "set", p, "master", "br-lan"});
	}
	// Set before the bus and lumetd are started, so that a child that inherits the environment
	// sees it.
	setenv("HYFI_STATE_DIR", "/run/hyfi-bench", 1);
	testlib::bus bus = testlib::start_bus(UBUSD_BIN);
	if (bus.pid < 0)
		return 1;
	pid_t lumetd = testlib::spawn({LUMETD_BIN});

	uloop_init();
	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx)
		return 1;
	ubus_add_uloop(ctx);
	uint32_t id = 0;
	// Polls until lumetd has registered "lumet" on the bus. The id found here is the target of
	// every invoke below.
	if (!testlib::wait_until([&] { return ubus_lookup_id(ctx, "lumet", &id) == 0; }))
		return 1;
	sleep(1);
	long dirty_start = testlib::private_dirty_kb(lumetd);

	struct blob_buf b = {};
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "iface", "br-lan");
	blobmsg_add_string(&b, "mode", "grprel");
	blobmsg_add_string(&b, "fwmode", "APS");
	// "grprel" and "APS" are names found in lumet_bridge.cc's mode tables. A failed or timed-out
	// call ends the bench with status 1.
	if (ubus_invoke(ctx, id, "init", b.head, ignore_reply, nullptr, 5000))
		return 1;
	// lumet_bridge_init arms the port timer for LUMET_PORT_INIT_MS (5000 ms), so six seconds lets
	// it fire before memory is read again.
	sleep(6); // the port initialisation has run
	long dirty_idle = testlib::private_dirty_kb(lumetd);

	// Empties the buffer, so "ports" is called with an empty message.
	blob_buf_init(&b, 0);
	std::vector<double> rtt;
	for (int i = 0; i < calls; i++) {
		auto t0 = clk::now();
		if (ubus_invoke(ctx, id, "ports", b.head, ignore_reply, nullptr, 5000))
			return 1;
		rtt.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
	}

	// The same round trip without bridge work, for comparison.
	blobmsg_add_u32(&b, "level", 3);
	// The buffer still holds the "level" attribute added above, so every "debug" call carries it.
	std::vector<double> base;
	for (int i = 0; i < calls; i++) {
		auto t0 = clk::now();
		if (ubus_invoke(ctx, id, "debug", b.head, ignore_reply, nullptr, 5000))
			return 1;
		base.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
	}

	struct ubus_event_handler ev = {};
	ev.cb = on_event;
	// The handler is registered before any netlink message is sent, so the first "wireless" event
	// cannot be missed.
	if (ubus_register_event_handler(ctx, &ev, "wireless"))
		return 1;
	// The socket is bound to HYFI_EVENT_SENDER and addresses lumetd by its pid, so each message
	// comes from that sender port.
	int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, HYFI_NETLINK_PROTO);
	struct sockaddr_nl me = {}, to = {};
	me.nl_family = to.nl_family = AF_NETLINK;
	me.nl_pid = HYFI_EVENT_SENDER;
	to.nl_pid = lumetd;
	if (nl < 0 || bind(nl, (struct sockaddr *)&me, sizeof(me)) < 0)
		return 1;
	struct {
		struct nlmsghdr h;
		uint32_t ifindex;
	} msg = {};
	// nlmsg_len covers the header plus the single 32-bit ifindex that follows it.
	msg.h.nlmsg_len = sizeof(msg);
	msg.h.nlmsg_type = 9;
	msg.h.nlmsg_pid = HYFI_EVENT_SENDER;
	msg.ifindex = if_nametoindex("eth0");
	std::vector<double> lat;
	// The guard caps each wait at 2000 ms. Without it, a lost event would block uloop_run forever.
	struct uloop_timeout guard = {};
	guard.cb = give_up;
	for (int i = 0; i < joins; i++) {
		// Cleared before each send. A stale true would hide a missing event.
		event_seen = false;
		auto t0 = clk::now();
		if (sendto(nl, &msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) < 0)
			return 1;
		uloop_timeout_set(&guard, 2000);
		uloop_run();
		uloop_timeout_cancel(&guard);
		if (!event_seen)
			return 1;
		// Uses the time on_event recorded, not the moment uloop_run returned, so loop exit
		// overhead is left out.
		lat.push_back(std::chrono::duration<double, std::micro>(event_at - t0).count());
	}
	close(nl);

	// Strips a copy, so the binary that was just measured stays untouched. If stat fails, st stays
	// zeroed and the size prints as 0.
	std::string copy = "/run/lumetd.stripped";
	testlib::run({"/bin/cp", LUMETD_BIN, copy});
	testlib::run({"/usr/bin/strip", copy});
	struct stat st = {};
	stat(copy.c_str(), &st);

	printf("lumetd Private_Dirty: %ld kB just started, %ld kB idle with br-lan attached\n", dirty_start,
	       dirty_idle);
	printf("lumetd stripped binary: %lld bytes (plus libhyfi-bridge, libubus, libubox)\n", (long long)st.st_size);
	printf("ports round trip over the bus: median %.1f us of %d calls\n", median(rtt), calls);
	printf("debug round trip (no bridge work): median %.1f us of %d calls\n", median(base), calls);
	printf("join event to \"wireless\" event at a listener: median %.1f us of %d events\n", median(lat), joins);

	// Teardown runs in reverse order of setup: bus client first, then the daemon, then the bus.
	ubus_free(ctx);
	uloop_done();
	testlib::stop(lumetd);
	testlib::stop_bus(bus);
	blob_buf_free(&b);
	return 0;
}
