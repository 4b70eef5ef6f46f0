/*
 * libhyfi-bridge: user-space control of the hybrid multi-medium bridge.
 *
 * A bridge is named by its interface name, a port by its interface name.
 * Unless noted, operations return 0 on success and a negative value on
 * failure.
 */
#ifndef HYFI_BRIDGE_H
#define HYFI_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bridge modes (bridgeSetBridgeMode). */
#define HYFI_BRIDGE_MODE_GRPREL		0
#define HYFI_BRIDGE_MODE_RELOVR		1

/* Forwarding modes (bridgeSetForwardingMode). */
#define HYFI_FWMODE_APS			0
#define HYFI_FWMODE_SINGLE		1
#define HYFI_FWMODE_MCAST		2
#define HYFI_FWMODE_ISOLATE		3

/* Port medium types (bridgeSetIFType). */
#define HYFI_IFTYPE_W2			0
#define HYFI_IFTYPE_W5			1
#define HYFI_IFTYPE_PLC			2
#define HYFI_IFTYPE_ETH			3

/* A port that belongs to no group yet. */
#define HYFI_GROUP_NONE			255

/* Bridge events, sent as netlink messages to the registered process. */
#define HYFI_EVENT_LINK_UP		3	/* payload: u32 interface index */
#define HYFI_EVENT_FDB_UPDATE		5	/* payload: 6-byte MAC address */
#define HYFI_EVENT_JOIN			9	/* payload: u32 interface index */
#define HYFI_EVENT_BSTUP		11	/* payload: u32 interface index */

/* Port table request (netlink_msg with HYFI_MSG_GET_PORTS). */
#define HYFI_MSG_GET_PORTS		256
#define HYFI_NL_KEY			25
#define HYFI_EVENT_CMD			3
#define HYFI_TABLE_HDR_SIZE		52	/* request header before the table area */
#define HYFI_TABLE_IFNAME_OFF		16	/* bridge name, 16 bytes */
#define HYFI_TABLE_SIZE_OFF		32	/* u32: size of the table area */
#define HYFI_TABLE_BYTES_OFF		44	/* u32: bytes of entries written */

/* One port table entry: five 32-bit words in host byte order. */
struct hyfi_port_entry {
	unsigned int ifindex;
	unsigned int group;
	unsigned int relay;
	unsigned int bcast;
	unsigned int iftype;	/* medium type, 0xffffffff while unset */
};

int bridgeAttach(const char *brName);
int bridgeDetach(const char *brName);
int bridgeSetBridgeMode(const char *brName, int mode);
int bridgeSetForwardingMode(const char *brName, int mode);
/* 0 on success, any other value on failure. */
int bridgeSetTcpSP(const char *brName, int enable);
/* Bridge events go to the netlink port id `pid` from now on. */
int bridgeSetEventInfo(const char *brName, unsigned int pid, unsigned int cmd, unsigned int nlKey);

/*
 * A table area of `size` bytes that lies HYFI_TABLE_HDR_SIZE bytes into a
 * request block; release it with free() of the block start. NULL on failure.
 */
void *bridgeAllocTableBuf(int size, int flags);
/* Fills the request block `data`; 0 on success. */
int netlink_msg(int msgType, void *data, int size, int nlKey);

int bridgeSetIFGroup(const char *brName, const char *ifName, int group, int relay);
int bridgeSetIFBroadcast(const char *brName, const char *ifName, int enable);
int bridgeSetIFType(const char *brName, const char *ifName, int type);
int bridgeFlushHDTable(const char *brName);
int bridgeFlushHATable(const char *brName);

#ifdef __cplusplus
}
#endif

#endif
