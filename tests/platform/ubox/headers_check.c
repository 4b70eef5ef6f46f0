/* Built as strict C11: the public headers must not need GNU C. */
#include <libubox/list.h>
#include <libubox/safe_list.h>
#include <libubox/utils.h>
#include <libubox/uloop.h>
#include <libubox/runqueue.h>
#include <libubox/blob.h>
#include <libubox/blobmsg.h>

static RUNQUEUE(check_queue, 1);

int ubox_headers_check_c(struct blob_attr *msg);
int ubox_headers_check_c(struct blob_attr *msg)
{
	struct blob_attr *cur;
	size_t rem;
	int n = check_queue.max_running_tasks;

	blobmsg_for_each_attr(cur, msg, rem)
		n++;
	return n;
}
