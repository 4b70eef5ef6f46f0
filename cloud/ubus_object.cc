// The bus connection of velad, its object "velad" and the reconnection.
#include "ubus_object.h"

#include <stdint.h>

#include "envelope.h"
#include "mqtt_session.h"
#include "velad_log.h"

// Serves the daemon's bus object "velad". "send" passes a message to mqtt_send, "init" starts the
// MQTT session and tears it down on failure, and "status" reports whether the client is connected.
// When the bus connection drops, the timer keeps reconnecting every UBUS_RECONNECT_S seconds until
// it succeeds, then puts the context back in the event loop. ubus_init needs uloop_init to have
// run first, because it adds the context to the loop. ubus_done cancels any pending retry before
// it frees the connection.
#define UBUS_RECONNECT_S 2

struct ubus_context *ubus_ctx;
struct blob_buf ubus_buf;

static void ubus_reconnect_timer(struct uloop_timeout *t);
static struct uloop_timeout reconnect_timer = {.cb = ubus_reconnect_timer};

enum { SEND_DEST, SEND_REQID, SEND_MSGTYPE, SEND_PAYLOAD, __SEND_MAX };

static const struct blobmsg_policy send_policy[__SEND_MAX] = {
	[SEND_DEST] = {.name = "dest", .type = BLOBMSG_TYPE_STRING},
	[SEND_REQID] = {.name = "reqid", .type = BLOBMSG_TYPE_INT64},
	[SEND_MSGTYPE] = {.name = "msgtype", .type = BLOBMSG_TYPE_INT32},
	[SEND_PAYLOAD] = {.name = "payload", .type = BLOBMSG_TYPE_STRING},
};

enum { INIT_ADDR, INIT_PORT, INIT_CID, INIT_TOPIC, INIT_USER, INIT_PWD, __INIT_MAX };

static const struct blobmsg_policy init_policy[__INIT_MAX] = {
	[INIT_ADDR] = {.name = "addr", .type = BLOBMSG_TYPE_STRING},
	[INIT_PORT] = {.name = "port", .type = BLOBMSG_TYPE_INT32},
	[INIT_CID] = {.name = "cid", .type = BLOBMSG_TYPE_STRING},
	[INIT_TOPIC] = {.name = "topic", .type = BLOBMSG_TYPE_STRING},
	[INIT_USER] = {.name = "user", .type = BLOBMSG_TYPE_STRING},
	[INIT_PWD] = {.name = "pwd", .type = BLOBMSG_TYPE_STRING},
};

int ubus_handle_call(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
		     struct blob_attr *)
{
	return UBUS_STATUS_OK;
}

int ubus_handle_send(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
		     struct blob_attr *msg)
{
	struct blob_attr *tb[__SEND_MAX];
	// Only MSGTYPE_REPLY needs a reqid; every other msgtype is sent with reqid 0.
	int64_t reqid = 0;
	int32_t msgtype;

	// Fields that are missing or have the wrong type stay null in tb, so the check below rejects
	// them, for example a msgtype sent as a string.
	blobmsg_parse(send_policy, __SEND_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[SEND_DEST] || !tb[SEND_MSGTYPE] || !tb[SEND_PAYLOAD])
		return UBUS_STATUS_INVALID_ARGUMENT;
	msgtype = (int32_t)blobmsg_get_u32(tb[SEND_MSGTYPE]);
	if (msgtype == MSGTYPE_REPLY) {
		if (!tb[SEND_REQID])
			return UBUS_STATUS_INVALID_ARGUMENT;
		reqid = (int64_t)blobmsg_get_u64(tb[SEND_REQID]);
	}
	// The publish result is the status itself: 0, or -1 when it failed.
	return mqtt_send(blobmsg_get_string(tb[SEND_DEST]), msgtype, reqid, blobmsg_get_string(tb[SEND_PAYLOAD]));
}

int ubus_handle_init(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
		     struct blob_attr *msg)
{
	struct blob_attr *tb[__INIT_MAX];

	blobmsg_parse(init_policy, __INIT_MAX, tb, blob_data(msg), blob_len(msg));
	if (!tb[INIT_ADDR] || !tb[INIT_PORT] || !tb[INIT_CID] || !tb[INIT_TOPIC])
		return UBUS_STATUS_INVALID_ARGUMENT;
	// user and pwd are optional and are passed as NULL when absent. The port is read as u32 and
	// cast to int32.
	if (mqtt_setup(blobmsg_get_string(tb[INIT_ADDR]), (int32_t)blobmsg_get_u32(tb[INIT_PORT]),
		       blobmsg_get_string(tb[INIT_CID]), blobmsg_get_string(tb[INIT_TOPIC]),
		       tb[INIT_USER] ? blobmsg_get_string(tb[INIT_USER]) : NULL,
		       tb[INIT_PWD] ? blobmsg_get_string(tb[INIT_PWD]) : NULL) >= 0)
		return UBUS_STATUS_OK;
	// Also a second init while a session runs: back to no session.
	mqtt_teardown();
	return UBUS_STATUS_UNKNOWN_ERROR;
}

int ubus_handle_status(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
		       const char *, struct blob_attr *)
{
	// ubus_buf is shared, so it is re-initialised here; otherwise fields from an earlier message
	// would go out in this reply.
	blob_buf_init(&ubus_buf, 0);
	blobmsg_add_string(&ubus_buf, "status", mqtt_is_connected() == 1 ? "connect" : "disconnect");
	ubus_send_reply(ctx, req, ubus_buf.head);
	return UBUS_STATUS_OK;
}

static const struct ubus_method velad_methods[] = {
	UBUS_METHOD("call", ubus_handle_call, send_policy),
	UBUS_METHOD("send", ubus_handle_send, send_policy),
	UBUS_METHOD("init", ubus_handle_init, init_policy),
	UBUS_METHOD_NOARG("status", ubus_handle_status),
};

static struct ubus_object_type velad_object_type = UBUS_OBJECT_TYPE("velad", velad_methods);

struct ubus_object velad_object = {
	.name = "velad",
	.type = &velad_object_type,
	.methods = velad_methods,
	.n_methods = ARRAY_SIZE(velad_methods),
};

static void ubus_reconnect_timer(struct uloop_timeout *)
{
	// On failure the timer re-arms itself for 2000 ms, so retries go on until a reconnect
	// succeeds. After success the new socket has to be registered with the loop again.
	if (ubus_reconnect(ubus_ctx, NULL) != 0) {
		velad_log(VELAD_LOG_CRIT, "failed to reconnect, trying again in %d seconds\n", UBUS_RECONNECT_S);
		uloop_timeout_set(&reconnect_timer, UBUS_RECONNECT_S * 1000);
		return;
	}
	velad_log(VELAD_LOG_CRIT, "reconnected to ubus, new id: %08x\n", ubus_ctx->local_id);
	ubus_add_uloop(ubus_ctx);
}

static void on_ubus_connection_lost(struct ubus_context *)
{
	// The first attempt is made at once; the timer is only armed after an attempt fails.
	ubus_reconnect_timer(&reconnect_timer);
}

int ubus_init(void)
{
	int ret;

	ubus_ctx = ubus_connect(NULL);
	if (!ubus_ctx) {
		velad_log(VELAD_LOG_CRIT, "Failed to connect to ubus\n");
		return -1;
	}
	// The hook is set before registration, so a drop at any later point starts the retry cycle.
	ubus_ctx->connection_lost = on_ubus_connection_lost;
	ubus_add_uloop(ubus_ctx);
	// If this fails, the context stays connected and stored in ubus_ctx; ubus_done frees it.
	ret = ubus_add_object(ubus_ctx, &velad_object);
	if (ret) {
		velad_log(VELAD_LOG_CRIT, "Failed to add mqtt: %s\n", ubus_strerror(ret));
		return ret;
	}
	return 0;
}

void ubus_done(void)
{
	// The timer is cancelled first, so a pending retry cannot run on a freed context.
	uloop_timeout_cancel(&reconnect_timer);
	if (ubus_ctx) {
		ubus_free(ubus_ctx);
		ubus_ctx = NULL;
	}
}
