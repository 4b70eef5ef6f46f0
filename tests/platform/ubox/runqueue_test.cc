// runqueue: the running limit, deferred starts, the run timeout leading to
// cancel then kill then complete, process tasks, runqueue_kill.
extern "C" {
#include <libubox/runqueue.h>
}

#include <gtest/gtest.h>

#include "loop_guard.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

std::vector<std::string> events;

// A task that finishes by itself a little after it starts.
struct job {
	runqueue_task task;
	uloop_timeout done;
	std::string name;
};

int running_now, running_max;

const runqueue_task_type job_type = {
	"job",
	[](runqueue *q, runqueue_task *t) {
		auto *j = container_of(t, job, task);
		events.push_back("run " + j->name);
		running_now++;
		running_max = std::max(running_max, running_now);
		EXPECT_EQ(q->running_tasks, running_now);
		j->done.cb = [](uloop_timeout *d) {
			running_now--;
			runqueue_task_complete(&container_of(d, job, done)->task);
		};
		uloop_timeout_set(&j->done, 5);
	},
	nullptr,
	nullptr,
};

TEST(runqueue, limit_order_and_deferred_start)
{
	ASSERT_EQ(uloop_init(), 0);
	events.clear();
	running_now = running_max = 0;
	runqueue q = {};
	runqueue_init(&q);
	q.max_running_tasks = 2;
	q.empty_cb = [](runqueue *) {
		events.push_back("empty");
		uloop_end();
	};

	job jobs[5] = {};
	for (int i = 0; i < 5; i++) {
		jobs[i].name = std::to_string(i);
		jobs[i].task.type = &job_type;
		jobs[i].task.complete = [](runqueue *, runqueue_task *t) {
			events.push_back("complete " + container_of(t, job, task)->name);
		};
		runqueue_task_add(&q, &jobs[i].task, false);
		EXPECT_TRUE(jobs[i].task.queued);
	}
	// nothing starts inside runqueue_task_add
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(q.running_tasks, 0);

	guard g;
	uloop_run();
	EXPECT_EQ(running_max, 2);
	EXPECT_EQ(q.running_tasks, 0);
	std::vector<std::string> runs, completes;
	for (auto &e : events) {
		if (e.rfind("run ", 0) == 0)
			runs.push_back(e.substr(4));
		else if (e.rfind("complete ", 0) == 0)
			completes.push_back(e.substr(9));
	}
	EXPECT_EQ(runs, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
	EXPECT_EQ(completes.size(), 5u);
	EXPECT_EQ(events.back(), "empty");
	for (auto &j : jobs)
		EXPECT_FALSE(j.task.queued);
	uloop_done();
}

// A task that only stops when told to.
struct stubborn {
	runqueue_task task;
	bool complete_on_cancel;
};

const runqueue_task_type stubborn_type = {
	"stubborn",
	[](runqueue *, runqueue_task *) { events.push_back("run"); },
	[](runqueue *, runqueue_task *t, int type) {
		events.push_back("cancel " + std::to_string(type));
		if (container_of(t, stubborn, task)->complete_on_cancel)
			runqueue_task_complete(t);
	},
	[](runqueue *q, runqueue_task *t) {
		events.push_back("kill");
		EXPECT_TRUE(t->queued);
		EXPECT_EQ(q->running_tasks, 1);
	},
};

TEST(runqueue, run_timeout_cancels_then_kills)
{
	struct c {
		bool complete_on_cancel;
		std::vector<std::string> expect;
	} cases[] = {
		{false, {"run", "cancel 9", "kill", "complete running=0"}},
		{true, {"run", "cancel 9", "complete running=0"}},
	};
	for (const auto &k : cases) {
		ASSERT_EQ(uloop_init(), 0);
		events.clear();
		runqueue q = {};
		runqueue_init(&q);
		q.empty_cb = [](runqueue *) { uloop_end(); };
		stubborn s = {};
		s.complete_on_cancel = k.complete_on_cancel;
		s.task.type = &stubborn_type;
		s.task.run_timeout = 20;
		s.task.cancel_timeout = 20;
		s.task.cancel_type = 9;
		s.task.complete = [](runqueue *q, runqueue_task *t) {
			EXPECT_FALSE(t->queued);
			EXPECT_FALSE(t->running);
			events.push_back("complete running=" + std::to_string(q->running_tasks));
		};
		runqueue_task_add(&q, &s.task, false);
		guard g;
		uloop_run();
		EXPECT_EQ(events, k.expect);
		EXPECT_FALSE(s.task.timeout.pending);
		uloop_done();
	}
}

// Process tasks: a child started by the task's run(); the cancel signal is
// SIGTERM unless the task says otherwise; a child that ignores it is
// killed after cancel_timeout.
struct child_task {
	runqueue_process proc;
	bool ignore_term;
	pid_t pid;
};

const runqueue_task_type child_type = {
	"child",
	[](runqueue *q, runqueue_task *t) {
		auto *c = container_of(t, child_task, proc.task);
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		pid_t pid = fork();
		if (pid == 0) {
			// the loop's handler is inherited across fork: put the default back
			signal(SIGTERM, c->ignore_term ? SIG_IGN : SIG_DFL);
			(void) !write(p[1], "r", 1);
			for (;;)
				pause();
		}
		char r;
		// the child is set up before anything can signal it
		ASSERT_EQ(read(p[0], &r, 1), 1);
		close(p[0]);
		close(p[1]);
		c->pid = pid;
		events.push_back("run");
		runqueue_process_add(q, &c->proc, pid);
	},
	[](runqueue *q, runqueue_task *t, int type) {
		events.push_back("cancel");
		runqueue_process_cancel_cb(q, t, type);
	},
	[](runqueue *q, runqueue_task *t) {
		events.push_back("kill");
		runqueue_process_kill_cb(q, t);
	},
};

bool reaped(pid_t pid)
{
	return kill(pid, 0) < 0 && errno == ESRCH;
}

// Runs the loop until `pid` is gone (reaped by the loop) or the deadline.
void run_until_reaped(pid_t pid)
{
	static pid_t watched;
	watched = pid;
	uloop_timeout poll = {};
	poll.cb = [](uloop_timeout *t) {
		if (reaped(watched))
			uloop_end();
		else
			uloop_timeout_set(t, 10);
	};
	uloop_timeout_set(&poll, 0);
	guard g;
	uloop_run();
	uloop_timeout_cancel(&poll);
}

TEST(runqueue, process_run_timeout)
{
	// a child that obeys SIGTERM gets a cancel_timeout it cannot miss
	struct c {
		bool ignore_term;
		int cancel_timeout;
		std::vector<std::string> expect;
	} cases[] = {
		{false, 60000, {"run", "cancel", "complete"}},
		{true, 30, {"run", "cancel", "kill", "complete"}},
	};
	for (const auto &k : cases) {
		ASSERT_EQ(uloop_init(), 0);
		events.clear();
		runqueue q = {};
		runqueue_init(&q);
		q.empty_cb = [](runqueue *) { uloop_end(); };
		child_task c = {};
		c.ignore_term = k.ignore_term;
		c.proc.task.type = &child_type;
		c.proc.task.run_timeout = 30;
		c.proc.task.cancel_timeout = k.cancel_timeout;
		c.proc.task.complete = [](runqueue *, runqueue_task *) { events.push_back("complete"); };
		runqueue_task_add(&q, &c.proc.task, false);
		{
			guard g;
			uloop_run();
		}
		EXPECT_EQ(events, k.expect) << "ignore_term=" << k.ignore_term;
		ASSERT_GT(c.pid, 0);
		// killed or not, the child does not stay a zombie
		run_until_reaped(c.pid);
		EXPECT_TRUE(reaped(c.pid));
		uloop_done();
	}
}

TEST(runqueue, kill_stops_running_and_drops_pending)
{
	ASSERT_EQ(uloop_init(), 0);
	events.clear();
	runqueue q = {};
	runqueue_init(&q);
	q.max_running_tasks = 1;
	child_task a = {}, b = {};
	for (auto *c : {&a, &b}) {
		c->proc.task.type = &child_type;
		c->proc.task.complete = [](runqueue *, runqueue_task *t) {
			events.push_back(std::string("complete ") +
					 (container_of(t, child_task, proc.task)->pid ? "started" : "pending"));
		};
		runqueue_task_add(&q, &c->proc.task, false);
	}
	// run until the first child has started
	uloop_timeout check = {};
	check.cb = [](uloop_timeout *t) {
		if (!events.empty())
			uloop_end();
		else
			uloop_timeout_set(t, 5);
	};
	uloop_timeout_set(&check, 1);
	{
		guard g;
		uloop_run();
	}
	ASSERT_EQ(events, (std::vector<std::string>{"run"}));
	EXPECT_EQ(q.running_tasks, 1);

	runqueue_kill(&q);
	EXPECT_EQ(events, (std::vector<std::string>{"run", "kill", "complete started", "complete pending"}));
	EXPECT_EQ(q.running_tasks, 0);
	EXPECT_FALSE(a.proc.task.queued);
	EXPECT_FALSE(b.proc.task.queued);
	EXPECT_FALSE(a.proc.proc.pending);
	EXPECT_EQ(b.pid, 0);
	EXPECT_FALSE(q.timeout.pending);

	// the killed child is reaped by the loop although nobody watches it
	run_until_reaped(a.pid);
	EXPECT_TRUE(reaped(a.pid));
	// the queue stays usable
	EXPECT_EQ(events.size(), 4u);
	uloop_done();
}

// runqueue_task_add with running=true: counted at once, never run().
TEST(runqueue, externally_started_task)
{
	ASSERT_EQ(uloop_init(), 0);
	events.clear();
	runqueue q = {};
	runqueue_init(&q);
	q.max_running_tasks = 1;
	stubborn ext = {};
	ext.task.type = &stubborn_type;
	ext.task.complete = [](runqueue *, runqueue_task *) { events.push_back("complete ext"); };
	job waiting = {};
	waiting.name = "w";
	waiting.task.type = &job_type;
	runqueue_task_add(&q, &ext.task, true);
	EXPECT_EQ(q.running_tasks, 1);
	runqueue_task_add(&q, &waiting.task, false);
	q.empty_cb = [](runqueue *) { uloop_end(); };

	// the waiting task only starts after the external one completes
	static runqueue_task *ext_task;
	ext_task = &ext.task;
	uloop_timeout finish = {};
	finish.cb = [](uloop_timeout *) {
		events.push_back("finish ext");
		runqueue_task_complete(ext_task);
	};
	uloop_timeout_set(&finish, 20);
	running_now = running_max = 0;
	guard g;
	uloop_run();
	EXPECT_EQ(events, (std::vector<std::string>{"finish ext", "complete ext", "run w"}));
	uloop_done();
}

} // namespace
