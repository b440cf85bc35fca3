// SPDX-License-Identifier: GPL-2.0
/*
 * The region store's image in its area, changed: a load of the store (a
 * boot for it), sealing a change through the two copies of the table,
 * creating and erasing regions, finding space for their buffers, and the
 * lock-free append. See zarn_image.h for the layout and the rules; what
 * is read and checked is zarn_image.c. Needs no kernel service beyond
 * atomics, barriers, byte order and string functions, so the userspace
 * tests and the simulator build it unchanged.
 */
#ifdef __KERNEL__
#include <asm/byteorder.h>
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include "zarn_shim.h"
#endif

#include "zarn_image.h"

static u32 align_up(u32 v)
{
	return (v + ZARN_ALIGN - 1) & ~(ZARN_ALIGN - 1);
}

static char *copy_at(const struct zarn_image *img, u32 which)
{
	return img->base + (size_t)which * ZARN_COPY_SIZE;
}

static struct zarn_fills *fills(const struct zarn_image *img)
{
	return (struct zarn_fills *)(img->base + ZARN_FILLS_START);
}

static void put_word(__be32 *p, u32 v)
{
	WRITE_ONCE(*p, cpu_to_be32(v));
}

/* Writes img->work as the next sealed state: into the copy that does
 * not hold the newest one, then takes it as the state. */
static void seal(struct zarn_image *img)
{
	struct zarn_meta *w = &img->work;
	u32 target = img->active ^ 1;
	bool moved[ZARN_MAX_REGIONS];
	u32 i;

	w->seq = img->meta.seq + 1;
	zarn_encode(w, &img->wire);
	zarn_env_copy(copy_at(img, target), &img->wire, sizeof(img->wire));
	zarn_env_persist(copy_at(img, target), sizeof(img->wire));
	zarn_env_point(ZARN_AT_COPY_WRITTEN);

	/* Writers read cur and then that content's buffer: every buffer is
	 * in place before any cur moves to it. Slots the change left alone
	 * are not written at all, so writers of other regions share no
	 * store with it. */
	for (i = 0; i < ZARN_MAX_REGIONS; i++) {
		struct zarn_slot *s = &img->meta.slot[i];
		const struct zarn_slot *n = &w->slot[i];

		moved[i] = s->cur != n->cur;
		if (!moved[i] && !memcmp(s, n, sizeof(*s)))
			continue;
		memcpy(s->name, n->name, sizeof(s->name));
		s->has_prev = n->has_prev;
		s->prev_replaced = n->prev_replaced;
		s->buf[0] = n->buf[0];
		s->buf[1] = n->buf[1];
		s->sum = n->sum;
	}
	img->meta.magic = w->magic;
	img->meta.version = w->version;
	img->meta.area_size = w->area_size;
	img->meta.boot = w->boot;
	img->meta.seq = w->seq;
	img->meta.slots_sum = w->slots_sum;
	img->meta.head_sum = w->head_sum;
	smp_wmb();
	for (i = 0; i < ZARN_MAX_REGIONS; i++)
		if (moved[i])
			WRITE_ONCE(img->meta.slot[i].cur, w->slot[i].cur);
	WRITE_ONCE(img->meta.count, w->count);
	img->active = target;
}

static void begin_change(struct zarn_image *img)
{
	img->work = img->meta;
}

/* The lowest offset at which cap bytes lie apart from every buffer of w
 * but skip (the one being replaced, may be NULL); 0 when there is none.
 * Space a region outgrew, or an erased or dropped region left, is found
 * again this way. */
static u32 find_space(const struct zarn_meta *w, u32 cap,
		      const struct zarn_buf *skip)
{
	u64 at = ZARN_DATA_START;
	u32 i, b;

	for (;;) {
		u64 end = at + cap;
		u64 past = 0;

		if (end > w->area_size)
			return 0;
		for (i = 0; i < w->count && !past; i++)
			for (b = 0; b < 2 && !past; b++) {
				const struct zarn_buf *o = &w->slot[i].buf[b];

				if (o != skip && o->off && o->off < end &&
				    at < (u64)o->off + o->cap)
					past = (u64)o->off + o->cap;
			}
		if (!past)
			return (u32)at;
		at = past;
	}
}

static void reset_live(struct zarn_live *l)
{
	atomic_set(&l->used, 0);
	atomic_set(&l->completed, 0);
	atomic_set(&l->records, 0);
	atomic_set(&l->full, 0);
	atomic_set(&l->dropped_records, 0);
	atomic_set(&l->dropped_bytes, 0);
}

/* An empty content in buffer b of region id: text bytes read as NULs
 * until a writer fills them, counters zero. */
static void clear_content(struct zarn_image *img, u32 id, u32 which,
			  const struct zarn_buf *b)
{
	struct zarn_fill *f = &fills(img)->fill[id][which];

	reset_live(&img->live[id][which]);
	zarn_env_zero(img->base + b->off, b->size);
	zarn_env_zero(f, sizeof(*f));
	zarn_env_persist(img->base + b->off, b->size);
	zarn_env_persist(f, sizeof(*f));
}

static bool content_holds_something(const struct zarn_image *img, u32 id)
{
	const struct zarn_slot *s = &img->meta.slot[id];
	struct zarn_content c;

	if (img->writable[id]) {
		const struct zarn_live *l = &img->live[id][s->cur];

		return atomic_read(&l->used) || atomic_read(&l->full);
	}
	zarn_image_content(img, id, s->cur, &c);
	return c.used || c.dropped_records;
}

/* A slot for a new region: the first hole, else the next unused one. A
 * hole of a region dropped when this load found the area stays one, so
 * that the readback can say what was dropped there. */
static int free_slot(const struct zarn_image *img)
{
	u32 i;

	for (i = 1; i < img->meta.count; i++)
		if (zarn_slot_is_hole(&img->meta.slot[i]) &&
		    img->dropped[i] == ZARN_OK)
			return i;
	return img->meta.count < ZARN_MAX_REGIONS ? (int)img->meta.count
						  : -ZARN_ENOSPC;
}

static int new_region(struct zarn_image *img, const char *name, u32 size)
{
	struct zarn_meta *w = &img->work;
	int id = free_slot(img);
	struct zarn_slot *s;
	u32 off;

	if (id < 0)
		return id;
	begin_change(img);
	off = find_space(w, align_up(size), NULL);
	if (!off)
		return -ZARN_ENOSPC;
	s = &w->slot[id];
	memset(s, 0, sizeof(*s));
	strncpy(s->name, name, ZARN_NAME_LEN - 1);
	s->buf[0].off = off;
	s->buf[0].cap = align_up(size);
	s->buf[0].size = size;
	s->buf[0].boot = w->boot;
	/* A hole or beyond the sealed count: nothing sealed refers to
	 * these. */
	clear_content(img, id, 0, &s->buf[0]);
	zarn_env_zero(&fills(img)->fill[id][1], sizeof(struct zarn_fill));
	reset_live(&img->live[id][1]);
	zarn_env_point(ZARN_AT_CONTENT_CLEARED);
	if ((u32)id == w->count)
		w->count = id + 1;
	seal(img);
	return id;
}

/* A new empty current content of size bytes in region id. Where the
 * content must go is settled first: when there is no room for it, nothing
 * changes and the region keeps what it holds. */
static int start_content(struct zarn_image *img, u32 id, u32 size)
{
	struct zarn_meta *w = &img->work;
	u32 cur = img->meta.slot[id].cur;
	u32 next = cur, off = 0;
	struct zarn_buf *b;

	if (content_holds_something(img, id))
		next = cur ^ 1;
	begin_change(img);
	b = &w->slot[id].buf[next];
	if (b->cap < size) {
		/* Its old space counts as free: nothing is read from it once
		 * the previous content there has been let go. */
		off = find_space(w, align_up(size), b);
		if (!off)
			return -ZARN_ENOSPC;
	}
	if (next != cur && img->meta.slot[id].has_prev) {
		/* The buffer the new content takes holds the previous
		 * content: let it go in a sealed state of its own before its
		 * bytes are cleared. The space found above stays free. */
		w->slot[id].has_prev = 0;
		w->slot[id].prev_replaced++;
		seal(img);
		zarn_env_point(ZARN_AT_PREVIOUS_DROPPED);
		begin_change(img);
		b = &w->slot[id].buf[next];
	}
	if (off) {
		b->off = off;
		b->cap = align_up(size);
	}
	b->size = size;
	b->boot = w->boot;
	/* Nothing sealed reads this buffer now: it was empty, the previous
	 * content let go above, or free space. */
	clear_content(img, id, next, b);
	zarn_env_point(ZARN_AT_CONTENT_CLEARED);
	if (next != cur) {
		w->slot[id].cur = next;
		w->slot[id].has_prev = 1;
	}
	seal(img);
	return 0;
}

int zarn_image_create(struct zarn_image *img, const char *name, u32 size)
{
	int id, r;

	if (!zarn_name_ok(name, ZARN_NAME_LEN) || size == 0 ||
	    size > ZARN_MAX_REGION_SIZE)
		return -ZARN_EINVAL;
	if (!strncmp(name, ZARN_DEFAULT_REGION, ZARN_NAME_LEN))
		return -ZARN_EEXIST;
	id = zarn_image_find(img, name);
	if (id >= 0)
		r = start_content(img, id, size);
	else
		r = id = new_region(img, name, size);
	if (r < 0)
		return r;
	smp_wmb();
	WRITE_ONCE(img->writable[id], true);
	return id;
}

int zarn_image_erase(struct zarn_image *img, int id)
{
	struct zarn_slot *s;

	if (id < 0 || (u32)id >= img->meta.count ||
	    zarn_slot_is_hole(&img->meta.slot[id]))
		return -ZARN_EINVAL;
	begin_change(img);
	s = &img->work.slot[id];
	if (id != 0 && !img->writable[id]) {
		/* Not created this boot: all it holds is an earlier boot's. */
		memset(s, 0, sizeof(*s));
	} else if (s->has_prev && s->buf[s->cur ^ 1].boot < img->meta.boot) {
		/* The buffer stays the region's, for its next content. */
		s->has_prev = 0;
	} else {
		return -ZARN_ENOENT;
	}
	seal(img);
	return 0;
}

/* The live counters of a content, as they stand. */
static void read_live(const struct zarn_live *l, u32 v[6])
{
	v[0] = atomic_read(&l->used);
	v[1] = atomic_read(&l->completed);
	v[2] = atomic_read(&l->records);
	v[3] = atomic_read(&l->full);
	v[4] = atomic_read(&l->dropped_records);
	v[5] = atomic_read(&l->dropped_bytes);
}

/* Copies live counters into the area until the copy is current. Every
 * counter only grows, so a writer whose stores landed late, over a newer
 * copy, finds one moved on when it reads them again after its stores,
 * and stores again. */
static void publish(struct zarn_live *l, struct zarn_fill *f)
{
	u32 v[6], now[6];

	/* This writer's own changes are seen before its copy is. */
	smp_wmb();
	read_live(l, now);
	do {
		memcpy(v, now, sizeof(v));
		put_word(&f->used, v[0]);
		put_word(&f->completed, v[1]);
		put_word(&f->records, v[2]);
		put_word(&f->full, v[3]);
		put_word(&f->dropped_records, v[4]);
		put_word(&f->dropped_bytes, v[5]);
		/* A full barrier: the stores before the look again. */
		zarn_env_persist(f, sizeof(*f));
		read_live(l, now);
	} while (memcmp(v, now, sizeof(v)));
}

static void count_unplaced(struct zarn_image *img, unsigned int n,
			   unsigned int len)
{
	struct zarn_unplaced *u = &fills(img)->unplaced[img->meta.boot & 1];
	u32 records, bytes;

	atomic_add(n, &img->unplaced_records);
	atomic_add(len, &img->unplaced_bytes);
	smp_wmb();
	do {
		records = atomic_read(&img->unplaced_records);
		bytes = atomic_read(&img->unplaced_bytes);
		put_word(&u->records, records);
		put_word(&u->bytes, bytes);
		zarn_env_persist(u, sizeof(*u));
	} while ((u32)atomic_read(&img->unplaced_records) != records ||
		 (u32)atomic_read(&img->unplaced_bytes) != bytes);
}

/* The current content of a region this load may write: its slot's
 * current buffer, its live counters and their copy in the area. False for
 * a region this load may not write. */
static bool writable_content(struct zarn_image *img, int id, u32 *off,
			     u32 *size, struct zarn_live **l,
			     struct zarn_fill **f)
{
	const struct zarn_slot *s;
	u32 cur;

	if (id < 0 || id >= ZARN_MAX_REGIONS || !READ_ONCE(img->writable[id]))
		return false;
	smp_rmb();
	s = &img->meta.slot[id];
	cur = READ_ONCE(s->cur);
	smp_rmb();
	*off = s->buf[cur].off;
	*size = s->buf[cur].size;
	*l = &img->live[id][cur];
	*f = &fills(img)->fill[id][cur];
	return true;
}

/* Records that do not fit: the region is full from now on and they count
 * as dropped, with len bytes together. */
static int count_dropped(struct zarn_live *l, struct zarn_fill *f,
			 unsigned int records, unsigned int len)
{
	atomic_set(&l->full, 1);
	atomic_add(records, &l->dropped_records);
	atomic_add(len, &l->dropped_bytes);
	publish(l, f);
	return -ZARN_ENOSPC;
}

int zarn_image_full(struct zarn_image *img, int id)
{
	struct zarn_live *l;
	struct zarn_fill *f;
	u32 off, size;

	if (!writable_content(img, id, &off, &size, &l, &f))
		return 0;
	return atomic_read(&l->full) || (u32)atomic_read(&l->used) >= size;
}

u32 zarn_image_room(struct zarn_image *img, int id)
{
	struct zarn_live *l;
	struct zarn_fill *f;
	u32 off, size, used;

	if (!writable_content(img, id, &off, &size, &l, &f) ||
	    atomic_read(&l->full))
		return 0;
	used = (u32)atomic_read(&l->used);
	return used < size ? size - used : 0;
}

int zarn_image_count_refused(struct zarn_image *img, int id,
			     unsigned int records, unsigned int min_len)
{
	struct zarn_live *l;
	struct zarn_fill *f;
	u32 off, size;

	if (!writable_content(img, id, &off, &size, &l, &f)) {
		count_unplaced(img, records, min_len);
		return -ZARN_ENODEV;
	}
	return count_dropped(l, f, records, min_len);
}

int zarn_image_write(struct zarn_image *img, int id, const char *data,
		     unsigned int len)
{
	struct zarn_live *l;
	struct zarn_fill *f;
	u32 off, size;
	int old;

	if (!data || len == 0 || len > ZARN_MAX_RECORD)
		return -ZARN_EINVAL;
	if (!writable_content(img, id, &off, &size, &l, &f)) {
		count_unplaced(img, 1, len);
		return -ZARN_ENODEV;
	}

	do {
		old = atomic_read(&l->used);
		/* Once a record has not fitted nothing follows it, so no
		 * text ever comes after a gap. */
		if (atomic_read(&l->full) || (u32)old > size ||
		    len > size - (u32)old)
			return count_dropped(l, f, 1, len);
	} while (atomic_cmpxchg(&l->used, old, old + len) != old);
	zarn_env_point(ZARN_AT_RECORD_RESERVED);

	zarn_env_copy(img->base + off + old, data, len);
	zarn_env_persist(img->base + off + old, len);
	zarn_env_point(ZARN_AT_RECORD_COPIED);
	atomic_add(len, &l->completed);
	atomic_inc(&l->records);
	publish(l, f);
	return len;
}

/* "zarn_default" in slot 0 of the change being made, with both its
 * buffers; -ZARN_ENOSPC when the area has no room for them. */
static int new_default(struct zarn_image *img)
{
	struct zarn_slot *s = &img->work.slot[0];
	u32 b;

	memset(s, 0, sizeof(*s));
	strncpy(s->name, ZARN_DEFAULT_REGION, ZARN_NAME_LEN - 1);
	for (b = 0; b < 2; b++) {
		s->buf[b].off = find_space(&img->work, ZARN_DEFAULT_SIZE, NULL);
		if (!s->buf[b].off)
			return -ZARN_ENOSPC;
		s->buf[b].cap = ZARN_DEFAULT_SIZE;
		s->buf[b].size = ZARN_DEFAULT_SIZE;
		clear_content(img, 0, b, &s->buf[b]);
	}
	s->buf[1].size = 0;
	return 0;
}

/* A store with only "zarn_default", sealed into copy 0. */
static void format(struct zarn_image *img)
{
	struct zarn_meta *w = &img->work;

	memset(&img->meta, 0, sizeof(img->meta));
	img->active = 1;
	img->dropped_regions = 0;
	memset(img->dropped, 0, sizeof(img->dropped));
	memset(w, 0, sizeof(*w));
	w->magic = ZARN_MAGIC;
	w->version = ZARN_VERSION;
	w->area_size = (u32)img->size;
	w->count = 1;
	zarn_env_zero(fills(img), sizeof(struct zarn_fills));
	new_default(img);
	seal(img);
	img->found = ZARN_FOUND_NEW;
}

/* The regions of the damaged copy in img->meta that check, each at its
 * own id; those that do not become holes, and a damaged "zarn_default" a
 * new one. */
static void salvage(struct zarn_image *img)
{
	begin_change(img);
	zarn_drop_faulty(img, &img->work);
	if (img->dropped[0] != ZARN_OK && new_default(img)) {
		format(img);
		return;
	}
	seal(img);
	img->found = ZARN_FOUND_SALVAGED;
}

int zarn_image_open(struct zarn_image *img, char *base, u64 size)
{
	struct zarn_unplaced *u;
	int r = zarn_take_area(img, base, size);

	if (r == -ZARN_EINVAL)
		return r;
	if (r > 0)
		img->found = ZARN_FOUND_KEPT;
	else if (r == 0)
		salvage(img);
	else
		format(img);

	/* A new boot: its writes to no region start from zero, where those
	 * of two boots ago were. The count stops at its last value rather
	 * than wrap below every content's boot. */
	begin_change(img);
	if (img->work.boot != ~0u)
		img->work.boot++;
	u = &fills(img)->unplaced[img->work.boot & 1];
	zarn_env_zero(u, sizeof(*u));
	zarn_env_persist(u, sizeof(*u));
	seal(img);
	/* Only an image made elsewhere can leave the store's own region no
	 * room; the rest still works. */
	if (start_content(img, 0, ZARN_DEFAULT_SIZE))
		return 0;
	smp_wmb();
	WRITE_ONCE(img->writable[0], true);
	return 0;
}
