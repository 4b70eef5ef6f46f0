// lumetd: bridge control daemon. Shared state and the operations each part
// of the daemon offers the others.
#pragma once

#include <stdint.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

// Logging (lumet_log.cc): level 0 (most important) to 4 (debug); a message
// is written when its level is <= log_level. The function name is not printed.
extern int log_level;
void lumet_log(int level, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Bus connection, object "lumet" and events (lumet_ubus.cc).
extern struct ubus_context *ubus_ctx;
extern struct blob_buf ubus_buf;
int ubus_init(void);
void ubus_done(void);
int ubus_post_event(const char *type, const char *action, const char *iface, const char *argu);

#define LUMET_EVENT_TYPE "wireless"

// Bridge state (lumet_bridge.cc).
struct lumet_bridge_state {
	char name[16];			// bridge interface of the last initialisation
	char bcast[16];			// name last given to lumet_set_bcast_port
	struct uloop_timeout port_timer; // runs lumet_init_ports
	int32_t bst_event;		// bstup events choose the broadcast port
	int32_t attached;
	struct uloop_fd event_sock;	// netlink event socket; fd -1 while closed
};
extern struct lumet_bridge_state lumet_bridge;

#define LUMET_PORT_INIT_MS 5000

int lumet_bridge_init(const char *iface, const char *mode, const char *fwmode);
void lumet_join_ports(void);
void lumet_init_ports(struct uloop_timeout *t);
void lumet_arm_port_timer(void);
int lumet_bridge_set_group(const char *port, const char *type, int32_t group);
int lumet_bridge_set_iftype(const char *port, const char *iftype);
int lumet_set_bcast_port(const char *port);
int lumet_show_ports(struct blob_buf *reply, char bcast[16]);
void lumet_bridge_clean(void);

// Bridge event listener (lumet_event.cc).
int lumet_init(void);
void lumet_bridge_event(struct uloop_fd *u, unsigned int events);
void lumet_event_close(void);
