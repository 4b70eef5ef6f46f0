/*
 * uloop over epoll. Signal handlers only set flags and write to a
 * self-pipe; timeouts, child reaping and descriptor callbacks all run from
 * uloop_run_timeout. Events fetched by one epoll_wait are handed out one
 * per loop pass (timeouts and children are looked at in between), and an
 * fd deleted meanwhile has its pending events dropped.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "uloop.h"
#include "utils.h"

/* Most events taken from one epoll_wait; also the size of cur_fds. */
#define ULOOP_MAX_EVENTS 10

/* One fetched event awaiting dispatch. Its fd is set to NULL when the descriptor is deleted before
   its turn. */
struct uloop_fd_event {
	struct uloop_fd *fd;
	unsigned int events;
};

/* callbacks in progress, so that a nested loop defers edge-triggered events */
struct uloop_fd_stack {
	struct uloop_fd_stack *next;
	/* Cleared when the fd is deleted inside its own callback, which ends the redelivery loop in
	   run_events. */
	struct uloop_fd *fd;
	/* Events that arrived during the callback, ORed with ULOOP_EVENT_BUFFERED. */
	unsigned int events;
};

/* Set by the SIGINT/SIGTERM handler; each loop pass checks it. */
bool uloop_cancelled = false;
/* Read whenever handlers are installed or removed. Clearing it before uloop_init leaves SIGCHLD as
   it is. */
bool uloop_handle_sigchld = true;
/* Called with the new flags on add and with 0 on delete. */
uloop_fd_handler uloop_fd_set_cb = NULL;

static struct list_head timeouts = LIST_HEAD_INIT(timeouts);
static struct list_head processes = LIST_HEAD_INIT(processes);

static int poll_fd = -1;
/* The signal number that uloop_run_timeout returns, or 0. */
static volatile sig_atomic_t uloop_status;
static volatile sig_atomic_t do_sigchld;
/* Nesting depth of uloop_run_timeout; handle_sigint uses it to tell whether a loop is running. */
static volatile sig_atomic_t run_depth;
static volatile sig_atomic_t signal_pending;

/* The current batch is shared by nested runs, so an inner loop continues the batch the outer one
   fetched. cur_fd indexes the next entry and cur_nfds counts those left. */
static struct uloop_fd_event cur_fds[ULOOP_MAX_EVENTS];
static int cur_fd, cur_nfds;
static struct uloop_fd_stack *fd_stack;

/* Write end of the self-pipe. A byte written by a signal handler makes epoll_wait return at once. */
static int waker_pipe = -1;
static void waker_consume(struct uloop_fd *fd, unsigned int events);
static struct uloop_fd waker_fd = { .cb = waker_consume, .fd = -1 };

static void waker_consume(struct uloop_fd *fd, unsigned int events)
{
	char buf[16];

	(void) events;
	/* The read end is non-blocking, so draining stops when the pipe is empty. */
	while (read(fd->fd, buf, sizeof(buf)) > 0)
		;
}

static void set_fd_flags(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static int waker_init(void)
{
	int fds[2];

	/* Created once; repeated uloop_init calls reuse it. */
	if (waker_pipe >= 0)
		return 0;
	if (pipe(fds) < 0)
		return -1;
	set_fd_flags(fds[0]);
	set_fd_flags(fds[1]);
	waker_pipe = fds[1];
	waker_fd.fd = fds[0];
	waker_fd.cb = waker_consume;
	uloop_fd_add(&waker_fd, ULOOP_READ);
	return 0;
}

static void signal_wake(void)
{
	/* errno is restored because this runs inside signal handlers and must not disturb the
	   interrupted code. A full pipe is not retried, since unread bytes already wake the loop. */
	int saved = errno;

	while (write(waker_pipe, "w", 1) < 0 && errno == EINTR)
		;
	errno = saved;
}

static void handle_sigint(int signo)
{
	uloop_status = signo;
	uloop_cancelled = true;
	/* kept for the next uloop_run when no loop is running yet */
	if (!run_depth)
		signal_pending = signo;
	signal_wake();
}

static void handle_sigchld(int signo)
{
	(void) signo;
	/* Only a flag is set here; children are reaped later in handle_processes, from the loop. */
	do_sigchld = 1;
	signal_wake();
}

/* installs `handler` only over the default disposition; restores only our own */
static void install_handler(int signum, void (*handler)(int), struct sigaction *old, bool add)
{
	struct sigaction cur;

	sigaction(signum, NULL, &cur);
	if (add) {
		/* A handler the program installed itself is left in place. */
		if (cur.sa_handler != SIG_DFL)
			return;
		*old = cur;
		cur.sa_handler = handler;
		/* Without SA_RESTART, blocking calls interrupted by these signals return EINTR. */
		cur.sa_flags = 0;
		sigaction(signum, &cur, NULL);
	} else if (cur.sa_handler == handler) {
		sigaction(signum, old, NULL);
	}
}

/*
 * Ignores `signum` while it has the default disposition. Undoing it is
 * deliberately a no-op: the firmware's library never restores SIGPIPE
 * either (uloop_done leaves it ignored), and callers may depend on that.
 */
static void ignore_signal(int signum, bool ignore)
{
	struct sigaction cur;

	if (!ignore)
		return;
	sigaction(signum, NULL, &cur);
	if (cur.sa_handler == SIG_DFL) {
		cur.sa_handler = SIG_IGN;
		cur.sa_flags = 0;
		sigaction(signum, &cur, NULL);
	}
}

static void setup_signals(bool add)
{
	/* The old dispositions are static, so removal can restore them. */
	static struct sigaction old_int, old_term, old_chld;

	install_handler(SIGINT, handle_sigint, &old_int, add);
	install_handler(SIGTERM, handle_sigint, &old_term, add);
	if (uloop_handle_sigchld)
		install_handler(SIGCHLD, handle_sigchld, &old_chld, add);
	ignore_signal(SIGPIPE, add);
}

int uloop_init(void)
{
	if (poll_fd < 0) {
		poll_fd = epoll_create1(EPOLL_CLOEXEC);
		if (poll_fd < 0)
			return -1;
	}
	/* Failing to create the pipe undoes the epoll setup as well. */
	if (waker_init() < 0) {
		uloop_done();
		return -1;
	}
	setup_signals(true);
	return 0;
}

/* true when fd's callback is running further up the stack (events kept for it) */
static bool fd_stack_event(struct uloop_fd *fd, int events)
{
	/* A negative events value means the fd is being deleted. The frame's fd is then cleared
	   instead of events being merged. */
	struct uloop_fd_stack *cur;

	/* level-triggered fds fire again by themselves */
	if (!(fd->flags & ULOOP_EDGE_TRIGGER))
		return false;
	for (cur = fd_stack; cur; cur = cur->next) {
		if (cur->fd != fd)
			continue;
		if (events < 0)
			cur->fd = NULL;
		else
			cur->events |= events | ULOOP_EVENT_BUFFERED;
		return true;
	}
	return false;
}

static int register_poll(struct uloop_fd *fd, unsigned int flags)
{
	struct epoll_event ev;

	memset(&ev, 0, sizeof(ev));
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	ev.data.ptr = fd;
	/* registered selects modify over add, so re-adding an fd only changes its flags. */
	return epoll_ctl(poll_fd, fd->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd->fd, &ev);
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	int ret;

	/* Flags without read or write mean the fd is deleted. */
	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);

	if (!sock->registered && !(flags & ULOOP_BLOCKING))
		fcntl(sock->fd, F_SETFL, fcntl(sock->fd, F_GETFL, 0) | O_NONBLOCK);

	ret = register_poll(sock, flags);
	if (ret < 0)
		return ret;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);

	/* Flags and state change only after epoll accepts the fd; eof and error are reset on every
	   add. */
	sock->flags = flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return ret;
}

int uloop_fd_delete(struct uloop_fd *fd)
{
	int i;

	/* Runs even for an unregistered fd. For i below cur_nfds, cur_fds[cur_fd + i] covers exactly
	   the entries not yet delivered, so a callback that deletes another fd keeps its stale event
	   from being delivered. */
	for (i = 0; i < cur_nfds; i++)
		if (cur_fds[cur_fd + i].fd == fd)
			cur_fds[cur_fd + i].fd = NULL;

	if (!fd->registered)
		return 0;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(fd, 0);
	fd->registered = false;
	fd_stack_event(fd, -1);
	fd->flags = 0;
	return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL);
}

static int fetch_events(int timeout)
{
	struct epoll_event events[ULOOP_MAX_EVENTS];
	int n, i;

	n = epoll_wait(poll_fd, events, ULOOP_MAX_EVENTS, timeout);
	for (i = 0; i < n; i++) {
		struct uloop_fd_event *cur = &cur_fds[i];
		struct uloop_fd *u = events[i].data.ptr;
		uint32_t e = events[i].events;
		unsigned int ev = 0;

		cur->fd = u;
		cur->events = 0;
		if (!u)
			continue;

		/* cur_nfds is still 0 while fetching, so this delete does not clear the entry. The
		   callback still runs once, with error set. */
		if (e & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}
		/* An entry with none of these bits is dropped. */
		if (!(e & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) {
			cur->fd = NULL;
			continue;
		}
		if (e & EPOLLRDHUP)
			u->eof = true;
		if (e & EPOLLIN)
			ev |= ULOOP_READ;
		if (e & EPOLLOUT)
			ev |= ULOOP_WRITE;
		cur->events = ev;
	}
	return n;
}

/* A new batch is fetched only when the previous one is used up. At most one callback runs per
   call, so timeouts and children are checked between callbacks. */
static void run_events(int timeout)
{
	if (!cur_nfds) {
		cur_fd = 0;
		cur_nfds = fetch_events(timeout);
		if (cur_nfds < 0)
			cur_nfds = 0;
	}

	while (cur_nfds > 0) {
		struct uloop_fd_event *cur = &cur_fds[cur_fd++];
		struct uloop_fd_stack stack_cur;
		struct uloop_fd *fd = cur->fd;
		unsigned int events = cur->events;

		cur_nfds--;
		if (!fd || !fd->cb)
			continue;
		/* If this fd's callback is already running further up the stack, the events are handed to
		   that frame. */
		if (fd_stack_event(fd, events))
			continue;

		stack_cur.next = fd_stack;
		stack_cur.fd = fd;
		fd_stack = &stack_cur;
		do {
			stack_cur.events = 0;
			fd->cb(fd, events);
			/* The mask drops ULOOP_EVENT_BUFFERED, so only read or write bits cause another round. */
			events = stack_cur.events & ULOOP_EVENT_MASK;
		} while (stack_cur.fd && events);
		fd_stack = stack_cur.next;
		return;
	}
}

static void now_tv(struct timeval *tv)
{
	struct timespec ts;

	/* A monotonic clock keeps wall-clock changes from moving timeouts. */
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

/* t1 - t2 in milliseconds */
static int64_t tv_diff(const struct timeval *t1, const struct timeval *t2)
{
	/* Example: t1 = 2 s 500000 us and t2 = 1 s 900000 us give 1000 + (-400000 / 1000) = 600. */
	return (int64_t) (t1->tv_sec - t2->tv_sec) * 1000 + (t1->tv_usec - t2->tv_usec) / 1000;
}

/* timeout->time must already be set; uloop_timeout_set does that. */
int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct uloop_timeout *tmp;
	struct list_head *h = &timeouts;

	if (timeout->pending)
		return -1;
	/* after every timeout due no later: equal times fire in the order added */
	list_for_each_entry(tmp, &timeouts, list) {
		if (tv_diff(&tmp->time, &timeout->time) > 0) {
			h = &tmp->list;
			break;
		}
	}
	list_add_tail(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *t = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);
	now_tv(t);
	t->tv_sec += msecs / 1000;
	/* Example: at 10 s 800000 us, 300 ms gives 1100000 us, which is normalized to 11 s 100000 us.
	   A negative -300 from 10 s 100000 us gives -200000 us, which becomes 9 s 800000 us. */
	t->tv_usec += (msecs % 1000) * 1000;
	if (t->tv_usec >= 1000000) {
		t->tv_sec++;
		t->tv_usec -= 1000000;
	} else if (t->tv_usec < 0) {
		t->tv_sec--;
		t->tv_usec += 1000000;
	}
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;

	if (!timeout->pending)
		return -1;
	now_tv(&now);
	return tv_diff(&timeout->time, &now);
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t td = uloop_timeout_remaining64(timeout);

	/* The 64-bit remainder is clamped to the int range. */
	if (td > INT_MAX)
		return INT_MAX;
	if (td < INT_MIN)
		return INT_MIN;
	return (int) td;
}

int uloop_process_add(struct uloop_process *p)
{
	struct uloop_process *tmp;
	struct list_head *h = &processes;

	if (p->pending)
		return -1;
	/* sorted by pid */
	list_for_each_entry(tmp, &processes, list) {
		if (tmp->pid > p->pid) {
			h = &tmp->list;
			break;
		}
	}
	list_add_tail(&p->list, h);
	p->pending = true;
	return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;
	list_del(&p->list);
	p->pending = false;
	return 0;
}

/* reaps every exited child, watched or not, and calls the watchers */
static void handle_processes(void)
{
	struct uloop_process *p, *tmp;
	pid_t pid;
	int status;

	/* The flag is cleared before reaping, so a SIGCHLD arriving during the loop sets it again and
	   is not lost. */
	do_sigchld = 0;
	for (;;) {
		pid = waitpid(-1, &status, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			return;
		list_for_each_entry_safe(p, tmp, &processes, list) {
			if (p->pid < pid)
				continue;
			if (p->pid > pid)
				break;
			/* The watcher is removed before its callback, so the callback may add it again. */
			uloop_process_delete(p);
			p->cb(p, status);
		}
	}
}

int uloop_get_next_timeout(void)
{
	struct uloop_timeout *t;
	struct timeval now;
	int64_t diff;

	/* -1 tells epoll_wait to wait without a limit; an overdue timeout gives 0. */
	if (list_empty(&timeouts))
		return -1;
	now_tv(&now);
	t = list_first_entry(&timeouts, struct uloop_timeout, list);
	diff = tv_diff(&t->time, &now);
	if (diff < 0)
		return 0;
	if (diff > INT_MAX)
		return INT_MAX;
	return (int) diff;
}

static void process_timeouts(void)
{
	struct uloop_timeout *t;
	struct timeval now;

	if (list_empty(&timeouts))
		return;
	/* One now is used for the whole pass. Each timeout is unlinked before its callback, so the
	   callback can re-arm it. */
	now_tv(&now);
	while (!list_empty(&timeouts)) {
		t = list_first_entry(&timeouts, struct uloop_timeout, list);
		if (tv_diff(&t->time, &now) > 0)
			break;
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

bool uloop_cancelling(void)
{
	return run_depth > 0 && uloop_cancelled;
}

/* With timeout < 0 it runs until cancelled. Otherwise it makes one pass waiting at most timeout
   ms. Example: with a timeout of 100 and the next timer due in 30, it waits 30; with no timer it
   waits 100. */
int uloop_run_timeout(int timeout)
{
	int next;

	/*
	 * A SIGINT/SIGTERM taken between uloop_init and here ends this run at
	 * once instead of being forgotten.
	 */
	if (signal_pending) {
		uloop_status = signal_pending;
		uloop_cancelled = true;
		signal_pending = 0;
	} else {
		uloop_status = 0;
		uloop_cancelled = false;
	}
	run_depth++;
	do {
		process_timeouts();
		if (do_sigchld)
			handle_processes();
		if (uloop_cancelled)
			break;
		next = uloop_get_next_timeout();
		if (timeout >= 0 && (next < 0 || timeout < next))
			next = timeout;
		run_events(next);
	} while (!uloop_cancelled && timeout < 0);
	run_depth--;
	return uloop_status;
}

/* Restores the signal handlers, closes epoll and the pipe, and forgets any unfinished batch.
   Pending timeouts and process watchers are unlinked without their callbacks being called. */
void uloop_done(void)
{
	struct uloop_timeout *t, *tt;
	struct uloop_process *p, *pt;

	setup_signals(false);
	signal_pending = 0;

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}
	if (waker_pipe >= 0) {
		uloop_fd_delete(&waker_fd);
		close(waker_pipe);
		close(waker_fd.fd);
		waker_pipe = -1;
		waker_fd.fd = -1;
	}
	cur_nfds = 0;

	list_for_each_entry_safe(t, tt, &timeouts, list)
		uloop_timeout_cancel(t);
	list_for_each_entry_safe(p, pt, &processes, list)
		uloop_process_delete(p);
}
