/* Bridge event delivery on the gateway: the bridge in the kernel sends its
 * events on its own netlink protocol; only the kernel (port id 0) sends. */
#ifndef HYFI_NETLINK_H
#define HYFI_NETLINK_H

#define HYFI_NETLINK_PROTO	26
#define HYFI_EVENT_SENDER	0u

#endif
