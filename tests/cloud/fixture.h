// Test fixture for velad: TLS material, a real mosquitto broker, the bus
// daemon, velad itself and small clients for both sides.
//
//   cloudtest::pki pk = cloudtest::make_pki();  // CA, server, client certificates
//   cloudtest::install_client_tls(pk);       // -> /tmp/etc/velad/{ca,client,private}.pem
//   cloudtest::broker br = cloudtest::start_broker(pk);   // TLS, client certs required
//   testlib::bus bus = cloudtest::start_bus();
//   cloudtest::velad v = cloudtest::start_velad({"-l", "4"});  // runs with -s, log in v.log
//   cloudtest::call_result r = cloudtest::call("init", cloudtest::init_args(br, "cid", "a/b"));
//   cloudtest::wait_status("connect");        // polls the method "status"
//   cloudtest::subscriber s = cloudtest::subscribe(br, pk, "chat/#");
//   cloudtest::publish(br, pk, "cmd/x", "{...}");
//
// Everything runs inside the sandbox (tests/lib/sandbox); the broker listens
// on loopback and velad uses its real paths. Files go to work_dir(), on the
// sandbox's private /tmp/etc. Waits poll with a deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testlib.h"

namespace cloudtest {

// Scratch folder of the test: /tmp/etc/work (private to the sandbox).
const std::string &work_dir();

// Paths of the binaries under test (from the build).
const std::string &velad_bin();
const std::string &ubusd_bin();
const std::string &ubus_cli_bin(); // empty when the CLI is not built

// --- TLS material ---------------------------------------------------------
struct pki {
	std::string dir;
	std::string ca, ca_key;                // CA certificate and key
	std::string server_cert, server_key;   // CN/SAN localhost, 127.0.0.1
	std::string client_cert, client_key;   // signed by the CA
};
// Generates a fresh CA, server and client certificate with openssl in dir
// (default work_dir()/pki). Failures are reported as gtest failures.
pki make_pki(const std::string &dir = "");
// Writes ca.pem, client.pem and private.pem into /tmp/etc/velad.
void install_client_tls(const pki &p);

// --- broker ---------------------------------------------------------------
struct broker {
	pid_t pid = -1;
	int port = 0;
	std::string dir, conf, log;
	std::string password_file; // non-empty: anonymous logins refused
};
// Starts mosquitto (MQTT 5, TLS requiring client certificates, log_type
// all into b.log). With user non-empty a password file holds user/password.
broker start_broker(const pki &p, int port = 8883, const std::string &user = "",
		    const std::string &password = "");
void stop_broker(broker &b);
void restart_broker(broker &b); // stop, then start again with the same files
std::string broker_log(const broker &b);
// Waits until the broker log contains text, or `times` occurrences of it.
bool broker_log_has(const broker &b, const std::string &text, size_t times = 1, int timeout_ms = 20000);
// Subscriptions as the broker logs them: "<client id> <qos> <topic>".
std::string subscription_line(const std::string &cid, const std::string &topic, int qos = 1);

// --- bus and velad --------------------------------------------------------
testlib::bus start_bus(const std::string &log_path = "");

struct velad {
	pid_t pid = -1;
	std::string log; // velad's standard error (-s is always given)
	std::string text() const;
	bool has(const std::string &s, size_t times = 1, int timeout_ms = 20000) const;
};
// Starts velad -s <args...> with standard error in a log file; waits until
// the object "velad" answers when wait_object is true.
velad start_velad(const std::vector<std::string> &args = {}, bool wait_object = true);
// SIGTERM and wait; returns the wait status.
int stop_velad(velad &v, int timeout_ms = 10000);

// --- bus calls (in-process libubus client) --------------------------------
struct field {
	enum kind { STR, I32, I64, BOOL } type;
	std::string name;
	std::string s;
	int64_t n = 0;
};
field str(const std::string &name, const std::string &v);
field i32(const std::string &name, int32_t v);
field i64(const std::string &name, int64_t v);

struct call_result {
	int status = -100;      // ubus status of the call (-100: object not found)
	std::string reply;      // reply as flat JSON text, "" when none
};
call_result call(const std::string &method, const std::vector<field> &args = {},
		 const std::string &object = "velad", int timeout_ms = 5000);
// The "init" arguments for broker b: addr "localhost", its port, cid, topics,
// and user/pwd only when non-empty.
std::vector<field> init_args(const broker &b, const std::string &cid, const std::string &topics,
			     const std::string &user = "", const std::string &pwd = "");
// Status of velad: "connect", "disconnect", or "" when the call failed.
std::string status();
bool wait_status(const std::string &want, int timeout_ms = 20000);

// Runs the ubus command-line client with args; its output goes to *out.
int ubus_cli(const std::vector<std::string> &args, std::string *out = nullptr);

// --- MQTT clients (mosquitto_sub / mosquitto_pub with the client cert) ----
struct subscriber {
	pid_t pid = -1;
	std::string out; // one line per message: "<topic> <payload>"
	std::string id;
	std::string text() const;
	std::vector<std::string> lines() const;
	bool wait_lines(size_t n, int timeout_ms = 20000) const;
};
// Subscribes topic at QoS 1 and returns once the broker has granted it.
subscriber subscribe(const broker &b, const pki &p, const std::string &topic, const std::string &id = "");
void stop_subscriber(subscriber &s);
// Publishes one message at QoS 1; returns mosquitto_pub's exit status.
int publish(const broker &b, const pki &p, const std::string &topic, const std::string &payload);

} // namespace cloudtest
