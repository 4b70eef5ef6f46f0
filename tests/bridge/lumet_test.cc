// lumetd as a separate process on a real Linux bridge (br-lan with veth
// ports eth0, eth1, ath0) in the sandbox's namespaces: driven over the real
// bus with the ubus client, events played by hyfictl over netlink, its log
// read from /dev/log, the vendor library's calls read from its call log.
#include "testlib.h"

#include <hyfi_bridge.h>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

using namespace testlib;

namespace {

const char *const BR = "br-lan";
const char *const RELOAD_LOG = "/run/lumetd-reload.log";

syslog_sink *sink;
bus the_bus;
std::string state_dir;
pid_t lumetd = -1;
pid_t listener = -1;
std::string listen_file;

std::string squash(const std::string &s)
{
	std::string out;
	for (char c : s)
		if (!isspace((unsigned char)c))
			out += c;
	return out;
}

int ip(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/sbin/ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string out;
	int rc = run(argv, &out);
	if (rc)
		fprintf(stderr, "ip failed: %s\n", out.c_str());
	return rc;
}

int ubus(const std::vector<std::string> &args, std::string *out = nullptr)
{
	std::vector<std::string> argv = {UBUS_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, out);
}

// `ubus call lumet METHOD JSON`: the exit status is the ubus status.
int call(const std::string &method, const std::string &json = "{}", std::string *out = nullptr)
{
	return ubus({"call", "lumet", method, json}, out);
}

int hyfictl(const std::vector<std::string> &args, std::string *out = nullptr)
{
	std::vector<std::string> argv = {HYFICTL_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string o;
	int rc = run(argv, &o);
	if (rc)
		fprintf(stderr, "hyfictl: %s\n", o.c_str());
	if (out)
		*out = o;
	return rc;
}

std::string init_json(const std::string &iface, const std::string &mode, const std::string &fwmode)
{
	return "{\"iface\":\"" + iface + "\",\"mode\":\"" + mode + "\",\"fwmode\":\"" + fwmode + "\"}";
}

// --- the vendor library's side --------------------------------------------

std::vector<std::string> calls()
{
	std::vector<std::string> out;
	std::istringstream in(read_file(state_dir + "/calls.log"));
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

bool called(const std::string &line)
{
	for (const auto &c : calls())
		if (c == line)
			return true;
	return false;
}

size_t calls_starting(const std::string &prefix)
{
	size_t n = 0;
	for (const auto &c : calls())
		n += c.rfind(prefix, 0) == 0;
	return n;
}

void clear_calls()
{
	write_file(state_dir + "/calls.log", "");
}

void fail(const std::string &op, int result)
{
	mkdir((state_dir + "/fail").c_str(), 0755);
	write_file(state_dir + "/fail/" + op, std::to_string(result) + "\n");
}

void unfail(const std::string &op)
{
	unlink((state_dir + "/fail/" + op).c_str());
}

struct port_row {
	unsigned group = 0, relay = 0, bcast = 0;
	std::string type;
	bool operator==(const port_row &o) const
	{
		return group == o.group && relay == o.relay && bcast == o.bcast && type == o.type;
	}
};

std::ostream &operator<<(std::ostream &os, const port_row &r)
{
	return os << "{" << r.group << " " << r.relay << " " << r.bcast << " " << r.type << "}";
}

// The port table as the library reports it (hyfictl show).
std::map<std::string, port_row> table()
{
	std::string out;
	std::map<std::string, port_row> t;
	if (hyfictl({"show", BR}, &out))
		return t;
	std::istringstream in(out);
	std::string line;
	std::getline(in, line);
	std::getline(in, line);
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		unsigned idx;
		std::string name;
		port_row r;
		if (ls >> idx >> name >> r.group >> r.relay >> r.bcast >> r.type)
			t[name] = r;
	}
	return t;
}

// --- the log ---------------------------------------------------------------

bool logged(const std::string &exact)
{
	for (const auto &l : sink->lines())
		if (l == exact)
			return true;
	return false;
}

bool wait_logged(const std::string &exact, int timeout_ms = 10000)
{
	return wait_until([&] { return logged(exact); }, timeout_ms);
}

// Lines logged before `marker`, which is waited for.
std::vector<std::string> lines_before(const std::string &marker)
{
	EXPECT_TRUE(wait_logged(marker)) << marker;
	std::vector<std::string> out;
	for (const auto &l : sink->lines()) {
		if (l == marker)
			break;
		out.push_back(l);
	}
	return out;
}

// The syslog priority (facility stripped) that `exact` was logged with.
int prio_of(const std::string &exact)
{
	for (const auto &r : sink->raw()) {
		size_t at = r.find(": ");
		if (at != std::string::npos && r.substr(at + 2) == exact)
			return atoi(r.c_str() + 1) & 7;
	}
	return -1;
}

// --- "wireless" events, caught by `ubus listen` -----------------------------

std::string ev(const std::string &action, const char *iface, const char *argu)
{
	std::string s = "{\"action\":\"" + action + "\"";
	if (iface)
		s += std::string(",\"iface\":\"") + iface + "\"";
	if (argu)
		s += std::string(",\"argu\":\"") + argu + "\"";
	return s + "}";
}

// Bodies of the events seen so far, in order, probes left out.
std::vector<std::string> events()
{
	const std::string mark = "{\"wireless\":";
	std::string all = squash(read_file(listen_file));
	std::vector<std::string> out;
	for (size_t at = all.find(mark); at != std::string::npos;) {
		size_t next = all.find(mark, at + 1);
		std::string chunk = all.substr(at + mark.size(), (next == std::string::npos ? all.size() : next) -
									 at - mark.size());
		if (!chunk.empty() && chunk.back() == '}')
			chunk.pop_back();
		if (chunk.find("\"probe\"") == std::string::npos)
			out.push_back(chunk);
		at = next;
	}
	return out;
}

size_t event_count(const std::string &body)
{
	size_t n = 0;
	for (const auto &e : events())
		n += e == body;
	return n;
}

bool wait_event(const std::string &body, int timeout_ms = 10000)
{
	return wait_until([&] { return event_count(body) > 0; }, timeout_ms);
}

// Waits until every event sent before now has reached the listener.
void sync_events()
{
	static int n;
	std::string tag = "sync" + std::to_string(++n);
	ubus({"send", "wireless", "{\"action\":\"probe\",\"argu\":\"" + tag + "\"}"});
	EXPECT_TRUE(wait_until([&] { return contains(read_file(listen_file), tag); }));
}

void start_listener()
{
	static int n;
	listen_file = "/run/listen-" + std::to_string(++n) + ".log";
	listener = spawn({UBUS_BIN, "listen", "wireless"}, listen_file);
	// Ready once it hears our own probe.
	bool ready = wait_until(
		[] {
			ubus({"send", "wireless", "{\"action\":\"probe\"}"});
			return contains(read_file(listen_file), "probe");
		},
		10000);
	ASSERT_TRUE(ready) << "ubus listen never heard the probe";
}

// --- lumetd ----------------------------------------------------------------

bool lumet_registered()
{
	return ubus({"list", "lumet"}) == 0;
}

void start_lumetd()
{
	lumetd = spawn({LUMETD_BIN}, "/run/lumetd.out");
	ASSERT_TRUE(wait_until(lumet_registered)) << read_file("/run/lumetd.out");
}

int stop_lumetd()
{
	int st = stop(lumetd);
	lumetd = -1;
	wait_until([] { return !lumet_registered(); });
	return st;
}

int init_bridge(const std::string &mode = "grprel", const std::string &fwmode = "APS")
{
	return call("init", init_json(BR, mode, fwmode));
}

std::string ifindex(const char *name)
{
	return std::to_string(if_nametoindex(name));
}

class Env : public ::testing::Environment {
public:
	void SetUp() override
	{
		ASSERT_EQ(0, ip({"link", "add", BR, "type", "bridge"}));
		for (const char *p : {"eth0", "eth1", "ath0"}) {
			ASSERT_EQ(0, ip({"link", "add", p, "type", "veth", "peer", "name", std::string(p) + "-p"}));
			ASSERT_EQ(0, ip({"link", "set", p, "master", BR}));
		}
		// The init script only records how it was run.
		write_file("/etc/init.d/lumetd",
			   "#!/bin/sh\n"
			   "{\n"
			   "  echo \"call $*\"\n"
			   "  for f in /proc/$$/fd/*; do echo \"fd $(readlink $f)\"; done\n"
			   "  grep SigIgn /proc/$$/status\n"
			   "} >> /run/lumetd-reload.log\n",
			   0755);
		sink = new syslog_sink();
		the_bus = start_bus(UBUSD_BIN);
		ASSERT_GT(the_bus.pid, 0);
	}
	void TearDown() override
	{
		stop_bus(the_bus);
		delete sink;
	}
};

class Lumet : public ::testing::Test {
protected:
	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		state_dir = std::string("/run/hyfi-") + info->test_suite_name() + "-" + info->name();
		mkdir(state_dir.c_str(), 0755);
		setenv("HYFI_STATE_DIR", state_dir.c_str(), 1);
		unlink(RELOAD_LOG);
		sink->clear();
		start_listener();
		start_lumetd();
	}
	void TearDown() override
	{
		if (lumetd > 0)
			stop_lumetd();
		if (listener > 0)
			stop(listener);
		listener = -1;
	}
};

// --- methods ---------------------------------------------------------------

using Methods = Lumet;

TEST_F(Methods, RefusedBeforeInitWithoutLogging)
{
	std::string out;
	EXPECT_EQ(2, call("setgrp", "{\"iface\":\"eth0\",\"group\":1,\"type\":\"relay\"}"));
	EXPECT_EQ(2, call("setbcast", "{\"iface\":\"eth0\"}"));
	EXPECT_EQ(2, call("ports", "{}", &out));
	EXPECT_FALSE(contains(out, "{")) << "ports sent a body: " << out;
	EXPECT_EQ(2, call("init", "{\"iface\":\"br-lan\",\"mode\":\"grprel\"}"));
	EXPECT_EQ(2, call("debug", "{}"));
	EXPECT_EQ(2, call("debug", "{\"level\":\"4\"}"));
	EXPECT_EQ(2, call("debug", "{\"level\":5000000000}")); // 64-bit: absent
	EXPECT_EQ(0, call("bstevt"));
	EXPECT_EQ(std::vector<std::string>{"lumet start\n"}, lines_before("enable bst event\n"));
	EXPECT_EQ(6, prio_of("lumet start\n"));
	EXPECT_TRUE(calls().empty());
}

TEST_F(Methods, InitFailures)
{
	struct row {
		const char *what;
		const char *fail_op; // library operation told to fail, with its result
		int result;
		std::string iface, mode, fwmode;
		const char *error;	      // bridge set-up message, null: none
		std::vector<std::string> ops; // library calls made, in order
	};
	const std::string attach = "bridgeAttach br-lan", detach = "bridgeDetach br-lan";
	const std::string mode0 = "bridgeSetBridgeMode br-lan 0", fw0 = "bridgeSetForwardingMode br-lan 0";
	const std::string tcp = "bridgeSetTcpSP br-lan 0";
	const std::string evinfo = "bridgeSetEventInfo br-lan " + std::to_string(lumetd) + " 3 25";
	const row rows[] = {
		{"unknown mode", nullptr, 0, BR, "none", "APS", "Error:Invalid bridge mode", {attach, detach}},
		{"mode case", nullptr, 0, BR, "GRPREL", "APS", "Error:Invalid bridge mode", {attach, detach}},
		{"lower-case fwmode", nullptr, 0, BR, "grprel", "aps", "Invalid bridge fowarding mode",
		 {attach, mode0, detach}},
		{"attach fails", "bridgeAttach", -1, BR, "grprel", "APS", "Error:bridgeAttach", {attach}},
		{"not a bridge", nullptr, 0, "eth0", "grprel", "APS", "Error:bridgeAttach", {"bridgeAttach eth0"}},
		{"mode fails", "bridgeSetBridgeMode", -1, BR, "grprel", "APS", "Error:bridgeSetBridgeMode",
		 {attach, mode0, detach}},
		{"fwmode fails", "bridgeSetForwardingMode", -3, BR, "grprel", "APS", "Error:bridgeSetForwardingMode",
		 {attach, mode0, fw0, detach}},
		{"tcpsp positive", "bridgeSetTcpSP", 1, BR, "grprel", "APS", "Error:bridgeSetTcpSP",
		 {attach, mode0, fw0, tcp, detach}},
		{"tcpsp negative", "bridgeSetTcpSP", -1, BR, "grprel", "APS", "Error:bridgeSetTcpSP",
		 {attach, mode0, fw0, tcp, detach}},
		{"event info fails", "bridgeSetEventInfo", -1, BR, "grprel", "APS", "Error:bridgeSetEventInfo",
		 {attach, mode0, fw0, tcp, evinfo, detach}},
		{"16-character name", nullptr, 0, "br-lan-012345678", "grprel", "APS", nullptr, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear_calls();
		sink->clear();
		if (r.fail_op)
			fail(r.fail_op, r.result);
		EXPECT_EQ(2, call("init", init_json(r.iface, r.mode, r.fwmode)));
		if (r.fail_op)
			unfail(r.fail_op);
		if (r.error) {
			EXPECT_TRUE(wait_logged("Error: reze bridge init error\n"));
			EXPECT_TRUE(logged(r.error));
			EXPECT_EQ(2, prio_of(r.error)); // LOG_CRIT
			EXPECT_EQ(3, prio_of("Error: reze bridge init error\n"));
		} else {
			EXPECT_TRUE(wait_logged("Error: bridge name " + r.iface + " is too long (at most 15 characters)\n"));
		}
		EXPECT_EQ(r.ops, calls());
		// Nothing is attached afterwards.
		EXPECT_EQ(2, call("setbcast", "{\"iface\":\"eth0\"}"));
	}

	// The other set-up calls fail only on negative results.
	fail("bridgeSetBridgeMode", 1);
	fail("bridgeSetForwardingMode", 2);
	fail("bridgeSetEventInfo", 7);
	EXPECT_EQ(0, init_bridge());
	unfail("bridgeSetBridgeMode");
	unfail("bridgeSetForwardingMode");
	unfail("bridgeSetEventInfo");
	EXPECT_EQ(0, call("ports"));

	// A missing field or a too-long name leaves the attached bridge alone.
	clear_calls();
	EXPECT_EQ(2, call("init", "{\"iface\":\"br-lan\",\"mode\":\"grprel\"}"));
	EXPECT_EQ(2, call("init", init_json("br-lan-012345678", "grprel", "APS")));
	EXPECT_TRUE(calls().empty());
	EXPECT_EQ(0, call("ports"));
}

TEST_F(Methods, InitAttachesAndReinitReattaches)
{
	ASSERT_EQ(0, init_bridge("grprel", "APS"));
	EXPECT_TRUE(wait_logged("ubus init br-lan as grprel APS\n"));
	EXPECT_EQ((std::vector<std::string>{"bridgeAttach br-lan", "bridgeSetBridgeMode br-lan 0",
					    "bridgeSetForwardingMode br-lan 0", "bridgeSetTcpSP br-lan 0",
					    "bridgeSetEventInfo br-lan " + std::to_string(lumetd) + " 3 25",
					    "bridgeAllocTableBuf 640 0", "netlink_msg 256 br-lan 640 25"}),
		  calls());
	// Every port starts without a group: one "join" each, in table order.
	ASSERT_TRUE(wait_event(ev("join", "ath0", nullptr)));
	EXPECT_EQ((std::vector<std::string>{ev("join", "eth0", nullptr), ev("join", "eth1", nullptr),
					    ev("join", "ath0", nullptr)}),
		  events());

	// A second init detaches first, also for the same bridge.
	clear_calls();
	ASSERT_EQ(0, init_bridge("relovr", "ISOLATE"));
	sync_events();
	EXPECT_EQ(6u, events().size());
	EXPECT_TRUE(wait_logged("bridgeDetach br-lan\n"));
	EXPECT_EQ(2, prio_of("bridgeDetach br-lan\n"));
	auto c = calls();
	ASSERT_GE(c.size(), 3u);
	EXPECT_EQ("bridgeDetach br-lan", c[0]);
	EXPECT_EQ("bridgeAttach br-lan", c[1]);
	EXPECT_EQ("bridgeSetBridgeMode br-lan 1", c[2]);
	EXPECT_TRUE(called("bridgeSetForwardingMode br-lan 3"));

	// An unreadable port table does not fail the init: attached, no "join",
	// and the port-init timer still runs.
	for (const char *op : {"netlink_msg", "bridgeAllocTableBuf"}) {
		SCOPED_TRACE(op);
		fail(op, 1);
		size_t joins = events().size();
		ASSERT_EQ(0, init_bridge());
		std::string out;
		EXPECT_EQ(0, call("ports", "{}", &out));
		EXPECT_EQ("{}", squash(out));
		sync_events();
		EXPECT_EQ(joins, events().size());
		unfail(op);
	}
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "none")));
	EXPECT_EQ(15u, table()["eth0"].group);

	// With no port initialisation pending, an init whose table read fails
	// arms one of its own.
	fail("bridgeAllocTableBuf", 1);
	ASSERT_EQ(0, init_bridge());
	unfail("bridgeAllocTableBuf");
	EXPECT_TRUE(wait_until([] { return event_count(ev("bcast", nullptr, "none")) == 2; }, 15000));
}

// --- ports -----------------------------------------------------------------

using Ports = Lumet;

TEST_F(Ports, PortInitThenGroupsBroadcastAndListing)
{
	ASSERT_EQ(0, init_bridge());
	// Five seconds after the attach every port without a group becomes a
	// relay port of group 15 with broadcast on; only "eth*" get a medium.
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "none")));
	EXPECT_EQ(1u, event_count(ev("bcast", nullptr, "none")));
	std::map<std::string, port_row> want = {
		{"eth0", {15, 1, 1, "eth"}}, {"eth1", {15, 1, 1, "eth"}}, {"ath0", {15, 1, 1, "-"}}};
	EXPECT_EQ(want, table());
	EXPECT_FALSE(called("bridgeSetIFType br-lan ath0 3"));

	std::string out;
	EXPECT_EQ(0, call("ports", "{}", &out));
	EXPECT_EQ("{\"ports\":[\"eth0\",\"eth1\",\"ath0\"]}", squash(out));

	struct setgrp_row {
		const char *what;
		std::string json;
		int status;
		std::vector<std::string> logs;
		const char *port;
		port_row after;
	};
	const setgrp_row setgrp_rows[] = {
		{"no iftype", R"({"iface":"eth1","group":3,"type":"norelay"})", 0,
		 {"ubus set eth1 norelay 3 unknown\n"}, "eth1", {3, 0, 0, "eth"}},
		{"relay with iftype", R"({"iface":"eth0","group":7,"type":"relay","iftype":"w5"})", 0,
		 {"ubus set eth0 relay 7 w5\n"}, "eth0", {7, 1, 1, "w5"}},
		{"refused iftype", R"({"iface":"ath0","group":4,"type":"norelay","iftype":"w9"})", 2,
		 {"Invalid port type w9 for ath0\n", "Error: reze set ath0 iftype w9 error\n"}, "ath0",
		 {4, 0, 0, "-"}},
		{"capital Relay", R"({"iface":"ath0","group":9,"type":"Relay"})", 2,
		 {"set ath0 type Relay group 9 error\n", "Error: reze set ath0 type Relay group 9 error\n"}, "ath0",
		 {4, 0, 0, "-"}},
		{"group as string", R"({"iface":"ath0","group":"9","type":"relay"})", 2, {}, "ath0", {4, 0, 0, "-"}},
		{"no type", R"({"iface":"ath0","group":9})", 2, {}, "ath0", {4, 0, 0, "-"}},
	};
	for (const auto &r : setgrp_rows) {
		SCOPED_TRACE(r.what);
		sink->clear();
		clear_calls();
		EXPECT_EQ(r.status, call("setgrp", r.json));
		EXPECT_EQ(0, call("bstevt"));
		EXPECT_EQ(r.logs, lines_before("enable bst event\n"));
		EXPECT_EQ(r.after, table()[r.port]);
		if (r.logs.size() == 2 && contains(r.logs[0], "type Relay")) {
			EXPECT_TRUE(calls().empty());
		}
	}

	// Now: eth0 relay, eth1 and ath0 norelay with broadcast off.
	struct setbcast_row {
		const char *what;
		std::string iface;
		std::vector<std::string> logs;
		std::string bcast_after; // the broadcast port in the table afterwards
	};
	const setbcast_row setbcast_rows[] = {
		{"first", "eth1", {"lumet enable eth1 bcast\n", "ubus set eth1 as bcast\n"}, "eth1"},
		{"the same port", "eth1", {"lumet enable eth1 bcast\n", "ubus set eth1 as bcast\n"}, "eth1"},
		{"another port", "ath0",
		 {"lumet disable eth1 bcast\n", "lumet enable ath0 bcast\n", "ubus set ath0 as bcast\n"}, "ath0"},
		{"a relay port", "eth0", {"lumet disable ath0 bcast\n", "ubus set eth0 as bcast\n"}, ""},
		{"unknown name", "wlan9", {"ubus set wlan9 as bcast\n"}, ""},
	};
	for (const auto &r : setbcast_rows) {
		SCOPED_TRACE(r.what);
		sink->clear();
		clear_calls();
		// mode and fwmode are accepted and ignored
		EXPECT_EQ(0, call("setbcast", "{\"iface\":\"" + r.iface + "\",\"mode\":\"x\",\"fwmode\":\"y\"}"));
		EXPECT_EQ(0, call("bstevt"));
		EXPECT_EQ(r.logs, lines_before("enable bst event\n"));
		auto c = calls();
		ASSERT_GE(c.size(), 2u);
		EXPECT_EQ("bridgeFlushHDTable br-lan", c[c.size() - 2]);
		EXPECT_EQ("bridgeFlushHATable br-lan", c.back());
		std::string bcast;
		for (const auto &p : table())
			if (p.second.relay != 1 && p.second.bcast)
				bcast += p.first;
		EXPECT_EQ(r.bcast_after, bcast);
		EXPECT_EQ(1u, table()["eth0"].bcast) << "relay port untouched";
	}
	// The unknown name is remembered: a norelay group for it asks for broadcast.
	clear_calls();
	EXPECT_EQ(0, call("setgrp", R"({"iface":"wlan9","group":2,"type":"norelay"})"));
	EXPECT_TRUE(called("bridgeSetIFBroadcast br-lan wlan9 1"));

	// A 20-character name: its first 15 characters are remembered, while the
	// table is matched against the whole name.
	clear_calls();
	EXPECT_EQ(0, call("setbcast", R"({"iface":"ath0123456789abcdefg"})"));
	EXPECT_EQ(0u, calls_starting("bridgeSetIFBroadcast"));
	EXPECT_EQ(0, call("setgrp", R"({"iface":"ath0123456789ab","group":2,"type":"norelay"})"));
	EXPECT_TRUE(called("bridgeSetIFBroadcast br-lan ath0123456789ab 1"));

	// ports names the broadcast port; debug 4 lets "get bcast" through.
	ASSERT_EQ(0, call("setbcast", R"({"iface":"eth1"})"));
	EXPECT_EQ(0, call("ports", "{}", &out));
	EXPECT_EQ("{\"ports\":[\"eth0\",\"eth1\",\"ath0\"],\"bcast\":\"eth1\"}", squash(out));
	EXPECT_FALSE(logged("get bcast eth1\n"));
	EXPECT_EQ(0, call("debug", R"({"level":4})"));
	EXPECT_EQ(0, call("ports"));
	EXPECT_TRUE(wait_logged("get bcast eth1\n"));
	EXPECT_EQ(7, prio_of("get bcast eth1\n"));

	// debug -1 silences everything, errors included; a missing level keeps it.
	EXPECT_EQ(0, call("debug", R"({"level":-1})"));
	EXPECT_EQ(2, call("debug", "{}"));
	sink->clear();
	EXPECT_EQ(2, call("setgrp", R"({"iface":"eth1","group":1,"type":"bogus"})"));
	EXPECT_EQ(0, call("bstevt"));
	EXPECT_EQ(0, call("debug", R"({"level":3})"));
	EXPECT_EQ(0, call("bstevt"));
	EXPECT_EQ(std::vector<std::string>{}, lines_before("enable bst event\n"));

	// An unreadable table fails setbcast, flushes nothing, yet the name is kept.
	fail("netlink_msg", 1);
	clear_calls();
	EXPECT_EQ(2, call("setbcast", R"({"iface":"ath0"})"));
	EXPECT_TRUE(wait_logged("Error: reze set bcast error\n"));
	EXPECT_EQ(0u, calls_starting("bridgeFlush"));
	unfail("netlink_msg");
	EXPECT_EQ(0, call("setgrp", R"({"iface":"ath0","group":4,"type":"norelay"})"));
	EXPECT_TRUE(called("bridgeSetIFBroadcast br-lan ath0 1"));
}

TEST_F(Ports, PortInitAnnouncesExistingBroadcastPorts)
{
	// eth1 and ath0 are broadcast ports before the daemon attaches.
	for (const char *p : {"eth1", "ath0"}) {
		ASSERT_EQ(0, bridgeSetIFGroup(BR, p, 2, 0));
		ASSERT_EQ(0, bridgeSetIFBroadcast(BR, p, 1));
	}
	ASSERT_EQ(0, init_bridge());
	// Only eth0 lacks a group.
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "ath0")));
	EXPECT_EQ((std::vector<std::string>{ev("join", "eth0", nullptr), ev("bcast", nullptr, "eth1"),
					    ev("bcast", nullptr, "ath0")}),
		  events());
	EXPECT_TRUE(wait_logged("lumet init ath0 as bcast\n"));
	EXPECT_TRUE(logged("lumet init eth1 as bcast\n"));
	EXPECT_EQ((port_row{15, 1, 1, "eth"}), table()["eth0"]);
	EXPECT_EQ((port_row{2, 0, 1, "-"}), table()["eth1"]);
	// Several broadcast ports: ports names the last.
	std::string out;
	EXPECT_EQ(0, call("ports", "{}", &out));
	EXPECT_TRUE(contains(squash(out), "\"bcast\":\"ath0\"")) << out;
}

TEST_F(Ports, WalkEndsAtFirstUnknownIndex)
{
	// The library lists ath0 under index 0, which names no interface; it
	// sorts first, so every walk ends before eth0 and eth1.
	const char *sysfs = "/sys/class/net/ath0/ifindex";
	write_file("/run/ifindex-0", "0\n");
	ASSERT_EQ(0, mount("/run/ifindex-0", sysfs, nullptr, MS_BIND, nullptr));
	struct unmount {
		const char *path;
		~unmount() { umount(path); }
	} undo{sysfs};

	ASSERT_EQ(0, init_bridge());
	std::string out;
	EXPECT_EQ(0, call("ports", "{}", &out));
	EXPECT_EQ("{\"ports\":[]}", squash(out));
	EXPECT_TRUE(wait_logged("can't get interface name for index 0\n"));
	EXPECT_EQ(3, prio_of("can't get interface name for index 0\n")); // LOG_ERR
	clear_calls();
	EXPECT_EQ(0, call("setbcast", R"({"iface":"eth0"})"));
	EXPECT_EQ(0u, calls_starting("bridgeSetIFBroadcast"));
	EXPECT_TRUE(called("bridgeFlushHATable br-lan"));

	// No "join" at init; the port initialisation configures nothing.
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "none")));
	EXPECT_EQ(std::vector<std::string>{ev("bcast", nullptr, "none")}, events());
	EXPECT_EQ(0u, calls_starting("bridgeSetIFGroup"));
	EXPECT_EQ(255u, table()["eth0"].group);
}

// --- events ----------------------------------------------------------------

using Events = Lumet;

TEST_F(Events, MalformedOrForeignDatagramsAreDroppedSilently)
{
	ASSERT_EQ(0, init_bridge());
	ASSERT_EQ(0, call("debug", R"({"level":4})"));
	const std::string eth0 = ifindex("eth0");
	char idx[16];
	unsigned v = if_nametoindex("eth0");
	snprintf(idx, sizeof(idx), "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
	const std::string payload = idx;
	struct row {
		const char *what;
		std::vector<std::string> args;
	};
	const row rows[] = {
		{"15 bytes", {"raw", BR, "0f000000 0900 0000 00000000 494649"}},
		{"header length 12", {"raw", BR, "0c000000 0900 0000 00000000 48594649 " + payload}},
		{"header length past the datagram", {"raw", BR, "15000000 0900 0000 00000000 48594649 " + payload}},
		{"join without its index", {"raw", BR, "12000000 0900 0000 00000000 48594649 0000"}},
		{"fdb without its address", {"raw", BR, "14000000 0500 0000 00000000 48594649 00112233"}},
		{"foreign sender", {"-s", "4242", "event", BR, "join", "eth0"}},
		{"foreign sender, autobound port id", {"-s", "0", "event", BR, "join", "eth0"}},
		{"link-up of a port", {"event", BR, "linkup", "eth0"}},
		{"unknown type", {"raw", BR, "14000000 0700 0000 00000000 48594649 " + payload}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		sink->clear();
		size_t seen = events().size();
		ASSERT_EQ(0, hyfictl(r.args));
		// The next good datagram is handled after it, on the same socket.
		ASSERT_EQ(0, hyfictl({"event", BR, "fdb", "02:00:00:00:00:01"}));
		EXPECT_EQ(std::vector<std::string>{}, lines_before("fdb update 02:00:00:00:00:01"));
		ASSERT_TRUE(wait_event(ev("delwds", nullptr, "02:00:00:00:00:01")));
		auto e = events();
		for (size_t i = seen; i < e.size(); i++)
			EXPECT_TRUE(contains(e[i], "delwds") || contains(e[i], "bcast")) << e[i];
		EXPECT_FALSE(contains(read_file(RELOAD_LOG), "reload"));
	}
}

TEST_F(Events, LinkUpFdbAndBstup)
{
	ASSERT_EQ(0, init_bridge());
	ASSERT_EQ(0, call("debug", R"({"level":4})"));

	// Link-up of the bridge itself: the init script reloads, synchronously,
	// with nothing of the daemon's inherited.
	ASSERT_EQ(0, hyfictl({"event", BR, "linkup", BR}));
	ASSERT_TRUE(wait_logged("lumet br-lan link up\n"));
	EXPECT_EQ(4, prio_of("lumet br-lan link up\n"));
	ASSERT_TRUE(wait_until([] { return contains(read_file(RELOAD_LOG), "SigIgn"); }));
	std::string reload = read_file(RELOAD_LOG);
	EXPECT_EQ(1u, count(reload, "call reload\n")) << reload;
	EXPECT_FALSE(contains(reload, "socket:")) << reload;
	EXPECT_FALSE(contains(reload, "anon_inode:")) << reload;
	unsigned long long ign = strtoull(reload.substr(reload.find("SigIgn:") + 7).c_str(), nullptr, 16);
	EXPECT_EQ(0u, ign & (1ull << (SIGPIPE - 1))) << "SIGPIPE still ignored in the script";

	// Unknown indexes are logged and dropped.
	ASSERT_EQ(0, hyfictl({"event", BR, "linkup", "9999"}));
	ASSERT_EQ(0, hyfictl({"event", BR, "bstup", "9999"}));
	EXPECT_TRUE(wait_logged("can't get interface name for bridge join event index 9999\n"));
	EXPECT_TRUE(wait_logged("can't get interface name for bridge bstup event index 9999\n"));

	// FDB update; a datagram of two messages is acted on for the first only.
	ASSERT_EQ(0, hyfictl({"event", BR, "fdb", "00:11:22:aa:bb:cc", "join", "eth0"}));
	ASSERT_TRUE(wait_event(ev("delwds", nullptr, "00:11:22:AA:BB:CC")));
	EXPECT_TRUE(wait_logged("fdb update 00:11:22:AA:BB:CC"));
	EXPECT_EQ(7, prio_of("fdb update 00:11:22:AA:BB:CC"));

	// bstup with the flag clear: ignored.
	clear_calls();
	ASSERT_EQ(0, hyfictl({"event", BR, "bstup", "eth1"}));
	EXPECT_TRUE(wait_logged("lumet ignore eth1 as bcast\n"));
	EXPECT_EQ(0u, calls_starting("bridgeSetIFBroadcast"));
	EXPECT_FALSE(logged("fdb br join eth0")) << "second message of a datagram handled";

	// With the flag set, the port becomes the broadcast port.
	ASSERT_EQ(0, call("bstevt"));
	ASSERT_EQ(0, hyfictl({"event", BR, "bstup", "eth1"}));
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "eth1")));
	EXPECT_TRUE(wait_logged("lumet set eth1 as bcast\n"));
	EXPECT_TRUE(called("bridgeSetIFBroadcast br-lan eth1 1"));
	EXPECT_TRUE(called("bridgeFlushHATable br-lan"));

	// A port not in the table still gets its "bcast" event.
	ASSERT_EQ(0, hyfictl({"event", BR, "bstup", "lo"}));
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "lo")));
	EXPECT_TRUE(called("bridgeSetIFBroadcast br-lan eth1 0"));

	// A successful init clears the flag again.
	ASSERT_EQ(0, init_bridge());
	sink->clear();
	ASSERT_EQ(0, hyfictl({"event", BR, "bstup", "ath0"}));
	EXPECT_TRUE(wait_logged("lumet ignore ath0 as bcast\n"));
	EXPECT_EQ(1u, event_count(ev("bcast", nullptr, "lo")));
}

TEST_F(Events, JoinBurstLeadsToOnePortInit)
{
	ASSERT_EQ(0, init_bridge());
	ASSERT_EQ(0, call("debug", R"({"level":4})"));
	// Joins 1 s apart keep pushing the port initialisation back.
	struct timespec last_join;
	for (const char *p : {"eth0", "eth1", "ath0"}) {
		usleep(1000 * 1000);
		clock_gettime(CLOCK_MONOTONIC, &last_join);
		ASSERT_EQ(0, hyfictl({"event", BR, "join", p}));
		ASSERT_TRUE(wait_logged(std::string("fdb br join ") + p));
	}
	ASSERT_TRUE(wait_event(ev("bcast", nullptr, "none"), 15000));
	// The last join re-armed the 5 s timer, so the run cannot come before
	// 5 s after it (init's own timer would have fired about 2 s after it).
	// A slow machine only makes the run later, never earlier.
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long waited_ms = (now.tv_sec - last_join.tv_sec) * 1000 + (now.tv_nsec - last_join.tv_nsec) / 1000000;
	EXPECT_GE(waited_ms, 4900);
	auto e = events();
	// init's three joins, the three events' joins, then one port init.
	ASSERT_EQ(7u, e.size());
	EXPECT_EQ(ev("join", "ath0", nullptr), e[5]);
	EXPECT_EQ(ev("bcast", nullptr, "none"), e[6]);
	EXPECT_EQ(1u, calls_starting("bridgeSetIFGroup br-lan eth0"));
	EXPECT_EQ((port_row{15, 1, 1, "eth"}), table()["eth0"]);
}

// --- process lifecycle -----------------------------------------------------

using Lifecycle = Lumet;

TEST_F(Lifecycle, SigtermDetachesAndExitsZero)
{
	ASSERT_EQ(0, init_bridge());
	clear_calls();
	int st = stop_lumetd();
	ASSERT_TRUE(WIFEXITED(st)) << st;
	EXPECT_EQ(0, WEXITSTATUS(st));
	EXPECT_TRUE(wait_logged("recv 15 signal"));
	EXPECT_EQ(2, prio_of("recv 15 signal"));
	EXPECT_TRUE(wait_logged("bridgeDetach br-lan\n"));
	EXPECT_EQ(std::vector<std::string>{"bridgeDetach br-lan"}, calls());
	std::string show;
	hyfictl({"show", BR}, &show);
	EXPECT_TRUE(contains(show, "detached")) << show;
}

TEST_F(Lifecycle, ReconnectsAfterBusRestart)
{
	ASSERT_EQ(0, init_bridge());
	int fds = open_fds(lumetd);
	stop_bus(the_bus);
	// One attempt at once, then every 2 s.
	ASSERT_TRUE(wait_until([] {
		size_t n = 0;
		for (const auto &l : sink->lines())
			n += l == "failed to reconnect, trying again in 2 seconds\n";
		return n >= 2;
	}));
	EXPECT_EQ(2, prio_of("failed to reconnect, trying again in 2 seconds\n"));
	the_bus = start_bus(UBUSD_BIN);
	ASSERT_GT(the_bus.pid, 0);
	ASSERT_TRUE(wait_until([] {
		for (const auto &l : sink->lines())
			if (l.rfind("reconnected to ubus, new id: ", 0) == 0)
				return true;
		return false;
	}));
	ASSERT_TRUE(wait_until(lumet_registered));
	std::string out;
	EXPECT_EQ(0, call("ports", "{}", &out));
	EXPECT_TRUE(contains(squash(out), "\"ports\":[")) << out;
	EXPECT_EQ(fds, open_fds(lumetd));
	// Events flow again (a fresh listener on the new bus).
	stop(listener);
	start_listener();
	ASSERT_EQ(0, hyfictl({"event", BR, "join", "eth1"}));
	EXPECT_TRUE(wait_event(ev("join", "eth1", nullptr)));
}

TEST_F(Lifecycle, StartFailuresExitZero)
{
	// A second instance cannot register "lumet": it frees what it made.
	pid_t p = spawn({LUMETD_BIN});
	int st = wait_exit(p, 10000);
	ASSERT_TRUE(WIFEXITED(st)) << st;
	EXPECT_EQ(0, WEXITSTATUS(st));
	ASSERT_TRUE(wait_logged("Error: ubus init error\n"));
	bool refused = false;
	for (const auto &l : sink->lines())
		refused |= l.rfind("Failed to add reze: ", 0) == 0 && l.back() == '\n';
	EXPECT_TRUE(refused);
	EXPECT_EQ(0, call("bstevt")) << "the first instance still serves";

	// No bus at all.
	stop_lumetd();
	stop_bus(the_bus);
	sink->clear();
	p = spawn({LUMETD_BIN});
	st = wait_exit(p, 10000);
	ASSERT_TRUE(WIFEXITED(st)) << st;
	EXPECT_EQ(0, WEXITSTATUS(st));
	EXPECT_EQ((std::vector<std::string>{"lumet start\n", "Failed to connect to ubus\n"}),
		  lines_before("Error: ubus init error\n"));
	EXPECT_EQ(2, prio_of("Error: ubus init error\n"));
	the_bus = start_bus(UBUSD_BIN);
	ASSERT_GT(the_bus.pid, 0);
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new Env);
	return RUN_ALL_TESTS();
}
