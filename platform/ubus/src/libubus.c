/*
 * Client side of the bus: connection, requests, object dispatch, events.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/uio.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "libubus.h"
#include "wire.h"

/* message buffer shared by the library's calls; each call fills and sends it */
static struct blob_buf b;

/* A queued copy of an INVOKE that arrived while a call was nested: hdr.data points just past this
   struct, into the same malloc block, so one free releases both. */
struct pending_msg {
	struct list_head list;
	struct ubus_msghdr_buf hdr;
};

/* Wraps a request so lookup_cb can get back to the user's handler with container_of; req must stay
   the first member reached through that macro. */
struct lookup_request {
	struct ubus_request req;
	ubus_lookup_handler_t cb;
};

/* Indexed by status code; any code without an entry is left NULL, and ubus_strerror treats it as
   unknown. */
static const char *const status_text[__UBUS_STATUS_LAST] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	/* A single static buffer, so the text for an unknown code is overwritten by the next such call
	   and is not reentrant. */
	static char buf[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST && status_text[error])
		return status_text[error];
	/* For example, -5 gives "Unknown error: -5", and the same happens for a code inside the range
	   whose table entry is empty. */
	snprintf(buf, sizeof(buf), "Unknown error: %d", error);
	return buf;
}

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* A monotonic clock, so deadlines are not moved by changes to wall time; tv_sec 3 and tv_nsec
	   250000000 give 3250. */
	return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- sending ---- */

static int wait_fd(int fd, short events, int timeout)
{
	struct pollfd pfd = { .fd = fd, .events = events };

	return poll(&pfd, 1, timeout);
}

/* writes the whole iovec; the descriptor (if any) rides on the first byte */
static int write_all(int sock, struct iovec *iov, int iovcnt, int fd)
{
	char cbuf[CMSG_SPACE(sizeof(int))];
	ssize_t n;

	for (;;) {
		struct msghdr mh = { .msg_iov = iov, .msg_iovlen = iovcnt };

		if (fd >= 0) {
			struct cmsghdr *cm;

			memset(cbuf, 0, sizeof(cbuf));
			mh.msg_control = cbuf;
			mh.msg_controllen = sizeof(cbuf);
			cm = CMSG_FIRSTHDR(&mh);
			cm->cmsg_level = SOL_SOCKET;
			cm->cmsg_type = SCM_RIGHTS;
			cm->cmsg_len = CMSG_LEN(sizeof(int));
			memcpy(CMSG_DATA(cm), &fd, sizeof(int));
		}
		/* MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. */
		n = sendmsg(sock, &mh, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				/* The socket is non-blocking after connect, so a full send buffer is waited out
				   with an unbounded poll and then retried. */
				wait_fd(sock, POLLOUT, -1);
				continue;
			}
			return -1;
		}
		/* The descriptor went out with the first successful chunk, so it is cleared to keep
		   retries from sending it a second time. */
		fd = -1;
		/* Skips fully written entries. With lengths 8 and 20 and n = 12, the first is dropped,
		   leaving n = 4, and the second then starts 4 bytes in with 16 left. */
		while (iovcnt > 0 && (size_t) n >= iov->iov_len) {
			n -= iov->iov_len;
			iov++;
			iovcnt--;
		}
		if (!iovcnt)
			return 0;
		iov->iov_base = (char *) iov->iov_base + n;
		iov->iov_len -= n;
	}
}

/* The descriptor passed in is owned from here on: it is closed after the send whether the send
   worked or not. */
static int send_msg(struct ubus_context *ctx, uint32_t seq, struct blob_attr *msg,
		    int cmd, uint32_t peer, int fd)
{
	struct ubus_msghdr hdr;
	struct blob_attr empty;
	struct iovec iov[2];
	int ret;

	hdr.version = 0;
	hdr.type = cmd;
	hdr.seq = cpu_to_be16((uint16_t) seq);
	hdr.peer = cpu_to_be32(peer);

	/* A NULL payload is sent as an attribute that holds only its own header, so the peer always
	   gets a body. */
	if (!msg) {
		empty.id_len = cpu_to_be32(sizeof(empty));
		msg = &empty;
	}
	iov[0].iov_base = &hdr;
	iov[0].iov_len = sizeof(hdr);
	iov[1].iov_base = msg;
	iov[1].iov_len = blob_raw_len(msg);

	ret = ctx->sock.fd >= 0 ? write_all(ctx->sock.fd, iov, 2, fd) : -1;
	/* Any send failure marks the connection as ended, which the receive side and
	   ubus_complete_request then see. */
	if (ret < 0)
		ctx->sock.eof = true;
	if (fd >= 0)
		close(fd);
	return ret;
}

/* ---- receiving ---- */

/* reads exactly len bytes; once a message has started, waits for the rest */
static int read_exact(struct ubus_context *ctx, void *buf, size_t len, bool started, int *recv_fd)
{
	size_t got = 0;

	while (got < len) {
		/* Room for up to four descriptors in one read; any further ones are not kept here. */
		char cbuf[CMSG_SPACE(sizeof(int) * 4)];
		struct iovec iov = { .iov_base = (char *) buf + got, .iov_len = len - got };
		struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1 };
		struct cmsghdr *cm;
		ssize_t n;

		if (recv_fd) {
			mh.msg_control = cbuf;
			mh.msg_controllen = sizeof(cbuf);
		}
		n = recvmsg(ctx->sock.fd, &mh, MSG_CMSG_CLOEXEC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				/* Only the first read of a new message may give up when the socket is empty; once
				   bytes have arrived, the rest of the message is waited for. */
				if (!started && !got)
					return 0;
				if (wait_fd(ctx->sock.fd, POLLIN, -1) < 0 && errno != EINTR)
					return -1;
				continue;
			}
			return -1;
		}
		/* A zero-byte read means the peer closed the stream, and that is treated like an error. */
		if (n == 0)
			return -1;
		for (cm = recv_fd ? CMSG_FIRSTHDR(&mh) : NULL; cm; cm = CMSG_NXTHDR(&mh, cm)) {
			int fds[4];
			size_t nfd, i;

			if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
				continue;
			/* Number of descriptors in this control message, limited to the four that fit in fds. */
			nfd = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			if (nfd > 4)
				nfd = 4;
			memcpy(fds, CMSG_DATA(cm), nfd * sizeof(int));
			for (i = 0; i < nfd; i++) {
				/* Only the first descriptor received is handed back; every later one is closed so
				   it cannot leak. */
				if (*recv_fd < 0)
					*recv_fd = fds[i];
				else
					close(fds[i]);
			}
		}
		got += n;
	}
	return 1;
}

/*
 * Reads the next message into ctx->msgbuf. Returns false when nothing is
 * there (or the connection is gone: sock.eof is then set).
 */
static bool get_next_msg(struct ubus_context *ctx, int *recv_fd)
{
	/* The header and the first attribute are read as one unit, because the attribute header gives
	   the length of the rest of the message. */
	struct {
		struct ubus_msghdr hdr;
		struct blob_attr data;
	} hb;
	size_t len;
	int r;

	*recv_fd = -1;
	if (ctx->sock.fd < 0 || ctx->sock.eof)
		return false;

	r = read_exact(ctx, &hb, sizeof(hb), false, recv_fd);
	if (r == 0)
		return false;
	if (r < 0)
		goto broken;

	hb.hdr.seq = be16_to_cpu(hb.hdr.seq);
	hb.hdr.peer = be32_to_cpu(hb.hdr.peer);
	if (!ubus_wire_hdr_ok(&hb.hdr, &hb.data))
		goto broken;

	len = blob_raw_len(&hb.data);
	/* The buffer only grows. It becomes the message length or UBUS_MSG_CHUNK_SIZE, whichever is
	   larger, and it is also created here after process_msg has lent it out. */
	if (!ctx->msgbuf.data || len > ctx->msgbuf_data_len) {
		size_t alloc = len > UBUS_MSG_CHUNK_SIZE ? len : UBUS_MSG_CHUNK_SIZE;
		void *p = realloc(ctx->msgbuf.data, alloc);

		if (!p)
			goto broken;
		ctx->msgbuf.data = p;
		ctx->msgbuf_data_len = alloc;
	}
	ctx->msgbuf.hdr = hb.hdr;
	memcpy(ctx->msgbuf.data, &hb.data, sizeof(hb.data));
	/* The header of the first attribute is already stored; only the bytes after it are read, and
	   no descriptors are accepted for that part. */
	if (len > sizeof(hb.data) &&
	    read_exact(ctx, (char *) ctx->msgbuf.data + sizeof(hb.data),
		       len - sizeof(hb.data), true, NULL) < 0)
		goto broken;
	return true;

broken:
	/* A descriptor that came with a broken message is closed so the caller never sees it. */
	if (*recv_fd >= 0)
		close(*recv_fd);
	*recv_fd = -1;
	ctx->sock.eof = true;
	return false;
}

/* ---- requests ---- */

static int start_request(struct ubus_context *ctx, struct ubus_request *req,
			 struct blob_attr *msg, int cmd, uint32_t peer)
{
	/* Rejected before anything is written to the socket, so an oversized message does not mark the
	   connection as ended. */
	if (msg && blob_pad_len(msg) > UBUS_MAX_MSGLEN)
		return -1;

	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->pending);
	req->ctx = ctx;
	req->peer = peer;
	/* The sequence number pairs the daemon's replies with this request in find_request. */
	req->seq = ++ctx->request_seq;
	return send_msg(ctx, req->seq, msg, cmd, peer, req->fd);
}

static void req_complete_cb(struct ubus_request *req)
{
	/* The callback is cleared before it is called, so the completion runs at most once even if the
	   callback reaches this path again. */
	ubus_complete_handler_t cb = req->complete_cb;

	if (!cb)
		return;
	req->complete_cb = NULL;
	cb(req, req->status_code);
}

/* Unlinking stops any further replies from matching. While a data callback is running (blocked),
   completion waits for process_req_msg to finish that callback. */
static void set_req_status(struct ubus_request *req, int ret)
{
	if (!list_empty(&req->list))
		list_del_init(&req->list);
	req->status_msg = true;
	req->status_code = ret;
	if (!req->blocked)
		req_complete_cb(req);
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	/* A request already on the list is left in place, so calling this twice does not link it
	   twice. */
	if (!list_empty(&req->list))
		return;
	list_add(&req->list, &ctx->requests);
}

void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void) ctx;
	if (!list_empty(&req->list))
		list_del_init(&req->list);
	/* Off the list, later replies for this request are dropped by process_req_msg. */
	req->cancelled = true;
}

static void sync_req_cb(struct ubus_request *req, int ret)
{
	req->status_msg = true;
	req->status_code = ret;
	/* Stops the handle_data loop, so control goes back to the wait loop in ubus_complete_request. */
	req->ctx->cancel_poll = true;
}

static void handle_data(struct uloop_fd *u, unsigned int events);

static void poll_data(struct ubus_context *ctx, int timeout)
{
	struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN | POLLERR | POLLHUP };

	/* A timeout of 0 means wait with no limit. */
	poll(&pfd, 1, timeout ? timeout : -1);
	handle_data(&ctx->sock, ULOOP_READ);
}

/* A timeout of 0 waits with no limit; otherwise it is in milliseconds and ends in
   UBUS_STATUS_TIMEOUT. The caller's complete_cb runs once, at the end, with the final status. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req, int req_timeout)
{
	ubus_complete_handler_t complete_cb = req->complete_cb;
	int status = UBUS_STATUS_NO_DATA;
	int64_t end = 0;

	if (req_timeout)
		end = now_ms() + req_timeout;

	ubus_complete_request_async(ctx, req);
	/* The caller's completion is swapped out while waiting, so a status reply only ends the loop;
	   the saved callback is put back afterwards. */
	req->complete_cb = sync_req_cb;

	/* The depth is raised so INVOKE messages that arrive during the wait are queued, not
	   dispatched inside this call. */
	ctx->stack_depth++;
	while (!req->status_msg) {
		int64_t left = 0;

		if (req_timeout) {
			left = end - now_ms();
			if (left <= 0) {
				set_req_status(req, UBUS_STATUS_TIMEOUT);
				break;
			}
		}
		poll_data(ctx, (int) left);
		if (ctx->sock.eof) {
			set_req_status(req, UBUS_STATUS_CONNECTION_FAILED);
			ctx->cancel_poll = true;
			break;
		}
	}
	ctx->stack_depth--;
	/* A nested wait has ended inside an outer one; cancel_poll makes the outer handle_data return,
	   so the outer wait can check its own request. */
	if (ctx->stack_depth)
		ctx->cancel_poll = true;

	if (req->status_msg)
		status = req->status_code;

	req->complete_cb = complete_cb;
	if (req->complete_cb)
		req->complete_cb(req, status);

	/* With no event loop to fire the pending timer, INVOKE messages queued during the wait are
	   dispatched directly here. */
	if (!ctx->stack_depth && !ctx->sock.registered)
		ctx->pending_timer.cb(&ctx->pending_timer);

	return status;
}

static struct ubus_request *find_request(struct ubus_context *ctx, uint32_t seq, uint32_t peer)
{
	struct ubus_request *req;

	list_for_each_entry(req, &ctx->requests, list) {
		if (req->seq == seq && req->peer == peer)
			return req;
	}
	return NULL;
}

static void process_req_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];
	struct ubus_request *req;

	req = find_request(ctx, buf->hdr.seq, buf->hdr.peer);
	/* Replies for unknown, aborted or finished requests, and replies that fail to parse, are
	   dropped, and their descriptor is closed. */
	if (!req || !ubus_wire_parse(buf->data, tb)) {
		if (fd >= 0)
			close(fd);
		return;
	}

	if (buf->hdr.type == UBUS_MSG_STATUS) {
		if (fd >= 0) {
			/* A descriptor that comes with the final status goes to fd_cb if one is set; otherwise
			   it is closed. */
			if (req->fd_cb)
				req->fd_cb(req, fd);
			else
				close(fd);
		}
		/* A status reply without a status attribute completes with UBUS_STATUS_INVALID_ARGUMENT. */
		set_req_status(req, tb[UBUS_ATTR_STATUS] ? (int) blob_get_u32(tb[UBUS_ATTR_STATUS])
							 : UBUS_STATUS_INVALID_ARGUMENT);
		return;
	}

	if (fd >= 0)
		close(fd);
	/* A data reply that arrives while a callback for this request is still running is dropped, so
	   callbacks do not nest on one request. */
	if (req->blocked)
		return;
	req->blocked = true;
	if (req->raw_data_cb)
		req->raw_data_cb(req, UBUS_MSG_DATA, buf->data);
	if (req->data_cb && tb[UBUS_ATTR_DATA])
		req->data_cb(req, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
	req->blocked = false;
	/* The status came in during a callback, and set_req_status held the completion back until now. */
	if (req->status_msg)
		req_complete_cb(req);
}

/* ---- objects ---- */

static struct ubus_object *find_object(struct ubus_context *ctx, uint32_t id)
{
	struct ubus_object *obj;

	list_for_each_entry(obj, &ctx->objects, list) {
		if (obj->id == id)
			return obj;
	}
	return NULL;
}

/* Compares pointers, not ids, so an object whose id has changed is still found. */
static bool on_list(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_object *cur;

	list_for_each_entry(cur, &ctx->objects, list) {
		if (cur == obj)
			return true;
	}
	return false;
}

/* Fills the shared buffer b, so a message the caller is still building in b is lost. The reply's
   descriptor, if any, is closed by send_msg. */
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_STATUS, ret);
	blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
	send_msg(ctx, req->seq, b.head, UBUS_MSG_STATUS, req->peer, req->fd);
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, req->object);
	/* The payload is copied into UBUS_ATTR_DATA; a failed send is reported as UBUS_STATUS_NO_DATA. */
	blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	if (send_msg(ctx, req->seq, b.head, UBUS_MSG_DATA, req->peer, -1) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

static void process_invoke(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			   struct ubus_object *obj, struct blob_attr **tb, int fd)
{
	/* fd is the descriptor to send back with the reply, and req_fd is the one that came with the
	   call; both start owned by this function. */
	struct ubus_request_data req = { .fd = -1, .req_fd = fd };
	const char *method;
	bool no_reply = false;
	int ret, i;

	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}
	if (tb[UBUS_ATTR_NO_REPLY])
		no_reply = blob_get_int8(tb[UBUS_ATTR_NO_REPLY]);

	req.peer = hdr->peer;
	req.seq = hdr->seq;
	req.object = obj->id;
	if (tb[UBUS_ATTR_USER] && tb[UBUS_ATTR_GROUP]) {
		req.acl.user = (const char *) blob_data(tb[UBUS_ATTR_USER]);
		req.acl.group = (const char *) blob_data(tb[UBUS_ATTR_GROUP]);
		req.acl.object = obj->name;
	}

	method = (const char *) blob_data(tb[UBUS_ATTR_METHOD]);
	for (i = 0; i < obj->n_methods; i++) {
		/* A method with a NULL name matches every method name, which is how event_method catches
		   all calls. */
		if (!obj->methods[i].name || !strcmp(obj->methods[i].name, method))
			break;
	}
	if (i == obj->n_methods) {
		ret = UBUS_STATUS_METHOD_NOT_FOUND;
		goto send;
	}
	if (!tb[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto send;
	}

	ret = obj->methods[i].handler(ctx, obj, &req, method, tb[UBUS_ATTR_DATA]);
	/* A handler that wants to keep the incoming descriptor has to set req_fd to -1, or it is
	   closed here. */
	if (req.req_fd >= 0)
		close(req.req_fd);
	req.req_fd = -1;
	/* A deferred request is answered later through ubus_complete_deferred_request; with no_reply
	   set, no status is sent at all. */
	if (req.deferred || no_reply)
		return;

send:
	if (req.req_fd >= 0)
		close(req.req_fd);
	/* On the early error paths peer is still zero from the initializer, so the reply address is
	   taken from the header. */
	if (!obj || !req.peer) {
		/* answer with what the daemon sent us, even for unknown objects */
		req.peer = hdr->peer;
		req.seq = hdr->seq;
		req.object = tb[UBUS_ATTR_OBJID] ? blob_get_u32(tb[UBUS_ATTR_OBJID]) : 0;
	}
	ubus_complete_deferred_request(ctx, &req, ret);
}

static void process_obj_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];

	/* Only INVOKE messages that carry an object id are dispatched; an unknown id reaches
	   process_invoke as NULL and is answered with UBUS_STATUS_NOT_FOUND. */
	if (!ubus_wire_parse(buf->data, tb) || !tb[UBUS_ATTR_OBJID] ||
	    buf->hdr.type != UBUS_MSG_INVOKE) {
		if (fd >= 0)
			close(fd);
		return;
	}
	process_invoke(ctx, &buf->hdr, find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID])), tb, fd);
}

static void queue_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf)
{
	size_t len = blob_raw_len(buf->data);
	/* Copies the message, since msgbuf is overwritten by the next read; allocation failure drops
	   the message silently. */
	struct pending_msg *pm = malloc(sizeof(*pm) + len);

	if (!pm)
		return;
	pm->hdr.hdr = buf->hdr;
	pm->hdr.data = (struct blob_attr *) (pm + 1);
	memcpy(pm->hdr.data, buf->data, len);
	list_add_tail(&pm->list, &ctx->pending);
	/* When the socket is served by the event loop, the timer drains the queue on its next pass;
	   otherwise ubus_complete_request drains it. */
	if (ctx->sock.registered)
		uloop_timeout_set(&ctx->pending_timer, 1);
}

static void process_msg(struct ubus_context *ctx, struct ubus_msghdr_buf *buf, int fd)
{
	/*
	 * A callback may start a synchronous call that reads into msgbuf
	 * again: give this message's buffer away for the duration.
	 */
	void *own = NULL;

	switch (buf->hdr.type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
	case UBUS_MSG_INVOKE:
		break;
	default:
		if (fd >= 0)
			close(fd);
		return;
	}

	/* An INVOKE that arrives during a synchronous wait or a running handler is queued without its
	   descriptor, which is closed here. */
	if (buf->hdr.type == UBUS_MSG_INVOKE && ctx->stack_depth) {
		if (fd >= 0)
			close(fd);
		queue_msg(ctx, buf);
		return;
	}

	/* A local copy of the header, so the handler still sees this message after a nested read
	   replaces ctx->msgbuf. */
	struct ubus_msghdr_buf msg = *buf;

	if (buf == &ctx->msgbuf) {
		own = buf->data;
		ctx->msgbuf.data = NULL;
		ctx->msgbuf_data_len = 0;
	}

	if (msg.hdr.type == UBUS_MSG_INVOKE) {
		ctx->stack_depth++;
		process_obj_msg(ctx, &msg, fd);
		ctx->stack_depth--;
	} else {
		process_req_msg(ctx, &msg, fd);
	}

	if (own) {
		/* If a nested call made a new buffer, that one is kept and the lent one is freed;
		   otherwise the lent buffer comes back. */
		if (!ctx->msgbuf.data) {
			ctx->msgbuf.data = own;
			ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;
			if (blob_raw_len((struct blob_attr *) own) > UBUS_MSG_CHUNK_SIZE)
				ctx->msgbuf_data_len = blob_raw_len((struct blob_attr *) own);
		} else {
			free(own);
		}
	}
}

static void process_pending(struct uloop_timeout *t)
{
	struct ubus_context *ctx = container_of(t, struct ubus_context, pending_timer);

	/* Stops as soon as a handler starts a nested call, leaving the rest queued for the next drain. */
	while (!list_empty(&ctx->pending) && !ctx->stack_depth) {
		struct pending_msg *pm = list_first_entry(&ctx->pending, struct pending_msg, list);

		list_del(&pm->list);
		/* Queued messages never carry a descriptor, because queue_msg's caller closed it. */
		process_msg(ctx, &pm->hdr, -1);
		free(pm);
	}
}

static void handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
	int fd;

	(void) events;
	for (;;) {
		/* Only the outermost call clears the flag, so a stop requested for an outer wait is not
		   lost. */
		if (!ctx->stack_depth)
			ctx->cancel_poll = false;
		if (!get_next_msg(ctx, &fd))
			break;
		process_msg(ctx, &ctx->msgbuf, fd);
		/* Returns after the message that completed a synchronous request, or when the loop is
		   ending. */
		if (uloop_cancelling() || ctx->cancel_poll)
			break;
	}
	/* get_next_msg marks the end of the connection, and the connection-lost callback runs once per
	   call here. */
	if (u->eof)
		ctx->connection_lost(ctx);
}

/* ---- object registration ---- */

static void push_signature(const struct ubus_object_type *type)
{
	void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
	int i, j;

	for (i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];
		void *tbl = blobmsg_open_table(&b, m->name);

		for (j = 0; j < m->n_policy; j++) {
			/* A zero mask includes every policy; otherwise bit j selects policy j, so a mask of
			   0x5 includes policies 0 and 2. */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			blobmsg_add_u32(&b, m->policy[j].name, m->policy[j].type);
		}
		blobmsg_close_table(&b, tbl);
	}
	blob_nest_end(&b, sig);
}

/* Runs on the daemon's data reply: it stores the assigned object id and, if one is given, the type
   id, then links the object into ctx->objects. */
static void add_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];

	(void) type;
	if (!ubus_wire_parse(msg, tb) || !tb[UBUS_ATTR_OBJID])
		return;
	obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	/* added twice: keep one entry, under the newest id */
	if (!on_list(req->ctx, obj))
		list_add_tail(&obj->list, &req->ctx->objects);
}

/* An object with both a name and a type is published under its path, with a known type id or else
   its full signature; otherwise only an id is requested. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req = { .fd = -1 };
	int ret;

	blob_buf_init(&b, 0);
	if (obj->name && obj->type) {
		blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name);
		if (obj->type->id)
			blob_put_int32(&b, UBUS_ATTR_OBJTYPE, obj->type->id);
		else
			push_signature(obj->type);
	}

	if (start_request(ctx, &req, b.head, UBUS_MSG_ADD_OBJECT, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	req.raw_data_cb = add_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;
	/* A status of success with no id reply is still a failure. */
	if (!obj->id)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

static void remove_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];

	(void) type;
	if (!ubus_wire_parse(msg, tb) || !tb[UBUS_ATTR_OBJID])
		return;
	/* The id is cleared only when the daemon confirms the removal, so a nonzero id afterwards
	   means it was not removed. */
	obj->id = 0;
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
	if (on_list(req->ctx, obj))
		list_del_init(&obj->list);
}

/* Uses the shared buffer b and waits with no limit for the daemon's answer. */
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req = { .fd = -1 };
	int ret;

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj->id);
	if (start_request(ctx, &req, b.head, UBUS_MSG_REMOVE_OBJECT, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	req.raw_data_cb = remove_object_cb;
	req.priv = obj;
	ret = ubus_complete_request(ctx, &req, 0);
	if (ret)
		return ret;
	if (obj->id)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

/* ---- lookup ---- */

static void lookup_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct lookup_request *lr = container_of(req, struct lookup_request, req);
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];
	struct ubus_object_data od = { 0 };

	(void) type;
	/* Replies missing an id, path or type are skipped; the signature is optional and may be NULL. */
	if (!ubus_wire_parse(msg, tb) || !tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH] ||
	    !tb[UBUS_ATTR_OBJTYPE])
		return;
	od.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	od.type_id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	od.path = (const char *) blob_data(tb[UBUS_ATTR_OBJPATH]);
	od.signature = tb[UBUS_ATTR_SIGNATURE];
	/* Called once for each object in the reply; od points into the received message and is only
	   valid during the callback. */
	lr->cb(req->ctx, &od, req->priv);
}

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv)
{
	struct lookup_request lr;

	memset(&lr, 0, sizeof(lr));
	lr.req.fd = -1;
	blob_buf_init(&b, 0);
	/* Without a path the daemon is asked with no path filter, and lookup_cb runs for every object
	   it returns. */
	if (path)
		blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
	if (start_request(ctx, &lr.req, b.head, UBUS_MSG_LOOKUP, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	lr.req.raw_data_cb = lookup_cb;
	lr.req.priv = priv;
	lr.cb = cb;
	return ubus_complete_request(ctx, &lr.req, 0);
}

static void lookup_id_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX + 1];
	/* Left untouched when no reply carries an id, so the caller should set it before the call. */
	uint32_t *id = req->priv;

	(void) type;
	if (!ubus_wire_parse(msg, tb) || !tb[UBUS_ATTR_OBJID])
		return;
	*id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	struct ubus_request req = { .fd = -1 };

	/* Both arguments are required here, unlike ubus_lookup, where path may be NULL. */
	if (!path || !id)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&b, 0);
	blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
	if (start_request(ctx, &req, b.head, UBUS_MSG_LOOKUP, 0) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;

	req.raw_data_cb = lookup_id_cb;
	req.priv = id;
	return ubus_complete_request(ctx, &req, 0);
}

/* ---- invoke ---- */

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd)
{
	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, obj);
	blob_put_string(&b, UBUS_ATTR_METHOD, method);
	if (msg)
		blob_put(&b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));

	/* Clears every field of the caller's request, so any callbacks must be set after this call
	   returns. */
	memset(req, 0, sizeof(*req));
	req->fd = fd;
	/* The peer is the target object id; send_msg takes ownership of fd and closes it. */
	if (start_request(ctx, req, b.head, UBUS_MSG_INVOKE, obj) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	return 0;
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd)
{
	struct ubus_request req;
	int ret;

	ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
	if (ret)
		return ret;
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}

/* ---- events ---- */

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
	struct ubus_request req = { .fd = -1 };
	void *s;

	blob_buf_init(&b, 0);
	blob_put_int32(&b, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_EVENT);
	blob_put_string(&b, UBUS_ATTR_METHOD, "send");
	s = blob_nest_start(&b, UBUS_ATTR_DATA);
	blobmsg_add_string(&b, "id", id);
	/* A NULL data argument is sent as an empty table. */
	blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "data",
			  data ? blob_data(data) : NULL, data ? blob_len(data) : 0);
	blob_nest_end(&b, s);

	if (start_request(ctx, &req, b.head, UBUS_MSG_INVOKE, UBUS_SYSTEM_OBJECT_EVENT) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* Blocks until the event object answers, with no time limit. */
	return ubus_complete_request(ctx, &req, 0);
}

static int event_cb(struct ubus_context *ctx, struct ubus_object *obj,
		    struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	/* The object is embedded in the handler struct, so container_of recovers the handler from the
	   object. */
	struct ubus_event_handler *ev = container_of(obj, struct ubus_event_handler, obj);

	(void) req;
	ev->cb(ctx, ev, method, msg);
	return 0;
}

static const struct ubus_method event_method = {
	.name = NULL,
	.handler = event_cb,
};

int ubus_register_event_handler(struct ubus_context *ctx, struct ubus_event_handler *ev,
				const char *pattern)
{
	struct ubus_object *obj = &ev->obj;
	struct blob_buf b2 = { 0 };
	int ret;

	/* Registers the object only once; a later call with the same handler only sends another
	   pattern registration. */
	if (!obj->id) {
		obj->methods = &event_method;
		if (!obj->n_methods)
			obj->n_methods = 1;
		/* Rejects a handler that has exactly one of name and type; with both or neither it is
		   accepted. */
		if (!!obj->name ^ !!obj->type)
			return UBUS_STATUS_INVALID_ARGUMENT;
		ret = ubus_add_object(ctx, obj);
		if (ret)
			return ret;
	}

	/* own buffer: ubus_invoke() fills the shared one */
	blob_buf_init(&b2, 0);
	blobmsg_add_u32(&b2, "object", obj->id);
	if (pattern)
		blobmsg_add_string(&b2, "pattern", pattern);
	ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", b2.head, NULL, NULL, 0);
	blob_buf_free(&b2);
	return ret;
}

/* ---- connection ---- */

/*
 * Ends the loop when the socket was being served by it. On a hang-up the
 * loop drops the descriptor (and marks it `error`) before our handler runs,
 * so that counts as served too.
 */
static void default_connection_lost(struct ubus_context *ctx)
{
	/* Without either condition the caller is driving the socket itself, so the loop is not
	   stopped. */
	if (ctx->sock.registered || ctx->sock.error)
		uloop_end();
}

static int connect_socket(const char *path)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	int fd;

	/* Leaves room for the terminating NUL in sun_path. */
	if (strlen(path) >= sizeof(sun.sun_path))
		return -1;
	strcpy(sun.sun_path, path);
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *) &sun, sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* reads the daemon's greeting; blocking, bounded so a stuck peer cannot hang us */
static int read_hello(int fd, uint32_t *peer)
{
	struct {
		struct ubus_msghdr hdr;
		struct blob_attr data;
	} hb;
	char *p = (char *) &hb;
	size_t got = 0, len;
	char *rest;

	while (got < sizeof(hb)) {
		ssize_t n;

		/* Each read waits at most five seconds, so a silent peer ends the connect with a failure. */
		if (wait_fd(fd, POLLIN, 5000) <= 0)
			return -1;
		n = read(fd, p + got, sizeof(hb) - got);
		if (n <= 0)
			return -1;
		got += n;
	}
	hb.hdr.seq = be16_to_cpu(hb.hdr.seq);
	if (!ubus_wire_hdr_ok(&hb.hdr, &hb.data) || hb.hdr.type != UBUS_MSG_HELLO)
		return -1;

	/* The rest of the greeting is read and thrown away, to keep the stream in step for the next
	   message. */
	len = blob_len(&hb.data);
	rest = len ? malloc(len) : NULL;
	for (got = 0; got < len;) {
		ssize_t n;

		if (wait_fd(fd, POLLIN, 5000) <= 0) {
			free(rest);
			return -1;
		}
		n = read(fd, rest + got, len - got);
		if (n <= 0) {
			free(rest);
			return -1;
		}
		got += n;
	}
	free(rest);
	/* kept as it came off the wire */
	*peer = hb.hdr.peer;
	return 0;
}

/* Registers every known object again on a new connection; an object that fails stays unlinked with
   id 0. */
static void refresh_state(struct ubus_context *ctx)
{
	struct ubus_object *obj, *tmp;
	struct list_head old;

	/* the new daemon knows none of our types or objects */
	list_for_each_entry(obj, &ctx->objects, list) {
		if (obj->type)
			obj->type->id = 0;
	}
	INIT_LIST_HEAD(&old);
	/* The objects are moved to a side list first, because each ubus_add_object puts its object
	   back on ctx->objects. */
	list_splice_init(&ctx->objects, &old);
	list_for_each_entry_safe(obj, tmp, &old, list) {
		list_del_init(&obj->list);
		obj->id = 0;
		ubus_add_object(ctx, obj);
	}
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	uint32_t peer = 0;
	int fd;

	if (!path)
		path = UBUS_UNIX_SOCKET;

	/* The old socket is removed from the event loop before it is closed, so the loop does not
	   watch a reused descriptor number. */
	if (ctx->sock.fd >= 0) {
		if (ctx->sock.registered)
			uloop_fd_delete(&ctx->sock);
		close(ctx->sock.fd);
	}
	ctx->sock.fd = -1;
	ctx->sock.eof = false;
	ctx->sock.error = false;

	fd = connect_socket(path);
	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	/* A greeting with a peer id of zero is rejected. */
	if (read_hello(fd, &peer) < 0 || !peer) {
		close(fd);
		return UBUS_STATUS_CONNECTION_FAILED;
	}
	/* Non-blocking only after the greeting; from then on read_exact and write_all handle EAGAIN.
	   The socket is not added to the event loop here. */
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	ctx->sock.fd = fd;
	ctx->local_id = peer;

	refresh_state(ctx);
	return UBUS_STATUS_OK;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	uloop_init();
	/* Clears the whole context, so any fields the caller set before this call are lost. */
	memset(ctx, 0, sizeof(*ctx));

	ctx->sock.fd = -1;
	ctx->sock.cb = handle_data;
	ctx->connection_lost = default_connection_lost;
	ctx->pending_timer.cb = process_pending;

	/* Read buffer of UBUS_MSG_CHUNK_SIZE bytes; get_next_msg grows it when a bigger message comes. */
	ctx->msgbuf.data = calloc(1, UBUS_MSG_CHUNK_SIZE);
	if (!ctx->msgbuf.data)
		return -1;
	ctx->msgbuf_data_len = UBUS_MSG_CHUNK_SIZE;

	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	INIT_LIST_HEAD(&ctx->objects);
	if (ubus_reconnect(ctx, path)) {
		free(ctx->msgbuf.data);
		ctx->msgbuf.data = NULL;
		return -1;
	}
	return 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path)) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	/* The buffer b is shared by every context, so shutting down one context frees it for all of
	   them. */
	blob_buf_free(&b);
	if (!ctx)
		return;
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	uloop_timeout_cancel(&ctx->pending_timer);
	/* Queued INVOKE messages are dropped without being dispatched or answered. */
	while (!list_empty(&ctx->pending)) {
		struct pending_msg *pm = list_first_entry(&ctx->pending, struct pending_msg, list);

		list_del(&pm->list);
		free(pm);
	}
	free(ctx->msgbuf.data);
	ctx->msgbuf.data = NULL;
}

/* Only for contexts from ubus_connect; one set up with ubus_connect_ctx in caller memory should
   use ubus_shutdown. */
void ubus_free(struct ubus_context *ctx)
{
	ubus_shutdown(ctx);
	free(ctx);
}
