// lumetd: configures the hybrid bridge for the rest of the firmware over
// its ubus object "lumet" and announces the bridge's events.
#include "lumet.h"

#include <signal.h>
#include <syslog.h>

static volatile sig_atomic_t signal_received;
static struct uloop_timeout wakeup_timer;

static void handle_signal(int sig)
{
	signal_received = sig;
	uloop_cancelled = true;
}

// Keeps the loop waking every 3 s; also ends it should a SIGTERM have
// landed just before the loop started (uloop_run clears the cancel flag).
static void wakeup(struct uloop_timeout *t)
{
	if (signal_received)
		uloop_end();
	uloop_timeout_set(t, 3000);
}

int main(int, char **)
{
	openlog("lumet", 0, LOG_DAEMON);
	log_level = 3;
	lumet_log(3, "main", "lumet start\n");

	struct sigaction sa = {};
	sa.sa_handler = handle_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sigaction(SIGTERM, &sa, nullptr);
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, nullptr);

	uloop_init();
	if (lumet_init()) {
		lumet_log(0, "main", "Error: lumet init error\n");
	} else if (ubus_init()) {
		lumet_log(0, "main", "Error: ubus init error\n");
	} else {
		wakeup_timer.cb = wakeup;
		uloop_timeout_set(&wakeup_timer, 3000);
		if (!signal_received)
			uloop_run();
	}
	// After a failed start too, so the loop's own descriptors are released.
	uloop_done();

	if (signal_received)
		lumet_log(0, "handle_signal", "recv %d signal", (int)signal_received);
	lumet_bridge_clean();
	lumet_event_close();
	ubus_done();
	closelog();
	return 0;
}
