// Bus figures: round-trip time of one method call with a small reply, and
// events per second delivered to one listener. Needs a running bus daemon
// on the default socket (see the run script next to this file).
//
//   ubus_bench [CALLS] [EVENTS]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

namespace {

// One buffer, reused for the server's replies and for the client's requests. Those run in separate
// processes after exec.
struct blob_buf buf;

int64_t now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// The time is monotonic, so the parent can subtract a timestamp printed by the listener
	// process on the same machine.
	return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// ---- server: object "bench" with "ping" ----

int handle_ping(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *)
{
	blob_buf_init(&buf, 0);
	blobmsg_add_string(&buf, "pong", "ok");
	blobmsg_add_u32(&buf, "n", 1);
	// Each "ping" is answered with a two-field reply: pong "ok" and n 1.
	ubus_send_reply(ctx, req, buf.head);
	return 0;
}

const struct ubus_method methods[] = { UBUS_METHOD_NOARG("ping", handle_ping) };
struct ubus_object_type obj_type = UBUS_OBJECT_TYPE("bench", methods);
struct ubus_object obj;

// Runs in the child started with "serve" and answers calls until the parent sends SIGTERM.
int serve()
{
	struct ubus_context *ctx = ubus_connect(nullptr);

	if (!ctx)
		return 1;
	obj.name = "bench";
	obj.type = &obj_type;
	obj.methods = methods;
	obj.n_methods = ARRAY_SIZE(methods);
	if (ubus_add_object(ctx, &obj))
		return 1;
	ubus_add_uloop(ctx);
	uloop_run();
	ubus_free(ctx);
	return 0;
}

// ---- listener: counts events, prints when the last one arrived ----

long want_events;
long got_events;

void on_event(struct ubus_context *, struct ubus_event_handler *, const char *, struct blob_attr *)
{
	// Prints the arrival time of the last expected event only, then stops the loop, which lets the
	// listener exit.
	if (++got_events == want_events) {
		printf("%lld\n", (long long) now_ns());
		fflush(stdout);
		uloop_end();
	}
}

int listen_events(long n)
{
	// Static, so the handler outlives this frame while the bus context still refers to it.
	static struct ubus_event_handler ev;
	struct ubus_context *ctx = ubus_connect(nullptr);

	if (!ctx)
		return 1;
	want_events = n;
	ev.cb = on_event;
	if (ubus_register_event_handler(ctx, &ev, "bench.*"))
		return 1;
	// Printed only after registration succeeds, so the parent starts sending only once no event
	// can be lost.
	printf("ready\n");
	fflush(stdout);
	ubus_add_uloop(ctx);
	uloop_run();
	ubus_free(ctx);
	return 0;
}

// Re-runs this program in the given mode, with the child's stdout sent into a pipe. A null arg
// ends execl's argument list early, which is how "serve" gets no argument.
pid_t start_self(const char *self, const char *mode, const char *arg, FILE **out)
{
	int p[2];

	if (pipe(p) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		close(p[0]);
		close(p[1]);
		execl(self, self, mode, arg, (char *) nullptr);
		// Reached only if exec fails.
		_exit(127);
	}
	close(p[1]);
	*out = fdopen(p[0], "r");
	return pid;
}

void no_reply(struct ubus_request *, int, struct blob_attr *) {}

} // namespace

int main(int argc, char **argv)
{
	char self[4096];
	// readlink does not terminate the string. Reading at most 4095 bytes leaves room for the NUL
	// set below.
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);

	if (n <= 0)
		return 1;
	self[n] = 0;
	if (argc > 1 && !strcmp(argv[1], "serve"))
		return serve();
	if (argc > 2 && !strcmp(argv[1], "listen"))
		return listen_events(atol(argv[2]));

	long calls = argc > 1 ? atol(argv[1]) : 10000;
	// At least one call keeps lat non-empty, so the median and p99 indexes stay valid.
	if (calls < 1)
		calls = 1;
	long events = argc > 2 ? atol(argv[2]) : 100000;

	struct ubus_context *ctx = ubus_connect(nullptr);
	if (!ctx) {
		fprintf(stderr, "ubus_bench: cannot connect to the bus\n");
		return 1;
	}

	// calls
	FILE *srv_out;
	pid_t srv = start_self(self, "serve", nullptr, &srv_out);
	uint32_t id = 0;
	// Polls for up to 500 × 10 ms = 5 s while the server registers "bench".
	for (int i = 0; i < 500 && ubus_lookup_id(ctx, "bench", &id); i++)
		usleep(10000);
	if (!id) {
		fprintf(stderr, "ubus_bench: server did not come up\n");
		return 1;
	}
	blob_buf_init(&buf, 0);
	// 200 untimed warm-up calls. Their failures are ignored.
	for (int i = 0; i < 200; i++)
		ubus_invoke(ctx, id, "ping", buf.head, no_reply, nullptr, 5000);

	std::vector<int64_t> lat;
	lat.reserve(calls);
	int64_t t_all = now_ns();
	for (long i = 0; i < calls; i++) {
		int64_t t0 = now_ns();
		if (ubus_invoke(ctx, id, "ping", buf.head, no_reply, nullptr, 5000) != 0) {
			fprintf(stderr, "ubus_bench: call failed\n");
			return 1;
		}
		lat.push_back(now_ns() - t0);
	}
	t_all = now_ns() - t_all;
	std::sort(lat.begin(), lat.end());
	printf("call round trip over %ld calls: median %.1f us, p99 %.1f us, %.0f calls/s\n", calls,
	       lat[lat.size() / 2] / 1000.0, lat[lat.size() * 99 / 100] / 1000.0, calls * 1e9 / t_all);
	kill(srv, SIGTERM);
	waitpid(srv, nullptr, 0);
	fclose(srv_out);

	if (events <= 0) {
		ubus_free(ctx);
		blob_buf_free(&buf);
		return 0;
	}

	// events
	char num[32];
	snprintf(num, sizeof(num), "%ld", events);
	FILE *lst_out;
	pid_t lst = start_self(self, "listen", num, &lst_out);
	char line[64];
	// Blocks until the listener reports that it has subscribed.
	if (!fgets(line, sizeof(line), lst_out) || strcmp(line, "ready\n")) {
		fprintf(stderr, "ubus_bench: listener did not come up\n");
		return 1;
	}
	blob_buf_init(&buf, 0);
	blobmsg_add_string(&buf, "k", "v");
	// The rate runs from the first send to the listener's timestamp for the last arrival, not to
	// when sending finished.
	int64_t t0 = now_ns();
	for (long i = 0; i < events; i++) {
		if (ubus_send_event(ctx, "bench.ev", buf.head) != 0) {
			fprintf(stderr, "ubus_bench: send failed\n");
			return 1;
		}
	}
	if (!fgets(line, sizeof(line), lst_out)) {
		fprintf(stderr, "ubus_bench: listener failed\n");
		return 1;
	}
	int64_t t_last = atoll(line);
	printf("events to one listener: %ld events in %.3f s, %.0f events/s\n", events,
	       (t_last - t0) / 1e9, events * 1e9 / (t_last - t0));
	waitpid(lst, nullptr, 0);
	fclose(lst_out);

	ubus_free(ctx);
	blob_buf_free(&buf);
	return 0;
}
