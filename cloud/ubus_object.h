// The bus connection of velad and its object "velad" (call, send, init, status).
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

// The daemon's bus connection; null until ubus_init has connected.
extern struct ubus_context *ubus_ctx;

// The one message buffer: re-initialised before each use, never freed.
extern struct blob_buf ubus_buf;

// The registered object; .id is the bus-assigned id of the latest
// registration (renewed on every reconnect).
extern struct ubus_object velad_object;

// Connects, installs the reconnect hook and registers "velad"; 0 on success.
int ubus_init(void);

// Frees the bus connection, if any (also in forked script children).
void ubus_done(void);
