/*
 * Message checks shared by the client library and the bus daemon. Both
 * sides read attributes from a peer, so nothing is trusted: every length is
 * checked against what was actually received before it is followed.
 */
#ifndef UBUS_WIRE_H
#define UBUS_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ubusmsg.h"

#define UBUS_HDR_LEN (sizeof(struct ubus_msghdr) + sizeof(struct blob_attr))

/* header as read from the socket, seq and peer already in host order */
static inline bool ubus_wire_hdr_ok(const struct ubus_msghdr *hdr, const struct blob_attr *data)
{
	if (hdr->version != 0)
		return false;
	if (blob_id(data) != 0 || blob_is_extended(data))
		return false;
	if (blob_raw_len(data) < sizeof(struct blob_attr))
		return false;
	return blob_pad_len(data) <= UBUS_MAX_MSGLEN;
}

/* expected type of each top-level attribute; 0 = any nested payload */
static inline bool ubus_wire_attr_ok(unsigned int id, const struct blob_attr *a)
{
	size_t len = blob_len(a);
	const char *d = (const char *) blob_data(a);

	switch (id) {
	case UBUS_ATTR_STATUS:
	case UBUS_ATTR_OBJID:
	case UBUS_ATTR_OBJTYPE:
	case UBUS_ATTR_TARGET:
		return len == 4;
	case UBUS_ATTR_OBJPATH:
	case UBUS_ATTR_METHOD:
	case UBUS_ATTR_USER:
	case UBUS_ATTR_GROUP:
		return len > 0 && d[len - 1] == 0;
	case UBUS_ATTR_ACTIVE:
	case UBUS_ATTR_NO_REPLY:
		return len == 1;
	default:
		return true;
	}
}

/*
 * Splits the body of a message (the id-0 attribute, whose raw length has
 * been checked against the buffer) into tb[UBUS_ATTR_*]. Returns false when
 * an attribute overruns the body or has the wrong size for its id.
 */
static inline bool ubus_wire_parse(const struct blob_attr *msg, struct blob_attr **tb)
{
	const char *p = (const char *) blob_data(msg);
	size_t rem = blob_len(msg);

	memset(tb, 0, sizeof(*tb) * (UBUS_ATTR_MAX + 1));
	while (rem > 0) {
		const struct blob_attr *a = (const struct blob_attr *) p;
		size_t raw, pad;
		unsigned int id;

		if (rem < sizeof(struct blob_attr))
			return false;
		raw = blob_raw_len(a);
		pad = blob_pad_len(a);
		if (raw < sizeof(struct blob_attr) || raw > rem)
			return false;
		id = blob_id(a);
		if (id <= UBUS_ATTR_MAX && !blob_is_extended(a)) {
			if (!ubus_wire_attr_ok(id, a))
				return false;
			tb[id] = (struct blob_attr *) a;
		}
		if (pad >= rem)
			break;
		p += pad;
		rem -= pad;
	}
	return true;
}

/*
 * Checks that `len` bytes at `p` are a well-formed list of blobmsg
 * attributes (names terminated, scalar sizes right, strings terminated,
 * tables and arrays well-formed all the way down).
 */
static inline bool ubus_wire_blobmsg_ok(const void *p, size_t len, int depth)
{
	const char *cur = (const char *) p;

	if (depth > 32)
		return false;
	while (len > 0) {
		const struct blob_attr *a = (const struct blob_attr *) cur;
		size_t raw, pad, hdrlen, dlen, namelen;
		const char *name, *data;
		uint16_t nl;

		if (len < sizeof(struct blob_attr))
			return false;
		raw = blob_raw_len(a);
		pad = blob_pad_len(a);
		if (raw < sizeof(struct blob_attr) || raw > len)
			return false;
		if (!blob_is_extended(a))
			return false;
		if (blob_len(a) < 3)
			return false;
		name = (const char *) blob_data(a);
		memcpy(&nl, name, 2);
		namelen = be16_to_cpu(nl);
		/* 2-byte length, the name, its NUL, padded to 4 */
		hdrlen = (2 + namelen + 1 + 3) & ~(size_t) 3;
		if (hdrlen > blob_len(a) || name[2 + namelen] != 0)
			return false;
		data = name + hdrlen;
		dlen = blob_len(a) - hdrlen;
		switch (blob_id(a)) {
		case 0: /* UNSPEC */
			break;
		case 1: /* ARRAY */
		case 2: /* TABLE */
			if (!ubus_wire_blobmsg_ok(data, dlen, depth + 1))
				return false;
			break;
		case 3: /* STRING */
			if (dlen == 0 || data[dlen - 1] != 0)
				return false;
			break;
		case 4: /* INT64 */
		case 8: /* DOUBLE */
			if (dlen != 8)
				return false;
			break;
		case 5: /* INT32 */
			if (dlen != 4)
				return false;
			break;
		case 6: /* INT16 */
			if (dlen != 2)
				return false;
			break;
		case 7: /* INT8 */
			if (dlen != 1)
				return false;
			break;
		default:
			return false;
		}
		if (pad >= len)
			break;
		cur += pad;
		len -= pad;
	}
	return true;
}

#endif
