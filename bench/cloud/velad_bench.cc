// Publishes commands to velad through a TLS broker and times the answers:
// one at a time for the round trip, then with a window of outstanding
// commands for the sustained rate. Prints velad's private dirty memory
// after a warm-up and after each phase.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using clk = std::chrono::steady_clock;

// Shared between the mosquitto network thread started by mosquitto_loop_start and the main thread.
// Every access holds mu, and cv wakes waiters after each change.
static std::mutex mu;
static std::condition_variable cv;
// Request ids seen in answers. Entries are never removed, so an id that has already been answered
// satisfies wait_for at once.
static std::set<long long> answered;
static bool subscribed;

// Finds the first occurrence of key and parses the digits right after it. For example, key
// "\"requestid\": " in {"requestid": 42} gives 42. The spacing must match exactly, or the result
// is -1.
static long long field(const char *json, const char *key)
{
	const char *p = strstr(json, key);
	return p ? atoll(p + strlen(key)) : -1;
}

static void on_message(struct mosquitto *, void *, const struct mosquitto_message *m)
{
	// Copied into a std::string so that strstr sees a terminated string. The payload need not end
	// in a NUL.
	std::string text((const char *)m->payload, m->payloadlen);
	long long id = field(text.c_str(), "\"requestid\": ");
	std::lock_guard<std::mutex> l(mu);
	answered.insert(id);
	cv.notify_all();
}

static void on_subscribe(struct mosquitto *, void *, int, int, const int *)
{
	std::lock_guard<std::mutex> l(mu);
	subscribed = true;
	cv.notify_all();
}

// Any whitespace-separated token in the children file means at least one child. An unreadable file
// counts as no children.
static bool has_children(int pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
	std::string s;
	return f >> s ? true : false;
}

// Read while velad has no script child, which would share its pages.
static long private_dirty_kb(int pid)
{
	// Waits at most 500 × 2 ms = 1 s for children to exit, then reads the value anyway.
	for (int i = 0; i < 500 && has_children(pid); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	// Returns -1 if the file cannot be read or has no Private_Dirty line. With the default pid of
	// 0, for example, there is no /proc/0.
	std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("Private_Dirty:", 0) == 0)
			return atol(line.c_str() + 14);
	return -1;
}

struct opts {
	std::string host = "127.0.0.1", cafile, cert, key, cid = "gw-bench";
	// window is the largest number of commands that may be outstanding at once in the sustained
	// phase.
	int port = 8883, pid = 0, n = 1000, window = 8;
};

// The id goes out both as msgid and in data.n, with dtime in wall-clock milliseconds. An answer
// counts only if velad returns the same value as its requestid. The message is sent with QoS 1 and
// is not retained.
static bool publish(struct mosquitto *m, const opts &o, long long id)
{
	auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
			   std::chrono::system_clock::now().time_since_epoch())
			   .count();
	char buf[256];
	int len = snprintf(buf, sizeof(buf),
			   "{\"msgid\":%lld,\"msgtype\":20001,\"dtime\":%lld,\"from\":\"bench\","
			   "\"data\":{\"n\":%lld}}",
			   id, (long long)now, id);
	std::string topic = "cmd/" + o.cid;
	return mosquitto_publish(m, nullptr, topic.c_str(), len, buf, 1, false) == MOSQ_ERR_SUCCESS;
}

// Returns false only if the id has not been answered within timeout_s seconds. The predicate is
// checked under mu before each wait.
static bool wait_for(long long id, int timeout_s = 35)
{
	std::unique_lock<std::mutex> l(mu);
	return cv.wait_for(l, std::chrono::seconds(timeout_s), [&] { return answered.count(id) > 0; });
}

int main(int argc, char **argv)
{
	opts o;
	// Options come in flag/value pairs. A trailing flag without a value is ignored.
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i], v = argv[i + 1];
		if (a == "--host") o.host = v;
		else if (a == "--port") o.port = atoi(v.c_str());
		else if (a == "--cafile") o.cafile = v;
		else if (a == "--cert") o.cert = v;
		else if (a == "--key") o.key = v;
		else if (a == "--cid") o.cid = v;
		else if (a == "--pid") o.pid = atoi(v.c_str());
		else if (a == "-n") o.n = atoi(v.c_str());
		else if (a == "--window") o.window = atoi(v.c_str());
		else {
			fprintf(stderr, "unknown option %s\n", a.c_str());
			return 2;
		}
	}

	mosquitto_lib_init();
	struct mosquitto *m = mosquitto_new("velad-bench", true, nullptr);
	mosquitto_message_callback_set(m, on_message);
	mosquitto_subscribe_callback_set(m, on_subscribe);
	// Disables Nagle, so small publishes are not held back while an earlier one is unacknowledged.
	mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
	if (mosquitto_tls_set(m, o.cafile.c_str(), nullptr, o.cert.c_str(), o.key.c_str(), nullptr) ||
	    mosquitto_connect(m, o.host.c_str(), o.port, 60) || mosquitto_loop_start(m)) {
		fprintf(stderr, "cannot connect to the broker\n");
		return 1;
	}
	std::string answers = "chat/" + o.cid + "/bench";
	mosquitto_subscribe(m, nullptr, answers.c_str(), 1);
	{
		std::unique_lock<std::mutex> l(mu);
		// Waits at most 10 s for the subscription acknowledgement, then carries on either way.
		cv.wait_for(l, std::chrono::seconds(10), [] { return subscribed; });
	}

	// 1 << 33 is 8589934592. Every id needs more than 32 bits, so an answer matches only if the
	// value comes back intact.
	long long next = 1LL << 33; // above 2^32 on purpose
	// Fifty sequential commands before the first memory reading.
	for (int i = 0; i < 50; i++) {
		publish(m, o, next);
		if (!wait_for(next++)) {
			fprintf(stderr, "warm-up command got no answer\n");
			return 1;
		}
	}
	long pd_before = private_dirty_kb(o.pid);

	std::vector<double> rtt;
	// Strictly one at a time: each command must be answered before the next one is published.
	for (int i = 0; i < o.n; i++) {
		auto t0 = clk::now();
		publish(m, o, next);
		if (!wait_for(next++)) {
			fprintf(stderr, "command %d got no answer\n", i);
			return 1;
		}
		rtt.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
	}
	long pd_mid = private_dirty_kb(o.pid);

	auto t0 = clk::now();
	long long first = next;
	for (int i = 0; i < o.n; i++) {
		// Before publishing command i, it waits for command i − window. With window 8, publishing
		// the 9th (i = 8) needs the first answered, so at most 8 are outstanding.
		if (i >= o.window && !wait_for(first + i - o.window)) {
			fprintf(stderr, "windowed command got no answer\n");
			return 1;
		}
		publish(m, o, next++);
	}
	// The loop has already waited for all but the last min(n, window) ids. With n 1000 and window
	// 8 it covered first..first+991, so this tail covers first+992..first+999.
	for (long long id = next - std::min(o.n, o.window); id < next; id++)
		if (!wait_for(id)) {
			fprintf(stderr, "windowed command got no answer\n");
			return 1;
		}
	// The time covers publishing and every answer of the windowed phase.
	double secs = std::chrono::duration<double>(clk::now() - t0).count();
	long pd_after = private_dirty_kb(o.pid);

	std::sort(rtt.begin(), rtt.end());
	printf("commands per phase:        %d\n", o.n);
	printf("round trip median:         %.2f ms\n", rtt[rtt.size() / 2]);
	// Index (size × 99) / 100: with 1000 samples that is index 990.
	printf("round trip p99:            %.2f ms\n", rtt[(rtt.size() * 99) / 100]);
	printf("sustained (window %d):     %.0f commands/s\n", o.window, o.n / secs);
	// The last figure counts 2n commands: both timed phases, not the warm-up.
	printf("velad Private_Dirty:       %ld kB after warm-up, %ld kB after %d, %ld kB after %d\n",
	       pd_before, pd_mid, o.n, pd_after, 2 * o.n);

	mosquitto_disconnect(m);
	mosquitto_loop_stop(m, false);
	mosquitto_destroy(m);
	mosquitto_lib_cleanup();
	return 0;
}
