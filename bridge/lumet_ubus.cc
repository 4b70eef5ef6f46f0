// Bus connection with reconnection, the object "lumet" and event sending.
#include "lumet.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

// Null before ubus_init and after ubus_done; ubus_post_event checks it before sending.
struct ubus_context *ubus_ctx;
// Shared by the ports reply and ubus_post_event. Each use calls blob_buf_init first, so nothing
// carries over between them.
struct blob_buf ubus_buf;

static void ubus_reconnect_timer(struct uloop_timeout *t);
static struct uloop_timeout reconnect_timer;

// Index names follow the order of each policy array, and the __MAX value sizes the matching tb
// array.
enum { INIT_IFACE, INIT_MODE, INIT_FWMODE, __INIT_MAX };
static const struct blobmsg_policy init_policy[__INIT_MAX] = {
	{"iface", BLOBMSG_TYPE_STRING},
	{"mode", BLOBMSG_TYPE_STRING},
	{"fwmode", BLOBMSG_TYPE_STRING},
};

enum { SETGRP_IFACE, SETGRP_GROUP, SETGRP_TYPE, SETGRP_IFTYPE, __SETGRP_MAX };
static const struct blobmsg_policy setgrp_policy[__SETGRP_MAX] = {
	{"iface", BLOBMSG_TYPE_STRING},
	{"group", BLOBMSG_TYPE_INT32},
	{"type", BLOBMSG_TYPE_STRING},
	{"iftype", BLOBMSG_TYPE_STRING},
};

enum { DEBUG_LEVEL, __DEBUG_MAX };
static const struct blobmsg_policy debug_policy[__DEBUG_MAX] = {
	{"level", BLOBMSG_TYPE_INT32},
};

// With no message, tb is zeroed, so handlers see every argument as missing rather than reading
// garbage.
static void parse(const struct blobmsg_policy *policy, int n, struct blob_attr **tb, struct blob_attr *msg)
{
	if (msg)
		blobmsg_parse(policy, n, tb, blob_data(msg), blob_len(msg));
	else
		memset(tb, 0, n * sizeof(*tb));
}

// The child of the init-script reload must not inherit the bus socket.
static void set_cloexec(int fd)
{
	// Skips a socket that is not open (fd < 0).
	if (fd >= 0)
		fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Needs all three strings. Any current bridge is released before lumet_bridge_init runs, so that
// release also happens when the new set-up then fails.
static int ubus_handle_init(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
			    const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__INIT_MAX];
	parse(init_policy, __INIT_MAX, tb, msg);
	if (!tb[INIT_IFACE] || !tb[INIT_MODE] || !tb[INIT_FWMODE])
		return UBUS_STATUS_INVALID_ARGUMENT;
	const char *iface = blobmsg_get_string(tb[INIT_IFACE]);
	const char *mode = blobmsg_get_string(tb[INIT_MODE]);
	const char *fwmode = blobmsg_get_string(tb[INIT_FWMODE]);

	// The bridge name must fit its 16-byte field; refuse before touching
	// the attached bridge.
	if (strlen(iface) >= sizeof(lumet_bridge.name)) {
		// Worked case: "br-lan" has length 6 and passes. A 16-character name fails because it
		// leaves no room for the NUL.
		lumet_log(1, "ubus_handle_init", "Error: bridge name %s is too long (at most %zu characters)\n",
			  iface, sizeof(lumet_bridge.name) - 1);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}

	// The bridge set-up sends events and so waits on the bus, which may
	// read further messages over the one these strings point into: keep
	// copies for the log line. A mode name that fits no copy fails the
	// set-up anyway.
	char iface_copy[16], mode_copy[16], fwmode_copy[16];
	snprintf(iface_copy, sizeof(iface_copy), "%s", iface);
	snprintf(mode_copy, sizeof(mode_copy), "%s", mode);
	snprintf(fwmode_copy, sizeof(fwmode_copy), "%s", fwmode);

	lumet_bridge_clean();
	if (lumet_bridge_init(iface, mode, fwmode)) {
		lumet_log(1, "ubus_handle_init", "Error: reze bridge init error\n");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	lumet_log(3, "ubus_handle_init", "ubus init %s as %s %s\n", iface_copy, mode_copy, fwmode_copy);
	return 0;
}

static int ubus_handle_setgrp(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
			      const char *, struct blob_attr *msg)
{
	// Group changes are refused until a bridge has been attached through "init".
	if (!lumet_bridge.attached)
		return UBUS_STATUS_INVALID_ARGUMENT;
	struct blob_attr *tb[__SETGRP_MAX];
	parse(setgrp_policy, __SETGRP_MAX, tb, msg);
	if (!tb[SETGRP_IFACE] || !tb[SETGRP_GROUP] || !tb[SETGRP_TYPE])
		return UBUS_STATUS_INVALID_ARGUMENT;
	const char *iface = blobmsg_get_string(tb[SETGRP_IFACE]);
	const char *type = blobmsg_get_string(tb[SETGRP_TYPE]);
	int32_t group = (int32_t)blobmsg_get_u32(tb[SETGRP_GROUP]);

	if (lumet_bridge_set_group(iface, type, group)) {
		lumet_log(1, "ubus_handle_setgrp", "Error: reze set %s type %s group %d error\n", iface, type, group);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	// iftype is optional. The group is already applied before iftype is tried, so a failing iftype
	// returns an error with the group change still in place.
	if (!tb[SETGRP_IFTYPE]) {
		lumet_log(3, "ubus_handle_setgrp", "ubus set %s %s %d %s\n", iface, type, group, "unknown");
		return 0;
	}
	const char *iftype = blobmsg_get_string(tb[SETGRP_IFTYPE]);
	if (lumet_bridge_set_iftype(iface, iftype)) {
		lumet_log(1, "ubus_handle_setgrp", "Error: reze set %s iftype %s error\n", iface, iftype);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	lumet_log(3, "ubus_handle_setgrp", "ubus set %s %s %d %s\n", iface, type, group, iftype);
	return 0;
}

static int ubus_handle_setbcast(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
				const char *, struct blob_attr *msg)
{
	if (!lumet_bridge.attached)
		return UBUS_STATUS_INVALID_ARGUMENT;
	// Reuses init_policy but reads only "iface"; any mode or fwmode fields are ignored.
	struct blob_attr *tb[__INIT_MAX];
	parse(init_policy, __INIT_MAX, tb, msg);
	if (!tb[INIT_IFACE])
		return UBUS_STATUS_INVALID_ARGUMENT;
	const char *iface = blobmsg_get_string(tb[INIT_IFACE]);
	if (lumet_set_bcast_port(iface)) {
		lumet_log(1, "ubus_handle_setbcast", "Error: reze set bcast error\n");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	lumet_log(3, "ubus_handle_setbcast", "ubus set %s as bcast\n", iface);
	return 0;
}

static int ubus_handle_ports(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			     const char *, struct blob_attr *)
{
	if (!lumet_bridge.attached)
		return UBUS_STATUS_INVALID_ARGUMENT;
	// Starts empty and is added to the reply only when lumet_show_ports returns 0.
	char bcast[16] = "";
	blob_buf_init(&ubus_buf, 0);
	if (lumet_show_ports(&ubus_buf, bcast) == 0) {
		lumet_log(4, "ubus_handle_ports", "get bcast %s\n", bcast);
		blobmsg_add_string(&ubus_buf, "bcast", bcast);
	}
	ubus_send_reply(ctx, req, ubus_buf.head);
	return 0;
}

static int ubus_handle_bstevt(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
			      const char *, struct blob_attr *)
{
	lumet_log(3, "ubus_handle_bstevt", "enable bst event\n");
	// Nothing in this object clears bst_event again.
	lumet_bridge.bst_event = 1;
	return 0;
}

static int ubus_handle_debug(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
			     const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[__DEBUG_MAX];
	parse(debug_policy, __DEBUG_MAX, tb, msg);
	if (!tb[DEBUG_LEVEL])
		return UBUS_STATUS_INVALID_ARGUMENT;
	// Since lumet_log drops any level above log_level, a negative value here silences every line,
	// and 4 or more lets all of them through.
	log_level = (int32_t)blobmsg_get_u32(tb[DEBUG_LEVEL]);
	return 0;
}

static const struct ubus_method lumet_methods[] = {
	UBUS_METHOD("init", ubus_handle_init, init_policy),
	UBUS_METHOD("setgrp", ubus_handle_setgrp, setgrp_policy),
	UBUS_METHOD("setbcast", ubus_handle_setbcast, init_policy),
	UBUS_METHOD_NOARG("ports", ubus_handle_ports),
	UBUS_METHOD_NOARG("bstevt", ubus_handle_bstevt),
	UBUS_METHOD("debug", ubus_handle_debug, debug_policy),
};

static struct ubus_object_type lumet_object_type = UBUS_OBJECT_TYPE("lumet", lumet_methods);

static struct ubus_object lumet_object;

// A failed attempt is retried every 2000 ms. A new connection gets a new socket, so cloexec and
// the uloop watch are applied to it again.
static void ubus_reconnect_timer(struct uloop_timeout *)
{
	if (ubus_reconnect(ubus_ctx, nullptr) != 0) {
		lumet_log(0, "ubus_reconnect_timer", "failed to reconnect, trying again in %d seconds\n", 2);
		uloop_timeout_set(&reconnect_timer, 2000);
		return;
	}
	lumet_log(0, "ubus_reconnect_timer", "reconnected to ubus, new id: %08x\n", ubus_ctx->local_id);
	set_cloexec(ubus_ctx->sock.fd);
	uloop_fd_add(&ubus_ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
}

// Tries once right away; after that, reconnect_timer keeps retrying.
static void ubus_connection_lost(struct ubus_context *)
{
	ubus_reconnect_timer(nullptr);
}

int ubus_init(void)
{
	ubus_ctx = ubus_connect(nullptr);
	if (!ubus_ctx) {
		lumet_log(0, "ubus_init", "Failed to connect to ubus\n");
		return -1;
	}
	// Set before connection_lost is installed, because a lost connection can arm this timer.
	reconnect_timer.cb = ubus_reconnect_timer;
	ubus_ctx->connection_lost = ubus_connection_lost;
	set_cloexec(ubus_ctx->sock.fd);
	uloop_fd_add(&ubus_ctx->sock, ULOOP_READ | ULOOP_BLOCKING);
	lumet_object.name = "lumet";
	lumet_object.type = &lumet_object_type;
	lumet_object.methods = lumet_methods;
	lumet_object.n_methods = ARRAY_SIZE(lumet_methods);
	// On failure ubus_ctx stays connected; ubus_done frees it.
	int ret = ubus_add_object(ubus_ctx, &lumet_object);
	if (ret) {
		lumet_log(0, "ubus_init", "Failed to add reze: %s\n", ubus_strerror(ret));
		return ret;
	}
	return 0;
}

void ubus_done(void)
{
	uloop_timeout_cancel(&reconnect_timer);
	if (ubus_ctx)
		ubus_free(ubus_ctx);
	ubus_ctx = nullptr;
	blob_buf_free(&ubus_buf);
}

// "action" is always sent, while "iface" and "argu" are added only when they are non-null. Returns
// UBUS_STATUS_NO_DATA when there is no connection.
int ubus_post_event(const char *type, const char *action, const char *iface, const char *argu)
{
	if (!ubus_ctx)
		return UBUS_STATUS_NO_DATA;
	blob_buf_init(&ubus_buf, 0);
	blobmsg_add_string(&ubus_buf, "action", action);
	if (iface)
		blobmsg_add_string(&ubus_buf, "iface", iface);
	if (argu)
		blobmsg_add_string(&ubus_buf, "argu", argu);
	return ubus_send_event(ubus_ctx, type, ubus_buf.head);
}
