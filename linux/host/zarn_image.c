// SPDX-License-Identifier: GPL-2.0
/*
 * The region store's image in its area, read: the table's two copies as
 * they lie in the area and in the host's order, their checksums, every
 * check of what an earlier boot (or anyone who wrote the area) left, the
 * choice of the state to use, and the contents read back. See
 * zarn_image.h for the layout and the rules. This file writes nothing
 * into the area, so the readers of a dumped area build it alone; the
 * writer is zarn_change.c. It needs no kernel service beyond byte order,
 * marked accesses and string functions, so the userspace tests build it
 * unchanged.
 */
#ifdef __KERNEL__
#include <asm/byteorder.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include "zarn_shim.h"
#endif

#include "zarn_image.h"

/* Numbers in the area are big-endian; converting is its own inverse. */
static u32 wire32(u32 v)
{
	return (__force u32)cpu_to_be32(v);
}

static u32 fnv1a(const void *p, size_t n, u32 h)
{
	const u8 *b = p;

	while (n--)
		h = (h ^ *b++) * 16777619u;
	return h;
}

#define FNV_START 2166136261u

static u32 head_sum(const struct zarn_meta *wire)
{
	return fnv1a(wire, offsetof(struct zarn_meta, head_sum), FNV_START);
}

static u32 slot_sum(const struct zarn_slot *wire)
{
	return fnv1a(wire, offsetof(struct zarn_slot, sum), FNV_START);
}

/* The whole table, so that a copy torn between its header and its slots
 * (each of which may check on its own) is never taken as whole. */
static u32 slots_sum(const struct zarn_meta *wire, u32 count)
{
	return fnv1a(wire->slot, (size_t)count * sizeof(wire->slot[0]),
		     FNV_START);
}

static void convert_buf(struct zarn_buf *o, const struct zarn_buf *i)
{
	o->off = wire32(i->off);
	o->cap = wire32(i->cap);
	o->size = wire32(i->size);
	o->boot = wire32(i->boot);
}

/* A slot from one byte order into the other; the sum is left to the
 * caller. */
static void convert_slot(struct zarn_slot *o, const struct zarn_slot *i)
{
	memcpy(o->name, i->name, sizeof(o->name));
	o->cur = wire32(i->cur);
	o->has_prev = wire32(i->has_prev);
	o->prev_replaced = wire32(i->prev_replaced);
	convert_buf(&o->buf[0], &i->buf[0]);
	convert_buf(&o->buf[1], &i->buf[1]);
	o->sum = wire32(i->sum);
}

bool zarn_slot_is_hole(const struct zarn_slot *s)
{
	static const struct zarn_slot empty;

	return !memcmp(s, &empty, sizeof(*s));
}

void zarn_encode(struct zarn_meta *m, struct zarn_meta *wire)
{
	u32 i;

	memset(wire, 0, sizeof(*wire));
	for (i = 0; i < m->count && i < ZARN_MAX_REGIONS; i++) {
		if (zarn_slot_is_hole(&m->slot[i]))
			continue;
		convert_slot(&wire->slot[i], &m->slot[i]);
		m->slot[i].sum = slot_sum(&wire->slot[i]);
		wire->slot[i].sum = wire32(m->slot[i].sum);
	}
	wire->magic = wire32(m->magic);
	wire->version = wire32(m->version);
	wire->seq = wire32(m->seq);
	wire->area_size = wire32(m->area_size);
	wire->count = wire32(m->count);
	wire->boot = wire32(m->boot);
	m->slots_sum = slots_sum(wire, m->count);
	wire->slots_sum = wire32(m->slots_sum);
	m->head_sum = head_sum(wire);
	wire->head_sum = wire32(m->head_sum);
}

const char *zarn_fault_text(enum zarn_fault f)
{
	switch (f) {
	case ZARN_OK:
		return "ok";
	case ZARN_BAD_MAGIC:
		return "no store magic";
	case ZARN_BAD_HEAD_SUM:
		return "header checksum mismatch";
	case ZARN_TORN:
		return "table checksum mismatch";
	case ZARN_BAD_GEOMETRY:
		return "bad version, area size or count";
	case ZARN_BAD_SLOT_SUM:
		return "region checksum mismatch";
	case ZARN_BAD_NAME:
		return "bad name";
	case ZARN_DUPLICATE_NAME:
		return "name used twice";
	case ZARN_BAD_BUFFER:
		return "buffer outside the area";
	case ZARN_OVERLAP:
		return "buffers overlap";
	case ZARN_BAD_DEFAULT:
		return "first region is not " ZARN_DEFAULT_REGION;
	case ZARN_BAD_BOOT:
		return "content of a later boot";
	}
	return "?";
}

static bool name_char_ok(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool zarn_name_ok(const char *name, size_t max)
{
	size_t len = strnlen(name, max), i;

	if (len == 0 || len >= ZARN_NAME_LEN || len == max)
		return false;
	for (i = 0; i < len; i++)
		if (!name_char_ok(name[i]))
			return false;
	return strcmp(name, "status") && strcmp(name, "erase");
}

/* A name as it lies in a slot: a safe name, and nothing but NULs after
 * it, so that two slots of one name always compare equal. */
static bool slot_name_ok(const char name[ZARN_NAME_LEN])
{
	size_t len = strnlen(name, ZARN_NAME_LEN), i;

	if (!zarn_name_ok(name, ZARN_NAME_LEN))
		return false;
	for (i = len; i < ZARN_NAME_LEN; i++)
		if (name[i])
			return false;
	return true;
}

/* A buffer lies wholly in the text part of the area, and its content
 * began in a boot that has been. */
static bool buf_ok(const struct zarn_buf *b, u64 area_size, u32 boot)
{
	if (b->off == 0)
		return b->cap == 0 && b->size == 0 && b->boot == 0;
	return b->off >= ZARN_DATA_START && b->off % ZARN_ALIGN == 0 &&
	       b->cap && b->cap % ZARN_ALIGN == 0 &&
	       b->cap <= ZARN_MAX_REGION_SIZE && b->size <= b->cap &&
	       (u64)b->off + b->cap <= area_size && b->boot <= boot;
}

static bool bufs_overlap(const struct zarn_buf *a, const struct zarn_buf *b)
{
	if (!a->off || !b->off)
		return false;
	return (u64)a->off < (u64)b->off + b->cap &&
	       (u64)b->off < (u64)a->off + a->cap;
}

static enum zarn_fault slot_alone(const struct zarn_slot *s,
				  const struct zarn_slot *wire,
				  const struct zarn_meta *m)
{
	if (s->sum != slot_sum(wire))
		return ZARN_BAD_SLOT_SUM;
	if (!slot_name_ok(s->name))
		return ZARN_BAD_NAME;
	if (s->cur > 1 || s->has_prev > 1)
		return ZARN_BAD_BUFFER;
	if (!buf_ok(&s->buf[0], m->area_size, ~0u) ||
	    !buf_ok(&s->buf[1], m->area_size, ~0u))
		return ZARN_BAD_BUFFER;
	if (!s->buf[s->cur].off || !s->buf[s->cur].size ||
	    (s->has_prev && !s->buf[s->cur ^ 1].off))
		return ZARN_BAD_BUFFER;
	if (s->buf[0].boot > m->boot || s->buf[1].boot > m->boot)
		return ZARN_BAD_BOOT;
	if (bufs_overlap(&s->buf[0], &s->buf[1]))
		return ZARN_OVERLAP;
	return ZARN_OK;
}

enum zarn_fault zarn_check_copy(const struct zarn_meta *wire, u64 area_size,
				struct zarn_meta *m,
				enum zarn_fault slot_fault[ZARN_MAX_REGIONS])
{
	enum zarn_fault local[ZARN_MAX_REGIONS];
	u32 i, j;

	if (!slot_fault)
		slot_fault = local;
	for (i = 0; i < ZARN_MAX_REGIONS; i++)
		slot_fault[i] = ZARN_OK;
	memset(m, 0, sizeof(*m));
	if (wire32(wire->magic) != ZARN_MAGIC)
		return ZARN_BAD_MAGIC;
	if (wire32(wire->head_sum) != head_sum(wire))
		return ZARN_BAD_HEAD_SUM;
	m->magic = ZARN_MAGIC;
	m->version = wire32(wire->version);
	m->seq = wire32(wire->seq);
	m->area_size = wire32(wire->area_size);
	m->count = wire32(wire->count);
	m->boot = wire32(wire->boot);
	m->slots_sum = wire32(wire->slots_sum);
	m->head_sum = wire32(wire->head_sum);
	if (m->version != ZARN_VERSION || m->area_size != area_size ||
	    m->count == 0 || m->count > ZARN_MAX_REGIONS)
		return ZARN_BAD_GEOMETRY;

	for (i = 0; i < m->count; i++) {
		const struct zarn_slot *ws = &wire->slot[i];
		struct zarn_slot *s = &m->slot[i];

		if (zarn_slot_is_hole(ws)) {
			slot_fault[i] = i == 0 ? ZARN_BAD_DEFAULT : ZARN_OK;
			continue;
		}
		convert_slot(s, ws);
		slot_fault[i] = slot_alone(s, ws, m);
		/* The store's own region is id 0 and no other: a damaged
		 * first region is made anew by a salvage, and a later one of
		 * its name would then stand twice. */
		if (slot_fault[i] == ZARN_OK &&
		    (i == 0) != !strncmp(s->name, ZARN_DEFAULT_REGION,
					 ZARN_NAME_LEN))
			slot_fault[i] = ZARN_BAD_DEFAULT;
		/* Against the regions already taken: a later one that
		 * clashes goes, an earlier one stays. */
		for (j = 0; j < i && slot_fault[i] == ZARN_OK; j++) {
			const struct zarn_slot *t = &m->slot[j];

			if (slot_fault[j] != ZARN_OK || zarn_slot_is_hole(t))
				continue;
			if (!strncmp(s->name, t->name, ZARN_NAME_LEN))
				slot_fault[i] = ZARN_DUPLICATE_NAME;
			else if (bufs_overlap(&s->buf[0], &t->buf[0]) ||
				 bufs_overlap(&s->buf[0], &t->buf[1]) ||
				 bufs_overlap(&s->buf[1], &t->buf[0]) ||
				 bufs_overlap(&s->buf[1], &t->buf[1]))
				slot_fault[i] = ZARN_OVERLAP;
		}
	}
	return m->slots_sum == slots_sum(wire, m->count) ? ZARN_OK : ZARN_TORN;
}

static const char *copy_at(const struct zarn_image *img, u32 which)
{
	return img->base + (size_t)which * ZARN_COPY_SIZE;
}

static bool newer(u32 a, u32 b)
{
	return (s32)(a - b) > 0;
}

/* One copy checked as copied out of the area, so that what is used is
 * what was checked. */
static enum zarn_fault check_at(struct zarn_image *img, u32 which,
				struct zarn_meta *m,
				enum zarn_fault fault[ZARN_MAX_REGIONS])
{
	memcpy(&img->wire, copy_at(img, which), sizeof(img->wire));
	return zarn_check_copy(&img->wire, img->size, m, fault);
}

int zarn_pick_state(struct zarn_image *img)
{
	bool head_ok[2], whole[2];
	u32 seq[2], c, i;
	enum zarn_fault f;
	int pick = -1;

	for (c = 0; c < 2; c++) {
		f = check_at(img, c, &img->work, img->dropped);
		head_ok[c] = f == ZARN_OK || f == ZARN_TORN;
		whole[c] = f == ZARN_OK;
		for (i = 0; head_ok[c] && i < img->work.count; i++)
			if (img->dropped[i] != ZARN_OK)
				whole[c] = false;
		seq[c] = img->work.seq;
	}
	for (c = 0; c < 2; c++)
		if (whole[c] && (pick < 0 || newer(seq[c], seq[pick])))
			pick = c;
	if (pick < 0)
		for (c = 0; c < 2; c++)
			if (head_ok[c] && (pick < 0 || newer(seq[c], seq[pick])))
				pick = c;
	if (pick < 0)
		return -1;
	f = check_at(img, pick, &img->meta, img->dropped);
	img->active = pick;
	img->dropped_regions = 0;
	for (i = 0; i < img->meta.count; i++)
		img->dropped_regions += img->dropped[i] != ZARN_OK;
	if (whole[pick])
		return f == ZARN_OK && !img->dropped_regions ? 1 : -1;
	return f == ZARN_OK || f == ZARN_TORN ? 0 : -1;
}

int zarn_take_area(struct zarn_image *img, char *base, u64 size)
{
	if (size < ZARN_MIN_AREA || size > ZARN_MAX_AREA)
		return -ZARN_EINVAL;
	memset(img, 0, sizeof(*img));
	img->base = base;
	img->size = size;
	return zarn_pick_state(img);
}

int zarn_image_view(struct zarn_image *img, char *base, u64 size)
{
	int r = zarn_take_area(img, base, size);

	if (r == -ZARN_EINVAL)
		return r;
	if (r < 0)
		return -ZARN_ENODEV;
	img->found = r ? ZARN_FOUND_KEPT : ZARN_FOUND_SALVAGED;
	zarn_drop_faulty(img, &img->meta);
	return 0;
}

void zarn_drop_faulty(const struct zarn_image *img, struct zarn_meta *m)
{
	u32 i;

	for (i = 0; i < m->count; i++)
		if (img->dropped[i] != ZARN_OK)
			memset(&m->slot[i], 0, sizeof(m->slot[i]));
}

int zarn_image_find(const struct zarn_image *img, const char *name)
{
	u32 i;

	for (i = 0; i < img->meta.count; i++)
		if (img->meta.slot[i].name[0] &&
		    !strncmp(img->meta.slot[i].name, name, ZARN_NAME_LEN))
			return i;
	return -1;
}

static const struct zarn_fills *fills_of(const struct zarn_image *img)
{
	return (const struct zarn_fills *)(img->base + ZARN_FILLS_START);
}

static u32 fill_word(const __be32 *p)
{
	return be32_to_cpu(READ_ONCE(*p));
}

void zarn_image_content(const struct zarn_image *img, int id, u32 which,
			struct zarn_content *c)
{
	const struct zarn_buf *b;
	const struct zarn_fill *f;

	memset(c, 0, sizeof(*c));
	if (id < 0 || id >= ZARN_MAX_REGIONS)
		return;
	b = &img->meta.slot[id].buf[which & 1];
	if (!b->off)
		return;
	f = &fills_of(img)->fill[id][which & 1];
	/* Clamped to the content's size: a reset may have torn them, and a
	 * reader never leaves the buffer. */
	c->off = b->off;
	c->size = b->size;
	c->boot = b->boot;
	c->used = fill_word(&f->used);
	c->completed = fill_word(&f->completed);
	c->records = fill_word(&f->records);
	c->dropped_records = fill_word(&f->dropped_records);
	c->dropped_bytes = fill_word(&f->dropped_bytes);
	if (c->used > c->size)
		c->used = c->size;
	if (c->completed > c->used)
		c->completed = c->used;
	c->text = img->base + b->off;
}

void zarn_image_unplaced(const struct zarn_image *img, u32 boots_back,
			 u64 *records, u64 *bytes)
{
	const struct zarn_unplaced *u =
		&fills_of(img)->unplaced[(img->meta.boot - boots_back) & 1];

	*records = fill_word(&u->records);
	*bytes = fill_word(&u->bytes);
}
