/*
 * Supplies the default ubus socket path, unless it is defined at build time, and two type codes
 * placed just past the blobmsg type range.
 */
#ifndef __UBUS_COMMON_H
#define __UBUS_COMMON_H

#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#endif

#define UBUS_SIGNATURE_METHOD	(BLOBMSG_TYPE_LAST + 1)
#define UBUS_SIGNATURE_END	(BLOBMSG_TYPE_LAST + 2)

#endif
