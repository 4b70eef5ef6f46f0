/*
 * Packet sender for the booted-kernel test of the "scs" match.  Builds
 * whole IPv4/IPv6 packets on a raw socket (header included) so that
 * short headers, extension headers and fragments are exactly what the
 * test asks for.  Linked statically: the guest has no libc of its own.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Parses options and a packet type, builds one frame per loop pass from the shared family and
   addresses, and writes it whole to a raw socket, counting only frames the kernel accepted.
   family, src and dst must be set before any builder runs, because net_header, udp_checksum and
   build_frags read them; fd, to and tolen are set before the first send_frame. */
#define IP4_HLEN 20
#define IP6_HLEN 40

static int family = AF_INET;
static union {
	struct in_addr a4;
	struct in6_addr a6;
} src, dst;

static void usage(void)
{
	fprintf(stderr,
"usage: pktsend [-6] [-c count] [-d seconds] [-i usec] [-v variants]\n"
"               [-s src] [-D dst]\n"
"               TYPE ARGS...\n"
"  esp SPI [paylen]        ESP header (SPI, sequence) and paylen bytes\n"
"  shortesp                ESP with only 4 bytes after the IP header\n"
"  udp SPORT DPORT SPI     UDP carrying SPI and 12 more bytes\n"
"  keepalive SPORT DPORT   UDP carrying the single byte 0xff\n"
"  dstopt SPI              IPv6 only: destination options, then ESP\n"
"  frag SPI                ESP split into two fragments\n"
"-c sends count packets (default 1); -d sends for that many seconds instead;\n"
"-i waits that many microseconds between packets.\n"
"-v cycles the UDP source port (and the IPv4 source address) over\n"
"   that many values, making as many connections.\n");
	exit(2);
}

/* strtoul with base 0 also takes hex and octal; "-1" wraps to ULONG_MAX and is refused by the max
   test, as are empty text and trailing characters. */
static unsigned long num(const char *s, unsigned long max)
{
	char *end;
	unsigned long v;

	errno = 0;
	v = strtoul(s, &end, 0);
	if (errno || *s == '\0' || *end != '\0' || v > max) {
		fprintf(stderr, "pktsend: bad number '%s'\n", s);
		exit(2);
	}
	return v;
}

/* Adds big-endian 16-bit words; an odd last byte counts as a high byte, so bytes 01 02 03 add
   0x0102 + 0x0300 = 0x0402. */
static uint32_t csum_add(uint32_t sum, const void *data, size_t len)
{
	const uint8_t *p = data;

	for (; len > 1; len -= 2, p += 2)
		sum += (uint32_t)p[0] << 8 | p[1];
	if (len)
		sum += (uint32_t)p[0] << 8;
	return sum;
}

/* Folds carries back until the sum fits 16 bits, then complements: 0x1fffe becomes 0xfffe + 1 =
   0xffff, returned as 0. */
static uint16_t csum_fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

static void put16(uint8_t *p, uint16_t v)
{
	p[0] = v >> 8;
	p[1] = v & 0xff;
}

static void put32(uint8_t *p, uint32_t v)
{
	put16(p, v >> 16);
	put16(p + 2, v & 0xffff);
}

/* Network header for a payload of len bytes; returns its length. */
static size_t net_header(uint8_t *pkt, uint8_t proto, size_t len,
			 const struct in_addr *s4)
{
	/* IPv6 payload length excludes the 40-byte header; s4 is ignored here. */
	if (family == AF_INET6) {
		pkt[0] = 0x60;
		put16(pkt + 4, (uint16_t)len);
		pkt[6] = proto;
		pkt[7] = 64;
		memcpy(pkt + 8, &src.a6, 16);
		memcpy(pkt + 24, &dst.a6, 16);
		return IP6_HLEN;
	}
	/* 0x45 is version 4 with a 5-word (20-byte) header; the total length includes that header. */
	pkt[0] = 0x45;
	put16(pkt + 2, (uint16_t)(IP4_HLEN + len));
	pkt[8] = 64;
	pkt[9] = proto;
	memcpy(pkt + 12, s4, 4);
	memcpy(pkt + 16, &dst.a4, 4);
	return IP4_HLEN; /* the kernel fills id and checksum */
}

static void udp_checksum(uint8_t *pkt, size_t hlen, size_t ulen)
{
	uint32_t sum = 0;
	uint16_t c;

	/* The pseudo-header's addresses come straight from the built header: 32 bytes at offset 8 for
	   IPv6, 8 bytes at offset 12 for IPv4; protocol and length are then added as plain numbers. */
	if (family == AF_INET6)
		sum = csum_add(sum, pkt + 8, 32);
	else
		sum = csum_add(sum, pkt + 12, 8);
	sum += IPPROTO_UDP + (uint32_t)ulen;
	sum = csum_add(sum, pkt + hlen, ulen);
	c = csum_fold(sum);
	/* A computed 0 is sent as 0xffff, since a zero UDP checksum means none was computed. */
	put16(pkt + hlen + 6, c ? c : 0xffff);
}

/* 256 bytes holds the largest frame: 40 + 8 + 128 payload for esp over IPv6. */
struct frame {
	uint8_t b[256];
	size_t len;
};

static int fd;
static struct sockaddr_storage to;
static socklen_t tolen;

/* Returns 1 when sent, 0 when the queue was full and the frame dropped, -1 on any other error;
   main adds the result to its count. */
static int send_frame(const struct frame *f)
{
	if (sendto(fd, f->b, f->len, 0, (const struct sockaddr *)&to,
		   tolen) < 0) {
		/* A full queue is the flood's limit, not an error. */
		if (errno == ENOBUFS || errno == EAGAIN)
			return 0;
		perror("pktsend: sendto");
		return -1;
	}
	return 1;
}

static void build_esp(struct frame *f, uint32_t spi, uint32_t seq,
		      size_t paylen, const struct in_addr *s4)
{
	size_t h = net_header(f->b, IPPROTO_ESP, 8 + paylen, s4);

	memset(f->b + h, 0, 8 + paylen);
	put32(f->b + h, spi);
	put32(f->b + h + 4, seq);
	f->len = h + 8 + paylen;
}

static void build_udp(struct frame *f, uint16_t sport, uint16_t dport,
		      const uint8_t *data, size_t dlen,
		      const struct in_addr *s4)
{
	size_t ulen = 8 + dlen;
	size_t h = net_header(f->b, IPPROTO_UDP, ulen, s4);

	/* The checksum field must be zero while udp_checksum sums the datagram. */
	memset(f->b + h, 0, 8);
	put16(f->b + h, sport);
	put16(f->b + h + 2, dport);
	put16(f->b + h + 4, (uint16_t)ulen);
	memcpy(f->b + h + 8, data, dlen);
	udp_checksum(f->b, h, ulen);
	f->len = h + ulen;
}

/* ESP after an 8-byte destination-options header (one PadN option). */
static void build_dstopt(struct frame *f, uint32_t spi)
{
	size_t h;

	/* Builds ESP with 16 payload bytes, then shifts it 8 bytes on to make room for the extension
	   header. */
	build_esp(f, spi, 1, 16, &src.a4);
	h = IP6_HLEN;
	memmove(f->b + h + 8, f->b + h, f->len - h);
	/* The IPv6 header now points to the options header, whose own next-header byte says ESP;
	   length 0 means 8 bytes, filled by PadN's 2 bytes plus 4 zero bytes. */
	f->b[6] = 60; /* destination options */
	f->b[h] = IPPROTO_ESP;
	f->b[h + 1] = 0;
	f->b[h + 2] = 1; /* PadN */
	f->b[h + 3] = 4;
	memset(f->b + h + 4, 0, 4);
	f->len += 8;
	/* Payload length is 8 + 8 + 16 = 32. */
	put16(f->b + 4, (uint16_t)(f->len - h));
}

/*
 * An ESP packet of 8 + 40 payload bytes in two fragments: the first
 * carries the ESP header and 16 bytes, the second the remaining 24.  The
 * second starts with the SPI's bytes as well, so that only its fragment
 * offset tells it from an ESP header.
 */
static void build_frags(struct frame *f1, struct frame *f2, uint32_t spi,
			uint32_t id)
{
	uint8_t esp[48];
	size_t h;

	/* Bytes 24 to 27 repeat the SPI, so the second fragment's payload begins like an ESP header. */
	memset(esp, 0xab, sizeof(esp));
	put32(esp, spi);
	put32(esp + 4, 1);
	put32(esp + 24, spi);
	if (family == AF_INET) {
		h = net_header(f1->b, IPPROTO_ESP, 24, &src.a4);
		put16(f1->b + 4, (uint16_t)id);
		/* Bytes 4 to 7 are id and flags/offset; the second fragment has no MF bit and offset 24 /
		   8 = 3 units. */
		put16(f1->b + 6, 0x2000); /* MF, offset 0 */
		memcpy(f1->b + h, esp, 24);
		f1->len = h + 24;
		h = net_header(f2->b, IPPROTO_ESP, 24, &src.a4);
		put16(f2->b + 4, (uint16_t)id);
		put16(f2->b + 6, 24 / 8);
		memcpy(f2->b + h, esp + 24, 24);
		f2->len = h + 24;
		return;
	}
	for (int i = 0; i < 2; i++) {
		struct frame *f = i ? f2 : f1;

		/* 44 is the IPv6 fragment header; its offset word keeps the 8-byte-unit offset in the top
		   13 bits, so 24 bytes is written as 24 (3 << 3), and bit 0 is the more-fragments flag on
		   the first. */
		h = net_header(f->b, 44, 8 + 24, &src.a4);
		f->b[h] = IPPROTO_ESP;
		f->b[h + 1] = 0;
		put16(f->b + h + 2, (uint16_t)(i ? 24 | 0 : 0 | 1));
		put32(f->b + h + 4, id);
		memcpy(f->b + h + 8, esp + 24 * i, 24);
		f->len = h + 8 + 24;
	}
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	unsigned long count = 1, variants = 1, interval = 0;
	double seconds = 0, start, elapsed;
	const char *s_arg = NULL, *d_arg = NULL, *type;
	unsigned long sent = 0;
	int c;

	while ((c = getopt(argc, argv, "6c:d:i:v:s:D:")) != -1) {
		switch (c) {
		case '6':
			family = AF_INET6;
			break;
		case 'c':
			count = num(optarg, 100000000);
			break;
		case 'd':
			seconds = (double)num(optarg, 3600);
			break;
		case 'i':
			interval = num(optarg, 10000000);
			break;
		case 'v':
			variants = num(optarg, 60000);
			/* A zero would make i % variants divide by zero. */
			if (!variants)
				usage();
			break;
		case 's':
			s_arg = optarg;
			break;
		case 'D':
			d_arg = optarg;
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	type = argv[optind++];

	if (family == AF_INET6) {
		if (inet_pton(AF_INET6, s_arg ? s_arg : "::1", &src.a6) != 1 ||
		    inet_pton(AF_INET6, d_arg ? d_arg : "::1", &dst.a6) != 1)
			usage();
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&to;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = dst.a6;
		tolen = sizeof(*sin6);
	} else {
		if (inet_pton(AF_INET, s_arg ? s_arg : "127.0.0.2", &src.a4) != 1 ||
		    inet_pton(AF_INET, d_arg ? d_arg : "127.0.0.1", &dst.a4) != 1)
			usage();
		struct sockaddr_in *sin = (struct sockaddr_in *)&to;
		sin->sin_family = AF_INET;
		sin->sin_addr = dst.a4;
		tolen = sizeof(*sin);
	}

	/* Parse the type's arguments once; frames are built per packet. */
	uint32_t spi = 0;
	uint16_t sport = 0, dport = 0;
	size_t paylen = 16;
	int kind;
	enum { K_ESP, K_SHORT, K_UDP, K_KEEPALIVE, K_DSTOPT, K_FRAG };

	/* argc - optind counts the type's own arguments; dstopt is accepted only with -6. */
	if (!strcmp(type, "esp") && (argc - optind == 1 || argc - optind == 2)) {
		kind = K_ESP;
		spi = (uint32_t)num(argv[optind], UINT32_MAX);
		if (argc - optind == 2)
			paylen = num(argv[optind + 1], 128);
	} else if (!strcmp(type, "shortesp") && argc == optind) {
		kind = K_SHORT;
	} else if (!strcmp(type, "udp") && argc - optind == 3) {
		kind = K_UDP;
		sport = (uint16_t)num(argv[optind], 65535);
		dport = (uint16_t)num(argv[optind + 1], 65535);
		spi = (uint32_t)num(argv[optind + 2], UINT32_MAX);
	} else if (!strcmp(type, "keepalive") && argc - optind == 2) {
		kind = K_KEEPALIVE;
		sport = (uint16_t)num(argv[optind], 65535);
		dport = (uint16_t)num(argv[optind + 1], 65535);
	} else if (!strcmp(type, "dstopt") && argc - optind == 1 &&
		   family == AF_INET6) {
		kind = K_DSTOPT;
		spi = (uint32_t)num(argv[optind], UINT32_MAX);
	} else if (!strcmp(type, "frag") && argc - optind == 1) {
		kind = K_FRAG;
		spi = (uint32_t)num(argv[optind], UINT32_MAX);
	} else {
		usage();
	}

	/* With IPPROTO_RAW, Linux takes the buffer as a complete IP packet, header included. */
	fd = socket(family, SOCK_RAW, IPPROTO_RAW);
	if (fd < 0) {
		perror("pktsend: socket");
		return 1;
	}

	start = now();
	/* With -d the count is ignored and only the time check ends the loop. */
	for (unsigned long i = 0; seconds > 0 || i < count; i++) {
		struct frame f, f2;
		struct in_addr s4 = src.a4;
		uint32_t v = (uint32_t)(i % variants);
		uint8_t data[16];
		int r;

		/* Without -i the clock is read only every 64th packet, keeping the flood fast. */
		if (seconds > 0 && (interval || (i & 63) == 0) &&
		    now() - start >= seconds)
			break;
		if (interval && i)
			usleep((useconds_t)interval);
		if (family == AF_INET && variants > 1)
			s4.s_addr = htonl(ntohl(s4.s_addr) + v);
		switch (kind) {
		case K_ESP:
			build_esp(&f, spi, (uint32_t)i + 1, paylen, &s4);
			break;
		case K_SHORT:
			/* Keeps only the SPI field (0 here) after the IP header, and rewrites the length to
			   match. */
			build_esp(&f, spi, 0, 0, &s4);
			f.len -= 4;
			if (family == AF_INET6)
				put16(f.b + 4, 4);
			else
				put16(f.b + 2, IP4_HLEN + 4);
			break;
		case K_UDP:
			memset(data, 0, sizeof(data));
			put32(data, spi);
			put32(data + 4, (uint32_t)i + 1);
			build_udp(&f, (uint16_t)(sport + v), dport, data,
				  sizeof(data), &s4);
			break;
		case K_KEEPALIVE:
			data[0] = 0xff;
			build_udp(&f, (uint16_t)(sport + v), dport, data, 1,
				  &s4);
			break;
		case K_DSTOPT:
			build_dstopt(&f, spi);
			break;
		case K_FRAG:
			/* The id changes per pair, truncated to 16 bits for IPv4; the first fragment is sent
			   here and not counted, the second below. */
			build_frags(&f, &f2, spi, (uint32_t)(getpid() + i));
			if (send_frame(&f) < 0)
				return 1;
			f = f2;
			break;
		}
		r = send_frame(&f);
		if (r < 0)
			return 1;
		sent += (unsigned long)r;
	}
	elapsed = now() - start;
	printf("sent %lu in %.3f s\n", sent, elapsed);
	return 0;
}
