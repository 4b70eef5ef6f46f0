/* <libubus.h> as callers use it, compiled as strict C11 (build-only check). */
#include <libubus.h>

/* The casts keep strict C11 builds free of unused-parameter warnings. */
static int handler(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		   const char *method, struct blob_attr *msg)
{
	(void) ctx; (void) obj; (void) req; (void) method; (void) msg;
	return UBUS_STATUS_OK;
}

static const struct blobmsg_policy policy[] = {
	{ .name = "a", .type = BLOBMSG_TYPE_STRING },
};

static const struct ubus_method methods[] = {
	UBUS_METHOD("m", handler, policy),
	UBUS_METHOD_NOARG("n", handler),
};

static struct ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);

/* External linkage gives the static tables a user, so none of them is reported as unused. */
struct ubus_object header_check_c_object = {
	.name = "t",
	.type = &type,
	.methods = methods,
	.n_methods = ARRAY_SIZE(methods),
};
