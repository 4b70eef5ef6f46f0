// Shows the simulated bridge and sends its events to the process that
// registered for them, as the bridge in the kernel would.
#include "hyfi_bridge.h"
#include "hyfi_netlink.h"
#include "hyfi_state.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace hyfi;

static void usage()
{
	fprintf(stderr,
		"usage: hyfictl show BRIDGE\n"
		"       hyfictl [-s PORTID] event BRIDGE EVENT [EVENT...]\n"
		"       hyfictl [-s PORTID] raw BRIDGE HEXBYTES\n"
		"EVENT: linkup IFACE | fdb MAC | join IFACE | bstup IFACE\n"
		"       (IFACE may be a number, taken as the interface index);\n"
		"       several events go out in one datagram.\n"
		"-s PORTID: send from this netlink port id (default: the bridge's)\n"
		"State directory: $HYFI_STATE_DIR (default /var/run/hyfi)\n");
}

// Maps the four medium types in order; the unset value 0xffffffff, like any other, shows as "-".
static const char *iftype_name(unsigned int t)
{
	static const char *names[] = {"w2", "w5", "plc", "eth"};
	return t < 4 ? names[t] : "-";
}

static int show(const std::string &br)
{
	if (!is_bridge(br)) {
		fprintf(stderr, "hyfictl: %s is not a bridge\n", br.c_str());
		return 1;
	}
	event_target t;
	// Settings never set show as -1, and "nobody" means no event target is stored.
	printf("bridge %s: %s, mode %d, fwmode %d, events to %s\n", br.c_str(),
	       is_attached(br) ? "attached" : "detached", read_setting(br, "mode", -1),
	       read_setting(br, "fwmode", -1),
	       event_target_of(br, &t) ? std::to_string(t.pid).c_str() : "nobody");
	printf("%-8s %-16s %5s %5s %5s %s\n", "ifindex", "port", "group", "relay", "bcast", "type");
	for (const port &p : ports(br))
		printf("%-8u %-16s %5u %5u %5u %s\n", p.ifindex, p.name.c_str(), p.group, p.relay, p.bcast,
		       iftype_name(p.iftype));
	return 0;
}

static bool parse_index(const char *s, unsigned int *idx)
{
	char *end;
	unsigned long v = strtoul(s, &end, 10);
	// An all-digit argument is taken as the index without checking that an interface has it;
	// anything else, such as "eth0" or "12a", is looked up by name, and an empty string fails the
	// lookup.
	if (*s && !*end) {
		*idx = v;
		return true;
	}
	*idx = if_nametoindex(s);
	if (!*idx)
		fprintf(stderr, "hyfictl: no interface %s\n", s);
	return *idx != 0;
}

static void add_msg(std::vector<unsigned char> &dgram, unsigned short type, const void *payload, size_t len)
{
	struct nlmsghdr h = {};
	// nlmsg_len counts header and payload without padding, but the space added is rounded up by
	// NLMSG_ALIGN and zero-filled so the next message starts aligned: a 6-byte MAC gives length 22
	// and takes 24 bytes.
	h.nlmsg_len = NLMSG_HDRLEN + len;
	h.nlmsg_type = type;
	h.nlmsg_pid = HYFI_EVENT_SENDER;
	size_t at = dgram.size();
	dgram.resize(at + NLMSG_ALIGN(h.nlmsg_len));
	memcpy(&dgram[at], &h, sizeof(h));
	memcpy(&dgram[at + NLMSG_HDRLEN], payload, len);
}

static bool build_events(char **argv, int argc, std::vector<unsigned char> &dgram)
{
	// Arguments come in event and value pairs; a last event without its value is an error.
	for (int i = 0; i < argc; i += 2) {
		if (i + 1 >= argc) {
			fprintf(stderr, "hyfictl: %s needs an argument\n", argv[i]);
			return false;
		}
		std::string ev = argv[i];
		unsigned int idx;
		if (ev == "fdb") {
			unsigned int m[6];
			char tail;
			// The trailing %c makes any text after the sixth field give 7 conversions, so only
			// exactly six fields pass.
			if (sscanf(argv[i + 1], "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
				   &tail) != 6) {
				fprintf(stderr, "hyfictl: bad MAC address %s\n", argv[i + 1]);
				return false;
			}
			unsigned char mac[6];
			for (int k = 0; k < 6; k++)
				mac[k] = m[k];
			add_msg(dgram, HYFI_EVENT_FDB_UPDATE, mac, 6);
			continue;
		}
		unsigned short type = ev == "linkup" ? HYFI_EVENT_LINK_UP
				      : ev == "join" ? HYFI_EVENT_JOIN
				      : ev == "bstup" ? HYFI_EVENT_BSTUP
						      : 0;
		if (!type) {
			fprintf(stderr, "hyfictl: unknown event %s\n", ev.c_str());
			return false;
		}
		if (!parse_index(argv[i + 1], &idx))
			return false;
		add_msg(dgram, type, &idx, sizeof(idx));
	}
	return !dgram.empty();
}

static bool parse_hex(const char *s, std::vector<unsigned char> &out)
{
	std::string hex;
	// Spaces and colons are dropped, so "0a:1b" and "0a 1b" both give the bytes 0x0a and 0x1b; an
	// odd number of digits is refused.
	for (; *s; s++)
		if (!strchr(" :", *s))
			hex += *s;
	if (hex.size() % 2)
		return false;
	for (size_t i = 0; i < hex.size(); i += 2) {
		char *end;
		std::string b = hex.substr(i, 2);
		out.push_back(strtoul(b.c_str(), &end, 16));
		// A pair containing a non-hex character leaves end short of the pair's end, which rejects
		// the input.
		if (*end)
			return false;
	}
	return true;
}

static int send_dgram(const std::string &br, const std::vector<unsigned char> &dgram, unsigned int sender)
{
	event_target t;
	// The target pid is the one bridgeSetEventInfo stored; after bridgeDetach there is none.
	if (!event_target_of(br, &t)) {
		fprintf(stderr, "hyfictl: no process registered for events of %s\n", br.c_str());
		return 1;
	}
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, HYFI_NETLINK_PROTO);
	if (fd < 0) {
		fprintf(stderr, "hyfictl: netlink socket: %s\n", strerror(errno));
		return 1;
	}
	struct sockaddr_nl me = {};
	me.nl_family = AF_NETLINK;
	// Binding fixes the source port id the receiver sees; it fails if another socket already holds
	// that id.
	me.nl_pid = sender;
	if (bind(fd, (struct sockaddr *)&me, sizeof(me)) < 0) {
		fprintf(stderr, "hyfictl: bind to port id %u: %s\n", sender, strerror(errno));
		close(fd);
		return 1;
	}
	struct sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	to.nl_pid = t.pid;
	if (sendto(fd, dgram.data(), dgram.size(), 0, (struct sockaddr *)&to, sizeof(to)) < 0) {
		fprintf(stderr, "hyfictl: send to %u: %s\n", t.pid, strerror(errno));
		close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	unsigned int sender = HYFI_EVENT_SENDER;
	int opt;
	// The leading '+' stops option parsing at the command word, so nothing after it is taken as an
	// option; -s accepts decimal or 0x hex.
	while ((opt = getopt(argc, argv, "+s:h")) != -1) {
		if (opt == 's') {
			sender = strtoul(optarg, nullptr, 0);
		} else {
			usage();
			return opt == 'h' ? 0 : 1;
		}
	}
	argv += optind;
	argc -= optind;
	if (argc < 2) {
		usage();
		return 1;
	}
	std::string cmd = argv[0], br = argv[1];
	if (cmd == "show")
		return show(br);
	std::vector<unsigned char> dgram;
	// event needs at least one event and value pair; raw takes exactly one argument, so bytes
	// separated by spaces must be quoted as one.
	if (cmd == "event" && argc >= 4) {
		if (!build_events(argv + 2, argc - 2, dgram))
			return 1;
	} else if (cmd == "raw" && argc == 3) {
		if (!parse_hex(argv[2], dgram) || dgram.empty()) {
			fprintf(stderr, "hyfictl: bad hex bytes\n");
			return 1;
		}
	} else {
		usage();
		return 1;
	}
	return send_dgram(br, dgram, sender);
}
