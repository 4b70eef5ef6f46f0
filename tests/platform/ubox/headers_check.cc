// Built as gnu++17 the way the daemons include the headers.
extern "C" {
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/runqueue.h>
#include <libubox/blobmsg.h>
}

static RUNQUEUE(check_queue, 1);

struct check_item {
	list_head list;
	int value;
};

int ubox_headers_check_cxx(blob_attr *msg);
int ubox_headers_check_cxx(blob_attr *msg)
{
	static const blobmsg_policy policy[] = {{"a", BLOBMSG_TYPE_STRING}};
	static uloop_timeout timer = {};
	blob_attr *tb[1], *cur;
	check_item *item;
	LIST_HEAD(items);
	// items is freshly initialised and empty, so the list loop adds nothing. rem is an int here,
	// where the C check uses size_t.
	int rem, n = check_queue.max_running_tasks + timer.pending;

	list_for_each_entry(item, &items, list)
		n += item->value;
	// The parse result is not used; the call only has to compile under C++ rules.
	blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
	blob_for_each_attr(cur, msg, rem)
		n++;
	return n;
}
