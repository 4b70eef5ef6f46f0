/* blobmsg: named attributes on top of blob buffers; building, checking, parsing. */
#include <stdarg.h>

#include "blobmsg.h"

/* blob value type that each blobmsg type's value must satisfy (0: none) */
static const int blobmsg_value_type[BLOBMSG_TYPE_LAST + 1] = {
	[BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
	[BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
	[BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,
	[BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
	[BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,
	[BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* An attribute without the extended flag has no name header, so it passes only when no name is
   required. An extended attribute must hold the fixed header, and blobmsg_hdrlen of its declared
   name length must fit inside it. The byte right after the name must be zero. When a name is
   required, an empty one also fails. */
static bool blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	uint16_t namelen;

	if (!blob_is_extended(attr))
		return !name;
	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;
	hdr = (const struct blobmsg_hdr *) blob_data(attr);
	namelen = blobmsg_namelen(hdr);
	if (name && !namelen)
		return false;
	if (blob_len(attr) < (size_t) blobmsg_hdrlen(namelen))
		return false;
	return hdr->name[namelen] == 0;
}

bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	size_t raw;
	int id;

	if (!attr || len < sizeof(struct blob_attr))
		return false;
	/* The raw length is read straight from the header word and compared with len before any
	   payload is touched, so a corrupt length cannot make later reads run past the buffer. */
	raw = be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;
	if (!blobmsg_check_name(attr, name))
		return false;
	id = blob_id(attr);
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	/* Ids with no entry in blobmsg_value_type (0) pass on length and name alone; containers and
	   UNSPEC are among them. */
	if (!blobmsg_value_type[id])
		return true;
	/* The value is checked after the name header, so for example an INT32 entry must carry exactly
	   the payload that blob_check_type accepts for BLOB_ATTR_INT32. */
	return blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), blobmsg_value_type[id]);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	if (!attr)
		return false;
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

/* Validates a table or array and counts its children, returning -1 on any failure. A table needs a
   non-empty name on every child; an array does not. Unless type is BLOBMSG_TYPE_UNSPEC, every
   child must have that type. Each child is measured against the container's remaining bytes, so it
   cannot claim to reach past its parent. Example: a table of two INT32 entries returns 2 when
   checked with INT32 and -1 when checked with STRING. */
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (type > BLOBMSG_TYPE_LAST)
		return -1;
	if (!blobmsg_check_attr_len(attr, false, len))
		return -1;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	rem = blobmsg_data_len(attr);
	__blobmsg_for_each_attr(cur, attr, rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;
		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;
		size++;
	}
	return size;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	if (!attr)
		return -1;
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
	return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

/* Fills tb by position. Slot i takes the next attribute whose id matches policy[i].type, or any
   attribute when that type is UNSPEC. Non-matching attributes are skipped without moving to the
   next slot. Example: policy {STRING, INT32} over [INT32 5, STRING "a", INT32 7] gives tb[0] = "a"
   and tb[1] = 7. The INT32 5 is skipped. Parsing stops once every slot is filled. A malformed
   matching attribute met before then returns -1. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
			struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	unsigned int rem = len;
	int i = 0;

	/* tb is cleared before the argument check, so callers see empty slots even on -EINVAL. */
	memset(tb, 0, policy_len * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;
	if (policy_len <= 0)
		return 0;

	__blob_for_each_attr(attr, data, rem) {
		if (policy[i].type != BLOBMSG_TYPE_UNSPEC && blob_id(attr) != policy[i].type)
			continue;
		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		if (tb[i])
			continue;
		tb[i++] = attr;
		if (i == policy_len)
			break;
	}
	return 0;
}

/* Matches attributes to policy entries by exact name and, unless the entry's type is UNSPEC, by
   type. The precomputed name lengths are compared first, so strcmp runs only on candidates of
   equal length. For each slot the first match wins, and later duplicates are ignored because tb[i]
   is already set. An attribute may fill several slots when several entries share its name and
   type. Every attribute is length-checked, and a bad one returns -1 with tb possibly partly
   filled. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	unsigned int rem = len;
	/* The array always has at least one element, so a zero or negative policy_len still declares a
	   valid array. */
	size_t namelen[policy_len > 0 ? policy_len : 1];
	int i;

	memset(tb, 0, policy_len * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;

	for (i = 0; i < policy_len; i++)
		namelen[i] = policy[i].name ? strlen(policy[i].name) : 0;

	__blob_for_each_attr(attr, data, rem) {
		const struct blobmsg_hdr *hdr;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		/* Attributes without a name header cannot match a named policy entry. */
		if (!blob_is_extended(attr))
			continue;

		hdr = (const struct blobmsg_hdr *) blob_data(attr);
		for (i = 0; i < policy_len; i++) {
			if (!policy[i].name)
				continue;
			if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blob_id(attr))
				continue;
			if (blobmsg_namelen(hdr) != namelen[i])
				continue;
			if (tb[i])
				continue;
			if (strcmp(policy[i].name, (const char *) hdr->name) != 0)
				continue;
			tb[i] = attr;
		}
	}
	return 0;
}

/*
 * Appends an attribute with its name header and room for payload_len bytes
 * of value; *data receives the value's address.
 */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
				     int payload_len, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen;
	char *pad_start, *pad_end;

	if (!name)
		name = "";
	namelen = strlen(name);
	/* The length is stored in a 16-bit field, so longer names are refused rather than truncated. */
	if (namelen > 0xffff)
		return NULL;

	attr = blob_new(buf, type, blobmsg_hdrlen(namelen) + payload_len);
	if (!attr)
		return NULL;

	/* The extended flag tells readers such as blobmsg_check_name that a name header follows. */
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	hdr = (struct blobmsg_hdr *) blob_data(attr);
	hdr->namelen = cpu_to_be16((uint16_t) namelen);
	memcpy(hdr->name, name, namelen);
	hdr->name[namelen] = 0;

	/* The bytes between the name's terminating zero and the value's start are alignment padding.
	   They are zeroed so no leftover buffer contents go out with the message. */
	pad_end = blobmsg_data(attr);
	pad_start = (char *) &hdr->name[namelen];
	if (pad_start < pad_end)
		memset(pad_start, 0, pad_end - pad_start);
	*data = pad_end;
	return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len)
{
	void *dest;

	/* blobmsg_new fails on an over-long name or when the buffer cannot grow; this path then
	   returns -1. With len zero nothing is copied, so data may be null. */
	if (!blobmsg_new(buf, type, name, len, &dest))
		return -1;
	if (len > 0)
		memcpy(dest, data, len);
	return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	/* An offset, rather than a pointer, stays valid if the buffer is reallocated while the nest is
	   open. BLOB_COOKIE is added to it, and the caller hands the value back when closing the nest. */
	unsigned long offset = (char *) buf->head - (char *) buf->buf + BLOB_COOKIE;
	struct blob_attr *head;
	void *data;

	if (!name)
		name = "";
	head = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &data);
	if (!head)
		return NULL;
	/* the parent counts the name header once the nest is closed */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blobmsg_hdrlen(strlen(name)));
	/* From here on, additions land inside the new container until it is closed. */
	buf->head = head;
	return (void *) offset;
}

/* Reserves room for maxlen bytes but leaves the attribute and its parent sized as if the value
   were empty. The caller writes a NUL-terminated string and then calls blobmsg_add_string_buffer
   to commit its real length. Because the parent does not count the attribute yet,
   blob_next(buf->head) finds it; realloc and add rely on that. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data;

	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data);
	if (!attr)
		return NULL;
	/* the string is accounted for by blobmsg_add_string_buffer */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
	blob_set_raw_len(attr, blob_raw_len(attr) - maxlen);
	return data;
}

void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	/* The offset points at the end of the name header, where the value starts. Example: a buffer
	   of 256 bytes with the value starting at 200 leaves 56 bytes, so a maxlen of 100 requires
	   growing by 44. */
	long offset = (char *) attr - (char *) buf->buf + blob_pad_len(attr);
	long required = (long) maxlen - (buf->buflen - offset);

	if (required > 0) {
		if (!blob_buf_grow(buf, required))
			return NULL;
		/* The buffer may have moved, so the attribute is looked up again and any earlier returned
		   pointer must be replaced. */
		attr = blob_next(buf->head);
	}
	return blobmsg_data(attr);
}

void blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr = blob_next(buf->head);
	/* The length includes the terminating zero. This must follow the alloc with nothing added in
	   between, since the attribute is found just past the parent's end. */
	size_t len = strlen(blobmsg_data(attr)) + 1;

	blob_set_raw_len(attr, blob_raw_len(attr) + len);
	blob_fill_pad(attr);
	blob_set_raw_len(buf->head, blob_raw_len(buf->head) + blob_pad_len(attr));
}

int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char c;
	char *sbuf;
	int len, ret;

	va_copy(arg2, arg);
	/* The first pass writes into a one-byte buffer only to learn the length. arg is copied because
	   a va_list can be consumed only once. Example: "%d" with 42 measures 2, allocates 3 bytes and
	   writes "42". */
	len = vsnprintf(&c, sizeof(c), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	sbuf = blobmsg_alloc_string_buffer(buf, name, len + 1);
	if (!sbuf)
		return -1;
	ret = vsnprintf(sbuf, len + 1, format, arg);
	if (ret < 0)
		return -1;
	blobmsg_add_string_buffer(buf);
	return ret;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);
	return ret;
}
