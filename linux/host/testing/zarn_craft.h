/* The store's table as someone who writes an area can make it: read out
 * of its big-endian form, changed, written back with every checksum the
 * image's writer would compute. What the tests and the fuzzer use to
 * craft images that reach the structure checks; written apart from the
 * image code on purpose. */
#ifndef ZARN_CRAFT_H
#define ZARN_CRAFT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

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

inline uint32_t be32(uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return __builtin_bswap32(v);
#else
	return v;
#endif
}

inline bool all_zero(const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

/* Every 32-bit field of a table copy, from one byte order to the other
 * (names are bytes). */
inline void swap_table(zarn_meta *m)
{
	uint32_t *head[] = {&m->magic,	   &m->version, &m->seq,
			    &m->area_size, &m->count,	&m->boot,
			    &m->slots_sum, &m->head_sum};
	for (uint32_t *w : head)
		*w = be32(*w);
	for (zarn_slot &s : m->slot) {
		uint32_t *w[] = {&s.cur, &s.has_prev, &s.prev_replaced, &s.sum};
		for (uint32_t *x : w)
			*x = be32(*x);
		for (zarn_buf &b : s.buf) {
			b.off = be32(b.off);
			b.cap = be32(b.cap);
			b.size = be32(b.size);
			b.boot = be32(b.boot);
		}
	}
}

/* Every region's checksum (an empty slot is a hole and has none), the
 * whole table's and the header's, of a copy as it lies in the area. */
inline void reseal(zarn_meta *wire)
{
	uint32_t count = be32(wire->count);
	if (count > ZARN_MAX_REGIONS)
		count = ZARN_MAX_REGIONS;
	for (uint32_t i = 0; i < count; i++) {
		zarn_slot &s = wire->slot[i];
		if (all_zero(&s, sizeof(s)))
			continue;
		s.sum = be32(fnv1a(&s, offsetof(zarn_slot, sum)));
	}
	wire->slots_sum =
		be32(fnv1a(wire->slot, count * sizeof(wire->slot[0])));
	wire->head_sum = be32(fnv1a(wire, offsetof(zarn_meta, head_sum)));
}

/* change(m) on the host-order form of the copy at wire, then sealed
 * again as a writer would. */
template <typename Change> void edit_copy(zarn_meta *wire, Change change)
{
	swap_table(wire);
	change(*wire);
	swap_table(wire);
	reseal(wire);
}

} // namespace zarn_test

#endif /* ZARN_CRAFT_H */
