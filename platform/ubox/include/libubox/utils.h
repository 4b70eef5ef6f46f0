/*
 * Small helpers shared by the libubox headers: byte order, attributes,
 * grouped allocation.
 */
#ifndef __LIBUBOX_UTILS_H
#define __LIBUBOX_UTILS_H

#include <sys/types.h>
#include <sys/time.h>
#include <stdint.h>
#include <stdbool.h>
#include <unistd.h>
#include <time.h>
#include <byteswap.h>
#include <endian.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * calloc_a(len, [void **addr, size_t len, ...]): one zeroed allocation that
 * holds several objects, each aligned; the extra pointers receive the
 * addresses of the following objects. Freed with a single free().
 */
#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, NULL)

void *__calloc_a(size_t len, ...);

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#define __BUILD_BUG_ON(condition) ((void) sizeof(char[1 - 2 * !!(condition)]))
#define BUILD_BUG_ON __BUILD_BUG_ON

#ifdef __GNUC__
#define _GNUC_MIN_VER(maj, min) (((__GNUC__ << 8) + __GNUC_MINOR__) >= (((maj) << 8) + (min)))
#else
#define _GNUC_MIN_VER(maj, min) 0
#endif

#define __constant_swap16(x) ((uint16_t) __builtin_bswap16((uint16_t) (x)))
#define __constant_swap32(x) ((uint32_t) __builtin_bswap32((uint32_t) (x)))
#define __constant_swap64(x) ((uint64_t) __builtin_bswap64((uint64_t) (x)))

static inline uint16_t __u_bswap16(uint16_t val)
{
	return __builtin_bswap16(val);
}

#if __BYTE_ORDER == __LITTLE_ENDIAN

#define cpu_to_be64(x) __constant_swap64(x)
#define cpu_to_be32(x) __constant_swap32(x)
#define cpu_to_be16(x) __constant_swap16(x)
#define be64_to_cpu(x) __constant_swap64(x)
#define be32_to_cpu(x) __constant_swap32(x)
#define be16_to_cpu(x) __constant_swap16(x)
#define cpu_to_le64(x) (x)
#define cpu_to_le32(x) (x)
#define cpu_to_le16(x) (x)
#define le64_to_cpu(x) (x)
#define le32_to_cpu(x) (x)
#define le16_to_cpu(x) (x)

#else

#define cpu_to_le64(x) __constant_swap64(x)
#define cpu_to_le32(x) __constant_swap32(x)
#define cpu_to_le16(x) __constant_swap16(x)
#define le64_to_cpu(x) __constant_swap64(x)
#define le32_to_cpu(x) __constant_swap32(x)
#define le16_to_cpu(x) __constant_swap16(x)
#define cpu_to_be64(x) (x)
#define cpu_to_be32(x) (x)
#define cpu_to_be16(x) (x)
#define be64_to_cpu(x) (x)
#define be32_to_cpu(x) (x)
#define be16_to_cpu(x) (x)

#endif

#ifndef __packed
#define __packed __attribute__((packed))
#endif

/* not for C++: libstdc++ uses these names for its own identifiers */
#if !defined(__cplusplus) && !defined(__constructor)
#define __constructor __attribute__((constructor))
#endif

#if !defined(__cplusplus) && !defined(__destructor)
#define __destructor __attribute__((destructor))
#endif

#ifndef __hidden
#define __hidden __attribute__((visibility("hidden")))
#endif

#ifdef __cplusplus
}
#endif

#endif
