/*
 * runqueue. Tasks wait on tasks_inactive and move to tasks_active when
 * started; starting always happens from a 1 ms loop timeout, never inside
 * the call that queued or completed a task. A task's own timeout first
 * fires after run_timeout (cancel), then after cancel_timeout (kill).
 */
#include <signal.h>
#include <stdio.h>

#include "runqueue.h"

static void report_empty(struct uloop_timeout *timeout)
{
	struct runqueue *q = container_of(timeout, struct runqueue, timeout);

	q->empty_cb(q);
}

/* Runs from the queue's 1 ms timer. It moves waiting tasks, head first, to the active list and
   calls their run callback. It stops when the queue is stopped, nothing waits, or
   max_running_tasks tasks run; 0 means no limit. */
static void start_pending(struct uloop_timeout *timeout)
{
	struct runqueue *q = container_of(timeout, struct runqueue, timeout);
	struct runqueue_task *t;

	for (;;) {
		if (q->stopped)
			break;
		if (list_empty(&q->tasks_inactive.list))
			break;
		if (q->max_running_tasks && q->running_tasks >= q->max_running_tasks)
			break;

		t = list_first_entry(&q->tasks_inactive.list, struct runqueue_task, list.list);
		safe_list_del(&t->list);
		safe_list_add(&t->list, &q->tasks_active);
		t->running = true;
		q->running_tasks++;
		/* The task's timer is armed before run, so a task that completes inside run has it
		   cancelled again. */
		if (t->run_timeout)
			uloop_timeout_set(&t->timeout, t->run_timeout);
		t->type->run(q, t);
	}

	/* empty is reported once, until task_add clears it by adding a task. */
	if (!q->empty && list_empty(&q->tasks_active.list) && list_empty(&q->tasks_inactive.list)) {
		q->empty = true;
		if (q->empty_cb) {
			/* from the loop as well, not from inside a completion */
			q->timeout.cb = report_empty;
			uloop_timeout_set(&q->timeout, 1);
		}
	}
}

static void runqueue_start_next(struct runqueue *q)
{
	/* The queue timer is shared, so a later start replaces a pending empty report. task_add clears
	   empty before it gets here. */
	if (q->empty)
		return;
	q->timeout.cb = start_pending;
	uloop_timeout_set(&q->timeout, 1);
}

static int cancel_one(void *ctx, struct safe_list *list)
{
	(void) ctx;
	/* Cancel type 0 becomes SIGTERM for process tasks. */
	runqueue_task_cancel(container_of(list, struct runqueue_task, list), 0);
	return 0;
}

void runqueue_cancel_active(struct runqueue *q)
{
	safe_list_for_each(&q->tasks_active, cancel_one, NULL);
}

void runqueue_cancel_pending(struct runqueue *q)
{
	safe_list_for_each(&q->tasks_inactive, cancel_one, NULL);
}

void runqueue_cancel(struct runqueue *q)
{
	runqueue_cancel_pending(q);
	runqueue_cancel_active(q);
}

void runqueue_kill(struct runqueue *q)
{
	struct runqueue_task *t;

	/* Each kill completes the task and unlinks it, so the list head changes every round. */
	while (!list_empty(&q->tasks_active.list)) {
		t = list_first_entry(&q->tasks_active.list, struct runqueue_task, list.list);
		runqueue_task_kill(t);
	}
	runqueue_cancel_pending(q);
	/* Cancelled last, because each completion above re-arms the queue timer. */
	uloop_timeout_cancel(&q->timeout);
}

void runqueue_init(struct runqueue *q)
{
	INIT_SAFE_LIST(&q->tasks_active);
	INIT_SAFE_LIST(&q->tasks_inactive);
}

static void task_timeout(struct uloop_timeout *timeout)
{
	struct runqueue_task *t = container_of(timeout, struct runqueue_task, timeout);

	/* The first expiry (run_timeout) cancels the task. runqueue_task_cancel sets cancelled and
	   re-arms the timer for cancel_timeout, so a second expiry kills it. */
	if (t->cancelled)
		runqueue_task_kill(t);
	else
		runqueue_task_cancel(t, t->cancel_type);
}

static void task_add(struct runqueue *q, struct runqueue_task *t, bool running, bool first)
{
	struct safe_list *head;

	/* A task already on a list is left where it is. */
	if (t->queued)
		return;
	if (!t->type->run && !running) {
		fprintf(stderr, "BUG: inactive task added without run() callback\n");
		return;
	}

	/* A task added as running counts toward running_tasks at once. Its run callback is not called
	   and run_timeout is not armed. A waiting task needs a run callback because start_pending will
	   call it. */
	if (running) {
		q->running_tasks++;
		head = &q->tasks_active;
	} else {
		head = &q->tasks_inactive;
	}

	t->timeout.cb = task_timeout;
	t->q = q;
	/* first puts the task at the list head, so it starts before tasks already waiting. */
	if (first)
		safe_list_add_first(&t->list, head);
	else
		safe_list_add(&t->list, head);
	t->cancelled = false;
	t->queued = true;
	t->running = running;
	q->empty = false;

	runqueue_start_next(q);
}

void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running)
{
	task_add(q, t, running, false);
}

void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running)
{
	task_add(q, t, running, true);
}

void runqueue_stop(struct runqueue *q)
{
	q->stopped = true;
}

void runqueue_resume(struct runqueue *q)
{
	q->stopped = false;
	runqueue_start_next(q);
}

void runqueue_task_cancel(struct runqueue_task *t, int type)
{
	if (!t->queued)
		return;
	/* A task that has not started has nothing to stop and is completed right away. */
	if (!t->running) {
		runqueue_task_complete(t);
		return;
	}
	t->cancelled = true;
	/* Without cancel_timeout nothing here forces a running task to finish. */
	if (t->cancel_timeout)
		uloop_timeout_set(&t->timeout, t->cancel_timeout);
	if (t->type->cancel)
		t->type->cancel(t->q, t, type);
}

void runqueue_task_kill(struct runqueue_task *t)
{
	if (!t->queued)
		return;
	if (t->running && t->type->kill)
		t->type->kill(t->q, t);
	runqueue_task_complete(t);
}

void runqueue_task_complete(struct runqueue_task *t)
{
	struct runqueue *q = t->q;

	/* Only the first call after queuing acts, so repeated completion is harmless. */
	if (!t->queued)
		return;
	if (t->running)
		q->running_tasks--;
	uloop_timeout_cancel(&t->timeout);
	safe_list_del(&t->list);
	/* State is reset before the complete callback, so the callback may queue the task again. */
	t->queued = false;
	t->running = false;
	t->cancelled = false;
	if (t->complete)
		t->complete(q, t);
	runqueue_start_next(q);
}

static void process_exited(struct uloop_process *p, int ret)
{
	struct runqueue_process *rp = container_of(p, struct runqueue_process, proc);

	(void) ret;
	runqueue_task_complete(&rp->task);
}

void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int type)
{
	struct runqueue_process *p = container_of(t, struct runqueue_process, task);

	(void) q;
	/* type is a signal number. */
	if (!type)
		type = SIGTERM;
	kill(p->proc.pid, type);
}

void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t)
{
	struct runqueue_process *p = container_of(t, struct runqueue_process, task);

	(void) q;
	/* The watcher is removed first, so the exit is not reported again through process_exited;
	   runqueue_task_kill completes the task itself. */
	uloop_process_delete(&p->proc);
	kill(p->proc.pid, SIGKILL);
}

static const struct runqueue_task_type process_type = {
	.name = "process",
	.run = NULL,
	.cancel = runqueue_process_cancel_cb,
	.kill = runqueue_process_kill_cb,
};

/* Watches pid and adds the task as already running; the caller has started the process. A process
   already watched is ignored, and the task completes when the child exits. */
void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid)
{
	if (p->proc.pending)
		return;
	p->proc.pid = pid;
	p->proc.cb = process_exited;
	if (!p->task.type)
		p->task.type = &process_type;
	uloop_process_add(&p->proc);
	if (!p->task.running)
		runqueue_task_add(q, &p->task, true);
}
