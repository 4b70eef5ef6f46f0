/*
 * blob buffers. A buffer holds one root attribute (buf->head at the start)
 * whose length grows as attributes are appended after its last child.
 * Nesting moves buf->head to the nested attribute; cookies are offsets
 * (plus BLOB_COOKIE, so that none is NULL) because the buffer may move
 * when it grows.
 */
#include "blob.h"

/* Grows by the next multiple of 256 strictly above minlen: minlen 10 adds 256, and minlen 256 adds
   512. New bytes are zeroed. realloc may move buf->buf, which is why the callers hold offsets. */
static bool blob_default_grow(struct blob_buf *buf, int minlen)
{
	int delta = ((minlen / 256) + 1) * 256;
	char *p = realloc(buf->buf, buf->buflen + delta);

	if (!p)
		return false;
	memset(p + buf->buflen, 0, delta);
	buf->buf = p;
	buf->buflen += delta;
	return true;
}

/* Adding BLOB_COOKIE keeps an attribute at offset 0 from producing a zero cookie. offset_to_attr
   subtracts it again. */
static unsigned long attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	return (char *) attr - (char *) buf->buf + BLOB_COOKIE;
}

static struct blob_attr *offset_to_attr(struct blob_buf *buf, unsigned long offset)
{
	return (struct blob_attr *) ((char *) buf->buf + offset - BLOB_COOKIE);
}

/* Packs the id into the high bits and the length into the low bits, stored big-endian. Bits beyond
   each mask are dropped. */
static void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	uint32_t v = ((uint32_t) id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;

	v |= len & BLOB_ATTR_LEN_MASK;
	attr->id_len = cpu_to_be32(v);
}

void blob_fill_pad(struct blob_attr *attr)
{
	char *p = (char *) attr;
	size_t raw = blob_raw_len(attr), pad = blob_pad_len(attr);

	if (pad > raw)
		memset(p + raw, 0, pad - raw);
}

/* Replaces only the length bits; the id bits stay as they were. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	attr->id_len &= ~cpu_to_be32(BLOB_ATTR_LEN_MASK);
	attr->id_len |= cpu_to_be32(len);
}

/* Keeps head as an offset across the grow callback, because the buffer may move. Growth that would
   push buflen past the length field's mask is refused, and a required value of zero or less needs
   no growth. */
bool blob_buf_grow(struct blob_buf *buf, int required)
{
	unsigned long head = attr_to_offset(buf, buf->head);

	if (required <= 0)
		return true;
	if ((long) buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;
	if (!buf->grow || !buf->grow(buf, required))
		return false;
	buf->head = offset_to_attr(buf, head);
	return true;
}

/* places a new attribute at `pos`, growing the buffer as needed */
static struct blob_attr *blob_add(struct blob_buf *buf, struct blob_attr *pos, int id, int payload)
{
	unsigned long offset = attr_to_offset(buf, pos);
	/* The number of bytes by which the new header and payload would run past the buffer. For
	   example, pos at offset 240 with buflen 256 and payload 20 gives a positive result, so the
	   buffer grows. */
	long required = (long) (offset - BLOB_COOKIE) + (long) sizeof(struct blob_attr) + payload -
			buf->buflen;
	struct blob_attr *attr = pos;

	if (payload < 0)
		return NULL;
	if (required > 0) {
		if (!blob_buf_grow(buf, required))
			return NULL;
		/* pos may now point into freed memory, so the attribute is located again from its offset. */
		attr = offset_to_attr(buf, offset);
	}
	blob_init(attr, id, payload + sizeof(struct blob_attr));
	blob_fill_pad(attr);
	return attr;
}

/* Writes an empty root attribute at the start of the buffer, so any earlier content is discarded
   logically. */
int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_default_grow;
	buf->head = buf->buf;
	if (blob_add(buf, buf->buf, id, 0) == NULL)
		return -ENOMEM;
	return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

/* blob_next(head) is the end of head's current content, so the new attribute becomes head's last
   child. head's length then grows by the child's padded size. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr = blob_add(buf, blob_next(buf->head), id, payload);

	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
	return attr;
}

struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr)
		return NULL;
	/* The memcpy below copies the caller's header too, so the id from ptr replaces the 0 written
	   by blob_add. */
	attr = blob_add(buf, blob_next(buf->head), 0, len - sizeof(struct blob_attr));
	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + len);
	memcpy(attr, ptr, len);
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr = blob_new(buf, id, len);

	if (!attr)
		return NULL;
	if (len > 0 && ptr)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

/* The cookie is the old head's offset. The new empty attribute becomes head, so later puts land
   inside it and extend it. */
void *blob_nest_start(struct blob_buf *buf, int id)
{
	unsigned long offset = attr_to_offset(buf, buf->head);
	struct blob_attr *attr = blob_new(buf, id, 0);

	if (!attr)
		return NULL;
	buf->head = attr;
	return (void *) offset;
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *attr = offset_to_attr(buf, (unsigned long) cookie);

	/* blob_new already added the nested header to the parent, so adding the nested payload length
	   accounts for its children. head then returns to the parent. */
	blob_set_raw_len(attr, blob_pad_len(attr) + blob_len(buf->head));
	buf->head = attr;
}

/* Types not listed have a minimum of 0, so blob_check_type accepts any length for them. */
static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {
	[BLOB_ATTR_STRING] = 1,
	[BLOB_ATTR_INT8] = sizeof(uint8_t),
	[BLOB_ATTR_INT16] = sizeof(uint16_t),
	[BLOB_ATTR_INT32] = sizeof(uint32_t),
	[BLOB_ATTR_INT64] = sizeof(uint64_t),
	[BLOB_ATTR_DOUBLE] = sizeof(double),
};

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;
	/* Integer types need an exact size. Other types need at least the minimum, and a string must
	   end in a NUL byte. */
	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != blob_type_minlen[type])
			return false;
	} else if (len < blob_type_minlen[type]) {
		return false;
	}
	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;
	return true;
}

static int blob_parse_one(struct blob_attr *pos, size_t rem, struct blob_attr **data,
			  const struct blob_attr_info *info, int max)
{
	unsigned int id = blob_id(pos);
	size_t len = blob_len(pos);
	int found;

	if ((int) id >= max)
		return 0;
	/* Rejects an attribute whose claimed payload exceeds what remains of the parent. */
	if (rem < sizeof(struct blob_attr) || len > rem - sizeof(struct blob_attr))
		return 0;
	if (info) {
		const struct blob_attr_info *in = &info[id];

		if (in->type < BLOB_ATTR_LAST && !blob_check_type(blob_data(pos), len, in->type))
			return 0;
		if (in->minlen && len < in->minlen)
			return 0;
		if (in->maxlen && len > in->maxlen)
			return 0;
		if (in->validate && !in->validate(in, pos))
			return 0;
	}
	/* Counts an id only the first time it is seen. A duplicate replaces the stored pointer but
	   adds nothing to the total. */
	found = !data[id];
	data[id] = pos;
	return found;
}

int blob_parse(struct blob_attr *attr, struct blob_attr **data,
	       const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t rem;
	int found = 0;

	memset(data, 0, sizeof(struct blob_attr *) * max);
	blob_for_each_attr(pos, attr, rem)
		found += blob_parse_one(pos, rem, data, info, max);
	return found;
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
			 const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t len, rem;
	int found = 0;

	memset(data, 0, sizeof(struct blob_attr *) * max);
	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;
	/* The outer length must fit both its own header and the caller's attr_len before any child is
	   read. */
	len = be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
	if (len < sizeof(struct blob_attr) || len > attr_len)
		return 0;
	blob_for_each_attr_len(pos, attr, len, rem)
		found += blob_parse_one(pos, rem, data, info, max);
	return found;
}

struct blob_attr *blob_memdup(struct blob_attr *attr)
{
	/* Allocates the padded size and zeroes the pad, so the copy compares equal under
	   blob_attr_equal. */
	size_t raw = blob_raw_len(attr), pad = blob_pad_len(attr);
	struct blob_attr *copy = malloc(pad);

	if (!copy)
		return NULL;
	memcpy(copy, attr, raw);
	if (pad > raw)
		memset((char *) copy + raw, 0, pad - raw);
	return copy;
}

/* Two NULLs are equal. Otherwise the padded bytes are compared, header included, so id and length
   must match too. */
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;
	if (!a1 || !a2)
		return false;
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;
	return !memcmp(a1, a2, blob_pad_len(a1));
}
