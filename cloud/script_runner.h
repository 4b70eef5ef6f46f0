// Script runner: one queue, one Lua script child at a time, 30 s each.
#pragma once

#include <stdint.h>

#define SCRIPT_DIR "/usr/lib/lua/velad"

// Sets up the queue (one running task). Call after uloop_init, before ubus_init.
void script_queue_init(void);

// Ends every task: a running child is killed, waiting runs are dropped.
void script_queue_kill(void);

// Queues a run of `script` for `sender`; the strings are copied.
// Returns 0 when queued, -1 when refused ("self" while a script runs, or a
// name that is not a plain file name of at most 31 characters) or out of
// memory.
int script_run_add(const char *sender, int64_t reqid, const char *script, const char *payload);

// Child side: runs the script and hands its answer to script_reply.
void script_exec(const char *sender, int64_t reqid, const char *script, const char *payload);

// Child side: sends the answer to the daemon's "send" method over a new bus
// connection.
void script_reply(const char *sender, int64_t reqid, const char *answer);
