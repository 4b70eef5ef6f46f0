// Script runner: a runqueue with one running task; each run forks a child
// that executes a Lua script and returns its answer through our own "send".
#include "script_runner.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libubox/runqueue.h>
#include <libubox/uloop.h>
}

#include <lua.hpp>

#include "envelope.h"
#include "ubus_object.h"
#include "velad_log.h"

// Counts the NUL, so a script name is at most 31 characters.
#define SCRIPT_NAME_MAX 32
#define SCRIPT_PATH_MAX 128
// The runqueue's run timeout for each script task.
#define SCRIPT_RUN_TIMEOUT_MS 30000
#define REPLY_TIMEOUT_MS 3000

// One record per request. It belongs to the queue until script_task_complete frees it together
// with its strings.
struct mqtt_process {
	struct runqueue_process proc; // first: the record is the queue's task
	int64_t reqid;
	char script[SCRIPT_NAME_MAX];
	char *sender;
	char *payload;
};

static struct runqueue script_queue;

static void script_task_run(struct runqueue *q, struct runqueue_task *t);
static void script_task_cancel(struct runqueue *q, struct runqueue_task *t, int type);
static void script_task_kill(struct runqueue *q, struct runqueue_task *t);

static const struct runqueue_task_type script_task_type = {
	.name = NULL,
	.run = script_task_run,
	.cancel = script_task_cancel,
	.kill = script_task_kill,
};

static void script_task_complete(struct runqueue *q, struct runqueue_task *t)
{
	struct mqtt_process *p = container_of(t, struct mqtt_process, proc.task);

	(void)q;
	free(p->sender);
	free(p->payload);
	free(p);
}

// Runs in the forked child. It drops the daemon's uloop and ubus state, runs the script, and
// leaves with _exit.
static void script_child(struct mqtt_process *p)
{
	// The daemon's SIGTERM handler only flags its loop; a script child
	// must still end on SIGTERM.
	signal(SIGTERM, SIG_DFL);
	uloop_done();
	ubus_done();
	script_exec(p->sender, p->reqid, p->script, p->payload);
	// No atexit handlers or inherited library state of the daemon.
	fflush(stdout);
	fflush(stderr);
	_exit(0);
}

static void script_task_run(struct runqueue *q, struct runqueue_task *t)
{
	struct mqtt_process *p = container_of(t, struct mqtt_process, proc.task);
	pid_t pid;

	// On failure no process is attached, so pid stays 0, which script_task_kill checks before
	// signalling.
	pid = fork();
	if (pid < 0) {
		velad_log(0, "Run lua fork failed!");
		return;
	}
	if (pid == 0)
		script_child(p);
	// The runqueue watches the child, and the task completes when the child exits.
	runqueue_process_add(q, &p->proc, pid);
}

static void script_task_cancel(struct runqueue *q, struct runqueue_task *t, int type)
{
	struct mqtt_process *p = container_of(t, struct mqtt_process, proc.task);

	(void)q;
	(void)type;
	velad_log(2, "%s from %s cancelled", p->script, p->sender);
	runqueue_task_kill(t);
}

static void script_task_kill(struct runqueue *q, struct runqueue_task *t)
{
	struct mqtt_process *p = container_of(t, struct mqtt_process, proc.task);

	velad_log(2, "%s for %s killed", p->script, p->sender);
	// Without a child (fork failed) pid 0 would signal our process group.
	if (p->proc.proc.pid > 0)
		runqueue_process_kill_cb(q, t);
}

void script_queue_init(void)
{
	runqueue_init(&script_queue);
	// Only one script runs at a time; later requests wait in the queue.
	script_queue.max_running_tasks = 1;
}

void script_queue_kill(void)
{
	runqueue_kill(&script_queue);
}

// A name is joined to SCRIPT_DIR: it must stay a plain file name there.
static bool script_name_ok(const char *script)
{
	// For example, "status" passes, while "a/b", an empty name or a 32-character name fails.
	return script && script[0] && strlen(script) < SCRIPT_NAME_MAX && !strchr(script, '/');
}

int script_run_add(const char *sender, int64_t reqid, const char *script, const char *payload)
{
	struct mqtt_process *p;

	// A request from "self" is dropped rather than queued while a script is running.
	if (!strcmp(sender, "self") && script_queue.running_tasks > 0) {
		velad_log(2, "ignore run %s for busy", script);
		return -1;
	}
	if (!script_name_ok(script)) {
		velad_log(2, "invalid script name %s", script ? script : "(null)");
		return -1;
	}

	p = (struct mqtt_process *)calloc(1, sizeof(*p));
	if (p) {
		p->sender = strdup(sender);
		// Owned copies, since the caller's strings belong to a JSON object that is released after
		// this call returns.
		p->payload = strdup(payload);
	}
	if (!p || !p->sender || !p->payload) {
		velad_log(2, "malloc mqtt_process failed for %s", script);
		if (p) {
			free(p->sender);
			free(p->payload);
			free(p);
		}
		return -1;
	}
	// The name was checked to be under 32 characters, so it fits without truncation.
	snprintf(p->script, sizeof(p->script), "%s", script);
	p->reqid = reqid;
	p->proc.task.type = &script_task_type;
	p->proc.task.complete = script_task_complete;
	p->proc.task.run_timeout = SCRIPT_RUN_TIMEOUT_MS;

	runqueue_task_add(&script_queue, &p->proc.task, false);
	return 0;
}

// Runs SCRIPT_DIR/<script>.lua: the chunk is executed, then its global service_call is called with
// the payload. A string or number result is sent back as the reply.
void script_exec(const char *sender, int64_t reqid, const char *script, const char *payload)
{
	char path[SCRIPT_PATH_MAX];
	const char *answer;
	lua_State *L;

	// A path that would not fit in 128 bytes is skipped without logging.
	if (!script_name_ok(script) ||
	    snprintf(path, sizeof(path), "%s/%s.lua", SCRIPT_DIR, script) >= (int)sizeof(path))
		return;

	if (access(path, F_OK)) {
		velad_log(2, "no script for %s", script);
		return;
	}

	L = luaL_newstate();
	if (!L) {
		velad_log(0, "%s", "not enough memory for lua");
		return;
	}
	luaL_openlibs(L);

	velad_log(4, "load %s for %s(%lld)", path, sender, (long long)reqid);

	if (luaL_loadfile(L, path) || lua_pcall(L, 0, LUA_MULTRET, 0)) {
		const char *err = lua_tostring(L, -1);

		velad_log(0, "%s", err ? err : "(error object is not a string)");
		lua_close(L);
		return;
	}

	lua_getfield(L, LUA_GLOBALSINDEX, "service_call");
	lua_pushstring(L, payload);
	if (lua_pcall(L, 1, 1, 0)) {
		const char *err = lua_tostring(L, -1);

		velad_log(0, "%s", err ? err : "(error object is not a string)");
	} else if (lua_isstring(L, -1) && (answer = lua_tolstring(L, -1, NULL))) {
		script_reply(sender, reqid, answer);
	}
	lua_pop(L, 1);
	lua_close(L);
}

// Calls the daemon's own "send" method over a fresh ubus connection, because the child has already
// closed the inherited one.
void script_reply(const char *sender, int64_t reqid, const char *answer)
{
	struct ubus_context *ctx;

	blob_buf_init(&ubus_buf, 0);
	blobmsg_add_string(&ubus_buf, "dest", sender);
	blobmsg_add_u32(&ubus_buf, "msgtype", MSGTYPE_REPLY);
	blobmsg_add_u64(&ubus_buf, "reqid", (uint64_t)reqid);
	blobmsg_add_string(&ubus_buf, "payload", answer);

	velad_log(4, "reply dest=%s reqid=%lld", sender, (long long)reqid);

	// The child shut the inherited loop down with uloop_done, so it starts its own before
	// connecting.
	uloop_init();
	ctx = ubus_connect(NULL);
	if (!ctx) {
		velad_log(0, "Failed to connect to ubus for send\n");
		return;
	}
	ubus_add_uloop(ctx);
	// Waits up to 3000 ms. The result of the call is not checked.
	ubus_invoke_fd(ctx, velad_object.id, "send", ubus_buf.head, NULL, NULL, REPLY_TIMEOUT_MS, -1);
	ubus_free(ctx);
	uloop_done();
}
