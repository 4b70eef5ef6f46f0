// Prints velad's idle private memory with a connected session, its stripped
// size, and the time from the "init" call to status "connect" on loopback.
// Runs inside the sandbox (bench/cloud/footprint.sh does that).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "fixture.h"

using namespace cloudtest;
using clk = std::chrono::steady_clock;

int main(int argc, char **argv)
{
	int runs = argc > 1 ? atoi(argv[1]) : 10;
	pki pk = make_pki();
	install_client_tls(pk);
	broker br = start_broker(pk);
	testlib::bus bus = start_bus();
	velad v = start_velad({"-l", "2"});
	if (br.pid < 0 || bus.pid < 0 || v.pid < 0)
		return 1;

	sleep(1);
	long dirty_idle = testlib::private_dirty_kb(v.pid);

	std::vector<double> ms;
	for (int i = 0; i < runs; i++) {
		auto t0 = clk::now();
		if (call("init", init_args(br, "bench-" + std::to_string(i), "bench/in")).status != 0)
			return 1;
		while (status() != "connect") {
			if (clk::now() - t0 > std::chrono::seconds(20))
				return 1;
		}
		ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
		// A second init ends the session (status 9), so the next run starts afresh.
		call("init", init_args(br, "x", "x"));
	}
	std::sort(ms.begin(), ms.end());

	call("init", init_args(br, "bench-idle", "bench/in"));
	testlib::wait_until([] { return status() == "connect"; });
	sleep(2);
	long dirty = testlib::private_dirty_kb(v.pid);

	std::string copy = work_dir() + "/velad.stripped";
	testlib::run({"/bin/cp", velad_bin(), copy});
	testlib::run({"/usr/bin/strip", copy});
	struct stat st {};
	stat(copy.c_str(), &st);

	printf("velad idle with a connected session: Private_Dirty %ld kB (before any init: %ld kB)\n", dirty,
	       dirty_idle);
	printf("velad stripped binary: %lld bytes\n", (long long)st.st_size);
	printf("init -> status \"connect\" (loopback, TLS, MQTT 5), %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n",
	       runs, ms[ms.size() / 2], ms.front(), ms.back());

	stop_velad(v);
	testlib::stop_bus(bus);
	stop_broker(br);
	return 0;
}
