// Wire encoding of blob/blobmsg messages and their parsing and checking.
extern "C" {
#include <libubox/blobmsg.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Lowercase hex, two digits per byte; b holds two digits plus the NUL, so snprintf never cuts a
// byte short. For the bytes {0x0a, 0xff} the result is "0aff".
std::string hex(const void *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", static_cast<const unsigned char *>(p)[i]);
		s += b;
	}
	return s;
}

// The whole buffer as sent on the wire: the root attribute with its header.
std::string wire(const blob_buf &b)
{
	// Reads straight from b.head, so it has to run before blob_buf_free releases the buffer.
	return hex(b.head, blob_raw_len(b.head));
}

// Turns each pair of hex digits back into one byte. An odd trailing digit is dropped because the
// loop needs i + 1 < size, so "abc" gives the single byte 0xab. A pair that does not start with a
// hex digit makes std::stoi throw.
std::vector<unsigned char> unhex(const std::string &s)
{
	std::vector<unsigned char> v;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
	return v;
}

// One case of the table below: build fills a freshly initialised buffer, and expect is the whole
// wire image in hex, which known_messages compares as one string.
struct encoding {
	const char *name;
	void (*build)(blob_buf *b);
	const char *expect;
};

// Each expected string is split only for reading, since adjacent literals join into one. The build
// lambdas capture nothing, so they convert to the plain function pointer in build.
const encoding encodings[] = {
	{"string_and_u32",
	 [](blob_buf *b) {
		 blobmsg_add_string(b, "name", "abc");
		 blobmsg_add_u32(b, "id", 0x01020304);
	 },
	 "00000024"
	 "83000010" "00046e616d650000" "61626300"
	 "85000010" "0002696400000000" "01020304"},
	// a 6-byte name needs a 12-byte name header
	{"name_padding",
	 [](blob_buf *b) { blobmsg_add_u32(b, "abcdef", 1); },
	 "00000018"
	 "85000014" "0006616263646566" "00000000" "00000001"},
	// u8 and u16 values leave padding that the parent's length includes
	{"table_array_nesting",
	 [](blob_buf *b) {
		 // The cookie from open must go to the matching close, and opens and closes nest like a
		 // stack.
		 void *t = blobmsg_open_table(b, "t");
		 blobmsg_add_u8(b, "b", 1);
		 blobmsg_close_table(b, t);
		 void *a = blobmsg_open_array(b, "a");
		 // Array members are added with a null name.
		 blobmsg_add_string(b, nullptr, "x");
		 blobmsg_add_u64(b, nullptr, 0x1122334455667788ULL);
		 blobmsg_close_array(b, a);
		 blobmsg_add_u16(b, "s", 0xabcd);
	 },
	 "00000048"
	 "82000014" "00017400" "87000009" "00016200" "01000000"
	 "81000024" "00016100" "8300000a" "00000000" "78000000"
	 "84000010" "00000000" "1122334455667788"
	 "8600000a" "00017300" "abcd0000"},
	{"double_and_bool",
	 [](blob_buf *b) {
		 blobmsg_add_double(b, "d", 1.5);
		 blobmsg_add_u8(b, "f", true);
	 },
	 "00000020"
	 "88000010" "00016400" "3ff8000000000000"
	 "87000009" "00016600" "01000000"},
	// plain blob attributes (no name header), as ubus messages use them
	{"plain_blob",
	 [](blob_buf *b) {
		 // Plain blob calls take a numeric id where blobmsg calls take a name.
		 blob_put_int32(b, 3, 0x10);
		 blob_put_string(b, 1, "hi");
		 void *n = blob_nest_start(b, 2);
		 blob_put_u8(b, 4, 7);
		 blob_nest_end(b, n);
	 },
	 "00000020"
	 "03000008" "00000010"
	 "01000007" "68690000"
	 "0200000c" "04000005" "07000000"},
	{"empty_table_and_string",
	 [](blob_buf *b) {
		 // Closing right after opening leaves a table with no members.
		 blobmsg_close_table(b, blobmsg_open_table(b, "e"));
		 blobmsg_add_string(b, "", "");
	 },
	 "00000018"
	 "82000008" "00016500"
	 "83000009" "00000000" "00000000"},
};

TEST(encoding, known_messages)
{
	for (const auto &e : encodings) {
		blob_buf b = {};
		// ASSERT ends the whole test, so no later case runs on a buffer that failed to set up.
		ASSERT_EQ(blob_buf_init(&b, 0), 0);
		e.build(&b);
		// The case name goes into the failure message, so a mismatch says which entry of encodings
		// broke.
		EXPECT_EQ(wire(b), e.expect) << e.name;
		// the buffer is reused: a second fill gives the same bytes
		blob_buf_init(&b, 0);
		e.build(&b);
		EXPECT_EQ(wire(b), e.expect) << e.name << " (reused buffer)";
		blob_buf_free(&b);
	}
}

// The array stays open while 2000 strings go in, so any growth of the buffer happens between open
// and close. Close and every earlier item must survive it.
TEST(encoding, growth_keeps_earlier_attributes)
{
	blob_buf b = {};
	blob_buf_init(&b, 0);
	void *arr = blobmsg_open_array(&b, "list");
	for (int i = 0; i < 2000; i++)
		blobmsg_add_string(&b, nullptr, ("item-" + std::to_string(i)).c_str());
	blobmsg_close_array(&b, arr);
	blobmsg_add_u32(&b, "count", 2000);

	blob_attr *cur, *item;
	size_t rem, rem2;
	int seen = 0;
	// The root holds two members, the array and the count. The loop does not depend on their
	// order, and seen counts both branches.
	blobmsg_for_each_attr(cur, b.head, rem) {
		if (blobmsg_type(cur) == BLOBMSG_TYPE_ARRAY) {
			// blobmsg_check_array returns the member count when every member has the given type,
			// here 2000.
			EXPECT_EQ(blobmsg_check_array(cur, BLOBMSG_TYPE_STRING), 2000);
			int i = 0;
			blobmsg_for_each_attr(item, cur, rem2)
				EXPECT_EQ(std::string(blobmsg_get_string(item)), "item-" + std::to_string(i++));
			seen++;
		} else {
			EXPECT_STREQ(blobmsg_name(cur), "count");
			EXPECT_EQ(blobmsg_get_u32(cur), 2000u);
			seen++;
		}
	}
	EXPECT_EQ(seen, 2);
	blob_buf_free(&b);
}

TEST(getters, round_trip_and_iteration)
{
	blob_buf b = {};
	blobmsg_buf_init(&b);
	blobmsg_add_u8(&b, "u8", 200);
	blobmsg_add_u16(&b, "u16", 65000);
	blobmsg_add_u32(&b, "u32", 4000000000u);
	blobmsg_add_u64(&b, "u64", 0xfedcba9876543210ULL);
	blobmsg_add_double(&b, "dbl", -2.25);
	blobmsg_add_string(&b, "str", "hello");
	blobmsg_printf(&b, "fmt", "%s-%d", "n", 42);

	const char *names[] = {"u8", "u16", "u32", "u64", "dbl", "str", "fmt"};
	blob_attr *cur;
	int rem; // the loops take a signed remainder as well
	int i = 0;
	// Walks the root's members in insertion order. ASSERT_LT keeps names[i] in range if there are
	// more than 7.
	blob_for_each_attr(cur, b.head, rem) {
		ASSERT_LT(i, 7);
		EXPECT_STREQ(blobmsg_name(cur), names[i]);
		// true means every top-level member must carry a name.
		EXPECT_TRUE(blobmsg_check_attr(cur, true));
		i++;
	}
	EXPECT_EQ(i, 7);

	// The enum indexes both pol and tb, and __MAX is their size.
	enum { U8, U16, U32, U64, DBL, STR, FMT, __MAX };
	const blobmsg_policy pol[__MAX] = {
		{"u8", BLOBMSG_TYPE_INT8},	{"u16", BLOBMSG_TYPE_INT16},
		{"u32", BLOBMSG_TYPE_INT32},	{"u64", BLOBMSG_TYPE_INT64},
		{"dbl", BLOBMSG_TYPE_DOUBLE},	{"str", BLOBMSG_TYPE_STRING},
		{"fmt", BLOBMSG_TYPE_STRING},
	};
	blob_attr *tb[__MAX];
	// Takes the root's payload, not the root attribute: blob_data skips the header, and blob_len
	// is the payload length.
	ASSERT_EQ(blobmsg_parse(pol, __MAX, tb, blob_data(b.head), blob_len(b.head)), 0);
	for (int k = 0; k < __MAX; k++)
		ASSERT_NE(tb[k], nullptr) << pol[k].name;
	EXPECT_EQ(blobmsg_get_u8(tb[U8]), 200);
	// get_bool reads the same one-byte value, so 200 counts as true.
	EXPECT_TRUE(blobmsg_get_bool(tb[U8]));
	EXPECT_EQ(blobmsg_get_u16(tb[U16]), 65000);
	EXPECT_EQ(blobmsg_get_u32(tb[U32]), 4000000000u);
	EXPECT_EQ(blobmsg_get_u64(tb[U64]), 0xfedcba9876543210ULL);
	// cast_u64 widens the 16-bit value to 64 bits.
	EXPECT_EQ(blobmsg_cast_u64(tb[U16]), 65000u);
	EXPECT_EQ(blobmsg_get_double(tb[DBL]), -2.25);
	EXPECT_STREQ(blobmsg_get_string(tb[STR]), "hello");
	EXPECT_STREQ(blobmsg_get_string(tb[FMT]), "n-42");
	// The length counts the terminating NUL: "hello" has 5 characters, plus 1 gives 6.
	EXPECT_EQ(blobmsg_data_len(tb[STR]), 6u);
	EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
	blob_buf_free(&b);
}

TEST(parse, missing_and_mistyped_fields)
{
	blob_buf b = {};
	blobmsg_buf_init(&b);
	blobmsg_add_u32(&b, "port", 1883);        // wrong type for the policy below
	blobmsg_add_string(&b, "host", "broker"); // first of two: wins
	blobmsg_add_string(&b, "host", "other");
	blobmsg_add_string(&b, "mode", "x");      // mistyped first ...
	blobmsg_add_u32(&b, "mode", 2);           // ... correct type later: taken
	blobmsg_add_u8(&b, "flag", 1);
	void *t = blobmsg_open_table(&b, "opts");
	blobmsg_add_string(&b, "inner", "v");
	blobmsg_close_table(&b, t);

	enum { PORT, HOST, MODE, FLAG, OPTS, MISSING, ANY, NONAME, __MAX };
	// ANY repeats the name "port" with UNSPEC, so it takes the u32 that PORT rejects: one
	// attribute can fill two slots. NONAME has no name, so it matches nothing in a table parse.
	const blobmsg_policy pol[__MAX] = {
		[PORT] = {"port", BLOBMSG_TYPE_STRING},
		[HOST] = {"host", BLOBMSG_TYPE_STRING},
		[MODE] = {"mode", BLOBMSG_TYPE_INT32},
		[FLAG] = {"flag", BLOBMSG_TYPE_BOOL},
		[OPTS] = {"opts", BLOBMSG_TYPE_TABLE},
		[MISSING] = {"missing", BLOBMSG_TYPE_STRING},
		[ANY] = {"port", BLOBMSG_TYPE_UNSPEC},
		[NONAME] = {nullptr, BLOBMSG_TYPE_STRING},
	};
	blob_attr *tb[__MAX];
	ASSERT_EQ(blobmsg_parse(pol, __MAX, tb, blob_data(b.head), blob_len(b.head)), 0);
	// PORT wants a string, and no string named port is present, so the slot stays empty.
	EXPECT_EQ(tb[PORT], nullptr);
	ASSERT_NE(tb[HOST], nullptr);
	EXPECT_STREQ(blobmsg_get_string(tb[HOST]), "broker");
	ASSERT_NE(tb[MODE], nullptr);
	// MODE skips the mistyped string and takes the later u32.
	EXPECT_EQ(blobmsg_get_u32(tb[MODE]), 2u);
	ASSERT_NE(tb[FLAG], nullptr);
	// The BOOL policy accepts the u8 attribute.
	EXPECT_TRUE(blobmsg_get_bool(tb[FLAG]));
	ASSERT_NE(tb[OPTS], nullptr);
	EXPECT_EQ(tb[MISSING], nullptr);
	ASSERT_NE(tb[ANY], nullptr);
	EXPECT_EQ(blobmsg_get_u32(tb[ANY]), 1883u);
	EXPECT_EQ(tb[NONAME], nullptr);

	const blobmsg_policy inner_pol[] = {{"inner", BLOBMSG_TYPE_STRING}};
	blob_attr *inner[1];
	// Takes the table attribute whole, header included, and parses its members.
	ASSERT_EQ(blobmsg_parse_attr(inner_pol, 1, inner, tb[OPTS]), 0);
	ASSERT_NE(inner[0], nullptr);
	EXPECT_STREQ(blobmsg_get_string(inner[0]), "v");

	// an empty message: every field absent
	blob_attr *sentinel = reinterpret_cast<blob_attr *>(&b);
	// Each slot first gets a non-null dummy, so the loop below shows that parse clears every slot
	// even when it fails. The dummy is never dereferenced.
	for (auto &p : tb)
		p = sentinel;
	EXPECT_EQ(blobmsg_parse(pol, __MAX, tb, nullptr, 0), -EINVAL);
	for (auto *p : tb)
		EXPECT_EQ(p, nullptr);
	blob_buf_free(&b);
}

TEST(parse, array_by_position)
{
	blob_buf b = {};
	blobmsg_buf_init(&b);
	void *a = blobmsg_open_array(&b, "a");
	blobmsg_add_string(&b, nullptr, "first");
	blobmsg_add_u32(&b, nullptr, 7);
	blobmsg_close_array(&b, a);
	// blob_data(b.head) is the root's first member, here the array. blobmsg_data(b.head) is only
	// tested for non-null.
	blob_attr *arr = blobmsg_data(b.head) ? static_cast<blob_attr *>(blob_data(b.head)) : nullptr;
	// Array members have no names, so policies match by position: the first member against the
	// first entry.
	const blobmsg_policy pol[] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32}};
	blob_attr *tb[2];
	ASSERT_EQ(blobmsg_parse_array_attr(pol, 2, tb, arr), 0);
	ASSERT_NE(tb[0], nullptr);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "first");
	EXPECT_EQ(blobmsg_get_u32(tb[1]), 7u);
	blob_buf_free(&b);
}

// Hand-made attributes that a peer might send.
TEST(check, malformed_attributes)
{
	struct c {
		const char *name;
		const char *bytes;
		bool name_required;
		bool valid;
	} cases[] = {
		{"good string", "8300000a" "00016100" "78000000", true, true},
		{"string without NUL", "8300000a" "00016100" "7879" "0000", true, false},
		{"int32 of 3 bytes", "8500000b" "00016100" "010203" "00", true, false},
		{"int64 of 4 bytes", "8400000c" "00016100" "00000001", true, false},
		{"name past the end", "83000008" "00096100", true, false},
		{"name not terminated", "8300000c" "00026162" "63000000", true, false},
		{"empty name where required", "8300000a" "00000000" "78000000", true, false},
		{"empty name in an array", "8300000a" "00000000" "78000000", false, true},
		{"unknown type", "8f000008" "00016100", true, false},
		{"length below header", "83000002" "00016100", true, false},
	};
	// bytes.size() bounds how far the check may read. name_required chooses table rules, where
	// names are needed, over array rules.
	for (const auto &k : cases) {
		auto bytes = unhex(k.bytes);
		auto *attr = reinterpret_cast<blob_attr *>(bytes.data());
		EXPECT_EQ(blobmsg_check_attr_len(attr, k.name_required, bytes.size()), k.valid) << k.name;
	}
	// length beyond the received bytes
	auto bytes = unhex("83000040" "00016100" "78000000");
	// name_required is false here, so only the length bound can make it fail.
	EXPECT_FALSE(blobmsg_check_attr_len(reinterpret_cast<blob_attr *>(bytes.data()), false, bytes.size()));

	// a table whose member has no name is not a valid table
	blob_buf b = {};
	blobmsg_buf_init(&b);
	void *t = blobmsg_open_table(&b, "t");
	blobmsg_add_string(&b, nullptr, "x");
	blobmsg_close_table(&b, t);
	// The root's first member, which is the table t.
	auto *tbl = static_cast<blob_attr *>(blob_data(b.head));
	// UNSPEC allows any member type, so the unnamed member alone makes both checks fail.
	EXPECT_FALSE(blobmsg_check_attr_list(tbl, BLOBMSG_TYPE_UNSPEC));
	// -1 marks a failed check, where success returns a count.
	EXPECT_EQ(blobmsg_check_array(tbl, BLOBMSG_TYPE_UNSPEC), -1);
	blob_buf_free(&b);

	// parse stops at a broken attribute and reports it
	auto msg = unhex("83000010" "00046e616d650000" "61626300" "85000009" "00016100" "01000000");
	// Only the first member is wanted, yet parse walks the whole message and fails at the second.
	const blobmsg_policy pol[] = {{"name", BLOBMSG_TYPE_STRING}};
	blob_attr *tb[1];
	// -1 here, unlike the -EINVAL returned for empty input.
	EXPECT_EQ(blobmsg_parse(pol, 1, tb, msg.data(), msg.size()), -1);
}

TEST(blob, parse_with_policy_and_duplicate)
{
	blob_buf b = {};
	blob_buf_init(&b, 0);
	blob_put_u32(&b, 1, 5);
	blob_put_string(&b, 2, "s");
	blob_put_u8(&b, 3, 1); // wrong size for the INT32 policy: dropped
	blob_put_u32(&b, 9, 1); // id beyond max: ignored
	// Indexed by attribute id: id 0 stays empty, and ids 1 to 3 get a type. Id 9 has no entry.
	const blob_attr_info info[4] = {
		{}, {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_STRING, 0, 0, nullptr},
		{BLOB_ATTR_INT32, 0, 0, nullptr},
	};
	blob_attr *tb[4];
	// Returns how many slots were filled: ids 1 and 2. Id 3 fails its size check, and id 9 is out
	// of range.
	EXPECT_EQ(blob_parse(b.head, tb, info, 4), 2);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(blob_get_u32(tb[1]), 5u);
	EXPECT_STREQ(blob_get_string(tb[2]), "s");
	EXPECT_EQ(tb[3], nullptr);
	// The untrusted variant also checks the root against the length given. With the full length
	// the result is the same.
	EXPECT_EQ(blob_parse_untrusted(b.head, blob_raw_len(b.head), tb, info, 4), 2);
	// claimed length larger than the bytes at hand
	EXPECT_EQ(blob_parse_untrusted(b.head, blob_raw_len(b.head) - 4, tb, info, 4), 0);

	// The copy is a separate allocation, released with plain free() below.
	blob_attr *copy = blob_memdup(b.head);
	EXPECT_TRUE(blob_attr_equal(copy, b.head));
	free(copy);
	blob_buf_free(&b);
}

} // namespace
