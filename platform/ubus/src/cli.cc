// ubus: command-line client of the bus. JSON in and out.
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

namespace {

// Message buffer reused by call and send and freed in main.
struct blob_buf b;
// In seconds; -t sets this and listen_timeout together.
int timeout = 30;
// 0 means listen without a time limit.
int listen_timeout;
bool simple_output;
bool verbose;

// ---- JSON to blobmsg ----

bool add_json_element(struct blob_buf *buf, const char *name, json_object *obj);

bool add_json_object(struct blob_buf *buf, json_object *obj)
{
	// Stops at the first member that cannot be converted.
	json_object_object_foreach(obj, key, val) {
		if (!add_json_element(buf, key, val))
			return false;
	}
	return true;
}

// Booleans become INT8. Integers within the signed 32-bit range become INT32 and others INT64, so
// 5 becomes INT32 and 5000000000 becomes INT64. null becomes an UNSPEC field with no value. Array
// elements get no name.
bool add_json_element(struct blob_buf *buf, const char *name, json_object *obj)
{
	void *c;
	bool ok = true;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(buf, name);
		ok = add_json_object(buf, obj);
		// The container is closed even after a failure inside it, so the buffer's nesting stays
		// balanced.
		blobmsg_close_table(buf, c);
		break;
	case json_type_array:
		c = blobmsg_open_array(buf, name);
		for (size_t i = 0, n = json_object_array_length(obj); i < n && ok; i++)
			ok = add_json_element(buf, nullptr, json_object_array_get_idx(obj, i));
		blobmsg_close_array(buf, c);
		break;
	case json_type_string:
		blobmsg_add_string(buf, name, json_object_get_string(obj));
		break;
	case json_type_boolean:
		blobmsg_add_u8(buf, name, json_object_get_boolean(obj));
		break;
	case json_type_int: {
		int64_t v = json_object_get_int64(obj);
		if (v >= INT32_MIN && v <= INT32_MAX)
			blobmsg_add_u32(buf, name, (uint32_t) v);
		else
			blobmsg_add_u64(buf, name, (uint64_t) v);
		break;
	}
	case json_type_double:
		blobmsg_add_double(buf, name, json_object_get_double(obj));
		break;
	case json_type_null:
		blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0);
		break;
	default:
		return false;
	}
	return ok;
}

// Only a JSON object is a valid message.
bool add_json_from_string(struct blob_buf *buf, const char *str)
{
	// The parsed object is released on every path once parsing succeeded.
	json_object *obj = json_tokener_parse(str);
	bool ok = false;

	if (!obj)
		return false;
	if (json_object_get_type(obj) == json_type_object)
		ok = add_json_object(buf, obj);
	json_object_put(obj);
	return ok;
}

// ---- blobmsg to JSON text ----

struct json_out {
	std::string s;
	bool indent;
	// Current tab depth when indenting.
	int level;
	bool type_names; // list -v: policy types instead of values
};

void separator(json_out &o)
{
	// One-line mode emits no separators at all.
	if (!o.indent)
		return;
	o.s += '\n';
	o.s.append(o.level, '\t');
}

void put_string(json_out &o, const char *str)
{
	o.s += '"';
	for (const unsigned char *p = (const unsigned char *) str; *p; p++) {
		switch (*p) {
		case '\b': o.s += "\\b"; break;
		case '\n': o.s += "\\n"; break;
		case '\t': o.s += "\\t"; break;
		case '\r': o.s += "\\r"; break;
		case '"': o.s += "\\\""; break;
		case '\\': o.s += "\\\\"; break;
		case '/': o.s += "\\/"; break;
		default:
			if (*p < ' ') {
				char buf[8];
				snprintf(buf, sizeof(buf), "\\u%04x", *p);
				o.s += buf;
			} else {
				o.s += (char) *p;
			}
		}
	}
	o.s += '"';
}

void put_list(json_out &o, const struct blob_attr *data, size_t len, bool array);

const char *type_name(const struct blob_attr *attr)
{
	// In list signatures each parameter is an INT32 holding a blobmsg type code, and only these
	// are mapped to names. Other attributes return null and are printed as values.
	if (blob_id(attr) != BLOBMSG_TYPE_INT32)
		return nullptr;
	switch (blobmsg_get_u32((struct blob_attr *) attr)) {
	case BLOBMSG_TYPE_INT8: return "\"Boolean\"";
	case BLOBMSG_TYPE_INT32: return "\"Integer\"";
	case BLOBMSG_TYPE_STRING: return "\"String\"";
	case BLOBMSG_TYPE_ARRAY: return "\"Array\"";
	case BLOBMSG_TYPE_TABLE: return "\"Table\"";
	default: return "\"(unknown)\"";
	}
}

void put_element(json_out &o, const struct blob_attr *attr, bool array)
{
	char buf[64];
	void *data = blobmsg_data(attr);

	if (!blobmsg_check_attr(attr, false))
		return;
	// Names are printed only inside tables, and empty names are left out.
	if (!array && blobmsg_name(attr)[0]) {
		put_string(o, blobmsg_name(attr));
		o.s += o.indent ? ": " : ":";
	}
	if (o.type_names) {
		const char *t = type_name(attr);
		if (t) {
			o.s += t;
			return;
		}
	}
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		o.s += "null";
		return;
	case BLOBMSG_TYPE_INT8:
		// INT8 is printed as a JSON boolean, matching how booleans are added.
		o.s += *(uint8_t *) data ? "true" : "false";
		return;
	case BLOBMSG_TYPE_INT16:
		snprintf(buf, sizeof(buf), "%" PRId16, (int16_t) blobmsg_get_u16((struct blob_attr *) attr));
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(buf, sizeof(buf), "%" PRId32, (int32_t) blobmsg_get_u32((struct blob_attr *) attr));
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(buf, sizeof(buf), "%" PRId64, (int64_t) blobmsg_get_u64((struct blob_attr *) attr));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		snprintf(buf, sizeof(buf), "%lf", blobmsg_get_double((struct blob_attr *) attr));
		break;
	case BLOBMSG_TYPE_STRING:
		put_string(o, (const char *) data);
		return;
	case BLOBMSG_TYPE_ARRAY:
		put_list(o, (const struct blob_attr *) data, blobmsg_data_len(attr), true);
		return;
	case BLOBMSG_TYPE_TABLE:
		put_list(o, (const struct blob_attr *) data, blobmsg_data_len(attr), false);
		return;
	default:
		return;
	}
	o.s += buf;
}

void put_list(json_out &o, const struct blob_attr *data, size_t len, bool array)
{
	const struct blob_attr *pos;
	size_t rem = len;
	bool first = true;

	o.s += array ? '[' : '{';
	// The level is raised before the first separator, so members sit one tab deeper than the
	// brackets. Example: {"a":1} at level 0 comes out as "{", newline, tab, "a": 1, newline, "}".
	o.level++;
	separator(o);
	__blob_for_each_attr(pos, data, rem) {
		if (!first) {
			o.s += ',';
			separator(o);
		}
		put_element(o, pos, array);
		first = false;
	}
	o.level--;
	separator(o);
	o.s += array ? ']' : '}';
}

// The payload of `attr` as a JSON object; indent < 0 means one line.
std::string format_table(const struct blob_attr *attr, int indent)
{
	// indent sets both whether lines are broken and the starting depth.
	json_out o{std::string(), indent >= 0, indent >= 0 ? indent : 0, false};

	// The attribute's whole payload is read as a list of named attributes.
	put_list(o, (const struct blob_attr *) blob_data(attr), blob_len(attr), false);
	return o.s;
}

// ---- commands ----

void list_cb(struct ubus_context *, struct ubus_object_data *obj, void *)
{
	struct blob_attr *cur;
	size_t rem;

	// Without -v only paths are printed. With -v the object id is shown in hex, with each
	// signature entry on its own line and parameters rendered as type names.
	if (!verbose) {
		printf("%s\n", obj->path);
		return;
	}
	printf("'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(cur, obj->signature, rem) {
		json_out o{std::string(), false, 0, true};
		put_element(o, cur, false);
		printf("\t%s\n", o.s.c_str());
	}
}

int cmd_list(struct ubus_context *ctx, int argc, char **argv)
{
	// -2 makes main print the usage text.
	if (argc > 1)
		return -2;
	return ubus_lookup(ctx, argc == 1 ? argv[0] : nullptr, list_cb, nullptr);
}

void call_data_cb(struct ubus_request *, int, struct blob_attr *msg)
{
	if (!msg)
		return;
	// -S prints the reply on one line; otherwise it is indented from depth 0.
	printf("%s\n", format_table(msg, simple_output ? -1 : 0).c_str());
}

int cmd_call(struct ubus_context *ctx, int argc, char **argv)
{
	uint32_t id;
	int ret;

	if (argc < 2 || argc > 3)
		return -2;
	// Without message data the call carries an empty table.
	blob_buf_init(&b, 0);
	if (argc == 3 && !add_json_from_string(&b, argv[2])) {
		if (!simple_output)
			fprintf(stderr, "Failed to parse message data\n");
		// -1 is not a ubus error code, so main adds nothing further.
		return -1;
	}
	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;
	// The timeout is given in seconds and passed in milliseconds.
	return ubus_invoke(ctx, id, argv[1], b.head, call_data_cb, nullptr, timeout * 1000);
}

void event_cb(struct ubus_context *, struct ubus_event_handler *, const char *type, struct blob_attr *msg)
{
	printf("{ \"%s\": %s }\n", type, format_table(msg, -1).c_str());
	// Flushed so each event appears at once when output is piped.
	fflush(stdout);
}

void listen_timeout_cb(struct uloop_timeout *)
{
	uloop_end();
}

int cmd_listen(struct ubus_context *ctx, int argc, char **argv)
{
	static struct ubus_event_handler listener;
	struct uloop_timeout t = {};
	const char *event = "*";
	int ret = 0;

	memset(&listener, 0, sizeof(listener));
	listener.cb = event_cb;
	// With no arguments the loop runs once, for the pattern "*". Otherwise the same handler is
	// registered once for each pattern given.
	for (int i = 0; i < argc || (i == 0 && argc == 0); i++) {
		if (argc)
			event = argv[i];
		ret = ubus_register_event_handler(ctx, &listener, event);
		if (ret)
			break;
	}
	if (ret) {
		if (!simple_output)
			fprintf(stderr, "Error while registering for event '%s': %s\n", event, ubus_strerror(ret));
		return -1;
	}

	uloop_init();
	ubus_add_uloop(ctx);
	t.cb = listen_timeout_cb;
	if (listen_timeout)
		uloop_timeout_set(&t, listen_timeout * 1000);
	uloop_run();
	// t lives on the stack, so it is taken off the timeout list before returning.
	uloop_timeout_cancel(&t);
	uloop_done();
	return 0;
}

int cmd_send(struct ubus_context *ctx, int argc, char **argv)
{
	if (argc < 1 || argc > 2)
		return -2;
	blob_buf_init(&b, 0);
	if (argc == 2 && !add_json_from_string(&b, argv[1])) {
		if (!simple_output)
			fprintf(stderr, "Failed to parse message data\n");
		return -1;
	}
	return ubus_send_event(ctx, argv[0], b.head);
}

int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - listen [<path>...]\t\t\tListen for events\n"
		" - send <type> [<message>]\t\tSend an event\n"
		"\n", prog);
	return 1;
}

struct command {
	const char *name;
	int (*cb)(struct ubus_context *ctx, int argc, char **argv);
};

const command commands[] = {
	{ "list", cmd_list },
	{ "call", cmd_call },
	{ "listen", cmd_listen },
	{ "send", cmd_send },
};

} // namespace

int main(int argc, char **argv)
{
	const char *progname = argv[0];
	const char *socket = nullptr;
	struct ubus_context *ctx;
	int ch, ret;

	while ((ch = getopt(argc, argv, "vs:t:S")) != -1) {
		switch (ch) {
		case 's':
			socket = optarg;
			break;
		case 't':
			// -t sets both the call timeout and the listen limit.
			listen_timeout = atoi(optarg);
			timeout = listen_timeout;
			break;
		case 'S':
			simple_output = true;
			break;
		case 'v':
			verbose = true;
			break;
		default:
			return usage(progname);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return usage(progname);

	const command *cmd = nullptr;
	// There is no break, but the command names are distinct, so at most one matches.
	for (const command &c : commands) {
		if (!strcmp(c.name, argv[0]))
			cmd = &c;
	}
	if (!cmd) {
		usage(progname);
		return -2;
	}

	ctx = ubus_connect(socket);
	if (!ctx) {
		if (!simple_output)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}

	ret = cmd->cb(ctx, argc - 1, argv + 1);
	// Positive values are ubus status codes and -2 asks for usage. -1 has already been reported.
	// The value becomes the exit status.
	if (ret > 0 && !simple_output)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	else if (ret == -2)
		usage(progname);

	ubus_free(ctx);
	blob_buf_free(&b);
	return ret;
}
