// Command line, log levels and destinations of velad. No bus runs here, so
// the daemon stops right after its failed bus set-up, with status 0.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace cloudtest;

// Runs the velad binary directly with chosen command lines and checks its exit status and output
// against exact strings: refused options must give getopt's diagnostic plus the usage text and
// status 1, while accepted ones show which messages pass each log level, on standard error with -s
// or in syslog without it. usage_text is the whole expected usage block, so any change to velad's
// help text must be copied here byte for byte, typos included.
static std::string usage_text()
{
	return "Usage: " + velad_bin() +
	       " [options]\nOptions:\n -a:\t\t\tRun as admin\n -j:\t\t\tUse jwt auth plugin\n -l <level>:\tLog "
	       "output level (default: 3)\n -b <name>:\tmqtt  borker name (default: localhost)\n -p <port>:\tmqtt  "
	       "borker port (default: 1883)\n -m:\t\t\tmqtt topic prefix\n -s:\t\t\tUse stderr instead of syslog "
	       "for log messages\n -t:\t\t\ttimeout loop\n -v:\t\t\tDump version\n\n";
}

// The binary's path becomes argv[0], so getopt's diagnostics name it; the result is testlib::run's
// return value.
static int run_velad(const std::vector<std::string> &args, std::string *out)
{
	std::vector<std::string> argv = {velad_bin()};
	argv.insert(argv.end(), args.begin(), args.end());
	return testlib::run(argv, out);
}

TEST(VeladCmdline, RefusedOptionsPrintUsageAndExit1)
{
	struct {
		std::vector<std::string> args;
		std::string getopt_diag; // what getopt itself writes first
	} cases[] = {
		{{"-m", "foo"}, ""},
		{{"-m"}, "option requires an argument -- 'm'\n"},
		{{"-s", "-m", "x", "-l", "4"}, ""},
		{{"-v"}, "invalid option -- 'v'\n"},
		{{"-p", "1883"}, "invalid option -- 'p'\n"},
		{{"-a"}, "invalid option -- 'a'\n"},
		{{"-j"}, "invalid option -- 'j'\n"},
		{{"-b", "localhost"}, "invalid option -- 'b'\n"},
		{{"-l"}, "option requires an argument -- 'l'\n"},
		{{"-s", "-t"}, "option requires an argument -- 't'\n"},
	};
	for (auto &c : cases) {
		std::string out;
		int rc = run_velad(c.args, &out);
		SCOPED_TRACE(c.args[0]);
		EXPECT_EQ(rc, 1);
		// getopt prefixes its own message with argv[0] and ": "; cases with an empty diagnostic
		// expect only the usage text.
		std::string expect = c.getopt_diag.empty() ? "" : velad_bin() + ": " + c.getopt_diag;
		EXPECT_EQ(out, expect + usage_text());
	}
}

TEST(VeladCmdline, LogLevelThreshold)
{
	// Levels 2 and above, -1, 9 and a bad -t keep the notice line "velad start"; levels 1, 0 and
	// "abc" keep only the critical lines.
	const std::string full = "velad start\nFailed to connect to ubus\nError: ubus init error\n";
	const std::string crit = "Failed to connect to ubus\nError: ubus init error\n";
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{{}, full},
		{{"-l", "9"}, full},
		{{"-l", "-1"}, full},
		{{"-l", "5"}, full},
		{{"-l", "2"}, full},
		{{"-l", "1"}, crit},
		{{"-l", "0"}, crit},
		{{"-l", "abc"}, crit},
		{{"-l", "4", "-l", "0"}, crit}, // the last one wins
		{{"-l", "0", "-l", "3", "stray", "args"}, full},
		{{"-t", "abc"}, full},
		{{"-t", "-3"}, full},
	};
	for (auto &c : cases) {
		// -s comes first so every message goes to standard error and lands in out.
		std::vector<std::string> args = {"-s"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		std::string out;
		SCOPED_TRACE(testing::PrintToString(c.args));
		EXPECT_EQ(run_velad(args, &out), 0);
		EXPECT_EQ(out, c.out);
	}
}

// Without -s the messages go to syslog, facility daemon, at the priority of
// their level, and nothing reaches standard error.
TEST(VeladCmdline, SyslogPriorities)
{
	testlib::syslog_sink sink;
	std::string out;
	EXPECT_EQ(run_velad({"-l", "4"}, &out), 0);
	EXPECT_EQ(out, "");
	ASSERT_TRUE(sink.has("Error: ubus init error\n"));
	std::vector<std::string> raw = sink.raw();
	// Exactly one syslog record per message; a record from another level or a duplicate fails
	// here.
	ASSERT_EQ(raw.size(), 3u);
	auto check = [](const std::string &r, const std::string &prio, const std::string &text) {
		EXPECT_EQ(r.substr(0, prio.size()), prio) << r;
		EXPECT_NE(r.find("velad"), std::string::npos) << r;
		EXPECT_EQ(r.substr(r.size() - text.size()), text) << r;
	};
	// 29 is facility daemon (3) times 8 plus notice (5); 26 below is 24 plus crit (2).
	check(raw[0], "<29>", "velad start\n");             // LOG_DAEMON | LOG_NOTICE
	check(raw[1], "<26>", "Failed to connect to ubus\n"); // LOG_DAEMON | LOG_CRIT
	check(raw[2], "<26>", "Error: ubus init error\n");
}
