/* Bridge event delivery on the host: the simulated bridge has no kernel
 * protocol of its own, so events travel over NETLINK_USERSOCK from the
 * event tool, which always sends from this port id. */
#ifndef HYFI_NETLINK_H
#define HYFI_NETLINK_H

#include <linux/netlink.h>

#define HYFI_NETLINK_PROTO	NETLINK_USERSOCK
/* Above any pid (pid_max is at most 2^22), so no process can hold it. */
#define HYFI_EVENT_SENDER	0x48594649u

#endif
