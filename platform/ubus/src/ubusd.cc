// ubusd: the bus daemon. Keeps the registry of objects and their types,
// answers lookups, routes method calls and their replies between clients and
// fans events out to the clients whose patterns match.
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
}

#include "ubus_common.h"
#include "ubusmsg.h"
#include "wire.h"

namespace {

// A client that queues more than this without reading is dropped.
const size_t max_backlog = 32u << 20;
// Messages handled per wake-up of one client, so one busy client cannot
// starve the others.
const int max_batch = 64;

struct client;

// Embeds the loop handle next to a back pointer, so client_cb can get from the uloop_fd it is
// handed to the owning client through container_of.
struct client_fd {
	struct uloop_fd fd;
	client *cl;
};

// One queued message. fd is a descriptor to pass along with SCM_RIGHTS, or -1 for none; the queue
// owns it until flush sends it or client_free closes it.
struct out_msg {
	std::vector<uint8_t> bytes;
	int fd;
};

// One connection. id is the peer id announced in HELLO. broken means the client has failed and
// waits for the reaper; nothing is read from or written to it after that.
struct client {
	client_fd sock;
	uint32_t id = 0;
	bool broken = false;

	// receive state: the fixed header first, then the body
	uint8_t hdr[UBUS_HDR_LEN];
	// Counts the bytes of hdr received so far. While it is below UBUS_HDR_LEN, the next read goes
	// into the header.
	size_t hdr_got = 0;
	// Holds the whole id-0 attribute, including its 4-byte attribute header copied over from hdr.
	// body_got counts how many of its bytes are present.
	std::vector<uint8_t> body;
	size_t body_got = 0;
	// The first descriptor received while reading the current message. It is handed to dispatch
	// and reset to -1 for the next message.
	int rx_fd = -1;

	std::deque<out_msg> outq;
	// Bytes of the front message already written, kept when the socket accepts only part of it.
	size_t out_off = 0;
	// Sum of the sizes of all queued messages, including the part of the front already sent. It is
	// compared with max_backlog.
	size_t out_bytes = 0;

	// Ids of the objects this client owns, so client_free can remove them all.
	std::set<uint32_t> objects;
};

// A signature shared by objects. refs counts the objects that use it, and type_put frees it when
// the last one goes.
struct obj_type {
	uint32_t id;
	int refs;
	std::vector<uint8_t> signature; // payload of UBUS_ATTR_SIGNATURE
};

struct object {
	uint32_t id;
	std::string path;
	// Separates an object registered with an empty path from one registered without any path. Only
	// objects that have a path go into paths and trigger add/remove events.
	bool has_path;
	client *owner;
	obj_type *type;
};

// pattern is stored without its trailing '*'; partial then means prefix matching.
struct event_reg {
	uint32_t obj;
	std::string pattern;
	bool partial;
};

// (caller id, object id, seq) of each call forwarded and not yet answered
typedef std::tuple<uint32_t, uint32_t, uint16_t> call_key;

std::string socket_path = UBUS_UNIX_SOCKET;
struct uloop_fd listen_fd;
// A zero-delay timeout armed by client_fail, so clients are freed from the loop and not inside a
// callback that still uses them.
struct uloop_timeout reaper;

// One id space shared by clients, objects and types, so no id names two things at once.
std::set<uint32_t> used_ids;
std::unordered_map<uint32_t, client *> clients;
std::unordered_map<uint32_t, object *> objects;
// Ordered, so handle_lookup can walk a prefix from lower_bound, and a full listing comes out
// sorted by path.
std::map<std::string, object *> paths;
std::unordered_map<uint32_t, obj_type *> types;
std::vector<event_reg> event_regs;
std::set<call_key> calls;
// Clients marked by client_fail and not yet freed by reap.
std::vector<client *> broken_clients;
// Wraps from 65535 back to 0 as a uint16_t.
uint16_t event_seq;
uint64_t rng_state;

// Shared scratch buffer. Every user calls blob_buf_init first. send_msg copies b.head into a
// vector, so b can be reused as soon as a send returns.
struct blob_buf b;

uint32_t next_random()
{
	// xorshift64*: ids only need to be hard to reuse by accident
	rng_state ^= rng_state >> 12;
	rng_state ^= rng_state << 25;
	rng_state ^= rng_state >> 27;
	return (uint32_t) ((rng_state * 0x2545F4914F6CDD1DULL) >> 32);
}

// Draws random ids until one is at least UBUS_SYSTEM_OBJECT_MAX and not already in used_ids. The
// insert both tests and reserves the id, so the same id cannot go to two things.
uint32_t alloc_id()
{
	for (;;) {
		uint32_t id = next_random();

		if (id >= UBUS_SYSTEM_OBJECT_MAX && used_ids.insert(id).second)
			return id;
	}
}

void free_id(uint32_t id)
{
	used_ids.erase(id);
}

// ---- sending ----

void client_fail(client *cl);

// Writes queued messages until the queue is empty or the socket would block. It returns false only
// on a hard send error; EAGAIN leaves the rest queued for the write watch.
bool flush(client *cl)
{
	while (!cl->outq.empty()) {
		out_msg &m = cl->outq.front();
		struct iovec iov = { m.bytes.data() + cl->out_off, m.bytes.size() - cl->out_off };
		struct msghdr mh = {};
		char cbuf[CMSG_SPACE(sizeof(int))];

		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		// A descriptor is attached only to the first sendmsg of its message.
		if (m.fd >= 0) {
			memset(cbuf, 0, sizeof(cbuf));
			mh.msg_control = cbuf;
			mh.msg_controllen = sizeof(cbuf);
			struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
			cm->cmsg_level = SOL_SOCKET;
			cm->cmsg_type = SCM_RIGHTS;
			cm->cmsg_len = CMSG_LEN(sizeof(int));
			memcpy(CMSG_DATA(cm), &m.fd, sizeof(int));
		}
		// With MSG_NOSIGNAL, a peer that has closed shows up as an error from sendmsg and not as
		// SIGPIPE.
		ssize_t n = sendmsg(cl->sock.fd.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return true;
			return false;
		}
		// Once any byte has been sent, the kernel has the descriptor. Closing our copy and setting
		// -1 keeps a retry after a partial write from passing it a second time.
		if (m.fd >= 0) {
			close(m.fd);
			m.fd = -1;
		}
		// Example: for a 100-byte message of which sendmsg takes 60, out_off becomes 60; the next
		// pass sends the other 40 from offset 60 and then pops the message.
		cl->out_off += n;
		if (cl->out_off == m.bytes.size()) {
			cl->out_bytes -= m.bytes.size();
			cl->out_off = 0;
			cl->outq.pop_front();
		}
	}
	return true;
}

// Asks for write readiness only while something is queued, and calls uloop_fd_add only when the
// wanted flags differ from the current ones or the descriptor is not registered.
void update_watch(client *cl)
{
	unsigned int flags = ULOOP_READ;

	if (!cl->outq.empty())
		flags |= ULOOP_WRITE;
	if (cl->sock.fd.flags != flags || !cl->sock.fd.registered)
		uloop_fd_add(&cl->sock.fd, flags);
}

// Queues a ready-made message (header + body); takes `fd`.
void send_raw(client *cl, std::vector<uint8_t> &&bytes, int fd = -1)
{
	// A broken client gets nothing, but a descriptor passed in is still closed, since send_raw
	// owns it.
	if (cl->broken) {
		if (fd >= 0)
			close(fd);
		return;
	}
	// The size is added before the check, so the message that pushes the total over 32 MiB
	// (33554432 bytes) is the one that fails the client.
	cl->out_bytes += bytes.size();
	cl->outq.push_back(out_msg{std::move(bytes), fd});
	if (cl->out_bytes > max_backlog) {
		client_fail(cl);
		return;
	}
	// Sends at once only when the queue was empty. Otherwise a write watch is already set and
	// client_cb flushes in order.
	if (cl->outq.size() == 1) {
		if (!flush(cl)) {
			client_fail(cl);
			return;
		}
		if (!cl->outq.empty())
			update_watch(cl);
	}
}

// Builds the header with seq and peer in big-endian order, then copies the raw blob. blob_raw_len
// counts the blob's own attribute header, so that header travels too.
std::vector<uint8_t> make_msg(int type, uint16_t seq, uint32_t peer, const struct blob_attr *data)
{
	struct ubus_msghdr hdr;
	size_t len = blob_raw_len(data);
	std::vector<uint8_t> v(sizeof(hdr) + len);

	hdr.version = 0;
	hdr.type = type;
	hdr.seq = cpu_to_be16(seq);
	hdr.peer = cpu_to_be32(peer);
	memcpy(v.data(), &hdr, sizeof(hdr));
	memcpy(v.data() + sizeof(hdr), data, len);
	return v;
}

void send_msg(client *cl, int type, uint16_t seq, uint32_t peer, const struct blob_attr *data, int fd = -1)
{
	send_raw(cl, make_msg(type, seq, peer, data), fd);
}

void send_status(client *cl, uint16_t seq, uint32_t peer, int status)
{
	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_STATUS, status);
	send_msg(cl, UBUS_MSG_STATUS, seq, peer, b.head);
}

// Broken clients count as absent, so no reply or event is routed to a client that waits for the
// reaper.
client *find_client(uint32_t id)
{
	auto it = clients.find(id);

	if (it == clients.end() || it->second->broken)
		return nullptr;
	return it->second;
}

object *find_object(uint32_t id)
{
	auto it = objects.find(id);

	return it == objects.end() ? nullptr : it->second;
}

// ---- events ----

bool pattern_match(const event_reg &r, const char *id)
{
	// A registration of "*" leaves an empty partial pattern, which matches every id. Example:
	// "network.*" is stored as "network." and matches "network.interface".
	if (r.partial)
		return !strncmp(id, r.pattern.c_str(), r.pattern.size());
	return r.pattern == id;
}

// Sends event `id` with the table payload `data` to every matching
// subscriber except the sender's own objects.
void deliver_event(client *sender, const char *id, const void *data, size_t len)
{
	// Builds one INVOKE template, then copies it for each subscriber and patches only seq and the
	// object id.
	struct blob_buf eb = {};
	std::set<uint32_t> seen;
	std::vector<uint8_t> proto;

	blob_buf_init(&eb, 0);
	blob_put_int32(&eb, UBUS_ATTR_OBJID, 0);
	blob_put_string(&eb, UBUS_ATTR_METHOD, id);
	blob_put(&eb, UBUS_ATTR_DATA, data, len);
	proto = make_msg(UBUS_MSG_INVOKE, 0, 0, eb.head);
	blob_buf_free(&eb);

	// offset of the OBJID payload: header, body attribute, OBJID attribute
	const size_t objid_off = sizeof(struct ubus_msghdr) + 2 * sizeof(struct blob_attr);

	// a send can fail a client, but failing only marks it: the list stays put
	for (size_t i = 0; i < event_regs.size(); i++) {
		const event_reg &r = event_regs[i];

		if (!pattern_match(r, id))
			continue;
		object *obj = find_object(r.obj);
		// sender is null for events the daemon sends itself, so none of those is skipped as the
		// sender's own.
		if (!obj || obj->owner == sender || obj->owner->broken)
			continue;
		// An object with several matching patterns gets the event once.
		if (!seen.insert(obj->id).second)
			continue;

		std::vector<uint8_t> m = proto;
		// Each delivery gets its own sequence number. Offset 2 is the seq field, after the
		// one-byte version and type.
		uint16_t seq = cpu_to_be16(++event_seq);
		uint32_t oid = cpu_to_be32(obj->id);
		memcpy(m.data() + 2, &seq, sizeof(seq));
		memcpy(m.data() + objid_off, &oid, sizeof(oid));
		send_raw(obj->owner, std::move(m));
	}
}

// Announces an object under its id and path. With no sender, the owner's other objects can receive
// it as well.
void object_event(const char *type, object *obj)
{
	struct blob_buf eb = {};

	blob_buf_init(&eb, 0);
	blobmsg_add_u32(&eb, "id", obj->id);
	blobmsg_add_string(&eb, "path", obj->path.c_str());
	deliver_event(nullptr, type, blob_data(eb.head), blob_len(eb.head));
	blob_buf_free(&eb);
}

// Only the owner may register patterns for an object. A duplicate registration returns success
// without adding a second entry.
int event_register(client *cl, struct blob_attr *data)
{
	enum { R_OBJECT, R_PATTERN, __R_MAX };
	static const struct blobmsg_policy policy[__R_MAX] = {
		[R_OBJECT] = { "object", BLOBMSG_TYPE_INT32 },
		[R_PATTERN] = { "pattern", BLOBMSG_TYPE_STRING },
	};
	struct blob_attr *tb[__R_MAX];

	blobmsg_parse(policy, __R_MAX, tb, blob_data(data), blob_len(data));
	if (!tb[R_OBJECT] || !tb[R_PATTERN])
		return UBUS_STATUS_INVALID_ARGUMENT;

	object *obj = find_object(blobmsg_get_u32(tb[R_OBJECT]));
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (obj->owner != cl)
		return UBUS_STATUS_PERMISSION_DENIED;

	event_reg r;
	r.obj = obj->id;
	r.pattern = blobmsg_get_string(tb[R_PATTERN]);
	// A lone "*" becomes an empty partial pattern.
	r.partial = !r.pattern.empty() && r.pattern.back() == '*';
	if (r.partial)
		r.pattern.pop_back();
	for (const event_reg &e : event_regs) {
		if (e.obj == r.obj && e.pattern == r.pattern && e.partial == r.partial)
			return 0;
	}
	event_regs.push_back(r);
	return 0;
}

int event_send(client *cl, struct blob_attr *data)
{
	enum { S_ID, S_DATA, __S_MAX };
	static const struct blobmsg_policy policy[__S_MAX] = {
		[S_ID] = { "id", BLOBMSG_TYPE_STRING },
		[S_DATA] = { "data", BLOBMSG_TYPE_TABLE },
	};
	struct blob_attr *tb[__S_MAX];

	blobmsg_parse(policy, __S_MAX, tb, blob_data(data), blob_len(data));
	if (!tb[S_ID] || !tb[S_DATA])
		return UBUS_STATUS_INVALID_ARGUMENT;

	// Passes the contents of the data table without its own header; deliver_event wraps them again
	// as UBUS_ATTR_DATA.
	deliver_event(cl, blobmsg_get_string(tb[S_ID]), blobmsg_data(tb[S_DATA]),
		      blobmsg_data_len(tb[S_DATA]));
	return 0;
}

// Serves the system event object locally. The status it returns reaches the caller as a STATUS
// message through dispatch.
int event_object_call(client *cl, const char *method, struct blob_attr *data)
{
	if (!data)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!strcmp(method, "register"))
		return event_register(cl, data);
	if (!strcmp(method, "send"))
		return event_send(cl, data);
	return UBUS_STATUS_INVALID_COMMAND;
}

// ---- objects ----

void type_put(obj_type *t)
{
	// Accepts null for untyped objects. The type is erased, its id released and the type deleted
	// only when refs reaches zero.
	if (!t || --t->refs > 0)
		return;
	types.erase(t->id);
	free_id(t->id);
	delete t;
}

// Pending calls are answered first, then the object's event registrations are dropped, so its own
// removal event does not reach it. obj stays valid until the delete at the end.
void object_remove(object *obj)
{
	// calls still waiting on this object will never be answered
	for (auto it = calls.begin(); it != calls.end();) {
		if (std::get<1>(*it) != obj->id) {
			++it;
			continue;
		}
		client *caller = find_client(std::get<0>(*it));
		if (caller) {
			// The STATUS carries the caller's original seq with the object id as peer, the same
			// form handle_response uses when it forwards replies.
			blob_buf_init(&b, 0);
			blob_put_int32(&b, UBUS_ATTR_STATUS, UBUS_STATUS_NOT_FOUND);
			blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
			send_msg(caller, UBUS_MSG_STATUS, std::get<2>(*it), obj->id, b.head);
		}
		it = calls.erase(it);
	}

	// The index moves on only when nothing was erased, so neighbouring entries are not skipped.
	for (size_t i = 0; i < event_regs.size();) {
		if (event_regs[i].obj == obj->id)
			event_regs.erase(event_regs.begin() + i);
		else
			i++;
	}

	objects.erase(obj->id);
	obj->owner->objects.erase(obj->id);
	if (obj->has_path) {
		paths.erase(obj->path);
		// The entry is already gone from paths, but obj->path is still readable because obj is
		// deleted only below.
		object_event("ubus.object.remove", obj);
	}
	type_put(obj->type);
	free_id(obj->id);
	delete obj;
}

// Each top-level entry must be a table with a non-empty name, such as a method name mapped to its
// argument table.
bool signature_ok(struct blob_attr *sig)
{
	const char *p = (const char *) blob_data(sig);
	size_t rem = blob_len(sig);

	// already checked as blobmsg: only the top level must be named tables
	while (rem >= sizeof(struct blob_attr)) {
		const struct blob_attr *a = (const struct blob_attr *) p;

		if (blob_id(a) != BLOBMSG_TYPE_TABLE || !blobmsg_name(a)[0])
			return false;
		size_t pad = blob_pad_len(a);
		// The last attribute may be shorter than its padded length. Stopping here keeps rem from
		// wrapping below zero.
		if (pad >= rem)
			break;
		p += pad;
		rem -= pad;
	}
	return true;
}

// A signature creates a fresh type. An OBJTYPE reuses an existing type and adds a reference. With
// neither, the object is untyped. Returning 0 makes dispatch add STATUS 0 after the DATA reply.
int handle_add_object(client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
	obj_type *type = nullptr;
	bool new_type = false;

	if (tb[UBUS_ATTR_SIGNATURE]) {
		if (!signature_ok(tb[UBUS_ATTR_SIGNATURE]))
			return UBUS_STATUS_INVALID_ARGUMENT;
		type = new obj_type();
		type->id = alloc_id();
		type->refs = 1;
		const uint8_t *s = (const uint8_t *) blob_data(tb[UBUS_ATTR_SIGNATURE]);
		type->signature.assign(s, s + blob_len(tb[UBUS_ATTR_SIGNATURE]));
		types[type->id] = type;
		new_type = true;
	} else if (tb[UBUS_ATTR_OBJTYPE]) {
		auto it = types.find(blob_get_u32(tb[UBUS_ATTR_OBJTYPE]));
		if (it == types.end())
			return UBUS_STATUS_INVALID_ARGUMENT;
		type = it->second;
		type->refs++;
	}

	const char *path = tb[UBUS_ATTR_OBJPATH] ? (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]) : nullptr;
	if (path) {
		// a client that is gone but not yet reaped must not keep its names
		auto it = paths.find(path);
		// A path held by a broken client is freed here, so a restarting owner can register it
		// again before the reaper runs.
		if (it != paths.end() && it->second->owner->broken)
			object_remove(it->second);
	}
	if (path && (!path[0] || paths.count(path))) {
		// Drops the reference taken above; for a type created by this call, that frees it again.
		type_put(type);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}

	object *obj = new object();
	obj->id = alloc_id();
	obj->has_path = path != nullptr;
	obj->path = path ? path : "";
	obj->owner = cl;
	obj->type = type;
	objects[obj->id] = obj;
	cl->objects.insert(obj->id);
	if (path)
		paths[obj->path] = obj;

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	if (new_type)
		blob_put_int32(&b, UBUS_ATTR_OBJTYPE, type->id);
	// The reply is queued before the add event goes out to subscribers.
	send_msg(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);

	if (path)
		object_event("ubus.object.add", obj);
	return 0;
}

// OBJTYPE is reported when this object holds the last reference, because object_remove then frees
// that type.
int handle_remove_object(client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
	if (!tb[UBUS_ATTR_OBJID])
		return UBUS_STATUS_INVALID_ARGUMENT;
	object *obj = find_object(blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (obj->owner != cl)
		return UBUS_STATUS_PERMISSION_DENIED;

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	if (obj->type && obj->type->refs == 1)
		blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
	send_msg(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);

	object_remove(obj);
	return 0;
}

// Untyped objects are reported with type 0 and an empty signature.
void send_object_data(client *cl, struct ubus_msghdr *hdr, object *obj)
{
	blob_buf_init(&b, 0);
	blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->path.c_str());
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type ? obj->type->id : 0);
	if (obj->type)
		blob_put(&b, UBUS_ATTR_SIGNATURE, obj->type->signature.data(), obj->type->signature.size());
	else
		blob_put(&b, UBUS_ATTR_SIGNATURE, nullptr, 0);
	send_msg(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, b.head);
}

// Without a path it lists every named object. A path ending in '*' gives a prefix scan; any other
// path must match exactly. Each match gets its own DATA, and dispatch adds the final STATUS.
int handle_lookup(client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb)
{
	if (!tb[UBUS_ATTR_OBJPATH]) {
		for (auto &p : paths)
			send_object_data(cl, hdr, p.second);
		return 0;
	}

	std::string path = (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]);
	if (path.empty() || path.back() != '*') {
		auto it = paths.find(path);
		if (it == paths.end())
			return UBUS_STATUS_NOT_FOUND;
		send_object_data(cl, hdr, it->second);
		return 0;
	}

	path.pop_back();
	bool found = false;
	// Matching keys are contiguous in the sorted map. Example: "network." lists "network.device"
	// and "network.interface" and stops at the first key without that prefix.
	for (auto it = paths.lower_bound(path); it != paths.end(); ++it) {
		if (it->first.compare(0, path.size(), path) != 0)
			break;
		send_object_data(cl, hdr, it->second);
		found = true;
	}
	return found ? 0 : UBUS_STATUS_NOT_FOUND;
}

// Forwards the call to the owner and returns -1, so dispatch sends no STATUS of its own; the
// caller's STATUS comes later from the owner.
int handle_invoke(client *cl, struct ubus_msghdr *hdr, struct blob_attr **tb, int &fd)
{
	if (!tb[UBUS_ATTR_METHOD] || !tb[UBUS_ATTR_OBJID])
		return UBUS_STATUS_INVALID_ARGUMENT;

	uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	const char *method = (const char *) blob_data(tb[UBUS_ATTR_METHOD]);
	if (id == UBUS_SYSTEM_OBJECT_EVENT)
		return event_object_call(cl, method, tb[UBUS_ATTR_DATA]);

	object *obj = find_object(id);
	if (!obj || obj->owner->broken)
		return UBUS_STATUS_NOT_FOUND;

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	blob_put_string(&b, UBUS_ATTR_METHOD, method);
	if (tb[UBUS_ATTR_DATA])
		blob_put(&b, UBUS_ATTR_DATA, blob_data(tb[UBUS_ATTR_DATA]), blob_len(tb[UBUS_ATTR_DATA]));
	// Calls that want no reply are not recorded in calls, so any answer to them is dropped by
	// handle_response.
	bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
	if (no_reply)
		blob_put_int8(&b, UBUS_ATTR_NO_REPLY, 1);

	if (!no_reply)
		calls.insert(call_key(cl->id, obj->id, (uint16_t) hdr->seq));
	// The peer field carries the caller's id, which the owner echoes back. fd is set to -1 because
	// send_msg now owns the descriptor, and dispatch must not close it.
	send_msg(obj->owner, UBUS_MSG_INVOKE, hdr->seq, cl->id, b.head, fd);
	fd = -1;
	return -1;
}

// DATA and STATUS from an object's owner go back to the caller that is
// waiting for them, and to no one else.
void handle_response(client *cl, struct ubus_msghdr *hdr, struct blob_attr *body, struct blob_attr **tb, int &fd)
{
	// Malformed responses are dropped without an answer; dispatch sends no status for them.
	if (!tb[UBUS_ATTR_OBJID])
		return;
	if (hdr->type == UBUS_MSG_STATUS && !tb[UBUS_ATTR_STATUS])
		return;
	if (hdr->type == UBUS_MSG_DATA && !tb[UBUS_ATTR_DATA])
		return;

	uint32_t id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	object *obj = find_object(id);
	// Only the owner of the object may answer for it.
	if (!obj || obj->owner != cl)
		return;

	// In a response, peer holds the caller id that handle_invoke put there.
	call_key key((uint32_t) hdr->peer, id, (uint16_t) hdr->seq);
	auto it = calls.find(key);
	if (it == calls.end())
		return;
	// DATA may come several times before the final STATUS; only the STATUS ends the call.
	if (hdr->type == UBUS_MSG_STATUS)
		calls.erase(it);

	client *caller = find_client(hdr->peer);
	if (!caller)
		return;
	// The body is forwarded unchanged, with the object id as peer.
	send_msg(caller, hdr->type, hdr->seq, id, body, fd);
	fd = -1;
}

// ---- receiving ----

void dispatch(client *cl, struct ubus_msghdr *hdr, struct blob_attr *body, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];
	int ret;

	// A malformed message fails the client instead of getting an error status. DATA and SIGNATURE
	// are checked all the way down as blobmsg.
	if (!ubus_wire_parse(body, tb) ||
	    (tb[UBUS_ATTR_DATA] && !ubus_wire_blobmsg_ok(blob_data(tb[UBUS_ATTR_DATA]), blob_len(tb[UBUS_ATTR_DATA]), 0)) ||
	    (tb[UBUS_ATTR_SIGNATURE] &&
	     !ubus_wire_blobmsg_ok(blob_data(tb[UBUS_ATTR_SIGNATURE]), blob_len(tb[UBUS_ATTR_SIGNATURE]), 0))) {
		if (fd >= 0)
			close(fd);
		client_fail(cl);
		return;
	}

	switch (hdr->type) {
	case UBUS_MSG_PING:
		// PING is echoed back as DATA, followed by STATUS 0.
		send_msg(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, body);
		ret = 0;
		break;
	case UBUS_MSG_LOOKUP:
		ret = handle_lookup(cl, hdr, tb);
		break;
	case UBUS_MSG_INVOKE:
		ret = handle_invoke(cl, hdr, tb, fd);
		break;
	case UBUS_MSG_ADD_OBJECT:
		ret = handle_add_object(cl, hdr, tb);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		ret = handle_remove_object(cl, hdr, tb);
		break;
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_response(cl, hdr, body, tb, fd);
		// A response never gets a status of its own.
		ret = -1;
		break;
	case UBUS_MSG_SUBSCRIBE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
	case UBUS_MSG_MONITOR:
		ret = UBUS_STATUS_NOT_SUPPORTED;
		break;
	default:
		ret = UBUS_STATUS_INVALID_COMMAND;
		break;
	}
	// Closes any descriptor that no handler took.
	if (fd >= 0)
		close(fd);
	if (ret >= 0)
		send_status(cl, hdr->seq, hdr->peer, ret);
}

// Reads up to `len` more bytes into `buf`; returns bytes read, 0 when the
// socket has nothing now, -1 when the client is gone.
ssize_t read_some(client *cl, void *buf, size_t len)
{
	// Leaves room for eight descriptors in one read; read_some keeps only the first.
	char cbuf[CMSG_SPACE(sizeof(int) * 8)];
	struct iovec iov = { buf, len };
	struct msghdr mh = {};

	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	for (;;) {
		// MSG_CMSG_CLOEXEC keeps received descriptors from being inherited by children.
		ssize_t n = recvmsg(cl->sock.fd.fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
		}
		// A zero-byte read means the peer closed, which is reported as -1.
		if (n == 0)
			return -1;
		for (struct cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
			if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
				continue;
			// Works out the number of descriptors from the control message length minus its
			// header.
			size_t nfd = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			for (size_t i = 0; i < nfd; i++) {
				int fd;
				memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
				// one descriptor per message
				if (cl->rx_fd < 0)
					cl->rx_fd = fd;
				else
					close(fd);
			}
		}
		return n;
	}
}

// Handles up to `batch` messages (all of them when batch < 0).
void client_read(client *cl, int batch)
{
	// Each pass handles at most one message. A batch of -1 drains until the socket is empty or the
	// client breaks.
	for (int i = 0; (batch < 0 || i < batch) && !cl->broken; i++) {
		if (cl->hdr_got < sizeof(cl->hdr)) {
			ssize_t n = read_some(cl, cl->hdr + cl->hdr_got, sizeof(cl->hdr) - cl->hdr_got);
			if (n < 0) {
				client_fail(cl);
				return;
			}
			if (n == 0)
				return;
			cl->hdr_got += n;
			// With only part of the header present, the rest arrives on a later wake-up.
			if (cl->hdr_got < sizeof(cl->hdr))
				return;

			struct ubus_msghdr hdr;
			memcpy(&hdr, cl->hdr, sizeof(hdr));
			hdr.seq = be16_to_cpu(hdr.seq);
			hdr.peer = be32_to_cpu(hdr.peer);
			const struct blob_attr *data = (const struct blob_attr *) (cl->hdr + sizeof(hdr));
			// The header is checked before anything is allocated, so the body can never exceed
			// UBUS_MAX_MSGLEN.
			if (!ubus_wire_hdr_ok(&hdr, data)) {
				client_fail(cl);
				return;
			}
			// Example: a raw length of 4 means an empty body. body_got already equals its size, so
			// the read below is skipped.
			cl->body.assign(blob_raw_len(data), 0);
			memcpy(cl->body.data(), data, sizeof(*data));
			cl->body_got = sizeof(*data);
		}
		if (cl->body_got < cl->body.size()) {
			ssize_t n = read_some(cl, cl->body.data() + cl->body_got, cl->body.size() - cl->body_got);
			if (n < 0) {
				client_fail(cl);
				return;
			}
			if (n == 0)
				return;
			cl->body_got += n;
			if (cl->body_got < cl->body.size())
				return;
		}

		// The header is decoded again from hdr, because the header phase may have finished in an
		// earlier call.
		struct ubus_msghdr hdr;
		memcpy(&hdr, cl->hdr, sizeof(hdr));
		hdr.seq = be16_to_cpu(hdr.seq);
		hdr.peer = be32_to_cpu(hdr.peer);
		std::vector<uint8_t> body;
		// Moves the body out and resets the receive state before dispatch, since dispatch can
		// send, fail the client or start further work.
		body.swap(cl->body);
		int fd = cl->rx_fd;
		cl->rx_fd = -1;
		cl->hdr_got = 0;
		cl->body_got = 0;
		dispatch(cl, &hdr, (struct blob_attr *) body.data(), fd);
	}
}

// Flushes pending output before reading, so queued replies go out ahead of new requests.
void client_cb(struct uloop_fd *u, unsigned int events)
{
	client *cl = container_of(u, client_fd, fd)->cl;

	if (cl->broken)
		return;
	if (events & ULOOP_WRITE) {
		if (!flush(cl)) {
			client_fail(cl);
			return;
		}
		update_watch(cl);
	}
	// after a hang-up the loop has dropped the descriptor: drain it now
	bool hangup = u->eof || u->error || !u->registered;
	client_read(cl, hangup ? -1 : max_batch);
	// After a hang-up the remaining messages have already been handled, so the client is failed
	// here.
	if (!cl->broken && hangup)
		client_fail(cl);
}

// Marks a client as gone: it is neither read nor written again, and the
// reaper releases it from the loop, where no caller holds a reference.
void client_fail(client *cl)
{
	// Safe to call more than once; only the first call queues the client.
	if (cl->broken)
		return;
	cl->broken = true;
	if (cl->sock.fd.registered)
		uloop_fd_delete(&cl->sock.fd);
	broken_clients.push_back(cl);
	// A zero timeout makes reap run on the next loop iteration.
	uloop_timeout_set(&reaper, 0);
}

// Removes the client's objects first (answering pending calls and sending removal events), then
// forgets the calls it made, so later answers to them are dropped. Queued descriptors and the
// socket are closed before the id is released.
void client_free(client *cl)
{
	while (!cl->objects.empty()) {
		object *obj = find_object(*cl->objects.begin());
		if (!obj) {
			cl->objects.erase(cl->objects.begin());
			continue;
		}
		object_remove(obj);
	}
	for (auto it = calls.begin(); it != calls.end();) {
		if (std::get<0>(*it) == cl->id)
			it = calls.erase(it);
		else
			++it;
	}
	for (out_msg &m : cl->outq) {
		if (m.fd >= 0)
			close(m.fd);
	}
	if (cl->rx_fd >= 0)
		close(cl->rx_fd);
	close(cl->sock.fd.fd);
	clients.erase(cl->id);
	free_id(cl->id);
	delete cl;
}

// Frees every client queued by client_fail since the last run.
void reap(struct uloop_timeout *)
{
	while (!broken_clients.empty()) {
		client *cl = broken_clients.back();
		broken_clients.pop_back();
		client_free(cl);
	}
}

// The listening socket is non-blocking, so this accepts until accept fails. Each new client gets a
// fresh id and a HELLO that carries it as peer.
void accept_cb(struct uloop_fd *u, unsigned int)
{
	for (;;) {
		int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR)
				continue;
			return;
		}

		client *cl = new client();
		cl->sock.cl = cl;
		cl->sock.fd.fd = fd;
		cl->sock.fd.cb = client_cb;
		cl->id = alloc_id();
		clients[cl->id] = cl;
		uloop_fd_add(&cl->sock.fd, ULOOP_READ);

		blob_buf_init(&b, 0);
		send_msg(cl, UBUS_MSG_HELLO, 0, cl->id, b.head);
	}
}

// Creates each prefix that ends before a '/', and then the whole path. Example: "/var/run/ubus"
// gives "/var", "/var/run" and "/var/run/ubus". Starting at 1 skips the empty prefix before the
// root.
int mkdirs(const std::string &dir)
{
	for (size_t pos = 1; pos <= dir.size(); pos++) {
		if (pos != dir.size() && dir[pos] != '/')
			continue;
		std::string part = dir.substr(0, pos);
		if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
			return -1;
	}
	return 0;
}

int open_socket(const std::string &path)
{
	struct sockaddr_un sun = {};
	struct stat st;

	// sun_path also needs room for the terminating NUL.
	if (path.size() >= sizeof(sun.sun_path)) {
		fprintf(stderr, "ubusd: socket path too long: %s\n", path.c_str());
		return -1;
	}
	size_t slash = path.rfind('/');
	// slash > 0 skips a socket placed directly under "/".
	if (slash != std::string::npos && slash > 0 && mkdirs(path.substr(0, slash)) < 0) {
		fprintf(stderr, "ubusd: cannot create %s: %s\n", path.substr(0, slash).c_str(), strerror(errno));
		return -1;
	}
	// a stale socket from an earlier run goes; anything else stays
	if (lstat(path.c_str(), &st) == 0) {
		if (!S_ISSOCK(st.st_mode)) {
			fprintf(stderr, "ubusd: %s exists and is not a socket\n", path.c_str());
			return -1;
		}
		unlink(path.c_str());
	}

	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sun.sun_family = AF_UNIX;
	// Copies the path together with its NUL.
	memcpy(sun.sun_path, path.c_str(), path.size() + 1);
	// no access control on the bus: only root may connect
	mode_t old = umask(0177);
	int r = bind(fd, (struct sockaddr *) &sun, sizeof(sun));
	umask(old);
	if (r < 0 || listen(fd, SOMAXCONN) < 0) {
		fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}

void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>]\n"
		"Options:\n"
		"  -s <socket>:\t\tSet the unix domain socket to listen on\n"
		"\n", prog);
}

} // namespace

int main(int argc, char **argv)
{
	int ch;

	// -h and any unknown option print usage and exit 1.
	while ((ch = getopt(argc, argv, "s:h")) != -1) {
		switch (ch) {
		case 's':
			socket_path = optarg;
			break;
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind < argc) {
		usage(argv[0]);
		return 1;
	}

	// Falls back to a seed from the pid and the time when getrandom fails or returns zero. A zero
	// xorshift state would stay zero forever.
	if (getrandom(&rng_state, sizeof(rng_state), 0) != sizeof(rng_state) || !rng_state)
		rng_state = ((uint64_t) getpid() << 32) ^ (uint64_t) time(nullptr) ^ 0x9e3779b97f4a7c15ULL;

	// SIGPIPE is ignored, so writes to a closed client fail with an error instead of stopping the
	// daemon.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGHUP, SIG_IGN);

	int fd = open_socket(socket_path);
	if (fd < 0)
		return 1;

	uloop_init();
	reaper.cb = reap;
	listen_fd.fd = fd;
	listen_fd.cb = accept_cb;
	uloop_fd_add(&listen_fd, ULOOP_READ);

	// Returns once the loop is ended, for example by SIGINT or SIGTERM, which uloop handles.
	uloop_run();

	uloop_fd_delete(&listen_fd);
	close(fd);
	unlink(socket_path.c_str());

	// Client pointers are copied first because client_free erases entries from clients.
	std::vector<client *> all;
	for (auto &c : clients)
		all.push_back(c.second);
	for (client *cl : all) {
		if (!cl->broken)
			client_fail(cl);
	}
	// The loop no longer runs, so reap is called directly to free every client.
	reap(&reaper);
	uloop_timeout_cancel(&reaper);
	blob_buf_free(&b);
	uloop_done();
	return 0;
}
