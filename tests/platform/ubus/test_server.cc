// Test peer for the bus tests: publishes the object "test" (or the name in
// argv[1]) and reconnects by itself when the bus daemon goes away. Prints
// "id <hex>" each time its object is registered and "lost" when the
// connection drops, so a test can follow it through its log.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

namespace {

// Shared by main, retry and defer_done; lost gets it as its argument.
struct ubus_context *ctx;
// One reply buffer, reinitialized by each user before it is filled.
struct blob_buf buf;
struct uloop_timeout retry_timer;
struct uloop_timeout defer_timer;
// Holds the one deferred call; have_deferred tells defer_done whether an answer is still owed.
struct ubus_request_data deferred;
bool have_deferred;

enum { E_S, E_N, __E_MAX };
const struct blobmsg_policy echo_policy[__E_MAX] = {
	[E_S] = { "s", BLOBMSG_TYPE_STRING },
	[E_N] = { "n", BLOBMSG_TYPE_INT32 },
};

enum { S_CODE, __S_MAX };
const struct blobmsg_policy status_policy[__S_MAX] = {
	[S_CODE] = { "code", BLOBMSG_TYPE_INT32 },
};

int handle_echo(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *msg)
{
	struct blob_attr *cur;
	size_t rem;

	blob_buf_init(&buf, 0);
	// Each top-level attribute is copied back unchanged, so fields outside the policy, such as a
	// nested table, also come back.
	blob_for_each_attr(cur, msg, rem)
		blobmsg_add_blob(&buf, cur);
	ubus_send_reply(c, req, buf.head);
	return UBUS_STATUS_OK;
}

int handle_status(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
		  const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__S_MAX];

	blobmsg_parse(status_policy, __S_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[S_CODE])
		return UBUS_STATUS_INVALID_ARGUMENT;
	// The code sent becomes the call's status, e.g. code 4 makes the caller see NOT_FOUND.
	return (int) blobmsg_get_u32(tb[S_CODE]);
}

void defer_done(struct uloop_timeout *)
{
	if (!have_deferred)
		return;
	blob_buf_init(&buf, 0);
	blobmsg_add_string(&buf, "later", "yes");
	ubus_send_reply(ctx, &deferred, buf.head);
	// The reply data goes out first, and then the status completes the call.
	ubus_complete_deferred_request(ctx, &deferred, UBUS_STATUS_OK);
	have_deferred = false;
}

// Answers after a short while, from the loop.
int handle_defer(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req,
		 const char *, struct blob_attr *)
{
	ubus_defer_request(c, req, &deferred);
	have_deferred = true;
	// 300 ms gives a caller time to die mid-call in the bus tests.
	uloop_timeout_set(&defer_timer, 300);
	return UBUS_STATUS_OK;
}

// Never answers.
int handle_hang(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req,
		const char *, struct blob_attr *)
{
	struct ubus_request_data lost;

	// lost is never completed, so the caller can only time out.
	ubus_defer_request(c, req, &lost);
	return UBUS_STATUS_OK;
}

// Dies in the middle of the call.
int handle_die(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
	       const char *, struct blob_attr *)
{
	// Exits with no reply, so the daemon has to fail the pending call.
	_exit(3);
}

// Writes into the descriptor that came with the call.
int handle_fd(struct ubus_context *, struct ubus_object *, struct ubus_request_data *req,
	      const char *, struct blob_attr *)
{
	int fd = ubus_request_get_caller_fd(req);

	if (fd < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (write(fd, "pong", 4) != 4) {
		close(fd);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	close(fd);
	return UBUS_STATUS_OK;
}

const struct ubus_method methods[] = {
	UBUS_METHOD("echo", handle_echo, echo_policy),
	UBUS_METHOD("status", handle_status, status_policy),
	UBUS_METHOD_NOARG("defer", handle_defer),
	UBUS_METHOD_NOARG("hang", handle_hang),
	UBUS_METHOD_NOARG("die", handle_die),
	UBUS_METHOD_NOARG("fd", handle_fd),
};

struct ubus_object_type obj_type = UBUS_OBJECT_TYPE("test", methods);

struct ubus_object obj;

void report_id()
{
	printf("id %08x\n", obj.id);
	fflush(stdout);
}

void retry(struct uloop_timeout *t)
{
	if (ubus_reconnect(ctx, nullptr) != 0) {
		// Retries every 100 ms until a daemon accepts; ubus_reconnect registers the object again,
		// giving it a new id.
		uloop_timeout_set(t, 100);
		return;
	}
	ubus_add_uloop(ctx);
	report_id();
}

void lost(struct ubus_context *c)
{
	printf("lost\n");
	fflush(stdout);
	// The dead socket leaves the loop, so the loop keeps running and waits for retry.
	uloop_fd_delete(&c->sock);
	uloop_timeout_set(&retry_timer, 100);
}

} // namespace

int main(int argc, char **argv)
{
	obj.name = argc > 1 ? argv[1] : "test";
	obj.type = &obj_type;
	obj.methods = methods;
	obj.n_methods = ARRAY_SIZE(methods);

	ctx = ubus_connect(nullptr);
	if (!ctx) {
		fprintf(stderr, "cannot connect\n");
		return 1;
	}
	// Replaces the library's default hook, which would end the loop when the daemon goes away.
	ctx->connection_lost = lost;
	retry_timer.cb = retry;
	defer_timer.cb = defer_done;
	if (ubus_add_object(ctx, &obj) != 0) {
		fprintf(stderr, "cannot add object\n");
		return 1;
	}
	ubus_add_uloop(ctx);
	report_id();
	uloop_run();
	ubus_free(ctx);
	blob_buf_free(&buf);
	uloop_done();
	return 0;
}
