// Daemon entry, logging, SIGTERM and the control timer of velad.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct uloop_timeout;

// Message levels of velad_log; 0 is the most important.
enum {
	VELAD_LOG_CRIT = 0,    // LOG_CRIT
	VELAD_LOG_WARNING = 1, // LOG_WARNING
	VELAD_LOG_NOTICE = 2,  // LOG_NOTICE
	VELAD_LOG_INFO = 3,    // LOG_INFO
	VELAD_LOG_DEBUG = 4,   // LOG_DEBUG
};

#define VELAD_LOG_DEFAULT_LEVEL 3

// Stores the destination and the threshold (5 or more, or negative, gives 4);
// opens syslog (facility LOG_DAEMON) only when to_syslog is true.
void velad_log_open(const char *ident, bool to_syslog, int level);

// Writes one message when level <= threshold: to syslog, or verbatim to
// standard error (no prefix, no line end added). The result means nothing.
int velad_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void velad_log_close(void);

// SIGTERM handler: only marks the loop cancelled; the line is logged later.
void on_sigterm(int signo);

// Control timer: while no MQTT client exists, asks the runner for the
// control script every control_interval seconds.
void on_control_timer(struct uloop_timeout *t);
void request_control_start(void);

// Command line, start sequence, event loop and stop sequence; returns the
// exit status (exits with 1 itself after a usage error).
int velad_main(int argc, char **argv);
