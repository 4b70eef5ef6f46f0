// Shared set-up of the end-to-end velad tests: one broker and one bus for
// the test binary, a fresh velad per test with its session connected and a
// subscriber on every answer topic. After each test the daemon must have no
// zombie children and no more descriptors open than after its start.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace e2e {

static const char *const kCid = "gw";
static const char *const kCmdTopic = "cmd/gw";
static const std::string kScript = "/usr/lib/lua/velad/apprpc.lua";
// Under /run, which the sandbox makes private to each test binary.
static const std::string kWork = "/run/velad-e2e";
static const std::string kRuns = kWork + "/runs";
static const std::string kGate = kWork + "/gate";

// Records every payload it gets, blocks while the payload names "block" and
// the gate FIFO exists, and answers with the payload.
static const char *const kEchoScript = R"LUA(
local function note(s)
	local f = io.open("/run/velad-e2e/runs", "a")
	f:write(s, "\n")
	f:close()
end
function service_call(p)
	local st = io.open("/proc/self/stat"):read("*l")
	note("pid " .. st:match("^(%d+)") .. " " .. p)
	note("start " .. p)
	if p:find("block") then
		local g = io.open("/run/velad-e2e/gate", "r")
		if g then g:read("*a"); g:close() end
	end
	note("end " .. p)
	return p
end
)LUA";

inline std::string envelope(long long msgid, const std::string &from, const std::string &data,
			    int msgtype = 20001)
{
	return "{\"msgid\":" + std::to_string(msgid) + ",\"msgtype\":" + std::to_string(msgtype) +
	       ",\"dtime\":1000,\"from\":\"" + from + "\",\"data\":" + data + "}";
}

// Processes whose parent is pid (zombies included).
inline std::vector<pid_t> children_of(pid_t pid)
{
	std::vector<pid_t> out;
	DIR *d = opendir("/proc");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		std::string st = testlib::read_file(std::string("/proc/") + e->d_name + "/stat");
		size_t rp = st.rfind(')');
		if (rp == std::string::npos)
			continue;
		char state;
		int ppid;
		if (sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
			out.push_back(atoi(e->d_name));
	}
	if (d)
		closedir(d);
	return out;
}

// One answer as seen by the subscriber.
struct answer {
	std::string topic, text;
	json_object *obj = nullptr;
	long long get(const char *key) const
	{
		json_object *v;
		return json_object_object_get_ex(obj, key, &v) ? json_object_get_int64(v) : -1;
	}
	bool has(const char *key) const { return json_object_object_get_ex(obj, key, nullptr); }
	std::string data() const
	{
		json_object *v;
		if (!json_object_object_get_ex(obj, "data", &v))
			return "<none>";
		return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
	}
};

class Velad : public ::testing::Test {
protected:
	static cloudtest::pki pk;
	static cloudtest::broker br;
	static testlib::bus bus;

	cloudtest::velad v;
	cloudtest::subscriber sub;
	int base_fds = -1;
	std::vector<answer> got;

	static void SetUpTestSuite()
	{
		mkdir(kWork.c_str(), 0755);
		pk = cloudtest::make_pki(kWork + "/pki");
		cloudtest::install_client_tls(pk);
		br = cloudtest::start_broker(pk);
		bus = cloudtest::start_bus(kWork + "/ubusd.log");
	}
	static void TearDownTestSuite()
	{
		cloudtest::stop_broker(br);
		testlib::stop_bus(bus);
	}

	// Starts velad with args; with connect, runs init and waits for the session.
	void start(const std::vector<std::string> &args = {"-l", "4"}, bool connect = true)
	{
		int st;
		ASSERT_EQ(waitpid(bus.pid, &st, WNOHANG), 0)
			<< "bus daemon gone, status " << st << ": " << testlib::read_file(kWork + "/ubusd.log");
		unlink(kRuns.c_str());
		mkdir("/usr/lib/lua/velad", 0755);
		testlib::write_file(kScript, kEchoScript);
		sub = cloudtest::subscribe(br, pk, "chat/#");
		// Our own log path: /tmp is shared between sandboxes, /run is not.
		static int n;
		v.log = kWork + "/velad-" + std::to_string(++n) + ".log";
		std::vector<std::string> argv = {cloudtest::velad_bin(), "-s"};
		argv.insert(argv.end(), args.begin(), args.end());
		v.pid = testlib::spawn(argv, v.log);
		ASSERT_TRUE(testlib::wait_until([] { return cloudtest::call("status").status == 0; }))
			<< v.text();
		if (connect) {
			// The broker's log lives as long as the suite: wait for one more.
			std::string line = cloudtest::subscription_line(kCid, kCmdTopic);
			size_t before = testlib::count(cloudtest::broker_log(br), line);
			ASSERT_EQ(cloudtest::call("init", cloudtest::init_args(br, kCid, kCmdTopic)).status, 0);
			ASSERT_TRUE(cloudtest::wait_status("connect")) << v.text();
			ASSERT_TRUE(cloudtest::broker_log_has(br, line, before + 1));
		}
		base_fds = testlib::open_fds(v.pid);
	}

	void TearDown() override
	{
		if (v.pid > 0) {
			pid_t pid = v.pid;
			EXPECT_TRUE(testlib::wait_until([&] { return testlib::zombie_children(pid) == 0; }))
				<< "zombie children of velad";
			EXPECT_TRUE(testlib::wait_until([&] { return testlib::open_fds(pid) <= base_fds; }))
				<< "velad has " << testlib::open_fds(pid) << " descriptors open, " << base_fds
				<< " after start";
			cloudtest::stop_velad(v);
		}
		cloudtest::stop_subscriber(sub);
		for (auto &a : got)
			json_object_put(a.obj);
		unlink(kGate.c_str());
	}

	void send_cmd(long long msgid, const std::string &from, const std::string &data)
	{
		cloudtest::publish(br, pk, kCmdTopic, envelope(msgid, from, data));
	}

	// Every answer received so far, in order.
	const std::vector<answer> &answers()
	{
		auto lines = sub.lines();
		for (size_t i = got.size(); i < lines.size(); i++) {
			answer a;
			size_t sp = lines[i].find(' ');
			a.topic = lines[i].substr(0, sp);
			a.text = sp == std::string::npos ? "" : lines[i].substr(sp + 1);
			a.obj = json_tokener_parse(a.text.c_str());
			got.push_back(a);
		}
		return got;
	}

	// Waits for the answer whose requestid is id.
	bool wait_answer(long long id, answer *out = nullptr, int timeout_ms = 20000)
	{
		return testlib::wait_until(
			[&] {
				for (auto &a : answers())
					if (a.get("requestid") == id) {
						if (out)
							*out = a;
						return true;
					}
				return false;
			},
			timeout_ms);
	}

	// Waits until velad has no child process left.
	bool wait_no_children(int timeout_ms = 20000)
	{
		return testlib::wait_until([&] { return children_of(v.pid).empty(); }, timeout_ms);
	}

	// Opens the gate FIFO for writing once a script waits on it, then closes
	// it, which lets that script go on.
	bool release_gate()
	{
		return testlib::wait_until([] {
			int fd = open(kGate.c_str(), O_WRONLY | O_NONBLOCK);
			if (fd < 0)
				return false;
			close(fd);
			return true;
		});
	}
};

cloudtest::pki Velad::pk;
cloudtest::broker Velad::br;
testlib::bus Velad::bus;

} // namespace e2e
