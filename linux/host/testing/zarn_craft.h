/* The checksums of the store's table as an image's writer computes them:
 * what the tests and the fuzzer use to craft images that reach the
 * structure checks. Written apart from zarn_image.c on purpose. */
#ifndef ZARN_CRAFT_H
#define ZARN_CRAFT_H

#include <cstddef>
#include <cstdint>

#include "zarn_image.h"

namespace zarn_test
{

inline uint32_t fnv1a(const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	uint32_t h = 2166136261u;
	while (n--)
		h = (h ^ *b++) * 16777619u;
	return h;
}

/* Every region's checksum, the whole table's and the header's. */
inline void reseal(zarn_meta *m)
{
	uint32_t count =
		m->count < ZARN_MAX_REGIONS ? m->count : ZARN_MAX_REGIONS;
	for (uint32_t i = 0; i < count; i++)
		m->slot[i].sum = fnv1a(&m->slot[i], offsetof(zarn_slot, sum));
	m->slots_sum = fnv1a(m->slot, count * sizeof(m->slot[0]));
	m->head_sum = fnv1a(m, offsetof(zarn_meta, head_sum));
}

} // namespace zarn_test

#endif /* ZARN_CRAFT_H */
