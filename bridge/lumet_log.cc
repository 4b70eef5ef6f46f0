/*
 * Sends log lines to syslog when their level is at or below log_level, mapping levels 0 to 4 onto
 * critical through debug.
 */
#include "lumet.h"

#include <stdarg.h>
#include <syslog.h>

int log_level = 3;

// Level 3 is informational, not a notice.
static const int log_prio[5] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};

void lumet_log(int level, const char *func, const char *fmt, ...)
{
	(void)func;
	if (level > log_level)
		return;
	if (level < 0)
		level = 0;
	if (level > 4)
		level = 4;
	va_list ap;
	va_start(ap, fmt);
	vsyslog(log_prio[level], fmt, ap);
	va_end(ap);
}
