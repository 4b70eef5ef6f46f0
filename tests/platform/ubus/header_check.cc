// <libubus.h> as the daemons use it, compiled as gnu++17 (build-only check).
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

namespace {

int handler(struct ubus_context *, struct ubus_object *, struct ubus_request_data *, const char *,
	    struct blob_attr *)
{
	return UBUS_STATUS_OK;
}

const struct blobmsg_policy policy[] = {
	{ "a", BLOBMSG_TYPE_STRING },
};

const struct ubus_method methods[] = {
	UBUS_METHOD("m", handler, policy),
	UBUS_METHOD_NOARG("n", handler),
};

struct ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);

} // namespace

struct ubus_object_type *header_check_cc_type = &type;
