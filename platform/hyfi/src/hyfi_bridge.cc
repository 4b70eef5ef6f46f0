// Host stand-in for the vendor bridge library. It drives nothing in the
// kernel: it checks the names against the real Linux bridge, keeps every
// setting in a state directory (so the port table reflects it), appends each
// call to <state>/calls.log and, when <state>/fail/<operation> exists,
// returns the number written in it instead of doing the operation.
// Only the vendor operations are exported.
#pragma GCC visibility push(default)
#include "hyfi_bridge.h"
#pragma GCC visibility pop
#include "hyfi_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace hyfi;

namespace {

// Creates each ancestor of path and then path itself, ignoring errors such as an existing
// directory; for "/var/run/hyfi" the loop makes "/", "/var" and "/var/run", and the last call
// makes "/var/run/hyfi".
void mkdirs(const std::string &path)
{
	for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
		mkdir(path.substr(0, at).c_str(), 0755);
	mkdir(path.c_str(), 0755);
}

void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends one formatted line to calls.log, creating the state directory first; the log is opened
// and closed again on every call.
void record(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	// The size is one short of the buffer and n is clamped to 510, so the newline always fits: a
	// 600-character message keeps its first 510 characters and 511 bytes are written.
	int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
	va_end(ap);
	// An encoding error logs nothing.
	if (n < 0)
		return;
	if (n > (int)sizeof(line) - 2)
		n = sizeof(line) - 2;
	line[n++] = '\n';
	std::string dir = state_dir();
	mkdirs(dir);
	int fd = open((dir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	if (write(fd, line, n) < 0) {
	}
	close(fd);
}

// True when the test asked this operation to fail; *result is what to return.
bool injected(const char *op, int *result)
{
	// Any file of that name fails the operation; a file without a leading number makes it return
	// -1.
	FILE *f = fopen((state_dir() + "/fail/" + op).c_str(), "re");
	if (!f)
		return false;
	int v = -1;
	if (fscanf(f, "%d", &v) != 1)
		v = -1;
	fclose(f);
	*result = v;
	return true;
}

void write_setting(const std::string &br, const std::string &key, const std::string &value)
{
	std::string dir = state_dir() + "/" + br;
	mkdirs(dir);
	// Writing a hidden temporary file and renaming it over the key replaces the setting in one
	// step, so a reader sees either the old line or the new one; if the temporary file cannot be
	// opened, the old value stays.
	std::string tmp = dir + "/." + key + ".tmp";
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f)
		return;
	fprintf(f, "%s\n", value.c_str());
	fclose(f);
	rename(tmp.c_str(), (dir + "/" + key).c_str());
}

const char *str(const char *s)
{
	// Gives null names printable text for the log and for the string checks that follow.
	return s ? s : "(null)";
}

// Applies `change` to the kept settings of a member port.
template <typename F> int update_port(const char *br, const char *ifname, F change)
{
	// The port's kept values are read fresh from ports(), so change alters only the fields it
	// sets; all four are written back as "group relay bcast iftype", the line ports() parses. A
	// name that is not a member of the bridge gives -1 and writes nothing.
	if (!is_bridge(str(br)) || !valid_name(ifname))
		return -1;
	for (port &p : ports(br)) {
		if (p.name != ifname)
			continue;
		change(p);
		char v[64];
		snprintf(v, sizeof(v), "%u %u %u %u", p.group, p.relay, p.bcast, p.iftype);
		write_setting(br, "port." + p.name, v);
		return 0;
	}
	return -1;
}

int set_attached_value(const char *br, const char *key, int value, int lo, int hi)
{
	// lo and hi are inclusive, and the bridge must exist and be attached; otherwise nothing is
	// written.
	if (!is_bridge(str(br)) || !is_attached(br) || value < lo || value > hi)
		return -1;
	write_setting(br, key, std::to_string(value));
	return 0;
}

} // namespace

extern "C" {

int bridgeAttach(const char *brName)
{
	int r;
	// Each call is logged before the failure check, so injected failures appear in the log as
	// well.
	record("bridgeAttach %s", str(brName));
	if (injected("bridgeAttach", &r))
		return r;
	if (!is_bridge(str(brName)))
		return -1;
	write_setting(brName, "attached", "1");
	return 0;
}

int bridgeDetach(const char *brName)
{
	int r;
	record("bridgeDetach %s", str(brName));
	if (injected("bridgeDetach", &r))
		return r;
	// Only the name is checked, not the bridge, so a bridge that has gone from sysfs can still be
	// detached.
	if (!valid_name(brName))
		return -1;
	write_setting(brName, "attached", "0");
	// Without a stored event target, hyfictl has nowhere to send events until bridgeSetEventInfo
	// runs again.
	unlink((state_dir() + "/" + brName + "/event").c_str());
	return 0;
}

int bridgeSetBridgeMode(const char *brName, int mode)
{
	int r;
	record("bridgeSetBridgeMode %s %d", str(brName), mode);
	if (injected("bridgeSetBridgeMode", &r))
		return r;
	return set_attached_value(brName, "mode", mode, HYFI_BRIDGE_MODE_GRPREL, HYFI_BRIDGE_MODE_RELOVR);
}

int bridgeSetForwardingMode(const char *brName, int mode)
{
	int r;
	record("bridgeSetForwardingMode %s %d", str(brName), mode);
	if (injected("bridgeSetForwardingMode", &r))
		return r;
	return set_attached_value(brName, "fwmode", mode, HYFI_FWMODE_APS, HYFI_FWMODE_ISOLATE);
}

int bridgeSetTcpSP(const char *brName, int enable)
{
	int r;
	record("bridgeSetTcpSP %s %d", str(brName), enable);
	if (injected("bridgeSetTcpSP", &r))
		return r;
	return set_attached_value(brName, "tcpsp", enable, 0, 1);
}

int bridgeSetEventInfo(const char *brName, unsigned int pid, unsigned int cmd, unsigned int nlKey)
{
	int r;
	record("bridgeSetEventInfo %s %u %u %u", str(brName), pid, cmd, nlKey);
	if (injected("bridgeSetEventInfo", &r))
		return r;
	if (!is_bridge(str(brName)) || !is_attached(brName))
		return -1;
	char v[64];
	// Stored as "pid cmd key", the form event_target_of reads back; hyfictl sends events to that
	// pid.
	snprintf(v, sizeof(v), "%u %u %u", pid, cmd, nlKey);
	write_setting(brName, "event", v);
	return 0;
}

void *bridgeAllocTableBuf(int size, int flags)
{
	int r;
	record("bridgeAllocTableBuf %d %d", size, flags);
	// An injected failure returns NULL whatever number the fail file holds; flags is only logged.
	if (injected("bridgeAllocTableBuf", &r) || size <= 0)
		return nullptr;
	// calloc zeroes the header, so its words read 0 until the caller fills them; the caller frees
	// the returned pointer minus HYFI_TABLE_HDR_SIZE.
	char *block = (char *)calloc(1, HYFI_TABLE_HDR_SIZE + size);
	return block ? block + HYFI_TABLE_HDR_SIZE : nullptr;
}

int netlink_msg(int msgType, void *data, int size, int nlKey)
{
	int r;
	char br[16] = "";
	// Copying at most 15 bytes into the zeroed 16-byte array keeps the name terminated.
	if (data)
		memcpy(br, (char *)data + HYFI_TABLE_IFNAME_OFF, 15);
	record("netlink_msg %d %s %d %d", msgType, br, size, nlKey);
	if (injected("netlink_msg", &r))
		return r;
	// data must be a whole request block, since header words at offsets 32 and 44 are read and
	// written; an injected failure leaves the block untouched.
	if (!data || msgType != HYFI_MSG_GET_PORTS || nlKey != HYFI_NL_KEY || size < 0 || !is_bridge(br))
		return -1;
	unsigned char *block = (unsigned char *)data;
	unsigned int area;
	memcpy(&area, block + HYFI_TABLE_SIZE_OFF, 4);
	if (area > (unsigned int)size)
		area = size;
	unsigned int bytes = 0;
	// Entries go in only while a whole 20-byte entry fits in the smaller of the header's area size
	// and size: with an area of 50, two entries fit and 40 is stored as the byte count.
	for (const port &p : ports(br)) {
		if (bytes + sizeof(hyfi_port_entry) > area)
			break;
		hyfi_port_entry e = {p.ifindex, p.group, p.relay, p.bcast, p.iftype};
		memcpy(block + HYFI_TABLE_HDR_SIZE + bytes, &e, sizeof(e));
		bytes += sizeof(e);
	}
	memcpy(block + HYFI_TABLE_BYTES_OFF, &bytes, 4);
	return 0;
}

int bridgeSetIFGroup(const char *brName, const char *ifName, int group, int relay)
{
	int r;
	record("bridgeSetIFGroup %s %s %d %d", str(brName), str(ifName), group, relay);
	if (injected("bridgeSetIFGroup", &r))
		return r;
	// Relay must be 0 or 1; the group is not range-checked, so -1 is kept as 4294967295.
	if (relay != 0 && relay != 1)
		return -1;
	// The group word holds whatever group was given.
	return update_port(brName, ifName, [&](port &p) {
		p.group = (unsigned int)group;
		p.relay = relay;
	});
}

int bridgeSetIFBroadcast(const char *brName, const char *ifName, int enable)
{
	int r;
	record("bridgeSetIFBroadcast %s %s %d", str(brName), str(ifName), enable);
	if (injected("bridgeSetIFBroadcast", &r))
		return r;
	// Any nonzero enable is kept as 1.
	return update_port(brName, ifName, [&](port &p) { p.bcast = enable ? 1 : 0; });
}

int bridgeSetIFType(const char *brName, const char *ifName, int type)
{
	int r;
	record("bridgeSetIFType %s %s %d", str(brName), str(ifName), type);
	if (injected("bridgeSetIFType", &r))
		return r;
	// Only the four medium types HYFI_IFTYPE_W2 to HYFI_IFTYPE_ETH are accepted; until one is set
	// the kept type is 0xffffffff.
	if (type < HYFI_IFTYPE_W2 || type > HYFI_IFTYPE_ETH)
		return -1;
	return update_port(brName, ifName, [&](port &p) { p.iftype = type; });
}

int bridgeFlushHDTable(const char *brName)
{
	int r;
	record("bridgeFlushHDTable %s", str(brName));
	if (injected("bridgeFlushHDTable", &r))
		return r;
	// A flush keeps no state and, unlike the setters, needs only an existing bridge, not an
	// attached one.
	return is_bridge(str(brName)) ? 0 : -1;
}

int bridgeFlushHATable(const char *brName)
{
	int r;
	record("bridgeFlushHATable %s", str(brName));
	if (injected("bridgeFlushHATable", &r))
		return r;
	return is_bridge(str(brName)) ? 0 : -1;
}

} // extern "C"
