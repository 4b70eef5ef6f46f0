// Bridge setup and port configuration through the vendor bridge library.
#include "lumet.h"

#include <hyfi_bridge.h>

#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// State shared by every function in this file. name must be set before read_table is called.
struct lumet_bridge_state lumet_bridge;

// Port table request block: a 52-byte header, then the table area.
enum {
	// TABLE_BLOCK is 52 + 640 = 692 bytes. ENTRY_MAX is 640 / 20 = 32 entries.
	TABLE_AREA = 640,
	TABLE_HDR = 52,
	TABLE_BLOCK = TABLE_HDR + TABLE_AREA,
	TABLE_NAME_OFF = 16,
	TABLE_SIZE_OFF = 32,
	TABLE_BYTES_OFF = 44,
	ENTRY_SIZE = 20,
	ENTRY_MAX = TABLE_AREA / ENTRY_SIZE,
	// Ports whose group reads 255 are posted as joins and later moved to group 15.
	GROUP_NONE = 255,
	GROUP_DEFAULT = 15,
};

struct port_table {
	unsigned char *block;
	int count;
};

// One decoded table entry: the interface name plus three 32-bit fields of the 20-byte raw entry.
struct port_entry {
	char name[IF_NAMESIZE];
	uint32_t group;
	uint32_t relay;
	uint32_t bcast;
};

struct name_value {
	const char *name;
	int value;
};

// Whole-string, case-sensitive names.
static const name_value bridge_modes[] = {{"grprel", 0}, {"relovr", 1}};
static const name_value fw_modes[] = {{"APS", 0}, {"SINGLE", 1}, {"MCAST", 2}, {"ISOLATE", 3}};
static const name_value if_types[] = {{"w2", 0}, {"w5", 1}, {"plc", 2}, {"eth", 3}};

// On a miss, *value is left untouched and the result is false.
template <size_t N> static bool lookup(const name_value (&table)[N], const char *name, int *value)
{
	for (const name_value &e : table)
		if (strcmp(e.name, name) == 0) {
			*value = e.value;
			return true;
		}
	return false;
}

// memcpy reads in host byte order and works at any alignment.
static uint32_t get32(const unsigned char *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

static void put32(unsigned char *p, uint32_t v)
{
	memcpy(p, &v, 4);
}

// Reads the bridge's port table afresh; free_table releases it.
static int read_table(struct port_table *t)
{
	unsigned char *area = (unsigned char *)bridgeAllocTableBuf(TABLE_AREA, 0);
	if (!area)
		return -1;
	// The header sits in the 52 bytes before the returned area. free_table later passes block, not
	// area, to free.
	unsigned char *block = area - TABLE_HDR;
	memset(block, 0, TABLE_BLOCK);
	// At most 15 name bytes are copied. The memset above leaves the rest zero.
	memcpy(block + TABLE_NAME_OFF, lumet_bridge.name, strnlen(lumet_bridge.name, 15));
	put32(block + TABLE_SIZE_OFF, TABLE_AREA);
	if (netlink_msg(256, block, TABLE_AREA, 25) != 0) {
		free(block);
		return -1;
	}
	// The reply reports a byte count. 100 bytes give 5 entries, and 800 bytes would be capped at
	// 32.
	uint32_t n = get32(block + TABLE_BYTES_OFF) / ENTRY_SIZE;
	t->block = block;
	t->count = n > ENTRY_MAX ? ENTRY_MAX : (int)n;
	return 0;
}

static void free_table(struct port_table *t)
{
	free(t->block);
	t->block = nullptr;
}

// Entry i with its port name; false (logged) ends the walk.
static bool table_entry(const struct port_table *t, int i, struct port_entry *e)
{
	// Each entry holds the ifindex, group, relay and bcast fields at offsets 0, 4, 8 and 12.
	const unsigned char *p = t->block + TABLE_HDR + i * ENTRY_SIZE;
	uint32_t ifindex = get32(p);
	if (!if_indextoname(ifindex, e->name)) {
		lumet_log(1, "lumet_port_table", "can't get interface name for index %d\n", (int)ifindex);
		return false;
	}
	e->group = get32(p + 4);
	e->relay = get32(p + 8);
	e->bcast = get32(p + 12);
	return true;
}

static bool is_bcast_port(const struct port_entry *e)
{
	// A port counts as the broadcast port only if relay is not 1 and bcast is nonzero.
	return e->relay != 1 && e->bcast != 0;
}

void lumet_arm_port_timer(void)
{
	lumet_bridge.port_timer.cb = lumet_init_ports;
	uloop_timeout_set(&lumet_bridge.port_timer, LUMET_PORT_INIT_MS);
}

int lumet_bridge_init(const char *iface, const char *mode, const char *fwmode)
{
	int mode_value, fw_value;
	// The name must fit in 15 characters plus the NUL.
	if (strlen(iface) >= sizeof(lumet_bridge.name))
		return -1;
	// Stored before attaching, because read_table sends this name.
	strcpy(lumet_bridge.name, iface);

	if (bridgeAttach(iface) < 0) {
		lumet_log(0, "lumet_bridge_init", "Error:bridgeAttach");
		return -1;
	}
	const char *err = nullptr;
	// The steps run in order and the first failure wins. For example, mode "foo" stops the chain
	// before any forwarding mode is set, and the bridge is detached.
	if (!lookup(bridge_modes, mode, &mode_value))
		err = "Error:Invalid bridge mode";
	else if (bridgeSetBridgeMode(iface, mode_value) < 0)
		err = "Error:bridgeSetBridgeMode";
	else if (!lookup(fw_modes, fwmode, &fw_value))
		err = "Invalid bridge fowarding mode";
	else if (bridgeSetForwardingMode(iface, fw_value) < 0)
		err = "Error:bridgeSetForwardingMode";
	else if (bridgeSetTcpSP(iface, 0) != 0)
		err = "Error:bridgeSetTcpSP";
	else if (bridgeSetEventInfo(iface, getpid(), 3, 25) < 0)
		err = "Error:bridgeSetEventInfo";
	if (err) {
		lumet_log(0, "lumet_bridge_init", "%s", err);
		bridgeDetach(iface);
		return -1;
	}

	// Join events go out at once. Port initialisation follows when the timer fires
	// LUMET_PORT_INIT_MS later.
	lumet_join_ports();
	lumet_arm_port_timer();
	lumet_bridge.bst_event = 0;
	lumet_bridge.attached = 1;
	return 0;
}

void lumet_join_ports(void)
{
	struct port_table t;
	struct port_entry e;
	if (read_table(&t))
		return;
	for (int i = 0; i < t.count && table_entry(&t, i, &e); i++) {
		// Only ports still in group 255 get a "join" event.
		if (e.group != GROUP_NONE)
			continue;
		lumet_log(4, "lumet_join_ports", "init br join %s", e.name);
		ubus_post_event(LUMET_EVENT_TYPE, "join", e.name, nullptr);
	}
	free_table(&t);
}

void lumet_init_ports(struct uloop_timeout *)
{
	struct port_table t;
	struct port_entry e;
	bool found = false;
	if (read_table(&t))
		return;
	// The walk stops at the first entry whose ifindex has no name.
	for (int i = 0; i < t.count && table_entry(&t, i, &e); i++) {
		if (is_bcast_port(&e)) {
			lumet_log(3, "lumet_init_ports", "lumet init %s as bcast\n", e.name);
			// Every broadcast-capable port found posts its own "bcast" event.
			ubus_post_event(LUMET_EVENT_TYPE, "bcast", nullptr, e.name);
			found = true;
		}
		if (e.group == GROUP_NONE) {
			// Ungrouped ports are put in group 15 with relay and broadcast on. Those named eth*
			// are also given type "eth".
			bridgeSetIFGroup(lumet_bridge.name, e.name, GROUP_DEFAULT, 1);
			bridgeSetIFBroadcast(lumet_bridge.name, e.name, 1);
			if (strncmp(e.name, "eth", 3) == 0)
				lumet_bridge_set_iftype(e.name, "eth");
		}
	}
	free_table(&t);
	if (!found)
		ubus_post_event(LUMET_EVENT_TYPE, "bcast", nullptr, "none");
}

int lumet_bridge_set_group(const char *port, const char *type, int32_t group)
{
	if (strcmp(type, "norelay") == 0) {
		// Broadcast stays on only for the port last named in lumet_set_bcast_port.
		bridgeSetIFBroadcast(lumet_bridge.name, port, strcmp(port, lumet_bridge.bcast) == 0 ? 1 : 0);
		bridgeSetIFGroup(lumet_bridge.name, port, group, 0);
	} else if (strcmp(type, "relay") == 0) {
		bridgeSetIFBroadcast(lumet_bridge.name, port, 1);
		bridgeSetIFGroup(lumet_bridge.name, port, group, 1);
	} else {
		lumet_log(1, "lumet_bridge_set_group", "set %s type %s group %d error\n", port, type, group);
		return -1;
	}
	return 0;
}

int lumet_bridge_set_iftype(const char *port, const char *iftype)
{
	int value;
	if (!lookup(if_types, iftype, &value)) {
		lumet_log(1, "lumet_bridge_set_iftype", "Invalid port type %s for %s\n", iftype, port);
		return -1;
	}
	return bridgeSetIFType(lumet_bridge.name, port, value);
}

int lumet_set_bcast_port(const char *port)
{
	struct port_table t;
	struct port_entry e;
	// The name is recorded even when the table read below fails.
	snprintf(lumet_bridge.bcast, sizeof(lumet_bridge.bcast), "%s", port);
	if (read_table(&t))
		return -1;
	// At most one broadcast port: switch the old one off first.
	for (int i = 0; i < t.count && table_entry(&t, i, &e); i++) {
		if (strcmp(e.name, port) != 0 && is_bcast_port(&e)) {
			lumet_log(3, "lumet_set_bcast_port", "lumet disable %s bcast\n", e.name);
			bridgeSetIFBroadcast(lumet_bridge.name, e.name, 0);
			break;
		}
	}
	for (int i = 0; i < t.count && table_entry(&t, i, &e); i++) {
		// The new port is enabled only if it is not a relay port. Either way, the flushes below
		// still run.
		if (e.relay != 1 && strcmp(e.name, port) == 0) {
			lumet_log(3, "lumet_set_bcast_port", "lumet enable %s bcast\n", port);
			bridgeSetIFBroadcast(lumet_bridge.name, port, 1);
			break;
		}
	}
	free_table(&t);
	// Both host tables are flushed after the change.
	bridgeFlushHDTable(lumet_bridge.name);
	bridgeFlushHATable(lumet_bridge.name);
	return 0;
}

int lumet_show_ports(struct blob_buf *reply, char bcast[16])
{
	struct port_table t;
	struct port_entry e;
	bool found = false;
	if (read_table(&t))
		return -1;
	void *list = blobmsg_open_array(reply, "ports");
	// Every port up to the first unnamed entry is listed. bcast ends up with the last
	// broadcast-capable one.
	for (int i = 0; i < t.count && table_entry(&t, i, &e); i++) {
		blobmsg_add_string(reply, nullptr, e.name);
		if (is_bcast_port(&e)) {
			snprintf(bcast, 16, "%s", e.name);
			found = true;
		}
	}
	blobmsg_close_array(reply, list);
	free_table(&t);
	// Returns -1 when no broadcast port is found, although the "ports" array has still been
	// written into reply.
	return found ? 0 : -1;
}

void lumet_bridge_clean(void)
{
	// The attached flag makes repeated calls detach only once.
	if (!lumet_bridge.attached)
		return;
	lumet_log(0, "lumet_bridge_clean", "bridgeDetach %s\n", lumet_bridge.name);
	lumet_bridge.attached = 0;
	bridgeDetach(lumet_bridge.name);
}
