// State of the simulated bridge, shared by the library and its tool.
#pragma once

#include <string>
#include <vector>

namespace hyfi {

struct port {
	std::string name;
	unsigned int ifindex = 0;
	unsigned int group = 255;
	unsigned int relay = 0;
	unsigned int bcast = 0;
	unsigned int iftype = 0xffffffffu;
};

struct event_target {
	unsigned int pid = 0;
	unsigned int cmd = 0;
	unsigned int key = 0;
};

// $HYFI_STATE_DIR, or /var/run/hyfi.
std::string state_dir();
// A usable interface name: 1 to 15 characters, no '/', not "." or "..".
bool valid_name(const char *name);
bool is_bridge(const std::string &br);
bool is_attached(const std::string &br);
bool event_target_of(const std::string &br, event_target *t);
// The bridge's member ports in ifindex order, with their kept settings.
std::vector<port> ports(const std::string &br);
int read_setting(const std::string &br, const std::string &key, int dflt);

} // namespace hyfi
