/*
 * Reads the simulated bridge's state by joining the live Linux bridge in sysfs with the files the
 * library writes under the state directory, one small file per setting holding one line. Bridge
 * existence, membership and interface indexes always come from sysfs, so only ports really
 * enslaved to a bridge appear, and kept settings only add values to them. A missing or unparsable
 * file yields the default, which is how a fresh bridge reads as detached with no event target.
 */
#include "hyfi_state.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hyfi {

std::string state_dir()
{
	const char *d = getenv("HYFI_STATE_DIR");
	// An empty HYFI_STATE_DIR counts as unset.
	return d && *d ? d : "/var/run/hyfi";
}

bool valid_name(const char *name)
{
	// Names become single path components under the state directory and sysfs, so '/' and the dot
	// names are refused; 15 characters is the longest Linux interface name.
	if (!name || !*name || strlen(name) > 15 || strchr(name, '/'))
		return false;
	return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

static std::string read_line(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return "";
	char buf[256] = "";
	// Only the first line is returned, up to 255 bytes with its newline; a missing or empty file
	// gives "".
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	return buf;
}

bool is_bridge(const std::string &br)
{
	return valid_name(br.c_str()) && access(("/sys/class/net/" + br + "/bridge").c_str(), F_OK) == 0;
}

int read_setting(const std::string &br, const std::string &key, int dflt)
{
	std::string s = read_line(state_dir() + "/" + br + "/" + key);
	// atoi stops at the newline; a file holding non-numeric text reads as 0, not dflt.
	return s.empty() ? dflt : atoi(s.c_str());
}

bool is_attached(const std::string &br)
{
	// Only the value 1 counts; a missing file means detached.
	return read_setting(br, "attached", 0) == 1;
}

bool event_target_of(const std::string &br, event_target *t)
{
	std::string s = read_line(state_dir() + "/" + br + "/event");
	// All three numbers must be present; a missing file yields false.
	return sscanf(s.c_str(), "%u %u %u", &t->pid, &t->cmd, &t->key) == 3;
}

std::vector<port> ports(const std::string &br)
{
	std::vector<port> out;
	if (!is_bridge(br))
		return out;
	DIR *d = opendir(("/sys/class/net/" + br + "/brif").c_str());
	if (!d)
		return out;
	while (struct dirent *e = readdir(d)) {
		// Skips "." and "..".
		if (e->d_name[0] == '.')
			continue;
		port p;
		p.name = e->d_name;
		// An unreadable ifindex becomes 0.
		p.ifindex = atoi(read_line("/sys/class/net/" + p.name + "/ifindex").c_str());
		std::string s = read_line(state_dir() + "/" + br + "/port." + p.name);
		unsigned int v[4];
		// A port without a full kept line keeps the struct defaults: group 255, relay and bcast 0,
		// type 0xffffffff.
		if (sscanf(s.c_str(), "%u %u %u %u", &v[0], &v[1], &v[2], &v[3]) == 4) {
			p.group = v[0];
			p.relay = v[1];
			p.bcast = v[2];
			p.iftype = v[3];
		}
		out.push_back(p);
	}
	closedir(d);
	// readdir gives no order, so sorting by ifindex makes the port table and show output stable.
	std::sort(out.begin(), out.end(), [](const port &a, const port &b) { return a.ifindex < b.ifindex; });
	return out;
}

} // namespace hyfi
