// Entry, logging, SIGTERM and the control timer of velad.
#include "velad_log.h"

#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "mqtt_session.h"
#include "script_runner.h"
#include "ubus_object.h"

static bool log_to_syslog = true;
static int log_level = VELAD_LOG_DEFAULT_LEVEL;
static const int log_priority[5] = {LOG_CRIT, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

static int control_interval;
static struct uloop_timeout control_timer;

// Set by the handler; the log line is written once the loop has returned.
static volatile sig_atomic_t sigterm_signo;

void velad_log_open(const char *ident, bool to_syslog, int level)
{
	log_to_syslog = to_syslog;
	log_level = (unsigned)level >= 5 ? VELAD_LOG_DEBUG : level;
	if (to_syslog)
		openlog(ident, 0, LOG_DAEMON);
}

int velad_log(int level, const char *fmt, ...)
{
	va_list ap;
	int ret = 0;

	if (level > log_level)
		return 0;
	va_start(ap, fmt);
	if (log_to_syslog)
		vsyslog(log_priority[(unsigned)level < 5 ? level : VELAD_LOG_DEBUG], fmt, ap);
	else
		ret = vfprintf(stderr, fmt, ap);
	va_end(ap);
	return ret;
}

void velad_log_close(void)
{
	closelog();
}

void on_sigterm(int signo)
{
	sigterm_signo = signo;
	uloop_cancelled = true;
}

void request_control_start(void)
{
	if (mqtt_client)
		return;
	script_run_add("self", 0, "script", "velad-control start");
}

// The period in milliseconds, held to what a loop timeout can take: a
// product past INT_MAX would wrap negative and make the timer fire at once,
// every time.
static int control_period_ms(void)
{
	long long ms = (long long)control_interval * 1000;
	return ms > INT_MAX ? INT_MAX : (int)ms;
}

void on_control_timer(struct uloop_timeout *t)
{
	request_control_start();
	uloop_timeout_set(t, control_period_ms());
}

// The loop clears its cancelled flag when it starts: a SIGTERM that came
// during start-up is honoured on the first pass instead of being lost.
static void on_loop_started(struct uloop_timeout *)
{
	if (sigterm_signo)
		uloop_cancelled = true;
}

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [options]\n"
		"Options:\n"
		" -a:\t\t\tRun as admin\n"
		" -j:\t\t\tUse jwt auth plugin\n"
		" -l <level>:\tLog output level (default: %d)\n"
		" -b <name>:\tmqtt  borker name (default: localhost)\n"
		" -p <port>:\tmqtt  borker port (default: 1883)\n"
		" -m:\t\t\tmqtt topic prefix\n"
		" -s:\t\t\tUse stderr instead of syslog for log messages\n"
		" -t:\t\t\ttimeout loop\n"
		" -v:\t\t\tDump version\n"
		"\n",
		prog, VELAD_LOG_DEFAULT_LEVEL);
}

int velad_main(int argc, char **argv)
{
	bool to_syslog = true;
	int level = VELAD_LOG_DEFAULT_LEVEL;
	int opt;

	while ((opt = getopt(argc, argv, "l:m:t:s")) != -1) {
		switch (opt) {
		case 'l':
			level = atoi(optarg);
			break;
		case 't':
			control_interval = atoi(optarg);
			break;
		case 's':
			to_syslog = false;
			break;
		default: // '?', ':' and -m, which the daemon does not support
			usage(argv[0]);
			exit(1);
		}
	}

	velad_log_open("velad", to_syslog, level);
	velad_log(VELAD_LOG_NOTICE, "velad start\n");

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_sigterm;
	sigaction(SIGTERM, &sa, NULL);
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, NULL);

	uloop_init();
	script_queue_init();

	if (ubus_init() != 0) {
		velad_log(VELAD_LOG_CRIT, "Error: ubus init error\n");
	} else {
		if (control_interval > 0) {
			control_timer.cb = on_control_timer;
			uloop_timeout_set(&control_timer, control_period_ms());
		}
		struct uloop_timeout started;
		memset(&started, 0, sizeof(started));
		started.cb = on_loop_started;
		uloop_timeout_set(&started, 0);
		uloop_run();
		uloop_timeout_cancel(&started);
		uloop_timeout_cancel(&control_timer);
	}
	// Also after a failed start: the loop's descriptors are released.
	uloop_done();
	if (sigterm_signo)
		velad_log(VELAD_LOG_CRIT, "recv %d signal", (int)sigterm_signo);

	mqtt_teardown();
	ubus_done();
	script_queue_kill();
	velad_log_close();
	return 0;
}
