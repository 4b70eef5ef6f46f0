/*
 * Helpers that start, reap and inspect processes for integration tests. spawn starts a daemon with
 * redirected output, an empty signal mask and default signal handlers. wait_exit and stop reap it
 * within a deadline, and run captures a command's combined output and exit code. Small /proc
 * readers count zombie children and open descriptors and read private dirty memory. start_bus
 * launches ubusd and polls until its socket accepts a connection. syslog_sink binds a datagram
 * socket and collects messages on a background thread until it is destroyed, which wakes that
 * thread through a pipe.
 */
#include "testlib.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testlib {

static long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path,
	    const std::vector<std::string> &env)
{
	pid_t pid = fork();
	// The parent returns here with the child's pid, or with -1 if fork failed.
	if (pid != 0)
		return pid;

	const char *out = log_path.empty() ? "/dev/null" : log_path.c_str();
	// O_APPEND keeps each write at the end of the file even when several processes share one log.
	// If the open fails, the child keeps the stdout and stderr it inherited.
	int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		dup2(fd, 1);
		dup2(fd, 2);
	}
	if (nul >= 0)
		dup2(nul, 0);
	// A clean signal state, as a service manager would give the daemon.
	sigset_t all;
	sigemptyset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
	// signal fails for SIGKILL and SIGSTOP, and those calls are simply ignored.
	for (int s = 1; s < NSIG; s++)
		signal(s, SIG_DFL);
	for (const auto &e : env)
		putenv(strdup(e.c_str()));
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	execv(args[0], args.data());
	fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
	// _exit skips the atexit handlers and stdio buffers copied from the parent.
	_exit(127);
}

int wait_exit(pid_t pid, int timeout_ms)
{
	long end = now_ms() + timeout_ms;
	for (;;) {
		int st;
		// Polls every 5 ms and returns the raw wait status. A status of -1 never occurs, so -1 can
		// signal both a timeout and a waitpid error such as a pid that is not a child.
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return st;
		if (r < 0)
			return -1;
		if (now_ms() > end)
			return -1;
		usleep(5000);
	}
}

int stop(pid_t pid, int sig, int timeout_ms)
{
	// kill with 0 or a negative pid would signal a process group, so those pids are refused.
	if (pid <= 0)
		return -1;
	kill(pid, sig);
	int st = wait_exit(pid, timeout_ms);
	if (st != -1)
		return st;
	// After a timeout the process is killed and then waited for without a deadline.
	kill(pid, SIGKILL);
	if (waitpid(pid, &st, 0) == pid)
		return st;
	return -1;
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
	long end = now_ms() + timeout_ms;
	for (;;) {
		if (cond())
			return true;
		if (now_ms() > end)
			return false;
		usleep(10000);
	}
}

int run(const std::vector<std::string> &argv, std::string *out, int timeout_ms)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		// dup2 leaves the new descriptors 1 and 2 without close-on-exec, so the child keeps both
		// pipe ends it writes to.
		dup2(p[1], 1);
		dup2(p[1], 2);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	// Closing the parent's write end lets read return 0 once every writer has exited.
	close(p[1]);
	std::string buf;
	long end = now_ms() + timeout_ms;
	for (;;) {
		struct pollfd pfd = {p[0], POLLIN, 0};
		int left = (int)(end - now_ms());
		if (left <= 0 || poll(&pfd, 1, left) <= 0)
			break;
		char chunk[4096];
		ssize_t n = read(p[0], chunk, sizeof(chunk));
		if (n <= 0)
			break;
		buf.append(chunk, n);
	}
	close(p[0]);
	int left = (int)(end - now_ms());
	// Waits only for the time left. If the child is still running, it is killed, since stop with a
	// 0 timeout checks once and then blocks in waitpid.
	int st = wait_exit(pid, left > 0 ? left : 0);
	if (st == -1)
		st = stop(pid, SIGKILL, 0);
	if (out)
		*out = buf;
	// Returns the exit code, or 128 plus the signal number as a shell would, or -1 otherwise.
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -1;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

void write_file(const std::string &path, const std::string &text, int mode)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
	f.close();
	// chmod runs after the file is written so the mode is exact whatever the umask.
	chmod(path.c_str(), mode);
}

bool contains(const std::string &hay, const std::string &needle)
{
	return hay.find(needle) != std::string::npos;
}

size_t count(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	// Counts matches that do not overlap: "aa" occurs twice in "aaaa".
	for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
		n++;
	return n;
}

int zombie_children(pid_t pid)
{
	int n = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
		// pid (comm) S ppid ...
		size_t rp = st.rfind(')');
		if (rp == std::string::npos)
			continue;
		char state;
		int ppid;
		if (sscanf(st.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z')
			n++;
	}
	closedir(d);
	return n;
}

int open_fds(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return -1;
	int n = 0;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

long private_dirty_kb(pid_t pid)
{
	std::string s = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
	size_t at = s.find("Private_Dirty:");
	if (at == std::string::npos)
		return -1;
	// The value is in kB, and strtol skips the spaces before it. A missing file reads as empty and
	// gives -1.
	return strtol(s.c_str() + at + strlen("Private_Dirty:"), nullptr, 10);
}

static bool can_connect(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	// snprintf cuts a path that is too long to fit sun_path.
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	bool ok = connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0;
	close(fd);
	return ok;
}

bus start_bus(const std::string &ubusd, const std::string &socket_path, const std::string &log_path)
{
	bus b;
	b.socket = socket_path;
	b.pid = spawn({ubusd, "-s", socket_path}, log_path);
	// On a 10-second timeout the daemon is killed and pid is set to -1, which callers can test.
	if (!wait_until([&] { return can_connect(socket_path); }, 10000)) {
		stop(b.pid, SIGKILL);
		b.pid = -1;
	}
	return b;
}

void stop_bus(bus &b)
{
	if (b.pid > 0)
		stop(b.pid);
	// pid becomes -1, so a second call does nothing.
	b.pid = -1;
}

syslog_sink::syslog_sink(const std::string &path) : path_(path)
{
	// A socket file left behind would make bind fail, so it is removed first.
	unlink(path.c_str());
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	if (bind(fd_, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		perror("syslog_sink bind");
		close(fd_);
		fd_ = -1;
		return;
	}
	// Mode 0666 lets processes of any user send to the socket.
	chmod(path.c_str(), 0666);
	if (pipe2(stop_pipe_, O_CLOEXEC) < 0)
		return;
	// The thread starts only after the socket and the stop pipe are both ready.
	thr_ = std::thread([this] { loop(); });
}

syslog_sink::~syslog_sink()
{
	if (thr_.joinable()) {
		// One byte on the stop pipe wakes the thread's poll. The result of the write is ignored.
		if (write(stop_pipe_[1], "x", 1) < 0) {
		}
		thr_.join();
	}
	for (int fd : stop_pipe_)
		if (fd >= 0)
			close(fd);
	if (fd_ >= 0)
		close(fd_);
	unlink(path_.c_str());
}

void syslog_sink::loop()
{
	for (;;) {
		struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
		// Waits with no timeout. An interrupted poll goes round again.
		if (poll(p, 2, -1) < 0 && errno != EINTR)
			return;
		// Any event on the stop pipe, including a hangup, ends the thread.
		if (p[1].revents)
			return;
		if (!(p[0].revents & POLLIN))
			continue;
		char buf[8192];
		// Each recv takes one datagram, cut to 8192 bytes.
		ssize_t n = recv(fd_, buf, sizeof(buf), 0);
		if (n <= 0)
			continue;
		// mu_ guards raw_, which raw and clear read from other threads.
		std::lock_guard<std::mutex> g(mu_);
		raw_.emplace_back(buf, n);
	}
}

std::vector<std::string> syslog_sink::raw()
{
	std::lock_guard<std::mutex> g(mu_);
	// Returns a copy, so callers iterate without holding the lock.
	return raw_;
}

// A syslog datagram is "<PRI>Mmm dd hh:mm:ss ident[pid]: text"; keep the text.
std::vector<std::string> syslog_sink::lines()
{
	std::vector<std::string> out;
	for (const auto &r : raw()) {
		// For example, a message ending "ident[42]: up" yields "up". A message with no pid is cut
		// at the first ": ", and one with neither marker is kept whole.
		size_t at = r.find("]: ");
		if (at != std::string::npos)
			out.push_back(r.substr(at + 3));
		else if ((at = r.find(": ")) != std::string::npos)
			out.push_back(r.substr(at + 2));
		else
			out.push_back(r);
	}
	return out;
}

bool syslog_sink::has(const std::string &text, int timeout_ms)
{
	// Rescans every collected line each time, polling every 10 ms until the text appears or the
	// time runs out.
	return wait_until(
		[&] {
			for (const auto &l : lines())
				if (l.find(text) != std::string::npos)
					return true;
			return false;
		},
		timeout_ms);
}

void syslog_sink::clear()
{
	std::lock_guard<std::mutex> g(mu_);
	// Discards what was collected, so later has calls see only new messages.
	raw_.clear();
}

} // namespace testlib
