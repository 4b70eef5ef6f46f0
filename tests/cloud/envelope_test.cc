// Envelopes in and out of velad: commands published by a real MQTT client,
// answers and "send" calls published by velad, through a real broker.
#include <sys/time.h>

#include "e2e.h"

using namespace e2e;

namespace {

long long now_ms()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

class Envelope : public Velad {};

// A command reaches service_call and its answer comes back on
// chat/<cid>/<from> as msgtype 10001 with requestid = the command's msgid.
TEST_F(Envelope, CommandIsAnsweredOnTheSendersTopic)
{
	start();
	struct {
		long long msgid;
		const char *from;
		const char *data;
	} cases[] = {
		{7, "console", "{\"cmd\":\"status\"}"},
		{(1LL << 33) + 5, "app-1", "[1,2,3]"},
		{9007199254740993LL, "app-2", "42"}, // not representable as a double
	};
	for (auto &c : cases) {
		send_cmd(c.msgid, c.from, c.data);
		answer a;
		ASSERT_TRUE(wait_answer(c.msgid, &a)) << c.msgid << "\n" << v.text();
		EXPECT_EQ(a.topic, std::string("chat/gw/") + c.from);
		EXPECT_EQ(a.get("msgtype"), 10001);
		EXPECT_EQ(a.data(), c.data);
		// msgid: the publish time shifted by 10 bits plus a small term.
		EXPECT_EQ(a.get("msgid") >> 10, a.get("dtime")) << a.text;
		// Keys in the order they were added.
		size_t p[] = {a.text.find("\"msgid\""), a.text.find("\"msgtype\""), a.text.find("\"dtime\""),
			      a.text.find("\"data\""), a.text.find("\"requestid\"")};
		for (int i = 1; i < 5; i++)
			EXPECT_LT(p[i - 1], p[i]) << a.text;
	}
}

// Each inbound envelope either runs the script with the given payload or is
// dropped, with the log line named. A command published after them all is
// answered last, so anything that was to run has run by then.
TEST_F(Envelope, InboundChecks)
{
	start();
	const long long now = now_ms();
	auto env = [](const std::string &body) { return "{" + body + "}"; };
	auto keys = [&](long long id, const std::string &extra) {
		return "\"msgid\":" + std::to_string(id) + ",\"msgtype\":20001,\"from\":\"t\",\"data\":{\"id\":" +
		       std::to_string(id) + "}" + extra;
	};
	const std::string dt = ",\"dtime\":" + std::to_string(now);
	struct {
		const char *name;
		std::string payload;
		bool runs;
		std::string log;
	} cases[] = {
		{"not json", "hello there", false, "topic: cmd/gw,parse payload hello there error"},
		{"no msgid", env("\"msgtype\":20001,\"from\":\"t\",\"data\":1" + dt), false, ""},
		{"no dtime", env(keys(102, "")), false, ""},
		{"no msgtype", env("\"msgid\":103,\"from\":\"t\",\"data\":{\"id\":103}" + dt), false, ""},
		{"no from", env("\"msgid\":104,\"msgtype\":20001,\"data\":{\"id\":104}" + dt), false, ""},
		{"from null", env("\"msgid\":105,\"msgtype\":20001,\"from\":null,\"data\":{\"id\":105}" + dt), false,
		 ""},
		{"no data", env("\"msgid\":106,\"msgtype\":20001,\"from\":\"t\"" + dt), false, ""},
		{"data string", env("\"msgid\":107,\"msgtype\":20001,\"from\":\"t\",\"data\":\"abc\"" + dt), true,
		 ""},
		{"expire 0, dtime past", env(keys(108, ",\"dtime\":" + std::to_string(now - 5000) + ",\"expire\":0")),
		 false, "payload {\"msgid\":108"},
		{"expire 0, dtime ahead",
		 env(keys(109, ",\"dtime\":" + std::to_string(now + 600000) + ",\"expire\":0")), true, ""},
		{"expire 1 min, recent",
		 env(keys(110, ",\"dtime\":" + std::to_string(now - 1000) + ",\"expire\":60000")), true, ""},
		{"expire 1 min, old",
		 env(keys(111, ",\"dtime\":" + std::to_string(now - 120000) + ",\"expire\":60000")), false,
		 "payload {\"msgid\":111"},
		{"no expire, old dtime", env(keys(112, ",\"dtime\":1")), true, ""},
		{"negative sum", env(keys(113, ",\"dtime\":-5000,\"expire\":10")), true, ""},
		// Sign-extended: a negative lifetime ends before dtime.
		{"negative expire", env(keys(117, ",\"dtime\":" + std::to_string(now - 1000) + ",\"expire\":-1")),
		 false, "payload {\"msgid\":117"},
		{"unknown msgtype", env("\"msgid\":114,\"msgtype\":30001,\"from\":\"t\",\"data\":1" + dt), false,
		 "unknown msgtype, topic: cmd/gw, payload {\"msgid\":114"},
		{"expired, unknown msgtype",
		 env("\"msgid\":115,\"msgtype\":30001,\"from\":\"t\",\"data\":1,\"dtime\":1,\"expire\":0"), false,
		 "topic: cmd/gw, payload {\"msgid\":115"},
		{"data null", env("\"msgid\":116,\"msgtype\":20001,\"from\":\"t\",\"data\":null" + dt), true, ""},
	};
	for (auto &c : cases)
		cloudtest::publish(br, pk, kCmdTopic, c.payload);
	send_cmd(999, "t", "\"last\"");
	ASSERT_TRUE(wait_answer(999)) << v.text();

	std::string runs = testlib::read_file(kRuns);
	std::string log = v.text();
	for (auto &c : cases) {
		long long id = 0;
		size_t p = c.payload.find("\"msgid\":");
		if (p != std::string::npos)
			id = atoll(c.payload.c_str() + p + 8);
		// Without a msgid a run would answer with requestid 0.
		bool answered = false;
		for (auto &a : answers())
			answered |= a.get("requestid") == id;
		EXPECT_EQ(answered, c.runs) << c.name;
		if (!c.log.empty()) {
			EXPECT_TRUE(testlib::contains(log, c.log)) << c.name << ": " << log;
		}
	}
	EXPECT_FALSE(testlib::contains(log, "unknown msgtype, topic: cmd/gw, payload {\"msgid\":115"))
		<< "an expired envelope is reported as expired only";
	// The string reaches the script as JSON text, quotes included.
	EXPECT_TRUE(testlib::contains(runs, "start \"abc\"\n")) << runs;
	EXPECT_TRUE(testlib::contains(runs, "start null\n")) << runs;
	// Objects arrive in json-c's default spaced form.
	EXPECT_TRUE(testlib::contains(runs, "start { \"id\": 110 }\n")) << runs;
}

// "send" from a bus client: the method's checks and what reaches the broker.
TEST_F(Envelope, SendByBusClient)
{
	start();
	using cloudtest::i32;
	using cloudtest::i64;
	using cloudtest::str;
	const std::string long_dest(600, 'd');
	struct {
		const char *name;
		std::vector<cloudtest::field> args;
		int status;
		std::string topic; // empty: nothing published
		long long requestid; // -1: no "requestid" key
		std::string data;
		std::string log;
	} cases[] = {
		{"reply without reqid", {str("dest", "d1"), i32("msgtype", 10001), str("payload", "{}")}, 2, "", 0, "",
		 ""},
		{"reply", {str("dest", "d2"), i32("msgtype", 10001), i64("reqid", (1LL << 33) + 5),
			   str("payload", "{\"a\":1}")},
		 0, "chat/gw/d2", (1LL << 33) + 5, "{\"a\":1}", ""},
		{"other msgtype ignores reqid",
		 {str("dest", "d3"), i32("msgtype", 7), i64("reqid", 99), str("payload", "[true]")}, 0, "chat/gw/d3",
		 -1, "[true]", ""},
		{"plain text", {str("dest", "d4"), i32("msgtype", 7), str("payload", "hello")}, -1, "", 0, "",
		 "mqtt pub parse payload hello error"},
		{"bare number", {str("dest", "d5"), i32("msgtype", 7), str("payload", "42")}, 0, "chat/gw/d5", -1, "42",
		 ""},
		{"quoted string", {str("dest", "d6"), i32("msgtype", 7), str("payload", "\"s\"")}, 0, "chat/gw/d6", -1,
		 "\"s\"", ""},
		{"null", {str("dest", "d7"), i32("msgtype", 7), str("payload", "null")}, 0, "chat/gw/d7", -1, "null",
		 ""},
		{"long destination", {str("dest", long_dest), i32("msgtype", 7), str("payload", "{}")}, 0,
		 ("chat/gw/" + long_dest).substr(0, 511), -1, "{}", ""},
	};
	size_t published = 0;
	for (auto &c : cases) {
		auto r = cloudtest::call("send", c.args);
		EXPECT_EQ(r.status, c.status) << c.name;
		if (!c.log.empty()) {
			EXPECT_TRUE(v.has(c.log)) << c.name;
		}
		if (c.topic.empty())
			continue;
		ASSERT_TRUE(sub.wait_lines(++published)) << c.name;
		answer a = answers()[published - 1];
		EXPECT_EQ(a.topic, c.topic) << c.name;
		EXPECT_EQ(a.get("msgtype"), c.requestid != -1 ? 10001 : 7) << c.name;
		EXPECT_EQ(a.has("requestid"), c.requestid != -1) << c.name;
		if (c.requestid != -1) {
			EXPECT_EQ(a.get("requestid"), c.requestid) << c.name;
		}
		EXPECT_EQ(a.data(), c.data) << c.name;
	}
	EXPECT_EQ(answers().size(), published);
}

// msgid = time * 1024 + (rand() & 63) + counter: the counter starts at 0 in
// a fresh daemon and rises by one per envelope. (The MQTT library seeds
// rand() itself, so the random term is only known to be below 64.)
TEST_F(Envelope, MsgidLowBitsHoldRandomTermAndCounter)
{
	start();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(cloudtest::call("send", {cloudtest::str("dest", "ids"), cloudtest::i32("msgtype", 5),
						   cloudtest::str("payload", "{}")})
				  .status,
			  0);
		ASSERT_TRUE(sub.wait_lines(i + 1));
		answer a = answers()[i];
		long long low = (a.get("msgid") & 1023) - i;
		EXPECT_TRUE(low >= 0 && low < 64) << a.text;
		EXPECT_EQ(a.get("msgid") >> 10, a.get("dtime")) << a.text;
	}
}

// Before any session there is no client: "send" fails with -1.
TEST_F(Envelope, SendWithoutSession)
{
	start({"-l", "4"}, false);
	auto r = cloudtest::call("send", {cloudtest::str("dest", "x"), cloudtest::i32("msgtype", 10001),
					  cloudtest::i64("reqid", 1), cloudtest::str("payload", "{}")});
	EXPECT_EQ(r.status, -1);
	EXPECT_TRUE(v.has("mqtt publish error, "));
}

} // namespace
