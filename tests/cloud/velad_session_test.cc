// velad against a real broker (TLS, client certificates) and the bus daemon:
// the MQTT session's life through the object "velad", and the stop sequence.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

using namespace cloudtest;
using testlib::contains;
using testlib::count;

class VeladSession : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		pk = new pki(make_pki());
		install_client_tls(*pk);
	}
	static void TearDownTestSuite()
	{
		delete pk;
		pk = nullptr;
	}
	void SetUp() override
	{
		br = start_broker(*pk);
		bus = start_bus();
		v = start_velad({"-l", "9"}); // capped to 4: debug lines included
	}
	void TearDown() override
	{
		if (v.pid > 0)
			stop_velad(v);
		testlib::stop_bus(bus);
		stop_broker(br);
		if (HasFailure()) {
			printf("--- velad log\n%s\n--- broker log\n%s\n", v.text().c_str(), broker_log(br).c_str());
		}
	}
	static pki *pk;
	broker br;
	testlib::bus bus;
	velad v;
};

pki *VeladSession::pk;

TEST_F(VeladSession, InitConnectsAndStatusFollows)
{
	EXPECT_EQ(status(), "disconnect");

	call_result r = call("call");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.reply, "");
	r = call("call", {str("dest", "x"), i32("msgtype", 1), str("payload", "{}")});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.reply, "");

	// No session yet: the publish fails and the status is -1 itself.
	EXPECT_EQ(call("send", {str("dest", "x"), i32("msgtype", 1), str("payload", "{}")}).status, -1);

	ASSERT_EQ(call("init", init_args(br, "velad-init", "cmd/velad-init")).status, 0);
	ASSERT_TRUE(wait_status("connect"));
	EXPECT_TRUE(v.has("connect to mqtt server ok"));
	// MQTT 5, clean session, keep-alive 60 s, the client certificate accepted.
	EXPECT_TRUE(broker_log_has(br, "as velad-init (p5, c1, k60)"));
	EXPECT_TRUE(broker_log_has(br, subscription_line("velad-init", "cmd/velad-init")));
	EXPECT_TRUE(v.has("subscribe cmd/velad-init"));
	EXPECT_TRUE(v.has("subscribed (mid: "));
	EXPECT_TRUE(v.has("): 1"));
	// The library's debug-class lines are dropped even at level 4.
	EXPECT_FALSE(contains(v.text(), "sending CONNECT")) << v.text();
}

TEST_F(VeladSession, ArgumentErrorsAnswer2)
{
	const field dest = str("dest", "d"), msgtype = i32("msgtype", 10001), reqid = i64("reqid", 5),
		    payload = str("payload", "{}");
	struct {
		const char *what;
		std::vector<field> args;
	} sends[] = {
		{"no dest", {msgtype, reqid, payload}},
		{"no msgtype", {dest, reqid, payload}},
		{"no payload", {dest, msgtype, reqid}},
		{"reply without reqid", {dest, msgtype, payload}},
		{"reqid as int32", {dest, msgtype, i32("reqid", 5), payload}},
		{"msgtype as string", {dest, str("msgtype", "10001"), reqid, payload}},
		{"dest as number", {i32("dest", 1), msgtype, reqid, payload}},
	};
	for (auto &c : sends)
		EXPECT_EQ(call("send", c.args).status, 2) << c.what;

	std::vector<field> good = init_args(br, "velad-args", "t");
	for (size_t i = 0; i < good.size(); i++) {
		std::vector<field> missing = good;
		missing.erase(missing.begin() + i);
		EXPECT_EQ(call("init", missing).status, 2) << "without " << good[i].name;
	}
	std::vector<field> port_as_string = good;
	port_as_string[1] = str("port", std::to_string(br.port));
	EXPECT_EQ(call("init", port_as_string).status, 2);
	EXPECT_EQ(status(), "disconnect");
	EXPECT_FALSE(contains(v.text(), "connect to mqtt server"));
}

TEST_F(VeladSession, SecondInitTearsDownThirdStartsAnew)
{
	ASSERT_EQ(call("init", init_args(br, "velad-twice", "t/1")).status, 0);
	ASSERT_TRUE(wait_status("connect"));

	EXPECT_EQ(call("init", init_args(br, "velad-twice", "t/1")).status, 9);
	EXPECT_TRUE(contains(v.text(), "Error: already init"));
	EXPECT_TRUE(contains(v.text(), "stop velad"));
	EXPECT_EQ(status(), "disconnect");
	EXPECT_TRUE(broker_log_has(br, "Client velad-twice disconnected."));

	ASSERT_EQ(call("init", init_args(br, "velad-third", "t/3")).status, 0);
	EXPECT_TRUE(wait_status("connect"));
	EXPECT_TRUE(broker_log_has(br, subscription_line("velad-third", "t/3")));
}

TEST_F(VeladSession, MissingClientCertificate)
{
	const std::string cert = testlib::read_file("/tmp/etc/velad/client.pem");
	ASSERT_EQ(unlink("/tmp/etc/velad/client.pem"), 0);
	EXPECT_EQ(call("init", init_args(br, "velad-nocert", "t")).status, 9);
	testlib::write_file("/tmp/etc/velad/client.pem", cert);

	EXPECT_TRUE(contains(v.text(), "Error: Problem setting TLS options: File not found.\n"));
	EXPECT_FALSE(contains(v.text(), "connect to mqtt server"));
	EXPECT_FALSE(contains(broker_log(br), "velad-nocert"));
	EXPECT_EQ(status(), "disconnect");

	ASSERT_EQ(call("init", init_args(br, "velad-cert", "t")).status, 0);
	EXPECT_TRUE(wait_status("connect"));
}

// Only the byte 0x20 separates topics; an empty filter between two spaces is
// not sent (the broker would drop the connection for it), and a trailing
// space adds nothing. The session stays up in every case.
TEST_F(VeladSession, TopicLists)
{
	struct {
		std::string topics;
		std::vector<std::string> subscribed;
		size_t attempts;
	} cases[] = {
		{"a/1 b/2", {"a/1", "b/2"}, 2},
		{"c/3  d/+", {"c/3", "d/+"}, 2},
		{"e/# ", {"e/#"}, 1},
		{"", {}, 0},
	};
	int n = 0, fds = -1;
	for (auto &c : cases) {
		SCOPED_TRACE("topics \"" + c.topics + "\"");
		std::string cid = "velad-topics-" + std::to_string(++n);
		size_t before = count(v.text(), "subscribe ");
		ASSERT_EQ(call("init", init_args(br, cid, c.topics)).status, 0);
		ASSERT_TRUE(wait_status("connect"));
		for (auto &t : c.subscribed)
			EXPECT_TRUE(broker_log_has(br, subscription_line(cid, t))) << t;
		ASSERT_TRUE(v.has("connect to mqtt server ok", n));
		// The subscribe lines are logged within the connect callback.
		EXPECT_EQ(count(v.text(), "subscribe ") - before, c.attempts);
		EXPECT_EQ(status(), "connect");
		// End this session (a second init tears it down).
		EXPECT_EQ(call("init", init_args(br, cid, c.topics)).status, 9);
		EXPECT_TRUE(broker_log_has(br, "Client " + cid + " disconnected."));
		// Sessions come and go without leaving descriptors behind.
		if (n == 1)
			fds = testlib::open_fds(v.pid);
		else
			EXPECT_EQ(testlib::open_fds(v.pid), fds);
		std::string log = broker_log(br);
		size_t subs = 0;
		for (size_t at = 0; (at = log.find("\n" + cid + " 1 ", at)) != std::string::npos; at++)
			subs++;
		EXPECT_EQ(subs, c.subscribed.size());
	}
}

TEST_F(VeladSession, BrokerRestartReconnectsAndResubscribes)
{
	ASSERT_EQ(call("init", init_args(br, "velad-restart", "r/1 r/2")).status, 0);
	ASSERT_TRUE(wait_status("connect"));
	ASSERT_TRUE(broker_log_has(br, subscription_line("velad-restart", "r/2")));

	restart_broker(br);
	ASSERT_TRUE(v.has("disconnect from mqtt server for "));
	EXPECT_TRUE(contains(v.text(), "), cnt=0"));
	// First disconnection: one back-off of 5 s, then a new connection that
	// subscribes the whole list again.
	EXPECT_TRUE(v.has("reconnect to mqtt server ok", 1, 30000));
	EXPECT_TRUE(wait_status("connect", 30000));
	// The broker appends to its log: each line now appears a second time.
	EXPECT_TRUE(broker_log_has(br, subscription_line("velad-restart", "r/1"), 2));
	EXPECT_TRUE(broker_log_has(br, subscription_line("velad-restart", "r/2"), 2));
	EXPECT_EQ(count(v.text(), "reconnect to mqtt server ok"), 1u);
	EXPECT_EQ(count(v.text(), "connect to mqtt server ok"), 3u); // 2 accepted + the reconnect line
}

// A broker that is down when the session starts: the failure is reported,
// the daemon keeps serving, and the back-off brings the session up later.
TEST_F(VeladSession, BrokerDownAtInit)
{
	stop_broker(br);
	ASSERT_EQ(call("init", init_args(br, "velad-down", "d/1")).status, 0);
	ASSERT_TRUE(v.has("disconnect from mqtt server for "));
	EXPECT_TRUE(contains(v.text(), "cnt=0"));
	EXPECT_EQ(status(), "disconnect");
	restart_broker(br);
	EXPECT_TRUE(wait_status("connect", 30000));
	EXPECT_TRUE(broker_log_has(br, subscription_line("velad-down", "d/1")));
}

// The TCP connection takes a while (first SYN dropped): the loop must not
// busy-wait on the pending TLS set-up.
TEST_F(VeladSession, SlowConnectKeepsServing)
{
	const std::string port = std::to_string(br.port);
	if (testlib::run({"/usr/sbin/iptables", "-A", "INPUT", "-p", "tcp", "--syn", "--dport", port, "-j", "DROP"}) != 0)
		GTEST_SKIP() << "iptables unavailable";
	ASSERT_EQ(call("init", init_args(br, "velad-slow", "s/1")).status, 0);
	EXPECT_EQ(status(), "disconnect"); // answered: the loop is not stuck
	EXPECT_EQ(call("call").status, 0);
	testlib::run({"/usr/sbin/iptables", "-F", "INPUT"});
	EXPECT_TRUE(wait_status("connect", 30000));
}

// A broker whose certificate is not signed by ca.pem is refused.
TEST_F(VeladSession, UntrustedBrokerRefused)
{
	pki other = make_pki(work_dir() + "/pki-other");
	stop_broker(br);
	broker rogue = start_broker(other, 8885);
	// The handshake fails within the connect request (9) or right after it.
	int st = call("init", init_args(rogue, "velad-rogue", "x/1")).status;
	EXPECT_TRUE(st == 0 || st == 9) << st;
	EXPECT_TRUE(v.has("certificate verify failed"));
	EXPECT_EQ(status(), "disconnect");
	EXPECT_FALSE(contains(broker_log(rogue), "as velad-rogue"));
	stop_broker(rogue);
}

TEST_F(VeladSession, SigtermWithSession)
{
	ASSERT_EQ(call("init", init_args(br, "velad-term", "t")).status, 0);
	ASSERT_TRUE(wait_status("connect"));
	int st = stop_velad(v);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0);
	// The signal line has no line end of its own; the stop follows it.
	EXPECT_TRUE(contains(v.text(), "recv 15 signalstop velad"));
	EXPECT_TRUE(broker_log_has(br, "Client velad-term disconnected."));
}

TEST_F(VeladSession, SigtermWithoutSession)
{
	int st = stop_velad(v);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0);
	std::string log = v.text();
	EXPECT_TRUE(contains(log, "recv 15 signal"));
	EXPECT_FALSE(contains(log, "stop velad"));
}

TEST(VeladAuth, RefusedConnectionRetries)
{
	pki pk = make_pki(work_dir() + "/pki-auth");
	install_client_tls(pk);
	broker br = start_broker(pk, 8884, "gateway", "right-pass");
	testlib::bus bus = start_bus();
	velad v = start_velad(); // default level 3: no debug lines

	ASSERT_EQ(call("init", init_args(br, "velad-auth", "t", "gateway", "wrong-pass")).status, 0);
	EXPECT_TRUE(v.has("connect to mqtt server error ("));
	std::string log = v.text();
	size_t at = log.find("connect to mqtt server error (");
	ASSERT_NE(at, std::string::npos);
	EXPECT_NE(log.find("), cnt=0", at), std::string::npos) << log;
	EXPECT_EQ(status(), "disconnect");
	// It tries again by itself.
	EXPECT_TRUE(v.has("reconnect to mqtt server ok", 1, 30000));
	EXPECT_TRUE(v.has("connect to mqtt server error (", 2, 30000));
	EXPECT_FALSE(contains(v.text(), "reconnect to mqtt server, ")); // level 4

	EXPECT_EQ(call("init", init_args(br, "velad-auth", "t", "gateway", "wrong-pass")).status, 9);
	ASSERT_EQ(call("init", init_args(br, "velad-auth2", "t", "gateway", "right-pass")).status, 0);
	EXPECT_TRUE(wait_status("connect"));

	stop_velad(v);
	testlib::stop_bus(bus);
	stop_broker(br);
	if (testing::Test::HasFailure())
		printf("--- velad log\n%s\n--- broker log\n%s\n", v.text().c_str(), broker_log(br).c_str());
}
