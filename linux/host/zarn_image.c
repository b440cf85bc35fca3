// SPDX-License-Identifier: GPL-2.0
/*
 * The region store's image in its area: checking what an earlier boot
 * left, sealing changes through two copies of the table, creating
 * regions and appending records. See zarn_image.h for the layout and the
 * rules; this file needs no kernel service beyond atomics, barriers and
 * string functions, so the userspace tests build it unchanged.
 */
#ifdef __KERNEL__
#include <linux/atomic.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include "zarn_shim.h"
#endif

#include "zarn_image.h"

/* A region slot that a salvage emptied: no name, no buffers. Its id is
 * kept so that the fill counters of the others stay where they are. */
static bool slot_is_hole(const struct zarn_slot *s)
{
	static const struct zarn_slot empty;
	u32 sum = s->sum;
	struct zarn_slot t = *s;

	t.sum = 0;
	return !memcmp(&t, &empty, sizeof(t)) && sum == 0;
}

static u32 fnv1a(const void *p, size_t n, u32 h)
{
	const u8 *b = p;

	while (n--)
		h = (h ^ *b++) * 16777619u;
	return h;
}

static u32 head_sum(const struct zarn_meta *m)
{
	return fnv1a(m, offsetof(struct zarn_meta, head_sum), 2166136261u);
}

static u32 slot_sum(const struct zarn_slot *s)
{
	return fnv1a(s, offsetof(struct zarn_slot, sum), 2166136261u);
}

/* The whole table, so that a copy torn between its header and its slots
 * (each of which may check on its own) is never taken as whole. */
static u32 slots_sum(const struct zarn_meta *m)
{
	return fnv1a(m->slot, (size_t)m->count * sizeof(m->slot[0]),
		     2166136261u);
}

static u32 align_up(u32 v)
{
	return (v + ZARN_ALIGN - 1) & ~(ZARN_ALIGN - 1);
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
		return "bad version, area size, count or data end";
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
	}
	return "?";
}

/* A buffer lies wholly in the allocated text part of the area. */
static bool buf_ok(const struct zarn_buf *b, u64 data_next)
{
	if (b->off == 0)
		return b->cap == 0 && b->size == 0;
	return b->off >= ZARN_DATA_START && b->off % ZARN_ALIGN == 0 &&
	       b->cap && b->cap % ZARN_ALIGN == 0 &&
	       b->cap <= ZARN_MAX_REGION_SIZE && b->size <= b->cap &&
	       (u64)b->off + b->cap <= data_next;
}

static bool bufs_overlap(const struct zarn_buf *a, const struct zarn_buf *b)
{
	if (!a->off || !b->off)
		return false;
	return (u64)a->off < (u64)b->off + b->cap &&
	       (u64)b->off < (u64)a->off + a->cap;
}

static enum zarn_fault slot_alone(const struct zarn_slot *s, u64 data_next)
{
	size_t len = strnlen(s->name, ZARN_NAME_LEN);

	if (s->sum != slot_sum(s))
		return ZARN_BAD_SLOT_SUM;
	if (len == 0 || len == ZARN_NAME_LEN)
		return ZARN_BAD_NAME;
	if (s->cur > 1 || s->has_prev > 1 || !buf_ok(&s->buf[0], data_next) ||
	    !buf_ok(&s->buf[1], data_next))
		return ZARN_BAD_BUFFER;
	if (!s->buf[s->cur].off || !s->buf[s->cur].size ||
	    (s->has_prev && !s->buf[s->cur ^ 1].off))
		return ZARN_BAD_BUFFER;
	if (bufs_overlap(&s->buf[0], &s->buf[1]))
		return ZARN_OVERLAP;
	return ZARN_OK;
}

enum zarn_fault zarn_check_copy(const struct zarn_meta *m, u64 area_size,
				enum zarn_fault slot_fault[ZARN_MAX_REGIONS])
{
	enum zarn_fault local[ZARN_MAX_REGIONS];
	u32 i, j;

	if (!slot_fault)
		slot_fault = local;
	for (i = 0; i < ZARN_MAX_REGIONS; i++)
		slot_fault[i] = ZARN_OK;
	if (m->magic != ZARN_MAGIC)
		return ZARN_BAD_MAGIC;
	if (m->head_sum != head_sum(m))
		return ZARN_BAD_HEAD_SUM;
	if (m->version != ZARN_VERSION || m->area_size != area_size ||
	    m->count == 0 || m->count > ZARN_MAX_REGIONS ||
	    m->data_next < ZARN_DATA_START || m->data_next % ZARN_ALIGN ||
	    (u64)m->data_next > area_size)
		return ZARN_BAD_GEOMETRY;

	for (i = 0; i < m->count; i++) {
		const struct zarn_slot *s = &m->slot[i];

		if (slot_is_hole(s)) {
			slot_fault[i] = i == 0 ? ZARN_BAD_DEFAULT : ZARN_OK;
			continue;
		}
		slot_fault[i] = slot_alone(s, m->data_next);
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

			if (slot_fault[j] != ZARN_OK || slot_is_hole(t))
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
	return m->slots_sum == slots_sum(m) ? ZARN_OK : ZARN_TORN;
}

static char *copy_at(const struct zarn_image *img, u32 which)
{
	return img->base + (size_t)which * ZARN_COPY_SIZE;
}

static struct zarn_fills *fills(const struct zarn_image *img)
{
	return (struct zarn_fills *)(img->base + ZARN_FILLS_START);
}

/* Writes img->work as the next sealed state: into the copy that does
 * not hold the newest one, then takes it as the state. */
static void seal(struct zarn_image *img)
{
	struct zarn_meta *w = &img->work;
	u32 target = img->active ^ 1;
	u32 i;

	w->seq = img->meta.seq + 1;
	for (i = 0; i < w->count; i++)
		if (!slot_is_hole(&w->slot[i]))
			w->slot[i].sum = slot_sum(&w->slot[i]);
	w->slots_sum = slots_sum(w);
	w->head_sum = head_sum(w);
	zarn_env_copy(copy_at(img, target), w, sizeof(*w));
	zarn_env_persist(copy_at(img, target), sizeof(*w));
	zarn_env_point(ZARN_AT_COPY_WRITTEN);

	/* Writers read cur and then that content's buffer: every buffer is
	 * in place before any cur moves to it. */
	for (i = 0; i < ZARN_MAX_REGIONS; i++) {
		struct zarn_slot *s = &img->meta.slot[i];

		memcpy(s->name, w->slot[i].name, sizeof(s->name));
		s->has_prev = w->slot[i].has_prev;
		s->prev_replaced = w->slot[i].prev_replaced;
		s->buf[0] = w->slot[i].buf[0];
		s->buf[1] = w->slot[i].buf[1];
		s->sum = w->slot[i].sum;
	}
	img->meta.magic = w->magic;
	img->meta.version = w->version;
	img->meta.area_size = w->area_size;
	img->meta.data_next = w->data_next;
	img->meta.seq = w->seq;
	img->meta.slots_sum = w->slots_sum;
	img->meta.head_sum = w->head_sum;
	smp_wmb();
	for (i = 0; i < ZARN_MAX_REGIONS; i++)
		WRITE_ONCE(img->meta.slot[i].cur, w->slot[i].cur);
	WRITE_ONCE(img->meta.count, w->count);
	img->active = target;
}

static void begin_change(struct zarn_image *img)
{
	img->work = img->meta;
}

/* A buffer of size bytes from the unused end of the area; 0 when none
 * is left. */
static u32 alloc_buf(struct zarn_meta *w, u32 size)
{
	u32 cap = align_up(size);
	u32 off = w->data_next;

	if ((u64)off + cap > w->area_size)
		return 0;
	w->data_next = off + cap;
	return off;
}

static void reset_live(struct zarn_live *l)
{
	atomic_set(&l->used, 0);
	atomic_set(&l->completed, 0);
	atomic_set(&l->records, 0);
	atomic_set(&l->full, 0);
	atomic_set(&l->dropped_records, 0);
	atomic_set(&l->dropped_bytes, 0);
	atomic_set(&l->gen, 0);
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

/* The fill counters of a content, clamped to its size: a reset may have
 * torn them, and a reader never leaves the buffer. */
static void read_fill(const struct zarn_image *img, u32 id, u32 which, u32 size,
		      struct zarn_fill *out)
{
	const struct zarn_fill *f = &fills(img)->fill[id][which];

	out->used = READ_ONCE(f->used);
	out->completed = READ_ONCE(f->completed);
	out->records = READ_ONCE(f->records);
	out->full = READ_ONCE(f->full);
	out->dropped_records = READ_ONCE(f->dropped_records);
	out->dropped_bytes = READ_ONCE(f->dropped_bytes);
	if (out->used > size)
		out->used = size;
	if (out->completed > out->used)
		out->completed = out->used;
}

static bool content_holds_something(const struct zarn_image *img, u32 id)
{
	const struct zarn_slot *s = &img->meta.slot[id];
	struct zarn_fill f;

	if (img->writable[id]) {
		const struct zarn_live *l = &img->live[id][s->cur];

		return atomic_read(&l->used) || atomic_read(&l->full);
	}
	read_fill(img, id, s->cur, s->buf[s->cur].size, &f);
	return f.used || f.full;
}

static int new_region(struct zarn_image *img, const char *name, u32 size)
{
	struct zarn_meta *w = &img->work;
	u32 id = img->meta.count;
	struct zarn_slot *s;

	if (id >= ZARN_MAX_REGIONS)
		return -ZARN_ENOSPC;
	begin_change(img);
	s = &w->slot[id];
	memset(s, 0, sizeof(*s));
	strncpy(s->name, name, ZARN_NAME_LEN - 1);
	s->buf[0].off = alloc_buf(w, size);
	if (!s->buf[0].off)
		return -ZARN_ENOSPC;
	s->buf[0].cap = align_up(size);
	s->buf[0].size = size;
	/* Beyond the sealed count: nothing sealed refers to these. */
	clear_content(img, id, 0, &s->buf[0]);
	zarn_env_zero(&fills(img)->fill[id][1], sizeof(struct zarn_fill));
	reset_live(&img->live[id][1]);
	zarn_env_point(ZARN_AT_CONTENT_CLEARED);
	w->count = id + 1;
	seal(img);
	return id;
}

/* A new empty current content of size bytes in region id. */
static int start_content(struct zarn_image *img, u32 id, u32 size)
{
	struct zarn_meta *w = &img->work;
	u32 cur = img->meta.slot[id].cur;
	u32 next = cur;
	struct zarn_buf *b;

	if (content_holds_something(img, id)) {
		next = cur ^ 1;
		if (img->meta.slot[id].has_prev) {
			/* The buffer the new content takes holds the
			 * previous content: let it go in a sealed state of
			 * its own before its bytes are cleared. */
			begin_change(img);
			w->slot[id].has_prev = 0;
			w->slot[id].prev_replaced++;
			seal(img);
			zarn_env_point(ZARN_AT_PREVIOUS_DROPPED);
		}
	}
	begin_change(img);
	b = &w->slot[id].buf[next];
	if (b->cap < size) {
		u32 off = alloc_buf(w, size);

		if (!off)
			return -ZARN_ENOSPC;
		b->off = off;
		b->cap = align_up(size);
	}
	b->size = size;
	/* Nothing sealed reads this buffer now: it was empty, the previous
	 * content let go above, or newly allocated. */
	clear_content(img, id, next, b);
	zarn_env_point(ZARN_AT_CONTENT_CLEARED);
	if (next != cur) {
		w->slot[id].cur = next;
		w->slot[id].has_prev = 1;
	}
	seal(img);
	return 0;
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

int zarn_image_create(struct zarn_image *img, const char *name, u32 size)
{
	size_t len = strnlen(name, ZARN_NAME_LEN);
	int id, r;

	if (len == 0 || len == ZARN_NAME_LEN || size == 0 ||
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

/* Copies live counters into the area until the copy is current: a
 * writer whose store landed late sees gen moved and stores again. */
static void publish(struct zarn_live *l, struct zarn_fill *f)
{
	int gen;

	do {
		gen = atomic_read(&l->gen);
		smp_rmb();
		WRITE_ONCE(f->used, atomic_read(&l->used));
		WRITE_ONCE(f->completed, atomic_read(&l->completed));
		WRITE_ONCE(f->records, atomic_read(&l->records));
		WRITE_ONCE(f->full, atomic_read(&l->full));
		WRITE_ONCE(f->dropped_records,
			   atomic_read(&l->dropped_records));
		WRITE_ONCE(f->dropped_bytes, atomic_read(&l->dropped_bytes));
		zarn_env_persist(f, sizeof(*f));
	} while (atomic_read(&l->gen) != gen);
}

static void count_unplaced(struct zarn_image *img, unsigned int len)
{
	struct zarn_fills *fl = fills(img);
	int gen;

	atomic_inc(&img->unplaced_records);
	atomic_add(len, &img->unplaced_bytes);
	atomic_inc(&img->unplaced_gen);
	do {
		gen = atomic_read(&img->unplaced_gen);
		smp_rmb();
		WRITE_ONCE(fl->unplaced_records,
			   atomic_read(&img->unplaced_records));
		WRITE_ONCE(fl->unplaced_bytes,
			   atomic_read(&img->unplaced_bytes));
		zarn_env_persist(&fl->unplaced_records, 8);
	} while (atomic_read(&img->unplaced_gen) != gen);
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

/* A record that does not fit: the region is full from now on and the
 * record counts as dropped with len bytes. */
static int count_dropped(struct zarn_live *l, struct zarn_fill *f,
			 unsigned int len)
{
	atomic_set(&l->full, 1);
	atomic_inc(&l->dropped_records);
	atomic_add(len, &l->dropped_bytes);
	atomic_inc(&l->gen);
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

int zarn_image_count_refused(struct zarn_image *img, int id,
			     unsigned int min_len)
{
	struct zarn_live *l;
	struct zarn_fill *f;
	u32 off, size;

	if (!writable_content(img, id, &off, &size, &l, &f)) {
		count_unplaced(img, min_len);
		return -ZARN_ENODEV;
	}
	return count_dropped(l, f, min_len);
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
		count_unplaced(img, len);
		return -ZARN_ENODEV;
	}

	do {
		old = atomic_read(&l->used);
		/* Once a record has not fitted nothing follows it, so no
		 * text ever comes after a gap. */
		if (atomic_read(&l->full) || (u32)old > size ||
		    len > size - (u32)old)
			return count_dropped(l, f, len);
	} while (atomic_cmpxchg(&l->used, old, old + len) != old);
	zarn_env_point(ZARN_AT_RECORD_RESERVED);

	zarn_env_copy(img->base + off + old, data, len);
	zarn_env_persist(img->base + off + old, len);
	zarn_env_point(ZARN_AT_RECORD_COPIED);
	atomic_add(len, &l->completed);
	atomic_inc(&l->records);
	atomic_inc(&l->gen);
	publish(l, f);
	return len;
}

void zarn_image_content(const struct zarn_image *img, int id, u32 which,
			struct zarn_content *c)
{
	const struct zarn_buf *b = &img->meta.slot[id].buf[which & 1];
	struct zarn_fill f;

	memset(c, 0, sizeof(*c));
	if (!b->off)
		return;
	read_fill(img, id, which & 1, b->size, &f);
	c->size = b->size;
	c->used = f.used;
	c->completed = f.completed;
	c->records = f.records;
	c->dropped_records = f.dropped_records;
	c->dropped_bytes = f.dropped_bytes;
	c->text = img->base + b->off;
}

/* "zarn_default" in slot 0 of the change being made, with both its
 * buffers; 0 when the area has no room for them. */
static int new_default(struct zarn_image *img)
{
	struct zarn_slot *s = &img->work.slot[0];
	u32 b;

	memset(s, 0, sizeof(*s));
	strncpy(s->name, ZARN_DEFAULT_REGION, ZARN_NAME_LEN - 1);
	for (b = 0; b < 2; b++) {
		s->buf[b].off = alloc_buf(&img->work, ZARN_DEFAULT_SIZE);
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
static int format(struct zarn_image *img)
{
	struct zarn_meta *w = &img->work;

	memset(&img->meta, 0, sizeof(img->meta));
	img->active = 1;
	memset(w, 0, sizeof(*w));
	w->magic = ZARN_MAGIC;
	w->version = ZARN_VERSION;
	w->area_size = (u32)img->size;
	w->data_next = ZARN_DATA_START;
	zarn_env_zero(fills(img), sizeof(struct zarn_fills));
	new_default(img);
	w->count = 1;
	seal(img);
	img->found = ZARN_FOUND_NEW;
	return 0;
}

/* The regions of copy `from` that check, each at its own id; those that
 * do not become holes, and a damaged "zarn_default" a new one. */
static int salvage(struct zarn_image *img, u32 from,
		   const enum zarn_fault fault[ZARN_MAX_REGIONS])
{
	struct zarn_meta *w = &img->work;
	u32 i;

	img->meta = *w; /* the damaged copy, as read */
	img->active = from;
	img->dropped_regions = 0;
	for (i = 0; i < w->count; i++) {
		if (fault[i] == ZARN_OK)
			continue;
		memset(&w->slot[i], 0, sizeof(w->slot[i]));
		img->dropped_regions++;
	}
	if (fault[0] != ZARN_OK && new_default(img))
		return format(img);
	seal(img);
	img->found = ZARN_FOUND_SALVAGED;
	return 0;
}

static bool newer(u32 a, u32 b)
{
	return (s32)(a - b) > 0;
}

/* Finds the state to use: the newest whole copy, else the salvage of
 * the newest copy whose header checks, else a new store. */
static int take_area(struct zarn_image *img)
{
	enum zarn_fault fault[2][ZARN_MAX_REGIONS];
	bool head_ok[2], whole[2];
	u32 seq[2], c, i;
	enum zarn_fault f;
	int pick = -1;

	for (c = 0; c < 2; c++) {
		/* Checked as copied out, so what is used is what was
		 * checked. */
		memcpy(&img->work, copy_at(img, c), sizeof(img->work));
		f = zarn_check_copy(&img->work, img->size, fault[c]);
		head_ok[c] = f == ZARN_OK || f == ZARN_TORN;
		whole[c] = f == ZARN_OK;
		for (i = 0; head_ok[c] && i < img->work.count; i++)
			if (fault[c][i] != ZARN_OK)
				whole[c] = false;
		seq[c] = img->work.seq;
	}
	for (c = 0; c < 2; c++)
		if (whole[c] && (pick < 0 || newer(seq[c], seq[pick])))
			pick = c;
	if (pick >= 0) {
		memcpy(&img->meta, copy_at(img, pick), sizeof(img->meta));
		if (zarn_check_copy(&img->meta, img->size, fault[pick]) !=
		    ZARN_OK)
			return format(img);
		img->active = pick;
		img->found = ZARN_FOUND_KEPT;
		return 0;
	}
	for (c = 0; c < 2; c++)
		if (head_ok[c] && (pick < 0 || newer(seq[c], seq[pick])))
			pick = c;
	if (pick < 0)
		return format(img);
	memcpy(&img->work, copy_at(img, pick), sizeof(img->work));
	return salvage(img, pick, fault[pick]);
}

int zarn_image_open(struct zarn_image *img, char *base, u64 size)
{
	struct zarn_fills *fl;
	int r;

	if (size < ZARN_MIN_AREA || size > ZARN_MAX_AREA)
		return -ZARN_EINVAL;
	memset(img, 0, sizeof(*img));
	img->base = base;
	img->size = size;
	r = take_area(img);
	if (r)
		return r;
	fl = fills(img);
	atomic_set(&img->unplaced_records, READ_ONCE(fl->unplaced_records));
	atomic_set(&img->unplaced_bytes, READ_ONCE(fl->unplaced_bytes));
	/* This load is a new boot for the store's own region. Only an image
	 * made elsewhere can leave it no room; the rest still works. */
	if (start_content(img, 0, ZARN_DEFAULT_SIZE))
		return 0;
	smp_wmb();
	WRITE_ONCE(img->writable[0], true);
	return 0;
}
