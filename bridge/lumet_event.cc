// Listener for the bridge's netlink events.
#include "lumet.h"

#include <hyfi_netlink.h>

#include <errno.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the reload script runs with the daemon's own environment.
extern char **environ;

// Message types found in the type field at byte 4 of each netlink header; NL_HDR is the header
// size in bytes, and the payload starts right after it.
enum {
	EVENT_LINK_UP = 3,
	EVENT_FDB_UPDATE = 5,
	EVENT_JOIN = 9,
	EVENT_BSTUP = 11,
	NL_HDR = 16,
};

static const char reload_cmd[] = "/etc/init.d/lumetd reload";

int lumet_init(void)
{
	struct uloop_fd *u = &lumet_bridge.event_sock;
	// Set to -1 first so that lumet_event_close finds nothing to close after any failed step
	// below.
	u->fd = -1;
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, HYFI_NETLINK_PROTO);
	if (fd < 0) {
		lumet_log(0, "lumet_init", "Error:socket create error");
		return -1;
	}
	struct sockaddr_nl addr = {};
	addr.nl_family = AF_NETLINK;
	// Binding to our pid with no groups means only messages unicast to this process reach the
	// socket.
	addr.nl_pid = getpid();
	addr.nl_groups = 0;
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		lumet_log(0, "lumet_init", "Error:socket bind error\n");
		close(fd);
		return -1;
	}
	u->fd = fd;
	u->cb = lumet_bridge_event;
	if (uloop_fd_add(u, ULOOP_READ) < 0) {
		lumet_log(0, "lumet_init", "Error:uloop_fd_add error\n");
		close(fd);
		u->fd = -1;
		return -1;
	}
	return 0;
}

// The -1 sentinel makes this a no-op when init failed or the socket is already closed, so it can
// be called more than once.
void lumet_event_close(void)
{
	struct uloop_fd *u = &lumet_bridge.event_sock;
	if (u->fd < 0)
		return;
	uloop_fd_delete(u);
	close(u->fd);
	u->fd = -1;
}

// Runs the init script's reload through the shell and waits for it. The
// script gets default SIGPIPE/SIGTERM handling and an empty signal mask,
// whatever the daemon set for itself.
static void run_reload(void)
{
	posix_spawnattr_t attr;
	sigset_t def, none, chld, old;
	sigemptyset(&none);
	sigemptyset(&def);
	sigaddset(&def, SIGPIPE);
	sigaddset(&def, SIGTERM);
	sigaddset(&def, SIGCHLD);
	sigaddset(&def, SIGINT);
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);

	// Keep the event loop's child reaping away from this child.
	sigprocmask(SIG_BLOCK, &chld, &old);
	posix_spawnattr_init(&attr);
	posix_spawnattr_setsigdefault(&attr, &def);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
	// posix_spawn takes a non-const argv, so the strings are copied into writable arrays first.
	char sh[] = "/bin/sh", c[] = "-c", cmd[sizeof(reload_cmd)];
	memcpy(cmd, reload_cmd, sizeof(reload_cmd));
	char *argv[] = {sh, c, cmd, nullptr};
	pid_t pid;
	if (posix_spawn(&pid, sh, nullptr, &attr, argv, environ) == 0) {
		int st;
		// Retries on EINTR. The event loop is blocked until the reload script has exited.
		while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
			;
	}
	posix_spawnattr_destroy(&attr);
	// Restored only after the child is reaped, so a SIGCHLD held by the block is delivered once it
	// is already collected.
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Reads the first 4 payload bytes as an interface index in host byte order and writes its name
// into name, which needs IF_NAMESIZE bytes. Returns false, after logging, on a payload shorter
// than 4 bytes or an unknown index.
static bool index_name(const unsigned char *payload, uint32_t len, const char *what, char *name)
{
	uint32_t ifindex;
	if (len < sizeof(ifindex))
		return false;
	memcpy(&ifindex, payload, sizeof(ifindex));
	if (!if_indextoname(ifindex, name)) {
		lumet_log(1, "lumet_bridge_event", "can't get interface name for bridge %s event index %d\n", what,
			  (int)ifindex);
		return false;
	}
	return true;
}

static void handle_message(uint16_t type, const unsigned char *payload, uint32_t len)
{
	// Big enough for an interface name or a MAC string such as "00:11:22:33:44:55" (17 characters
	// plus the NUL).
	char text[32];
	switch (type) {
	case EVENT_LINK_UP:
		if (!index_name(payload, len, "join", text))
			return;
		// Link-up events for any other interface are ignored; only our own bridge triggers a
		// reload.
		if (strcmp(text, lumet_bridge.name) != 0)
			return;
		lumet_log(2, "lumet_bridge_event", "lumet %s link up\n", text);
		run_reload();
		break;
	case EVENT_FDB_UPDATE:
		if (len < 6)
			return;
		snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", payload[0], payload[1], payload[2],
			 payload[3], payload[4], payload[5]);
		lumet_log(4, "lumet_bridge_event", "fdb update %s", text);
		ubus_post_event(LUMET_EVENT_TYPE, "delwds", nullptr, text);
		break;
	case EVENT_JOIN:
		if (!index_name(payload, len, "join", text))
			return;
		lumet_log(4, "lumet_bridge_event", "fdb br join %s", text);
		ubus_post_event(LUMET_EVENT_TYPE, "join", text, nullptr);
		lumet_arm_port_timer();
		break;
	case EVENT_BSTUP:
		if (!index_name(payload, len, "bstup", text))
			return;
		// Broadcast-port events are dropped until the "bstevt" ubus method sets bst_event.
		if (!lumet_bridge.bst_event) {
			lumet_log(3, "lumet_bridge_event", "lumet ignore %s as bcast\n", text);
			return;
		}
		lumet_log(3, "lumet_bridge_event", "lumet set %s as bcast\n", text);
		lumet_set_bcast_port(text);
		ubus_post_event(LUMET_EVENT_TYPE, "bcast", nullptr, text);
		break;
	default:
		break;
	}
}

void lumet_bridge_event(struct uloop_fd *u, unsigned int)
{
	// Declared as uint32_t so that the buffer is aligned for the header's 4-byte length field.
	static uint32_t buf[16384 / sizeof(uint32_t)];
	const unsigned char *data = (const unsigned char *)buf;
	// Drains every queued datagram without blocking, stopping once recvfrom returns 0 or an error
	// such as EAGAIN.
	for (;;) {
		struct sockaddr_nl from = {};
		socklen_t from_len = sizeof(from);
		ssize_t n = recvfrom(u->fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
		if (n <= 0)
			return;
		// Only the bridge itself may speak on this socket.
		if (from_len < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != HYFI_EVENT_SENDER)
			continue;
		if (n < NL_HDR)
			continue;
		uint32_t len;
		uint16_t type;
		memcpy(&len, data, sizeof(len));
		memcpy(&type, data + 4, sizeof(type));
		// The length includes the header. For example, n = 24 with len = 20 passes and hands on a
		// 4-byte payload. Only the first message in a datagram is handled.
		if (len < NL_HDR || len > (size_t)n)
			continue;
		handle_message(type, data + NL_HDR, len - NL_HDR);
	}
}
