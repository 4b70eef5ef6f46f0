/*
 * Builds the velad test environment by running openssl, mosquitto, mosquitto_sub/mosquitto_pub and
 * the bus daemon as child processes, and talks to velad over the bus with an in-process libubus
 * client. make_pki has to run first: install_client_tls, start_broker and the MQTT clients all
 * read the files it writes. Every wait polls a file (broker log, velad log, subscriber output) or
 * a bus call through wait_until with a deadline instead of blocking. Each stop helper sets the pid
 * back to -1, so stopping twice signals only once. Problems are reported as gtest failures, and
 * the test keeps running.
 */
#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}
#include <libubus.h>

namespace cloudtest {

using testlib::contains;
using testlib::read_file;
using testlib::run;
using testlib::wait_until;

const std::string &work_dir()
{
	static const std::string s = "/tmp/etc/work";
	return s;
}

const std::string &velad_bin()
{
	static const std::string s = VELAD_BIN;
	return s;
}

const std::string &ubusd_bin()
{
	static const std::string s = UBUSD_BIN;
	return s;
}

const std::string &ubus_cli_bin()
{
	static const std::string s = UBUS_CLI_BIN;
	return s;
}

// ASSERT_EQ returns only from must_run, so a caller keeps going after a failed command. The
// message shows the program, its first argument and the command's output.
static void must_run(const std::vector<std::string> &argv)
{
	std::string out;
	int rc = run(argv, &out);
	ASSERT_EQ(rc, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
}

// Writes an unencrypted (-nodes) P-256 key and a signing request whose subject is only the given
// CN.
static void make_key_and_csr(const std::string &key, const std::string &csr, const std::string &cn)
{
	must_run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
		  "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
}

pki make_pki(const std::string &dir)
{
	pki p;
	p.dir = dir.empty() ? work_dir() + "/pki" : dir;
	// The work folder is created first because the default pki folder sits inside it. mkdir
	// errors, such as an existing folder, are ignored.
	mkdir(work_dir().c_str(), 0755);
	mkdir(p.dir.c_str(), 0700);
	const std::string d = p.dir;
	p.ca = d + "/ca.pem";
	p.ca_key = d + "/ca.key";
	p.server_cert = d + "/server.pem";
	p.server_key = d + "/server.key";
	p.client_cert = d + "/client.pem";
	p.client_key = d + "/client.key";

	[&] {
		// The CA is a self-signed certificate and must exist before either CSR is signed. Every
		// certificate is valid for two days, and -CAcreateserial keeps a serial file next to the
		// CA.
		must_run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
			  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.ca_key, "-out", p.ca, "-days", "2",
			  "-subj", "/CN=test-ca"});
		// The SAN covers the host name and both loopback addresses, so the "localhost" that
		// tls_args and init_args connect to passes hostname checks.
		testlib::write_file(d + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
							 "extendedKeyUsage=serverAuth\n");
		// clientAuth is required because the broker config sets require_certificate true.
		testlib::write_file(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
		make_key_and_csr(p.server_key, d + "/server.csr", "localhost");
		must_run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", p.ca, "-CAkey",
			  p.ca_key, "-CAcreateserial", "-out", p.server_cert, "-days", "2", "-extfile",
			  d + "/server.ext"});
		make_key_and_csr(p.client_key, d + "/client.csr", "velad-test-client");
		must_run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/client.csr", "-CA", p.ca, "-CAkey",
			  p.ca_key, "-CAcreateserial", "-out", p.client_cert, "-days", "2", "-extfile",
			  d + "/client.ext"});
	}();
	return p;
}

void install_client_tls(const pki &p)
{
	mkdir("/tmp/etc/velad", 0755);
	testlib::write_file("/tmp/etc/velad/ca.pem", read_file(p.ca));
	testlib::write_file("/tmp/etc/velad/client.pem", read_file(p.client_cert));
	// The private key is written with mode 0600, while the two certificates get the default mode.
	testlib::write_file("/tmp/etc/velad/private.pem", read_file(p.client_key), 0600);
}

// Readiness probe: true once anything accepts a TCP connection on loopback at that port.
static bool port_open(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
	close(fd);
	return ok;
}

static void launch_broker(broker &b)
{
	b.pid = testlib::spawn({"/usr/sbin/mosquitto", "-c", b.conf}, b.dir + "/mosquitto.out");
	// If nothing listens within 20 s, the broker is killed, its pid is reset, and both its console
	// output and its log are attached to the failure.
	if (!wait_until([&] { return port_open(b.port); }, 20000)) {
		testlib::stop(b.pid, SIGKILL);
		b.pid = -1;
		ADD_FAILURE() << "mosquitto did not start: " << read_file(b.dir + "/mosquitto.out") << read_file(b.log);
	}
}

broker start_broker(const pki &p, int port, const std::string &user, const std::string &password)
{
	broker b;
	b.port = port;
	// Each port gets its own folder, so brokers on different ports never share a config or log.
	b.dir = p.dir + "/broker-" + std::to_string(port);
	mkdir(b.dir.c_str(), 0700);
	b.conf = b.dir + "/mosquitto.conf";
	b.log = b.dir + "/mosquitto.log";
	// Only a fresh start clears the log. restart_broker goes through launch_broker and keeps
	// appending, which is why broker_log_has counts occurrences.
	unlink(b.log.c_str());
	// With persistence off, a restart forgets sessions and subscriptions. log_type all makes the
	// broker log the subscription lines that subscribe() waits for.
	std::string conf = "per_listener_settings false\n"
			   "user root\n"
			   "persistence false\n"
			   "log_dest file " + b.log + "\n"
			   "log_type all\n"
			   "log_timestamp false\n"
			   "connection_messages true\n"
			   "set_tcp_nodelay true\n"
			   "listener " + std::to_string(port) + "\n"
			   "cafile " + p.ca + "\n"
			   "certfile " + p.server_cert + "\n"
			   "keyfile " + p.server_key + "\n"
			   "require_certificate true\n";
	if (!user.empty()) {
		b.password_file = b.dir + "/passwd";
		// mosquitto_passwd -c creates the file anew, so it holds exactly this one user.
		unlink(b.password_file.c_str());
		std::string out;
		if (run({"/usr/bin/mosquitto_passwd", "-b", "-c", b.password_file, user, password}, &out) != 0)
			ADD_FAILURE() << "mosquitto_passwd: " << out;
		conf += "allow_anonymous false\npassword_file " + b.password_file + "\n";
	} else {
		conf += "allow_anonymous true\n";
	}
	testlib::write_file(b.conf, conf);
	launch_broker(b);
	return b;
}

void stop_broker(broker &b)
{
	if (b.pid > 0)
		testlib::stop(b.pid, SIGTERM, 10000);
	b.pid = -1;
}

void restart_broker(broker &b)
{
	stop_broker(b);
	launch_broker(b);
}

std::string broker_log(const broker &b)
{
	return read_file(b.log);
}

// Passes once text appears at least `times` times. For example, after one restart a second
// connection line needs times = 2.
bool broker_log_has(const broker &b, const std::string &text, size_t times, int timeout_ms)
{
	return wait_until([&] { return testlib::count(read_file(b.log), text) >= times; }, timeout_ms);
}

// For example, ("s1", "chat/#") gives "s1 1 chat/#\n". The trailing newline keeps it from matching
// a longer topic that starts the same way.
std::string subscription_line(const std::string &cid, const std::string &topic, int qos)
{
	return cid + " " + std::to_string(qos) + " " + topic + "\n";
}

testlib::bus start_bus(const std::string &log_path)
{
	mkdir("/var/run/ubus", 0755);
	testlib::bus b = testlib::start_bus(ubusd_bin(), "/var/run/ubus/ubus.sock", log_path);
	EXPECT_GT(b.pid, 0) << "bus daemon did not start";
	return b;
}

std::string velad::text() const
{
	return read_file(log);
}

bool velad::has(const std::string &s, size_t times, int timeout_ms) const
{
	return wait_until([&] { return testlib::count(read_file(log), s) >= times; }, timeout_ms);
}

velad start_velad(const std::vector<std::string> &args, bool wait_object)
{
	// The counter numbers the logs velad-1.log, velad-2.log and so on, so a later start in the
	// same process never overwrites an earlier log.
	static int n;
	velad v;
	mkdir(work_dir().c_str(), 0755);
	v.log = work_dir() + "/velad-" + std::to_string(++n) + ".log";
	unlink(v.log.c_str());
	// -s always comes first; the caller's arguments follow it unchanged.
	std::vector<std::string> argv = {velad_bin(), "-s"};
	argv.insert(argv.end(), args.begin(), args.end());
	v.pid = testlib::spawn(argv, v.log);
	// Until the object is registered, the lookup fails and call returns -100, so status 0 means
	// velad is ready.
	if (wait_object && !wait_until([] { return call("status").status == 0; }, 10000))
		ADD_FAILURE() << "velad did not register its object: " << v.text();
	return v;
}

int stop_velad(velad &v, int timeout_ms)
{
	int st = -1;
	if (v.pid > 0)
		st = testlib::stop(v.pid, SIGTERM, timeout_ms);
	v.pid = -1;
	return st;
}

field str(const std::string &name, const std::string &v)
{
	field f{field::STR, name, v, 0};
	return f;
}

field i32(const std::string &name, int32_t v)
{
	field f{field::I32, name, "", v};
	return f;
}

field i64(const std::string &name, int64_t v)
{
	field f{field::I64, name, "", v};
	return f;
}

// Escapes only double quotes and backslashes; other characters are copied as they are. For
// example, a"b becomes "a\"b".
static std::string json_escape(const char *s)
{
	std::string o = "\"";
	for (; *s; s++) {
		if (*s == '"' || *s == '\\')
			o += '\\';
		o += *s;
	}
	return o + "\"";
}

// Flat JSON text of a blobmsg table (nested tables and arrays included).
static std::string blob_to_json(struct blob_attr *head, bool array)
{
	std::string o = array ? "[" : "{";
	struct blob_attr *cur;
	size_t rem;
	bool first = true;
	blobmsg_for_each_attr(cur, head, rem) {
		if (!first)
			o += ",";
		first = false;
		if (!array)
			o += json_escape(blobmsg_name(cur)) + ":";
		switch (blobmsg_type(cur)) {
		case BLOBMSG_TYPE_STRING:
			o += json_escape(blobmsg_get_string(cur));
			break;
		case BLOBMSG_TYPE_INT8:
			// Booleans arrive as INT8, so any nonzero byte prints as true.
			o += blobmsg_get_u8(cur) ? "true" : "false";
			break;
		case BLOBMSG_TYPE_INT16:
			// The unsigned getters are cast back to signed, so negative numbers keep their sign.
			o += std::to_string((int16_t)blobmsg_get_u16(cur));
			break;
		case BLOBMSG_TYPE_INT32:
			o += std::to_string((int32_t)blobmsg_get_u32(cur));
			break;
		case BLOBMSG_TYPE_INT64:
			o += std::to_string((int64_t)blobmsg_get_u64(cur));
			break;
		case BLOBMSG_TYPE_TABLE:
			o += blob_to_json(cur, false);
			break;
		case BLOBMSG_TYPE_ARRAY:
			o += blob_to_json(cur, true);
			break;
		default:
			// Types with no case here, such as doubles, print as null.
			o += "null";
		}
	}
	return o + (array ? "]" : "}");
}

static void on_reply(struct ubus_request *req, int, struct blob_attr *msg)
{
	// The reply text goes into the string passed as priv. With no message, reply stays "".
	auto *out = static_cast<std::string *>(req->priv);
	if (msg)
		*out = blob_to_json(msg, false);
}

call_result call(const std::string &method, const std::vector<field> &args, const std::string &object,
		 int timeout_ms)
{
	call_result r;
	// Every call opens its own connection and frees it. If connecting or the lookup fails, status
	// stays at its default of -100.
	struct ubus_context *ctx = ubus_connect(NULL);
	if (!ctx)
		return r;
	uint32_t id;
	if (ubus_lookup_id(ctx, object.c_str(), &id) == 0) {
		struct blob_buf b;
		memset(&b, 0, sizeof(b));
		blob_buf_init(&b, 0);
		for (const field &f : args) {
			switch (f.type) {
			case field::STR:
				blobmsg_add_string(&b, f.name.c_str(), f.s.c_str());
				break;
			case field::I32:
				// An I32 field keeps only the low 32 bits of n; i32() stores an int32_t, so
				// nothing is lost.
				blobmsg_add_u32(&b, f.name.c_str(), (uint32_t)f.n);
				break;
			case field::I64:
				blobmsg_add_u64(&b, f.name.c_str(), (uint64_t)f.n);
				break;
			case field::BOOL:
				blobmsg_add_u8(&b, f.name.c_str(), f.n != 0);
				break;
			}
		}
		// ubus_invoke waits until the reply or the timeout, so on_reply has filled r.reply before
		// this returns.
		r.status = ubus_invoke(ctx, id, method.c_str(), b.head, on_reply, &r.reply, timeout_ms);
		blob_buf_free(&b);
	}
	ubus_free(ctx);
	return r;
}

std::vector<field> init_args(const broker &b, const std::string &cid, const std::string &topics,
			     const std::string &user, const std::string &pwd)
{
	// addr, port, cid and topic always come first. user and pwd are added only when non-empty.
	std::vector<field> f = {str("addr", "localhost"), i32("port", b.port), str("cid", cid), str("topic", topics)};
	if (!user.empty())
		f.push_back(str("user", user));
	if (!pwd.empty())
		f.push_back(str("pwd", pwd));
	return f;
}

std::string status()
{
	call_result r = call("status");
	if (r.status != 0)
		return "";
	// The reply is compared as exact text. Any other reply is returned prefixed with "?", so
	// wait_status never mistakes it for a wanted state.
	if (r.reply == "{\"status\":\"connect\"}")
		return "connect";
	if (r.reply == "{\"status\":\"disconnect\"}")
		return "disconnect";
	return "?" + r.reply;
}

bool wait_status(const std::string &want, int timeout_ms)
{
	return wait_until([&] { return status() == want; }, timeout_ms);
}

int ubus_cli(const std::vector<std::string> &args, std::string *out)
{
	std::vector<std::string> argv = {ubus_cli_bin()};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, out);
}

static std::vector<std::string> tls_args(const broker &b, const pki &p)
{
	// The clients speak MQTT v5 and authenticate with the same CA and client certificate as velad.
	return {"-h", "localhost", "-p", std::to_string(b.port), "-V", "mqttv5", "--cafile", p.ca,
		"--cert", p.client_cert, "--key", p.client_key};
}

std::string subscriber::text() const
{
	return read_file(out);
}

std::vector<std::string> subscriber::lines() const
{
	std::vector<std::string> v;
	std::string t = text();
	size_t pos = 0, nl;
	// Only lines ending in a newline count, so a message still being written is not counted by
	// wait_lines.
	while ((nl = t.find('\n', pos)) != std::string::npos) {
		v.push_back(t.substr(pos, nl - pos));
		pos = nl + 1;
	}
	return v;
}

bool subscriber::wait_lines(size_t n, int timeout_ms) const
{
	return wait_until([&] { return lines().size() >= n; }, timeout_ms);
}

subscriber subscribe(const broker &b, const pki &p, const std::string &topic, const std::string &id)
{
	static int n;
	subscriber s;
	// A default id includes the pid and a per-process counter, so subscribers never collide on the
	// broker.
	s.id = id.empty() ? "test-sub-" + std::to_string(getpid()) + "-" + std::to_string(++n) : id;
	s.out = p.dir + "/" + s.id + ".out";
	unlink(s.out.c_str());
	std::vector<std::string> argv = {"/usr/bin/mosquitto_sub"};
	for (auto &a : tls_args(b, p))
		argv.push_back(a);
	// -v puts the topic before the payload on each output line.
	for (auto a : {"-q", "1", "-v", "-t"})
		argv.push_back(a);
	argv.push_back(topic);
	argv.push_back("-i");
	argv.push_back(s.id);
	s.pid = testlib::spawn(argv, s.out);
	// Waiting for the broker to log the grant, rather than for the process to start, ensures
	// messages published afterwards reach this subscriber.
	if (!broker_log_has(b, subscription_line(s.id, topic)))
		ADD_FAILURE() << "subscriber was not granted " << topic << ": " << read_file(s.out);
	return s;
}

void stop_subscriber(subscriber &s)
{
	if (s.pid > 0)
		testlib::stop(s.pid, SIGTERM);
	s.pid = -1;
}

// Runs a separate mosquitto_pub for each message and waits for it to exit.
int publish(const broker &b, const pki &p, const std::string &topic, const std::string &payload)
{
	std::vector<std::string> argv = {"/usr/bin/mosquitto_pub"};
	for (auto &a : tls_args(b, p))
		argv.push_back(a);
	for (auto a : {"-q", "1", "-t"})
		argv.push_back(a);
	argv.push_back(topic);
	argv.push_back("-m");
	argv.push_back(payload);
	std::string out;
	int rc = run(argv, &out);
	if (rc != 0)
		ADD_FAILURE() << "mosquitto_pub: " << out;
	return rc;
}

} // namespace cloudtest
