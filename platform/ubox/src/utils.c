/* Grouped zeroed allocation for records with trailing variable parts. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "utils.h"

#define CALLOC_A_ALIGN (sizeof(size_t))
#define CALLOC_A_ROUND(x) (((x) + CALLOC_A_ALIGN - 1) & ~(CALLOC_A_ALIGN - 1))

/* Makes one zeroed block of len bytes followed by NULL-terminated (void **, size_t) parts. Each
   size is rounded up to sizeof(size_t), and each pointer gets its part's address. Example, with an
   8-byte size_t: len 10 and a part of 5 give 24 bytes, with the part at base + 16. Freeing the
   base frees everything. */
void *__calloc_a(size_t len, ...)
{
	va_list ap;
	size_t total = CALLOC_A_ROUND(len);
	char *base, *pos;
	void **addr;

	va_start(ap, len);
	while ((addr = va_arg(ap, void **)) != NULL)
		total += CALLOC_A_ROUND(va_arg(ap, size_t));
	va_end(ap);

	base = calloc(1, total);
	if (!base)
		return NULL;

	pos = base + CALLOC_A_ROUND(len);
	va_start(ap, len);
	while ((addr = va_arg(ap, void **)) != NULL) {
		*addr = pos;
		pos += CALLOC_A_ROUND(va_arg(ap, size_t));
	}
	va_end(ap);
	return base;
}
