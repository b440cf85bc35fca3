// SPDX-License-Identifier: GPL-2.0
/*
 * The region store over RAM the kernel does not use: named regions whose
 * text survives a warm reset (nothing clears that RAM), found again by the
 * next boot's load of the store through a header with a magic and a
 * checksum, so that what a cold boot leaves there is never taken for a
 * snapshot.
 *
 * Policies (the simulated store keeps the same ones):
 * - "zarn_default" (id 0) exists from the store's first load and is what
 *   every CPU has selected until it selects something else; each load of
 *   the store starts a new content in it, as a boot would.
 * - Creating a name that exists keeps its id. If the region holds
 *   something, that becomes its previous content (read back, never written
 *   again; one it replaces is counted) and the region starts empty at the
 *   size now asked for. An empty region only takes the new size. Creating
 *   "zarn_default" is refused with -17; a full table or area gives -28.
 * - Writes go only to regions created since this load of the store (and to
 *   "zarn_default"); a write to -1, to no region or to a region left by an
 *   earlier boot stores nothing, is counted as unplaced and returns -19.
 * - A record is stored whole or not at all. Once one has not fitted the
 *   region counts as full, so no text ever follows a gap; dropped records
 *   and bytes are counted and the write returns -28. zarn_region_full()
 *   tells a writer so before it formats a record, and zarn_count_refused()
 *   counts one it then did not format, with the least bytes it could have
 *   had: past that point the dropped bytes are a lower bound.
 * - The write path takes no lock and never waits on another CPU: a record
 *   reserves its bytes with one compare-and-exchange, copies them, then
 *   counts them complete. Any CPU, in any context, also nested in another
 *   write on the same CPU, can append at once. Bytes reserved by a writer
 *   that never finished (a CPU that died mid-record) read back as NULs and
 *   are shown as unfinished.
 */
#include <linux/atomic.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/percpu.h>
#include <linux/string.h>

#include "ks_host.h"
#include "zarn_internal.h"

#define ZARN_MAGIC 0x5a41524eu /* "ZARN" */
#define ZARN_VERSION 1u
#define ZARN_DATA_START (16u << 10)
#define ZARN_ALIGN 16u

struct zarn_buf {
	u32 off; /* from the start of the area; 0: none yet */
	u32 cap;
	u32 size; /* what the region was created with */
};

/* What only region creation changes: covered by the checksum. */
struct zarn_slot {
	char name[ZARN_REGION_NAME_LEN];
	u32 cur; /* which buf holds the current content */
	u32 has_prev;
	u32 prev_replaced;
	struct zarn_buf buf[2];
};

/* What every write changes: sanity-checked, not summed. */
struct zarn_fill {
	u32 used;
	u32 completed;
	u32 records;
	u32 full;
	u32 dropped_records;
	u32 dropped_bytes;
};

struct zarn_area {
	u32 checksum; /* of everything from magic to the last used slot */
	u32 magic;
	u32 version;
	u32 area_size;
	u32 count;
	u32 data_next;
	struct zarn_slot slot[ZARN_MAX_REGIONS];
	struct zarn_fill fill[ZARN_MAX_REGIONS][2];
	u32 unplaced_records;
	u32 unplaced_bytes;
};

static struct zarn_area *area;
static char *area_base;
static DEFINE_MUTEX(create_lock);
/* Regions this load may write: created since it began. */
static bool writable[ZARN_MAX_REGIONS];
static DEFINE_PER_CPU(int, selected);

static u32 zarn_checksum(const struct zarn_area *a, u32 count)
{
	const u8 *p = (const u8 *)&a->magic;
	const u8 *end = (const u8 *)&a->slot[count];
	u32 h = 2166136261u;

	for (; p < end; p++)
		h = (h ^ *p) * 16777619u;
	return h;
}

static void zarn_seal(void)
{
	area->checksum = zarn_checksum(area, area->count);
}

static bool buf_valid(const struct zarn_buf *b, u32 area_size)
{
	if (b->off == 0)
		return b->cap == 0 && b->size == 0;
	return b->off >= ZARN_DATA_START && b->off % ZARN_ALIGN == 0 &&
	       b->cap <= area_size - b->off && b->size <= b->cap &&
	       b->size <= ZARN_MAX_REGION_SIZE;
}

static bool area_valid(const struct zarn_area *a, u32 area_size)
{
	u32 i;

	if (a->magic != ZARN_MAGIC || a->version != ZARN_VERSION ||
	    a->area_size != area_size || a->count == 0 ||
	    a->count > ZARN_MAX_REGIONS || a->data_next < ZARN_DATA_START ||
	    a->data_next > area_size)
		return false;
	if (a->checksum != zarn_checksum(a, a->count))
		return false;
	for (i = 0; i < a->count; i++) {
		const struct zarn_slot *s = &a->slot[i];

		if (strnlen(s->name, sizeof(s->name)) == sizeof(s->name) ||
		    !s->name[0] || s->cur > 1 || s->has_prev > 1 ||
		    !buf_valid(&s->buf[0], area_size) ||
		    !buf_valid(&s->buf[1], area_size) ||
		    s->buf[s->cur].off == 0)
			return false;
	}
	return true;
}

/* Fill counters a reset may have torn are cut back to what the content can
 * hold, so a reader never leaves the region. */
static void clamp_fills(void)
{
	u32 i, b;

	for (i = 0; i < area->count; i++)
		for (b = 0; b < 2; b++) {
			struct zarn_fill *f = &area->fill[i][b];
			u32 size = area->slot[i].buf[b].size;

			f->used = min(f->used, size);
			f->completed = min(f->completed, f->used);
		}
}

static u32 alloc_data(u32 size)
{
	u32 cap = ALIGN(size, ZARN_ALIGN);
	u32 off = area->data_next;

	if (cap > area->area_size - off)
		return 0;
	area->data_next = off + cap;
	return off;
}

static void clear_fill(struct zarn_fill *f)
{
	memset(f, 0, sizeof(*f));
}

/* The new empty current content of region id, size bytes; 0 or -28. */
static int start_content(u32 id, u32 size)
{
	struct zarn_slot *s = &area->slot[id];
	u32 cur = s->cur;
	u32 next = cur;

	if (area->fill[id][cur].used) {
		/* The current text becomes the previous one. */
		next = cur ^ 1;
		if (s->has_prev)
			s->prev_replaced++;
	}
	if (s->buf[next].cap < size) {
		u32 off = alloc_data(size);

		if (!off)
			return -28;
		s->buf[next].off = off;
		s->buf[next].cap = ALIGN(size, ZARN_ALIGN);
	}
	s->buf[next].size = size;
	clear_fill(&area->fill[id][next]);
	if (next != cur)
		s->has_prev = 1;
	/* A writer picks the content up through cur: its fill is ready first. */
	smp_wmb();
	WRITE_ONCE(s->cur, next);
	return 0;
}

static int find_region(const char *name)
{
	u32 i;

	for (i = 0; i < area->count; i++)
		if (!strncmp(area->slot[i].name, name, ZARN_REGION_NAME_LEN))
			return i;
	return -1;
}

static int new_region(const char *name, u32 size)
{
	u32 id = area->count;
	struct zarn_slot *s;

	if (id >= ZARN_MAX_REGIONS)
		return -28;
	s = &area->slot[id];
	memset(s, 0, sizeof(*s));
	memset(area->fill[id], 0, sizeof(area->fill[id]));
	strscpy(s->name, name, sizeof(s->name));
	s->buf[0].off = alloc_data(size);
	if (!s->buf[0].off)
		return -28;
	s->buf[0].cap = ALIGN(size, ZARN_ALIGN);
	s->buf[0].size = size;
	area->count = id + 1;
	return id;
}

static void format_area(u32 area_size)
{
	memset(area, 0, sizeof(*area));
	area->magic = ZARN_MAGIC;
	area->version = ZARN_VERSION;
	area->area_size = area_size;
	area->data_next = ZARN_DATA_START;
	new_region(ZARN_DEFAULT_REGION, ZARN_DEFAULT_SIZE);
	zarn_seal();
}

int zarn_store_open(phys_addr_t base, size_t size, bool *was_valid)
{
	int r;

	BUILD_BUG_ON(sizeof(struct zarn_area) > ZARN_DATA_START);
	if (size < ZARN_DATA_START + ZARN_DEFAULT_SIZE || size > SZ_1G)
		return -EINVAL;
	area_base = memremap(base, size, MEMREMAP_WB);
	if (!area_base)
		return -ENOMEM;
	area = (struct zarn_area *)area_base;

	*was_valid = area_valid(area, size);
	if (!*was_valid)
		format_area(size);
	clamp_fills();
	/* This load is a new boot for the store's own region. */
	r = start_content(0, ZARN_DEFAULT_SIZE);
	zarn_seal();
	if (r) {
		memunmap(area_base);
		area = NULL;
		return r;
	}
	smp_wmb();
	WRITE_ONCE(writable[0], true);
	return 0;
}

void zarn_store_close(void)
{
	memunmap(area_base);
	area = NULL;
}

int zarn_create_region(struct zarn_region_desc *desc)
{
	size_t len;
	int id, r = 0;

	if (!desc || !area)
		return -KS_EINVAL;
	len = strnlen(desc->name, sizeof(desc->name));
	if (len == 0 || len == sizeof(desc->name) || desc->size == 0 ||
	    desc->size > ZARN_MAX_REGION_SIZE)
		return -KS_EINVAL;
	if (!strcmp(desc->name, ZARN_DEFAULT_REGION))
		return -KS_EEXIST;

	mutex_lock(&create_lock);
	id = find_region(desc->name);
	if (id >= 0)
		r = start_content(id, desc->size);
	else
		id = r = new_region(desc->name, desc->size);
	zarn_seal();
	if (r >= 0) {
		smp_wmb();
		WRITE_ONCE(writable[id], true);
	}
	mutex_unlock(&create_lock);
	if (r < 0)
		return r;
	zarn_readback_add(id);
	return id;
}
EXPORT_SYMBOL_NS_GPL(zarn_create_region, VORN_DEBUG_KSNAPSHOT);

uint32_t zarn_get_region_size(const char *name)
{
	u32 size = 0;
	int id;

	if (!name || !area)
		return 0;
	mutex_lock(&create_lock);
	id = find_region(name);
	if (id >= 0)
		size = area->slot[id].buf[area->slot[id].cur].size;
	mutex_unlock(&create_lock);
	return size;
}
EXPORT_SYMBOL_NS_GPL(zarn_get_region_size, VORN_DEBUG_KSNAPSHOT);

int set_zarn_region(int id)
{
	return this_cpu_xchg(selected, id);
}
EXPORT_SYMBOL_NS_GPL(set_zarn_region, VORN_DEBUG_KSNAPSHOT);

void restore_zarn_region(int id)
{
	this_cpu_write(selected, id);
}
EXPORT_SYMBOL_NS_GPL(restore_zarn_region, VORN_DEBUG_KSNAPSHOT);

int get_zarn_region(void)
{
	return this_cpu_read(selected);
}
EXPORT_SYMBOL_NS_GPL(get_zarn_region, VORN_DEBUG_KSNAPSHOT);

static void count_add(u32 *counter, u32 v)
{
	atomic_add(v, (atomic_t *)counter);
}

int zarn_write(int id, const char *data, unsigned int len)
{
	struct zarn_slot *s;
	struct zarn_fill *f;
	u32 cur, size, old;

	if (!data || len == 0 || len > ZARN_MAX_RECORD)
		return -KS_EINVAL;
	if (!area)
		return -KS_ENODEV;
	if (id < 0 || id >= ZARN_MAX_REGIONS || !READ_ONCE(writable[id])) {
		count_add(&area->unplaced_records, 1);
		count_add(&area->unplaced_bytes, len);
		return -KS_ENODEV;
	}
	smp_rmb();
	s = &area->slot[id];
	cur = READ_ONCE(s->cur);
	f = &area->fill[id][cur];
	size = s->buf[cur].size;

	do {
		old = READ_ONCE(f->used);
		if (READ_ONCE(f->full) || len > size - old) {
			WRITE_ONCE(f->full, 1);
			count_add(&f->dropped_records, 1);
			count_add(&f->dropped_bytes, len);
			return -28;
		}
	} while (cmpxchg(&f->used, old, old + len) != old);

	memcpy(area_base + s->buf[cur].off + old, data, len);
	smp_wmb();
	count_add(&f->completed, len);
	count_add(&f->records, 1);
	return len;
}
EXPORT_SYMBOL_NS_GPL(zarn_write, VORN_DEBUG_KSNAPSHOT);

/* The current fill of a region this load writes, or NULL. */
static struct zarn_fill *writable_fill(int id, u32 *size)
{
	struct zarn_slot *s;
	u32 cur;

	if (!area || id < 0 || id >= ZARN_MAX_REGIONS ||
	    !READ_ONCE(writable[id]))
		return NULL;
	smp_rmb();
	s = &area->slot[id];
	cur = READ_ONCE(s->cur);
	*size = s->buf[cur].size;
	return &area->fill[id][cur];
}

/* Full once a record was refused, or with no byte left: no record fits. */
int zarn_region_full(int id)
{
	struct zarn_fill *f;
	u32 size;

	f = writable_fill(id, &size);
	if (!f)
		return 0;
	return READ_ONCE(f->full) || READ_ONCE(f->used) >= size;
}
EXPORT_SYMBOL_NS_GPL(zarn_region_full, VORN_DEBUG_KSNAPSHOT);

/* A record its writer did not format since the region is full: counted
 * as dropped with the least bytes it could have had. */
int zarn_count_refused(int id, unsigned int min_bytes)
{
	struct zarn_fill *f;
	u32 size;

	if (!area)
		return -KS_ENODEV;
	f = writable_fill(id, &size);
	if (!f) {
		count_add(&area->unplaced_records, 1);
		count_add(&area->unplaced_bytes, min_bytes);
		return -KS_ENODEV;
	}
	WRITE_ONCE(f->full, 1);
	count_add(&f->dropped_records, 1);
	count_add(&f->dropped_bytes, min_bytes);
	return -28;
}
EXPORT_SYMBOL_NS_GPL(zarn_count_refused, VORN_DEBUG_KSNAPSHOT);

int zarn_store_count(void)
{
	return area ? READ_ONCE(area->count) : 0;
}

static void content_info(u32 id, u32 b, struct zarn_content_info *c)
{
	const struct zarn_buf *buf = &area->slot[id].buf[b];
	const struct zarn_fill *f = &area->fill[id][b];

	c->size = buf->size;
	c->used = min(READ_ONCE(f->used), buf->size);
	c->completed = min(READ_ONCE(f->completed), c->used);
	c->records = READ_ONCE(f->records);
	c->dropped_records = READ_ONCE(f->dropped_records);
	c->dropped_bytes = READ_ONCE(f->dropped_bytes);
	smp_rmb();
	c->text = area_base + buf->off;
}

bool zarn_store_region(int id, struct zarn_region_info *info)
{
	const struct zarn_slot *s;
	u32 cur;

	if (!area || id < 0 || id >= zarn_store_count())
		return false;
	s = &area->slot[id];
	cur = READ_ONCE(s->cur);
	memset(info, 0, sizeof(*info));
	info->id = id;
	info->name = s->name;
	info->writable = READ_ONCE(writable[id]);
	content_info(id, cur, &info->current);
	info->has_previous = s->has_prev;
	if (s->has_prev)
		content_info(id, cur ^ 1, &info->previous);
	info->previous_replaced = s->prev_replaced;
	return true;
}

void zarn_store_unplaced(u64 *records, u64 *bytes)
{
	*records = area ? READ_ONCE(area->unplaced_records) : 0;
	*bytes = area ? READ_ONCE(area->unplaced_bytes) : 0;
}
