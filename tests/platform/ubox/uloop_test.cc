// Event loop: timeout order and cancel, descriptor watches, child reaping
// and the signal rule of uloop_init.
extern "C" {
#include <libubox/uloop.h>
}

#include <gtest/gtest.h>

#include "loop_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> fired;
size_t fire_until;

struct named_timeout {
	uloop_timeout t;
	const char *name;
};

void record(uloop_timeout *t)
{
	fired.push_back(container_of(t, named_timeout, t)->name);
	if (fired.size() == fire_until)
		uloop_end();
}

// Due times relative to one base, so that a slow setup cannot reorder them.
void add_at(named_timeout *n, const timeval &base, int ms)
{
	n->t.time = base;
	n->t.time.tv_usec += ms * 1000;
	n->t.time.tv_sec += n->t.time.tv_usec / 1000000;
	n->t.time.tv_usec %= 1000000;
	ASSERT_EQ(uloop_timeout_add(&n->t), 0);
}

TEST(timeout, order_cancel_and_remaining)
{
	ASSERT_EQ(uloop_init(), 0);
	fired.clear();
	named_timeout a{{}, "30"}, b{{}, "10a"}, c{{}, "20"}, d{{}, "10b"}, z{{}, "0"},
		x{{}, "cancelled"}, r{{}, "reset"};
	for (auto *n : {&a, &b, &c, &d, &z, &x, &r})
		n->t.cb = record;
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const timeval base = {ts.tv_sec, ts.tv_nsec / 1000};
	add_at(&a, base, 30);
	add_at(&b, base, 10);
	add_at(&c, base, 20);
	add_at(&d, base, 10); // same time as "10a", added later: fires after it
	add_at(&z, base, 0);
	EXPECT_EQ(uloop_timeout_add(&a.t), -1); // already pending

	uloop_timeout_set(&x.t, 5);
	EXPECT_EQ(uloop_timeout_cancel(&x.t), 0);
	EXPECT_EQ(uloop_timeout_cancel(&x.t), -1);
	EXPECT_EQ(uloop_timeout_remaining(&x.t), -1);

	uloop_timeout_set(&r.t, 1);
	uloop_timeout_set(&r.t, 25); // set again while pending: moves, fires once
	int rem = uloop_timeout_remaining(&r.t);
	EXPECT_GT(rem, 0);
	EXPECT_LE(rem, 25);

	fire_until = 6;
	guard g;
	EXPECT_EQ(uloop_run(), 0);
	ASSERT_EQ(fired.size(), 6u);
	std::vector<std::string> based;
	for (auto &f : fired)
		if (f != "reset")
			based.push_back(f);
	EXPECT_EQ(based, (std::vector<std::string>{"0", "10a", "10b", "20", "30"}));
	EXPECT_FALSE(a.t.pending);
	EXPECT_FALSE(r.t.pending);
	EXPECT_TRUE(uloop_cancelled);
	uloop_done();
}

// A timeout that re-arms itself from its callback, and uloop_done dropping
// what is still pending.
TEST(timeout, rearm_from_callback_and_done_clears)
{
	ASSERT_EQ(uloop_init(), 0);
	static int count;
	count = 0;
	uloop_timeout tick = {};
	tick.cb = [](uloop_timeout *t) {
		if (++count == 5)
			uloop_end();
		else
			uloop_timeout_set(t, 1);
	};
	uloop_timeout_set(&tick, 1);
	uloop_timeout later = {};
	uloop_timeout_set(&later, 100000);
	guard g;
	uloop_run();
	EXPECT_EQ(count, 5);
	uloop_done();
	EXPECT_FALSE(later.pending);
}

struct watched {
	uloop_fd u = {};
	int calls = 0;
	std::string got;
	unsigned int last_events = 0;
};

int fd_pair(int sv[2])
{
	return socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
}

// Edge-triggered: one callback per arrival even when the data is not
// drained; level-triggered: called again while data is left.
uloop_timeout settle;
bool edge_mode;

TEST(fd, edge_and_level_trigger)
{
	for (bool edge : {true, false}) {
		ASSERT_EQ(uloop_init(), 0);
		edge_mode = edge;
		int sv[2];
		ASSERT_EQ(fd_pair(sv), 0);
		static watched w;
		w = watched();
		w.u.fd = sv[0];
		w.u.cb = [](uloop_fd *u, unsigned int ev) {
			auto *self = container_of(u, watched, u);
			char c;
			self->calls++;
			self->last_events = ev;
			if (read(u->fd, &c, 1) == 1)
				self->got += c; // one byte per call on purpose
			if (edge_mode && self->calls == 2) {
				// the second arrival was seen: give extra calls a chance to show
				settle.cb = [](uloop_timeout *) { uloop_end(); };
				uloop_timeout_set(&settle, 30);
			} else if (!edge_mode && self->got == "abcd") {
				uloop_end();
			}
		};
		ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ | (edge ? ULOOP_EDGE_TRIGGER : 0)), 0);
		EXPECT_TRUE(w.u.registered);
		EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
		ASSERT_EQ(write(sv[1], "abc", 3), 3);

		// a second arrival after the first burst was handled
		static int peer;
		peer = sv[1];
		uloop_timeout more = {};
		more.cb = [](uloop_timeout *) { (void) !write(peer, "d", 1); };
		uloop_timeout_set(&more, 20);
		guard g;
		uloop_run();
		if (edge) {
			EXPECT_EQ(w.calls, 2);
			EXPECT_EQ(w.got, "ab");
		} else {
			EXPECT_EQ(w.got, "abcd");
			EXPECT_EQ(w.calls, 4);
		}
		EXPECT_EQ(w.last_events & ULOOP_READ, (unsigned) ULOOP_READ);
		EXPECT_EQ(uloop_fd_delete(&w.u), 0);
		EXPECT_FALSE(w.u.registered);
		close(sv[0]);
		close(sv[1]);
		uloop_done();
	}
}

// Events already fetched for a descriptor deleted by another callback are
// dropped; ULOOP_BLOCKING leaves the descriptor blocking; the peer's close
// is reported as eof.
TEST(fd, delete_drops_pending_events_and_eof)
{
	ASSERT_EQ(uloop_init(), 0);
	int s1[2], s2[2];
	ASSERT_EQ(fd_pair(s1), 0);
	ASSERT_EQ(fd_pair(s2), 0);
	static watched w1, w2;
	w1 = watched();
	w2 = watched();
	w1.u.fd = s1[0];
	w2.u.fd = s2[0];
	auto cb = [](uloop_fd *u, unsigned int) {
		auto *self = container_of(u, watched, u);
		self->calls++;
		uloop_fd_delete(&w1.u);
		uloop_fd_delete(&w2.u);
		uloop_end();
	};
	w1.u.cb = cb;
	w2.u.cb = cb;
	ASSERT_EQ(uloop_fd_add(&w1.u, ULOOP_READ | ULOOP_BLOCKING), 0);
	ASSERT_EQ(uloop_fd_add(&w2.u, ULOOP_READ), 0);
	EXPECT_FALSE(fcntl(s1[0], F_GETFL) & O_NONBLOCK);
	ASSERT_EQ(write(s1[1], "x", 1), 1);
	ASSERT_EQ(write(s2[1], "y", 1), 1);
	{
		guard g;
		uloop_run();
	}
	EXPECT_EQ(w1.calls + w2.calls, 1);

	// eof: the peer goes away
	w1 = watched();
	w1.u.fd = s1[0];
	w1.u.cb = [](uloop_fd *u, unsigned int) {
		char buf[8];
		while (read(u->fd, buf, sizeof(buf)) > 0)
			;
		if (u->eof) {
			uloop_fd_delete(u);
			uloop_end();
		}
	};
	ASSERT_EQ(uloop_fd_add(&w1.u, ULOOP_READ), 0);
	close(s1[1]);
	{
		guard g;
		uloop_run();
	}
	EXPECT_TRUE(w1.u.eof);
	close(s1[0]);
	close(s2[0]);
	close(s2[1]);
	uloop_done();
}

bool is_zombie(pid_t pid)
{
	char path[64], buf[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	const char *p = strrchr(buf, ')');
	return p && p[1] == ' ' && p[2] == 'Z';
}

// The watcher gets the exit status; a child nobody watches is reaped too.
TEST(process, children_reaped_on_the_loop)
{
	ASSERT_EQ(uloop_init(), 0);
	pid_t stray = fork();
	ASSERT_GE(stray, 0);
	if (stray == 0)
		_exit(0);
	for (int i = 0; i < 1000 && !is_zombie(stray); i++)
		usleep(10000);
	ASSERT_TRUE(is_zombie(stray));

	struct proc {
		uloop_process p;
		int status;
		int calls;
	};
	static proc watched_child;
	watched_child = proc{{}, -1, 0};
	watched_child.p.cb = [](uloop_process *p, int ret) {
		auto *self = container_of(p, proc, p);
		self->status = ret;
		self->calls++;
		uloop_end();
	};
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(7);
	watched_child.p.pid = pid;
	ASSERT_EQ(uloop_process_add(&watched_child.p), 0);
	EXPECT_EQ(uloop_process_add(&watched_child.p), -1);
	{
		guard g;
		uloop_run();
	}
	EXPECT_EQ(watched_child.calls, 1);
	ASSERT_TRUE(WIFEXITED(watched_child.status));
	EXPECT_EQ(WEXITSTATUS(watched_child.status), 7);
	EXPECT_FALSE(watched_child.p.pending);
	errno = 0;
	EXPECT_EQ(waitpid(stray, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
	uloop_done();
}

// Runs `body` in a child so that signal dispositions start clean; the
// child's exit code is the result.
int in_child(int (*body)(int ready_fd), int send_sig)
{
	int p[2];
	if (pipe(p) < 0)
		return -1;
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		close(p[0]);
		signal(SIGTERM, SIG_DFL);
		signal(SIGINT, SIG_DFL);
		signal(SIGCHLD, SIG_DFL);
		signal(SIGPIPE, SIG_DFL);
		_exit(body(p[1]));
	}
	close(p[1]);
	char c;
	if (read(p[0], &c, 1) == 1 && send_sig)
		kill(pid, send_sig);
	close(p[0]);
	int status = 0;
	for (int i = 0; i < 6000; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
		usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -2;
}

volatile sig_atomic_t own_handler_ran;

int sent_signal;

// Default disposition: SIGTERM or SIGINT from outside ends an idle loop,
// uloop_run returns the signal and uloop_cancelled is set; uloop_done
// restores the default. uloop_init ignores SIGPIPE.
int default_disposition(int ready)
{
	if (uloop_init() < 0)
		return 10;
	struct sigaction sa;
	sigaction(SIGTERM, nullptr, &sa);
	if (sa.sa_handler == SIG_DFL)
		return 11;
	sigaction(SIGPIPE, nullptr, &sa);
	if (sa.sa_handler != SIG_IGN)
		return 12;
	// ready once the loop runs and waits
	static int ready_fd;
	ready_fd = ready;
	uloop_timeout t = {};
	t.cb = [](uloop_timeout *) { (void) !write(ready_fd, "r", 1); };
	uloop_timeout_set(&t, 0);
	int ret = uloop_run();
	if (ret != sent_signal)
		return 13;
	if (!uloop_cancelled)
		return 14;
	uloop_done();
	for (int sig : {SIGTERM, SIGINT, SIGCHLD}) {
		sigaction(sig, nullptr, &sa);
		if (sa.sa_handler != SIG_DFL)
			return 15;
	}
	// as on the firmware, SIGPIPE stays ignored after uloop_done
	sigaction(SIGPIPE, nullptr, &sa);
	if (sa.sa_handler != SIG_IGN)
		return 16;
	return 0;
}

// A handler installed before uloop_init stays in force: SIGTERM runs it and
// does not end the loop.
int own_handler(int ready)
{
	struct sigaction sa = {};
	sa.sa_handler = [](int) { own_handler_ran = 1; };
	sigaction(SIGTERM, &sa, nullptr);
	if (uloop_init() < 0)
		return 10;
	(void) ready;
	uloop_timeout t = {};
	static int result;
	result = 1;
	t.cb = [](uloop_timeout *) {
		kill(getpid(), SIGTERM); // delivered before kill() returns
		result = (own_handler_ran && !uloop_cancelled) ? 0 : 20;
		uloop_end();
	};
	uloop_timeout_set(&t, 1);
	if (uloop_run() != 0)
		return 21;
	uloop_done();
	struct sigaction now;
	sigaction(SIGTERM, nullptr, &now);
	if (now.sa_handler != sa.sa_handler)
		return 22;
	return result;
}

// A SIGTERM taken after uloop_init but before uloop_run is not lost.
int term_before_run(int ready)
{
	(void) ready;
	if (uloop_init() < 0)
		return 10;
	kill(getpid(), SIGTERM);
	if (uloop_run() != SIGTERM || !uloop_cancelled)
		return 40;
	// and it is consumed: the next run waits for its own end
	uloop_timeout t = {};
	t.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&t, 1);
	if (uloop_run() != 0)
		return 41;
	uloop_done();
	return 0;
}

// SIGCHLD ignored before uloop_init: no handler, so process callbacks
// never fire (the kernel reaps the child itself).
int sigchld_ignored(int ready)
{
	(void) ready;
	signal(SIGCHLD, SIG_IGN);
	if (uloop_init() < 0)
		return 10;
	static bool called;
	called = false;
	uloop_process p = {};
	p.cb = [](uloop_process *, int) { called = true; };
	p.pid = fork();
	if (p.pid == 0)
		_exit(0);
	uloop_process_add(&p);
	uloop_timeout t = {};
	t.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&t, 200);
	uloop_run();
	uloop_done();
	return called ? 30 : 0;
}

TEST(signals, uloop_init_only_replaces_default_dispositions)
{
	for (int sig : {SIGTERM, SIGINT}) {
		sent_signal = sig;
		EXPECT_EQ(in_child(default_disposition, sig), 0) << strsignal(sig);
	}
	EXPECT_EQ(in_child(own_handler, 0), 0);
	EXPECT_EQ(in_child(sigchld_ignored, 0), 0);
	EXPECT_EQ(in_child(term_before_run, 0), 0);
}

} // namespace
