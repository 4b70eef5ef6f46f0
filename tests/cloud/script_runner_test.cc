// The script runner seen from outside: commands published over MQTT, the
// control timer, real Lua scripts in forked children.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "e2e.h"

using namespace e2e;

namespace {

class Runner : public Velad {
protected:
	void make_gate() { ASSERT_EQ(mkfifo(kGate.c_str(), 0600), 0); }

	// Pid of the child that ran the payload p (recorded by the script).
	pid_t script_pid(const std::string &p)
	{
		pid_t pid = 0;
		testlib::wait_until([&] {
			std::istringstream in(testlib::read_file(kRuns));
			std::string line;
			while (std::getline(in, line)) {
				size_t sp = line.find(' ', 4);
				if (line.rfind("pid ", 0) == 0 && sp != std::string::npos && line.substr(sp + 1) == p)
					pid = atoi(line.c_str() + 4);
			}
			return pid > 0;
		});
		return pid;
	}
};

// Commands queue behind a running one and run one at a time, in order.
TEST_F(Runner, CommandsRunOneAtATimeInOrder)
{
	start();
	make_gate();
	send_cmd(1, "t", "\"block-1\"");
	ASSERT_TRUE(testlib::wait_until([] { return testlib::contains(testlib::read_file(kRuns), "start"); }));
	send_cmd(2, "t", "\"two\"");
	send_cmd(3, "t", "\"three\"");
	ASSERT_TRUE(v.has("msgid:3,"));
	EXPECT_EQ(testlib::count(testlib::read_file(kRuns), "start"), 1u) << "a second script started";
	ASSERT_TRUE(release_gate());
	ASSERT_TRUE(wait_answer(3)) << v.text();
	auto all = answers();
	ASSERT_EQ(all.size(), 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(all[i].get("requestid"), i + 1);
	std::string runs = testlib::read_file(kRuns);
	std::string order;
	std::istringstream in(runs);
	for (std::string line; std::getline(in, line);)
		if (line.rfind("pid ", 0) != 0)
			order += line + "\n";
	EXPECT_EQ(order, "start \"block-1\"\nend \"block-1\"\nstart \"two\"\nend \"two\"\n"
			 "start \"three\"\nend \"three\"\n");
}

// The control timer asks for the control script as "self": refused while it
// still runs, queued again once it has ended.
TEST_F(Runner, SelfRefusedWhileAScriptRuns)
{
	// Only the first run waits at the gate.
	testlib::write_file("/usr/lib/lua/velad/script.lua", R"LUA(
function service_call(p)
	local runs = "/run/velad-e2e/runs"
	local f = io.open(runs, "r")
	local first = f == nil
	if f then f:close() end
	f = io.open(runs, "a")
	f:write("control ", p, "\n")
	f:close()
	if first then
		local g = io.open("/run/velad-e2e/gate", "r")
		if g then g:read("*a"); g:close() end
	end
end
)LUA");
	make_gate();
	start({"-l", "4", "-t", "1"}, false);
	ASSERT_TRUE(testlib::wait_until([] { return testlib::contains(testlib::read_file(kRuns), "control"); }));
	EXPECT_TRUE(v.has("ignore run script for busy")) << v.text();
	EXPECT_EQ(testlib::read_file(kRuns), "control velad-control start\n");
	ASSERT_TRUE(release_gate());
	EXPECT_TRUE(testlib::wait_until(
		[] { return testlib::count(testlib::read_file(kRuns), "control velad-control start") >= 2; }))
		<< v.text();
	unlink("/usr/lib/lua/velad/script.lua");
}

// velad's socket to the broker: bytes received and not yet read.
static long unread_bytes(pid_t pid)
{
	std::set<std::string> inodes;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		char buf[64];
		ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof(buf) - 1);
		if (n > 8 && !strncmp(buf, "socket:[", 8))
			inodes.insert(std::string(buf + 8, n - 9));
	}
	if (d)
		closedir(d);
	long best = 0;
	for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		std::istringstream in(testlib::read_file(table));
		std::string line;
		std::getline(in, line);
		while (std::getline(in, line)) {
			std::istringstream f(line);
			std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
			f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
			if (inodes.count(inode) && queues.find(':') != std::string::npos)
				best = std::max(best, strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16));
		}
	}
	return best;
}

// A run from "self" counts only running tasks: arriving together with a
// command that waits for its start, it is queued too.
TEST_F(Runner, SelfQueuedWhileTasksOnlyWait)
{
	start();
	const std::string pad = "\"" + std::string(1500, 'p') + "\"";
	// Both messages reach velad's socket while it is stopped, so it reads
	// them in one go, before the queue could start the first.
	ASSERT_EQ(kill(v.pid, SIGSTOP), 0);
	send_cmd(301, "x", pad);
	send_cmd(302, "self", pad);
	bool both = testlib::wait_until([&] { return unread_bytes(v.pid) >= 3000; });
	ASSERT_EQ(kill(v.pid, SIGCONT), 0);
	ASSERT_TRUE(both) << "the broker did not deliver both messages";
	answer a;
	ASSERT_TRUE(wait_answer(301, &a)) << v.text();
	EXPECT_EQ(a.topic, "chat/gw/x");
	ASSERT_TRUE(wait_answer(302, &a)) << v.text();
	EXPECT_EQ(a.topic, "chat/gw/self");
	EXPECT_FALSE(testlib::contains(v.text(), "ignore run"));
}

// No script file: logged in the child, no answer, and the queue goes on
// without waiting for the time limit.
TEST_F(Runner, MissingScript)
{
	start();
	unlink(kScript.c_str());
	send_cmd(401, "t", "1");
	ASSERT_TRUE(v.has("no script for apprpc")) << v.text();
	ASSERT_TRUE(wait_no_children());
	testlib::write_file(kScript, kEchoScript);
	send_cmd(402, "t", "2");
	ASSERT_TRUE(wait_answer(402)) << v.text();
	EXPECT_FALSE(wait_answer(401, nullptr, 0));
	EXPECT_FALSE(testlib::contains(v.text(), "cancelled"));
}

// What a script returns, or how it fails, decides the answer.
TEST_F(Runner, ScriptOutcomes)
{
	start();
	struct {
		const char *name;
		const char *script;
		const char *data; // answer's data, or nullptr: no answer
		const char *log;  // expected in velad's log (after the load line)
	} cases[] = {
		{"no service_call", "x = 1", nullptr, "attempt to call a nil value"},
		{"syntax error", "function service_call(", nullptr, "/usr/lib/lua/velad/apprpc.lua:1:"},
		{"error while loading", "error('load-time failure')", nullptr, "load-time failure"},
		{"error in service_call", "function service_call(p) error('boom in call') end", nullptr,
		 "boom in call"},
		{"error with a table", "function service_call(p) error({}) end", nullptr,
		 "(error object is not a string)"},
		{"table", "function service_call(p) return {1} end", nullptr, nullptr},
		{"nil", "function service_call(p) return nil end", nullptr, nullptr},
		{"nothing", "function service_call(p) end", nullptr, nullptr},
		{"boolean", "function service_call(p) return true end", nullptr, nullptr},
		{"number 42", "function service_call(p) return 42 end", "42", nullptr},
		{"JSON text", "function service_call(p) return '{\"ok\":' .. p .. '}' end", "{\"ok\":{\"n\":1}}",
		 nullptr},
		{"not JSON", "function service_call(p) return 'plain words' end", nullptr,
		 "mqtt pub parse payload plain words error"},
	};
	long long id = 500;
	for (auto &c : cases) {
		++id;
		testlib::write_file(kScript, c.script);
		send_cmd(id, "t", "{\"n\":1}");
		ASSERT_TRUE(v.has("load /usr/lib/lua/velad/apprpc.lua for t(" + std::to_string(id) + ")")) << c.name;
		if (c.log) {
			EXPECT_TRUE(v.has(c.log)) << c.name << ": " << v.text();
		}
		// The child answers (if at all) before it exits.
		ASSERT_TRUE(wait_no_children()) << c.name;
		answer a;
		bool got = wait_answer(id, &a, c.data ? 20000 : 0);
		EXPECT_EQ(got, c.data != nullptr) << c.name;
		if (got && c.data) {
			EXPECT_EQ(a.data(), c.data) << c.name;
		}
	}
	// Anything still on its way is in before this last answer.
	testlib::write_file(kScript, kEchoScript);
	send_cmd(999, "t", "0");
	ASSERT_TRUE(wait_answer(999));
	size_t want = 1;
	for (auto &c : cases)
		want += c.data != nullptr;
	EXPECT_EQ(answers().size(), want);
}

// A script past the 30 s limit is cancelled and killed; the next run starts.
TEST_F(Runner, ScriptPastTimeLimitIsKilled)
{
	start();
	make_gate();
	send_cmd(601, "slow", "\"block\"");
	pid_t child = script_pid("\"block\"");
	ASSERT_GT(child, 0);
	send_cmd(602, "t", "\"after\"");
	ASSERT_TRUE(v.has("apprpc from slow cancelled", 1, 60000)) << v.text();
	EXPECT_TRUE(v.has("apprpc for slow killed"));
	EXPECT_TRUE(testlib::wait_until([&] { return kill(child, 0) != 0; })) << "child still there";
	ASSERT_TRUE(wait_answer(602)) << v.text();
	EXPECT_FALSE(wait_answer(601, nullptr, 0));
}

// Stopping velad while a script runs kills the child with SIGKILL.
TEST_F(Runner, StopWhileAScriptRuns)
{
	// Orphans come to us, so the child's end can be read.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	start();
	make_gate();
	send_cmd(701, "t7", "\"block\"");
	pid_t child = script_pid("\"block\"");
	ASSERT_GT(child, 0);
	std::string log_path = v.log;
	pid_t pid = v.pid;
	EXPECT_EQ(testlib::zombie_children(pid), 0);
	int st = cloudtest::stop_velad(v);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
	EXPECT_TRUE(testlib::contains(testlib::read_file(log_path), "apprpc for t7 killed"));
	int cst = 0;
	ASSERT_TRUE(testlib::wait_until([&] { return waitpid(child, &cst, WNOHANG) == child; }));
	EXPECT_TRUE(WIFSIGNALED(cst) && WTERMSIG(cst) == SIGKILL) << cst;
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
