// The bus over a real bus daemon: calls, status codes, events, peers that
// die, a daemon restart, hostile input, and the command-line client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include "testlib.h"

namespace {

// The library connects to this same path when ubus_connect gets nullptr, so raw sockets and
// library contexts reach one daemon.
const char *sock_path = UBUS_UNIX_SOCKET;

// Fields of a flat blobmsg table as text, for comparisons.
std::map<std::string, std::string> fields(struct blob_attr *msg)
{
	std::map<std::string, std::string> out;
	struct blob_attr *cur;
	size_t rem;

	// Only the top level is read: strings are kept as they are, INT32 is printed signed (so -5
	// stays "-5"), any other type such as a nested table becomes "?", and a repeated name keeps
	// its last value.
	blob_for_each_attr(cur, msg, rem) {
		switch (blobmsg_type(cur)) {
		case BLOBMSG_TYPE_STRING:
			out[blobmsg_name(cur)] = blobmsg_get_string(cur);
			break;
		case BLOBMSG_TYPE_INT32:
			out[blobmsg_name(cur)] = std::to_string((int32_t) blobmsg_get_u32(cur));
			break;
		default:
			out[blobmsg_name(cur)] = "?";
		}
	}
	return out;
}

void collect_cb(struct ubus_request *req, int, struct blob_attr *msg)
{
	// priv is the vector that call() passes to ubus_invoke; each data reply appends one map, so
	// one reply gives size 1.
	auto *v = static_cast<std::vector<std::map<std::string, std::string>> *>(req->priv);
	v->push_back(fields(msg));
}

void noop_sigchld(int) {}

class Bus : public ::testing::Test {
protected:
	void SetUp() override
	{
		// children stay ours to wait for, not the event loop's
		signal(SIGCHLD, noop_sigchld);
		// Each test gets a fresh daemon; its pid later serves kill(pid, 0) liveness checks.
		bus = testlib::start_bus(UBUSD_BIN, sock_path, "/tmp/ubusd.log");
		ASSERT_GT(bus.pid, 0);
	}

	void TearDown() override
	{
		// Every spawned peer still listed is killed before the context and daemon go, so no test
		// server keeps retrying against the next test's daemon.
		for (pid_t p : peers)
			testlib::stop(p, SIGKILL);
		if (ctx)
			ubus_free(ctx);
		testlib::stop_bus(bus);
		blob_buf_free(&b);
	}

	pid_t start_server(const std::string &name = "test", const std::string &log = "/tmp/server.log")
	{
		// The log is removed first, so waits that count its lines (such as "id " after a restart)
		// see only this server's output.
		unlink(log.c_str());
		pid_t p = testlib::spawn({SERVER_BIN, name}, log);
		peers.push_back(p);
		return p;
	}

	void connect()
	{
		// nullptr selects the library's default socket, the one sock_path also names.
		ctx = ubus_connect(nullptr);
		ASSERT_NE(ctx, nullptr);
	}

	uint32_t wait_object(const char *name)
	{
		uint32_t id = 0;
		// The server registers only some time after it is spawned, so the lookup is retried; on
		// timeout the failure is recorded and 0 is returned.
		EXPECT_TRUE(testlib::wait_until([&] { return ubus_lookup_id(ctx, name, &id) == 0; }));
		return id;
	}

	int call(uint32_t id, const char *method, std::vector<std::map<std::string, std::string>> *out = nullptr,
		 int timeout = 10000)
	{
		// Sends whatever b holds now, so callers fill or reset b first; with out null the reply
		// data is dropped and only the status comes back. The timeout is in milliseconds.
		return ubus_invoke(ctx, id, method, b.head, out ? collect_cb : nullptr, out, timeout);
	}

	testlib::bus bus;
	std::vector<pid_t> peers;
	// Stays null until connect(); TearDown frees it only if it was set.
	struct ubus_context *ctx = nullptr;
	struct blob_buf b = {};
};

TEST_F(Bus, CallsReturnDataAndEveryStatusCode)
{
	start_server();
	connect();
	uint32_t id = wait_object("test");
	// A nonzero local_id shows the daemon's greeting gave this client an id.
	EXPECT_NE(ctx->local_id, 0u);

	std::vector<std::map<std::string, std::string>> got;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "s", "hello");
	blobmsg_add_u32(&b, "n", 42);
	ASSERT_EQ(call(id, "echo", &got), UBUS_STATUS_OK);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0]["s"], "hello");
	EXPECT_EQ(got[0]["n"], "42");

	// The server's status method returns the code it receives as the call's status, so every value
	// from OK up to the last defined one must come back unchanged.
	for (int code = UBUS_STATUS_OK; code < __UBUS_STATUS_LAST; code++) {
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "code", code);
		EXPECT_EQ(call(id, "status"), code) << code;
	}

	// An empty message for the calls below that take no arguments.
	blob_buf_init(&b, 0);
	EXPECT_EQ(call(id, "nosuch"), UBUS_STATUS_METHOD_NOT_FOUND);
	// id + 1 is expected to name no object, which gives NOT_FOUND rather than METHOD_NOT_FOUND.
	EXPECT_EQ(call(id + 1, "echo"), UBUS_STATUS_NOT_FOUND);
	uint32_t none;
	EXPECT_EQ(ubus_lookup_id(ctx, "nosuch", &none), UBUS_STATUS_NOT_FOUND);

	// a deferred answer still brings its data; one that never comes times out
	got.clear();
	EXPECT_EQ(call(id, "defer", &got), UBUS_STATUS_OK);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0]["later"], "yes");
	// hang defers and never completes, so with a 300 ms limit the call ends as TIMEOUT.
	EXPECT_EQ(call(id, "hang", nullptr, 300), UBUS_STATUS_TIMEOUT);

	// a descriptor travels with the call
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// The write end goes to the server, which writes four bytes and closes its copy; the read end
	// stays here.
	EXPECT_EQ(ubus_invoke_fd(ctx, id, "fd", b.head, nullptr, nullptr, 10000, p[1]), UBUS_STATUS_OK);
	char text[8] = {};
	EXPECT_EQ(read(p[0], text, sizeof(text)), 4);
	EXPECT_STREQ(text, "pong");
	close(p[0]);

	// the connection still works after the timeout's late answer is dropped
	got.clear();
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "s", "again");
	EXPECT_EQ(call(id, "echo", &got), UBUS_STATUS_OK);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0]["s"], "again");
}

struct recorder {
	struct ubus_event_handler ev;
	std::vector<std::string> seen;
	std::map<std::string, std::string> last;
};
std::map<struct ubus_event_handler *, recorder *> recorders;

void record_event(struct ubus_context *, struct ubus_event_handler *ev, const char *type, struct blob_attr *msg)
{
	// The callback receives only the handler pointer, so the map leads back to the recorder that
	// contains it.
	recorder *r = recorders[ev];
	r->seen.push_back(type);
	r->last = fields(msg);
}

void pump_until(struct ubus_context *c, const std::function<bool()> &done)
{
	EXPECT_TRUE(testlib::wait_until([&] {
		// ctx is not on a uloop here, so the socket is polled 10 ms at a time and
		// ubus_handle_event processes whatever arrived before done is checked.
		struct pollfd pfd = { c->sock.fd, POLLIN, 0 };
		if (poll(&pfd, 1, 10) > 0)
			ubus_handle_event(c);
		return done();
	}));
}

TEST_F(Bus, EventsReachMatchingPatternsButNotTheSender)
{
	connect();
	struct ubus_context *sender = ubus_connect(nullptr);
	ASSERT_NE(sender, nullptr);

	recorder prefix = {}, exact = {}, own = {};
	// Each handler gets the shared callback and a map entry before registration, so record_event
	// can find its recorder.
	for (recorder *r : {&prefix, &exact, &own}) {
		r->ev.cb = record_event;
		recorders[&r->ev] = r;
	}
	// "net.*" should take net.up, net.down and net.end but not netx or other; "net.up" takes only
	// itself; "*" on the sender would take anything it did not send.
	ASSERT_EQ(ubus_register_event_handler(ctx, &prefix.ev, "net.*"), 0);
	ASSERT_EQ(ubus_register_event_handler(ctx, &exact.ev, "net.up"), 0);
	ASSERT_EQ(ubus_register_event_handler(sender, &own.ev, "*"), 0);

	for (const char *type : {"net.up", "net.down", "netx", "other"}) {
		blob_buf_init(&b, 0);
		blobmsg_add_string(&b, "type", type);
		ASSERT_EQ(ubus_send_event(sender, type, b.head), 0);
	}
	blob_buf_init(&b, 0);
	// net.end goes last as a marker: once prefix has it, the earlier events from this sender have
	// been handled, given they arrive in the order sent.
	ASSERT_EQ(ubus_send_event(sender, "net.end", b.head), 0);
	pump_until(ctx, [&] { return !prefix.seen.empty() && prefix.seen.back() == "net.end"; });

	EXPECT_EQ(prefix.seen, (std::vector<std::string>{"net.up", "net.down", "net.end"}));
	EXPECT_EQ(exact.seen, (std::vector<std::string>{"net.up"}));

	// the sender's own events never come back to it; another client's do
	ASSERT_EQ(ubus_send_event(ctx, "from.other", b.head), 0);
	pump_until(sender, [&] { return !own.seen.empty(); });
	EXPECT_EQ(own.seen, (std::vector<std::string>{"from.other"}));

	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "k", "v");
	ASSERT_EQ(ubus_send_event(sender, "net.data", b.head), 0);
	// prefix.last holds the fields of the latest event, here the one carrying k=v.
	pump_until(ctx, [&] { return prefix.seen.back() == "net.data"; });
	EXPECT_EQ(prefix.last["k"], "v");

	ubus_free(sender);
}

TEST_F(Bus, PeersDyingMidCallLeaveTheBusWorking)
{
	start_server();
	connect();
	uint32_t id = wait_object("test");
	blob_buf_init(&b, 0);

	// the object's owner dies before answering: the caller hears at once
	EXPECT_EQ(call(id, "die", nullptr, 60000), UBUS_STATUS_NOT_FOUND);
	uint32_t gone;
	// The dead owner's object is gone from the bus.
	EXPECT_EQ(ubus_lookup_id(ctx, "test", &gone), UBUS_STATUS_NOT_FOUND);

	// a caller dies while its call is deferred: the late answer goes nowhere
	start_server("test2", "/tmp/server2.log");
	uint32_t id2 = wait_object("test2");
	// The command-line client calls defer, which the server answers after 300 ms.
	pid_t caller = testlib::spawn({UBUS_BIN, "call", "test2", "defer"});
	usleep(100 * 1000); // most likely mid-call by now; either way must be harmless
	testlib::stop(caller, SIGKILL);
	usleep(500 * 1000); // let the deferred answer arrive for the dead caller

	std::vector<std::map<std::string, std::string>> got;
	// b still holds the empty table set up at the start, so echo returns only s.
	blobmsg_add_string(&b, "s", "alive");
	EXPECT_EQ(call(id2, "echo", &got), UBUS_STATUS_OK);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0]["s"], "alive");
	// Signal 0 only checks that the daemon process still exists.
	EXPECT_EQ(kill(bus.pid, 0), 0);
}

int svc_ping(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req, const char *,
	     struct blob_attr *)
{
	// A local buffer for each reply, freed once ubus_send_reply has sent it.
	struct blob_buf rb = {};
	blob_buf_init(&rb, 0);
	blobmsg_add_string(&rb, "pong", "1");
	ubus_send_reply(c, req, rb.head);
	blob_buf_free(&rb);
	return 0;
}
// Used by the restart test to serve an object from this test process.
const struct ubus_method svc_methods[] = { UBUS_METHOD_NOARG("ping", svc_ping) };
struct ubus_object_type svc_type = UBUS_OBJECT_TYPE("svc", svc_methods);

pid_t waited_pid;
int waited_status;
// Reaps waited_pid every 10 ms without blocking; once it has exited, its status goes to
// waited_status and the loop ends, otherwise the timer is re-armed.
void poll_child(struct uloop_timeout *t)
{
	if (waitpid(waited_pid, &waited_status, WNOHANG) == waited_pid) {
		uloop_end();
		return;
	}
	uloop_timeout_set(t, 10);
}

void give_up(struct uloop_timeout *)
{
	// Guard timer: fails the test and ends the loop so uloop_run cannot hang.
	ADD_FAILURE() << "event loop did not end";
	uloop_end();
}

TEST_F(Bus, RestartedDaemonLosesConnectionAndReconnectRegistersAnew)
{
	struct ubus_object svc = {};
	svc.name = "svc";
	svc.type = &svc_type;
	svc.methods = svc_methods;
	svc.n_methods = ARRAY_SIZE(svc_methods);

	connect();
	// The daemon assigns the object's id at registration; old_id is kept to compare after the
	// reconnect.
	ASSERT_EQ(ubus_add_object(ctx, &svc), 0);
	uint32_t old_id = svc.id;
	ASSERT_NE(old_id, 0u);
	// The socket joins uloop so the connection-lost hook can run inside uloop_run.
	ubus_add_uloop(ctx);

	// the default hook ends the loop when the daemon goes away
	struct uloop_timeout guard = {};
	guard.cb = give_up;
	testlib::stop_bus(bus);
	// Gives the loop 10 s to notice the daemon is gone.
	uloop_timeout_set(&guard, 10000);
	uloop_run();
	// The loop may have ended through the lost connection with the guard still pending, so it is
	// cancelled before reuse.
	uloop_timeout_cancel(&guard);
	EXPECT_TRUE(ctx->sock.eof);

	bus = testlib::start_bus(UBUSD_BIN, sock_path, "/tmp/ubusd.log");
	ASSERT_GT(bus.pid, 0);
	// ubus_reconnect opens a new socket and registers the objects again, so svc and svc_type get
	// ids from the new daemon.
	ASSERT_EQ(ubus_reconnect(ctx, nullptr), 0);
	EXPECT_FALSE(ctx->sock.registered);
	EXPECT_NE(svc.id, 0u);
	EXPECT_NE(svc.id, old_id);
	EXPECT_NE(svc_type.id, 0u);
	// The new socket must be added to the loop again, or the ping below is never served.
	ubus_add_uloop(ctx);

	// another client calls the object under its new id while we serve it
	std::string out_path = "/tmp/cli.out";
	unlink(out_path.c_str());
	// The client's call is served by this process, so the loop runs until poll_child sees the
	// client exit, or until the guard fires after 20 s.
	waited_pid = testlib::spawn({UBUS_BIN, "call", "svc", "ping"}, out_path);
	struct uloop_timeout poll = {};
	poll.cb = poll_child;
	uloop_timeout_set(&poll, 10);
	uloop_timeout_set(&guard, 20000);
	uloop_run();
	uloop_timeout_cancel(&poll);
	uloop_timeout_cancel(&guard);
	EXPECT_TRUE(WIFEXITED(waited_status) && WEXITSTATUS(waited_status) == 0);
	EXPECT_EQ(testlib::read_file(out_path), "{\n\t\"pong\": \"1\"\n}\n");

	uint32_t looked_up = 0;
	EXPECT_EQ(ubus_lookup_id(ctx, "svc", &looked_up), 0);
	// A lookup by name gives the id from the reconnect, not old_id.
	EXPECT_EQ(looked_up, svc.id);
	uloop_done();
}

TEST_F(Bus, ServerReconnectsOnItsOwnAfterRestart)
{
	start_server();
	// The server prints "id " once per registration, so one line means its first registration is
	// done.
	ASSERT_TRUE(testlib::wait_until([] { return testlib::count(testlib::read_file("/tmp/server.log"), "id ") == 1; }));
	std::string first = testlib::read_file("/tmp/server.log");

	testlib::stop_bus(bus);
	bus = testlib::start_bus(UBUSD_BIN, sock_path, "/tmp/ubusd.log");
	ASSERT_GT(bus.pid, 0);
	// A second "id " line means the server saw the old daemon go, reconnected on its own and
	// registered again.
	ASSERT_TRUE(testlib::wait_until([] { return testlib::count(testlib::read_file("/tmp/server.log"), "id ") == 2; }));
	std::string log = testlib::read_file("/tmp/server.log");
	EXPECT_TRUE(testlib::contains(log, "lost\n"));

	connect();
	uint32_t id = wait_object("test");
	char want[32];
	// Same format as the server's output, so the new id must appear in the part of the log written
	// after the restart.
	snprintf(want, sizeof(want), "id %08x\n", id);
	EXPECT_TRUE(testlib::contains(log.substr(first.size()), want)) << log;
	blob_buf_init(&b, 0);
	EXPECT_EQ(call(id, "echo"), UBUS_STATUS_OK);
}

int raw_connect()
{
	// A plain socket without the library, so hand-built frames can be sent.
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, sock_path);
	if (::connect(fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	char hello[12];
	// The daemon greets each client with a 12-byte hello; it is read and discarded so later reads
	// see only the daemon's reaction.
	if (read(fd, hello, sizeof(hello)) != (ssize_t) sizeof(hello)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Waits for the daemon to close the connection; true if it did.
bool closed_by_peer(int fd)
{
	return testlib::wait_until([&] {
		char buf[256];
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 10) <= 0)
			return false;
		// Data that arrives is discarded and waiting goes on; only end of file or a reset counts
		// as closed.
		ssize_t n = read(fd, buf, sizeof(buf));
		return n == 0 || (n < 0 && errno == ECONNRESET);
	});
}

std::vector<uint8_t> be32(uint32_t v)
{
	// Network order, most significant byte first: 0x0abc gives {0, 0, 0x0a, 0xbc}.
	v = htonl(v);
	uint8_t *p = (uint8_t *) &v;
	return {p[0], p[1], p[2], p[3]};
}

std::vector<uint8_t> frame(uint8_t version, uint8_t type, const std::vector<uint8_t> &body_attrs,
			   uint32_t claimed_len = 0)
{
	// Header: version, type, sequence 1 in two bytes and peer 0 in four bytes, followed by the
	// 4-byte body length.
	std::vector<uint8_t> m = {version, type, 0, 1, 0, 0, 0, 0};
	// Unless claimed_len gives a false value, the length counts its own 4 bytes plus the
	// attributes; an 8-byte attribute gives 12.
	auto len = be32(claimed_len ? claimed_len : 4 + body_attrs.size());
	m.insert(m.end(), len.begin(), len.end());
	m.insert(m.end(), body_attrs.begin(), body_attrs.end());
	return m;
}

std::vector<uint8_t> attr(unsigned id, const std::vector<uint8_t> &payload, uint32_t claimed = 0)
{
	// Attribute header: id in the top byte and length in the low 24 bits, counting the 4-byte
	// header; claimed replaces the length with one that does not match.
	auto h = be32((id << 24) | (claimed ? claimed : 4 + payload.size()));
	std::vector<uint8_t> a(h);
	a.insert(a.end(), payload.begin(), payload.end());
	// Padding to a multiple of 4 is not counted: a 3-byte payload has length 7 and takes 8 bytes.
	while (a.size() % 4)
		a.push_back(0);
	return a;
}

TEST_F(Bus, MalformedOrOversizedMessageDropsOnlyThatClient)
{
	start_server();
	connect();
	uint32_t id = wait_object("test");

	// DATA holding a blobmsg string without its terminating NUL
	std::vector<uint8_t> bad_blobmsg = be32(0x80000000u | (3u << 24) | 12);
	bad_blobmsg.insert(bad_blobmsg.end(), {0, 1, 'k', 0, 'a', 'b', 'c', 'd'});
	// A complete echo invoke on the real object in which only DATA is broken, so the rejection has
	// to come from checking the call data.
	std::vector<uint8_t> invoke_attrs = attr(UBUS_ATTR_OBJID, be32(id));
	auto m = attr(UBUS_ATTR_METHOD, {'e', 'c', 'h', 'o', 0});
	invoke_attrs.insert(invoke_attrs.end(), m.begin(), m.end());
	auto d = attr(UBUS_ATTR_DATA, bad_blobmsg);
	invoke_attrs.insert(invoke_attrs.end(), d.begin(), d.end());

	// "oversized" sends only the header, so it must be refused from the length alone; "short body
	// length" claims 2, less than the length field's own 4 bytes; the overrun case claims 200
	// bytes for an 8-byte attribute.
	struct {
		const char *what;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{"bad version", frame(1, UBUS_MSG_LOOKUP, {})},
		{"oversized", frame(0, UBUS_MSG_LOOKUP, {}, UBUS_MAX_MSGLEN + 64)},
		{"short body length", frame(0, UBUS_MSG_LOOKUP, {}, 2)},
		{"attribute overruns body", frame(0, UBUS_MSG_INVOKE, attr(UBUS_ATTR_OBJID, be32(id), 200))},
		{"objid of wrong size", frame(0, UBUS_MSG_INVOKE, attr(UBUS_ATTR_OBJID, {1, 2}))},
		{"method without NUL", frame(0, UBUS_MSG_INVOKE, attr(UBUS_ATTR_METHOD, {'a', 'b', 'c', 'd'}))},
		{"malformed call data", frame(0, UBUS_MSG_INVOKE, invoke_attrs)},
	};
	// Each case gets its own connection, because the daemon is expected to close it.
	for (auto &c : cases) {
		int fd = raw_connect();
		ASSERT_GE(fd, 0) << c.what;
		ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), (ssize_t) c.bytes.size()) << c.what;
		EXPECT_TRUE(closed_by_peer(fd)) << c.what;
		close(fd);
	}

	// everyone else carries on
	EXPECT_EQ(kill(bus.pid, 0), 0);
	std::vector<std::map<std::string, std::string>> got;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "s", "still here");
	// The library client that connected before the bad connections still gets answers.
	EXPECT_EQ(call(id, "echo", &got), UBUS_STATUS_OK);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0]["s"], "still here");
}

bool read_n(int fd, uint8_t *p, size_t n)
{
	// Reads until exactly n bytes have arrived, since a stream socket may return fewer; false on
	// end of file or error.
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, p + got, n - got);
		if (r <= 0)
			return false;
		got += r;
	}
	return true;
}

TEST_F(Bus, WireFormatMatchesThePublicProtocol)
{
	// the daemon's greeting: version 0, HELLO, seq 0, our id, empty body
	int fd = raw_connect();
	ASSERT_GE(fd, 0);
	// The first connection only shows that raw_connect works; a second one is made by hand so the
	// hello bytes can be checked.
	close(fd);
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, sock_path);
	ASSERT_EQ(::connect(fd, (struct sockaddr *) &sun, sizeof(sun)), 0);
	uint8_t hello[12];
	ASSERT_TRUE(read_n(fd, hello, sizeof(hello)));
	EXPECT_EQ(std::vector<uint8_t>(hello, hello + 4), (std::vector<uint8_t>{0, UBUS_MSG_HELLO, 0, 0}));
	// A body length of 4 is just the length field itself, so the body is empty.
	EXPECT_EQ(std::vector<uint8_t>(hello + 8, hello + 12), (std::vector<uint8_t>{0, 0, 0, 4}));
	// These four bytes carry the client id the daemon assigned, which must not be zero.
	EXPECT_NE(hello[4] | hello[5] | hello[6] | hello[7], 0);

	// a lookup of an unknown path: STATUS echoing seq and peer, status 4
	auto req = frame(0, UBUS_MSG_LOOKUP, attr(UBUS_ATTR_OBJPATH, {'n', 'o', 0}));
	// Sequence 0x1234 is set in network order, so it can be seen echoed in the status.
	req[2] = 0x12;
	req[3] = 0x34;
	ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t) req.size());
	uint8_t status[20];
	ASSERT_TRUE(read_n(fd, status, sizeof(status)));
	// An 8-byte header with our sequence and peer 0, body length 12, then one STATUS attribute of
	// length 8 whose value is NOT_FOUND.
	EXPECT_EQ(std::vector<uint8_t>(status, status + 20),
		  (std::vector<uint8_t>{0, UBUS_MSG_STATUS, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 12,
					UBUS_ATTR_STATUS, 0, 0, 8, 0, 0, 0, UBUS_STATUS_NOT_FOUND}));
	close(fd);

	// the library against a scripted daemon: what it sends, and the
	// client id kept in the byte order it arrived in
	const char *path = "/tmp/ubus-wire.sock";
	unlink(path);
	int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
	strcpy(sun.sun_path, path);
	ASSERT_EQ(bind(lfd, (struct sockaddr *) &sun, sizeof(sun)), 0);
	ASSERT_EQ(listen(lfd, 1), 0);
	std::vector<uint8_t> seen(20);
	// The thread plays the daemon: it greets with client id bytes 1, 2, 3, 4, reads the 20-byte
	// lookup, and answers with DATA carrying id 0x0abc and then STATUS 0, both with the request's
	// sequence.
	std::thread daemon([&] {
		int c = accept(lfd, nullptr, nullptr);
		const uint8_t greet[12] = {0, UBUS_MSG_HELLO, 0, 0, 1, 2, 3, 4, 0, 0, 0, 4};
		if (write(c, greet, sizeof(greet)) != (ssize_t) sizeof(greet) || !read_n(c, seen.data(), seen.size())) {
			close(c);
			return;
		}
		std::vector<uint8_t> reply = {0, UBUS_MSG_DATA, seen[2], seen[3], 0, 0, 0, 0, 0, 0, 0, 12,
					      UBUS_ATTR_OBJID, 0, 0, 8, 0, 0, 0x0a, 0xbc,
					      0, UBUS_MSG_STATUS, seen[2], seen[3], 0, 0, 0, 0, 0, 0, 0, 12,
					      UBUS_ATTR_STATUS, 0, 0, 8, 0, 0, 0, 0};
		if (write(c, reply.data(), reply.size()) != (ssize_t) reply.size())
			ADD_FAILURE() << "write";
		uint8_t rest;
		// Blocks until the client closes, so the socket stays open while ubus_lookup_id reads the
		// reply.
		read_n(c, &rest, 1); // until the client goes
		close(c);
	});
	struct ubus_context *wc = ubus_connect(path);
	ASSERT_NE(wc, nullptr);
	const uint8_t raw_id[4] = {1, 2, 3, 4};
	// local_id holds the four greeting bytes exactly as received, with no byte-order conversion.
	EXPECT_EQ(memcmp(&wc->local_id, raw_id, 4), 0);
	uint32_t found = 0;
	EXPECT_EQ(ubus_lookup_id(wc, "ab", &found), 0);
	EXPECT_EQ(found, 0xabcu);
	// The library's lookup uses sequence 1, peer 0, and an OBJPATH attribute "ab" plus NUL, of
	// length 7 and padded to 8.
	EXPECT_EQ(seen, (std::vector<uint8_t>{0, UBUS_MSG_LOOKUP, 0, 1, 0, 0, 0, 0, 0, 0, 0, 12,
					     UBUS_ATTR_OBJPATH, 0, 0, 7, 'a', 'b', 0, 0}));
	ubus_free(wc);
	// ubus_free closes the client side, which ends the thread's last read, so join comes after it.
	daemon.join();
	close(lfd);
	unlink(path);
}

TEST_F(Bus, CommandLineClient)
{
	start_server();
	connect();
	uint32_t id = wait_object("test");
	std::string out;

	EXPECT_EQ(testlib::run({UBUS_BIN, "list"}, &out), 0);
	EXPECT_EQ(out, "test\n");

	char head[64];
	// The verbose list starts with the path and the %08x id, then gives one line per method with
	// its policy's argument types.
	snprintf(head, sizeof(head), "'test' @%08x\n", id);
	EXPECT_EQ(testlib::run({UBUS_BIN, "-v", "list", "test"}, &out), 0);
	EXPECT_EQ(out, std::string(head) +
			       "\t\"echo\":{\"s\":\"String\",\"n\":\"Integer\"}\n"
			       "\t\"status\":{\"code\":\"Integer\"}\n"
			       "\t\"defer\":{}\n\t\"hang\":{}\n\t\"die\":{}\n\t\"fd\":{}\n");

	// The exit status is the call's ubus status (4 not found, 3 method not found, 7 timed out),
	// and a bad message or a failed connect gives 255; -S prints compact output, and a call
	// without data sends an empty table.
	struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} calls[] = {
		{{"call", "test", "echo", "{\"s\":\"a/b\",\"n\":-5,\"t\":{\"x\":[1,true]}}"}, 0,
		 "{\n\t\"s\": \"a\\/b\",\n\t\"n\": -5,\n\t\"t\": {\n\t\t\"x\": [\n\t\t\t1,\n\t\t\ttrue\n\t\t]\n\t}\n}\n"},
		{{"-S", "call", "test", "echo", "{\"s\":\"a\"}"}, 0, "{\"s\":\"a\"}\n"},
		{{"call", "test", "echo"}, 0, "{\n\t\n}\n"},
		{{"call", "test", "status", "{\"code\":4}"}, 4, "Command failed: Not found\n"},
		{{"call", "test", "nosuch"}, 3, "Command failed: Method not found\n"},
		{{"call", "nosuch", "x"}, 4, "Command failed: Not found\n"},
		{{"-t", "1", "call", "test", "hang"}, 7, "Command failed: Request timed out\n"},
		{{"call", "test", "echo", "[1]"}, 255, "Failed to parse message data\n"},
		{{"-s", "/nonexistent.sock", "list"}, 255, "Failed to connect to ubus\n"},
	};
	for (auto &c : calls) {
		std::vector<std::string> argv = {UBUS_BIN};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		int st = testlib::run(argv, &out);
		// The last argument labels a failing case.
		EXPECT_EQ(st, c.status) << c.args.back();
		EXPECT_EQ(out, c.out) << c.args.back();
	}

	// listen prints matching events one per line until stopped
	std::string log = "/tmp/listen.out";
	unlink(log.c_str());
	pid_t listener = testlib::spawn({UBUS_BIN, "listen", "foo.*", "end"}, log);
	peers.push_back(listener);
	// A send made before the listener has registered is lost, so probes repeat until one shows up
	// in the log.
	ASSERT_TRUE(testlib::wait_until([&] {
		testlib::run({UBUS_BIN, "send", "foo.probe"});
		return testlib::contains(testlib::read_file(log), "foo.probe");
	}));
	EXPECT_EQ(testlib::run({UBUS_BIN, "send", "foo.bar", "{\"x\":1,\"y\":\"z\"}"}), 0);
	EXPECT_EQ(testlib::run({UBUS_BIN, "send", "other", "{}"}), 0);
	EXPECT_EQ(testlib::run({UBUS_BIN, "send", "end"}), 0);
	ASSERT_TRUE(testlib::wait_until([&] { return testlib::contains(testlib::read_file(log), "\"end\""); }));
	std::string got = testlib::read_file(log);
	EXPECT_TRUE(testlib::contains(got, "{ \"foo.bar\": {\"x\":1,\"y\":\"z\"} }\n")) << got;
	EXPECT_TRUE(testlib::contains(got, "{ \"end\": {} }\n")) << got;
	// other matches neither foo.* nor end.
	EXPECT_FALSE(testlib::contains(got, "other")) << got;
	int st = testlib::stop(listener, SIGTERM);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	// Removed from peers so TearDown does not signal the reaped pid again.
	peers.pop_back();
}

} // namespace
