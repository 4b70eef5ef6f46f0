// Helpers shared by the process-level tests: start peers by pid, wait on
// outcomes with a deadline, read what they wrote, collect syslog lines.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testlib {

// Starts argv[0] (a path) with stdout and stderr appended to `log_path`
// (or /dev/null when empty). Extra environment entries are "NAME=value".
pid_t spawn(const std::vector<std::string> &argv, const std::string &log_path = "",
	    const std::vector<std::string> &env = {});

// Sends `sig` and waits up to timeout_ms for the exit, then SIGKILLs.
// Returns the wait status, or -1 if the pid was not our child.
int stop(pid_t pid, int sig = SIGTERM, int timeout_ms = 5000);

// Waits for a child to exit by itself; returns the wait status or -1 on timeout.
int wait_exit(pid_t pid, int timeout_ms);

// Polls `cond` every 10 ms until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 10000);

// Runs a command to completion; its stdout and stderr go to *out.
// Returns the exit status (or 128 + signal).
int run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeout_ms = 20000);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, int mode = 0644);
bool contains(const std::string &hay, const std::string &needle);
size_t count(const std::string &hay, const std::string &needle);

// Number of zombie children of `pid` and its open descriptors.
int zombie_children(pid_t pid);
int open_fds(pid_t pid);

// Private dirty memory of a process in kB (smaps_rollup).
long private_dirty_kb(pid_t pid);

// A bus daemon on `socket_path`, started and ready to accept connections.
struct bus {
	pid_t pid = -1;
	std::string socket;
};
bus start_bus(const std::string &ubusd, const std::string &socket_path = "/var/run/ubus/ubus.sock",
	      const std::string &log_path = "");
void stop_bus(bus &b);

// Receives syslog datagrams on a Unix socket (by default /dev/log, which the
// sandbox leaves free) and keeps the message texts, priority prefix removed.
class syslog_sink {
public:
	explicit syslog_sink(const std::string &path = "/dev/log");
	~syslog_sink();
	std::vector<std::string> lines();
	// Each line as "<prio>text" with the raw priority value.
	std::vector<std::string> raw();
	bool has(const std::string &text, int timeout_ms = 10000);
	void clear();

private:
	void loop();
	std::string path_;
	int fd_ = -1;
	int stop_pipe_[2] = {-1, -1};
	std::thread thr_;
	std::mutex mu_;
	std::vector<std::string> raw_;
};

} // namespace testlib
