/* The region store as it lies in its area of RAM, and the operations on it
 * that need no kernel service: finding and checking an image left by an
 * earlier boot, sealing a change, creating, erasing and appending to
 * regions, and reading contents back. The same source is built into
 * vorn_zarn.ko, into the simulator (whose store file holds this very
 * image), into the readers of a dumped area and into the userspace tests
 * and fuzzers (with linux/host/testing/zarn_shim.h in place of the kernel
 * headers), so what the tests check is what the board runs.
 *
 * Layout of the area (offsets from its start):
 *
 *   0      metadata copy 0 }  the region table: names, where each content
 *   8 KiB  metadata copy 1 }  lies and in which boot it began, a sequence
 *                             number and checksums
 *   16 KiB fill counters of every content, and the writes to no region
 *   32 KiB text buffers, wherever they fit
 *
 * Every number in the area is big-endian, the board's own order, so an
 * area dumped from a board (a debugger, dd of /dev/mem, QEMU's pmemsave)
 * reads on any workstation, and the simulator's store file is the same
 * image byte for byte. In memory the table is kept in the host's order.
 *
 * A change to the table is made in memory, written whole into the copy
 * that does not hold the newest sealed state, with the sequence number
 * one higher, and only then taken as the state. A reset at any moment
 * leaves one copy with the last sealed state: the newer copy is either
 * whole (sealed) or fails its checksums (torn) and is passed over. The
 * table's checksum runs over the entries' bytes, their own checksums
 * included, with FNV-1a, which (unlike a CRC over data that ends in its
 * own CRC) gives no constant for such a table.
 *
 * Nothing the area holds is trusted: every offset, capacity, size, count,
 * boot and name of a found image is checked in 64-bit arithmetic, buffers
 * may not overlap each other or the table, and names must be unique and
 * of the safe set. A copy whose header checks but some of whose regions
 * do not is used for the regions that do; an area with no usable copy at
 * all starts anew.
 *
 * Each load of the store is a boot for it: the table's boot number grows
 * by one and every content records the boot it began in, so a reader can
 * tell an earlier boot's text from this one's, and an erase never takes
 * this boot's.
 *
 * Writers never use atomic read-modify-write instructions on the area
 * (e500 cores may refuse a reservation on caching-inhibited storage):
 * the live counters are atomics in kernel memory, and each writer copies
 * them into the area with plain stores until the copy is current.
 */
#ifndef ZARN_IMAGE_H
#define ZARN_IMAGE_H

#ifdef __KERNEL__
#include <linux/atomic.h>
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef uint32_t __be32;
typedef struct {
	int counter;
} atomic_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_MAGIC 0x5a41524eu /* "ZARN" */
#define ZARN_VERSION 3u
#define ZARN_MAX_REGIONS 64
#define ZARN_NAME_LEN 32
#define ZARN_MAX_REGION_SIZE (4u << 20)
#define ZARN_MAX_RECORD 440
#define ZARN_ALIGN 16u
#define ZARN_COPY_SIZE (8u << 10)
#define ZARN_FILLS_START (16u << 10)
#define ZARN_DATA_START (32u << 10)
#define ZARN_DEFAULT_REGION "zarn_default"
#define ZARN_DEFAULT_SIZE (16u << 10)
/* The store's own region has both its buffers from the start, so that a
 * boot always finds room for its new content there. */
#define ZARN_MIN_AREA (ZARN_DATA_START + 2 * ZARN_DEFAULT_SIZE)
/* Offsets are 32-bit: an area is at most this long. */
#define ZARN_MAX_AREA (1u << 30)

/* Errors as the store returns them. */
#define ZARN_ENOENT 2
#define ZARN_EINVAL 22
#define ZARN_ENODEV 19
#define ZARN_EEXIST 17
#define ZARN_ENOSPC 28

struct zarn_buf {
	u32 off;  /* from the start of the area; 0: none */
	u32 cap;  /* bytes it can hold, a multiple of ZARN_ALIGN */
	u32 size; /* what the region was created with, at most cap */
	u32 boot; /* the store's boot in which the content began */
};

struct zarn_slot {
	char name[ZARN_NAME_LEN];
	u32 cur;      /* which buf holds the current content */
	u32 has_prev; /* the other one holds the previous content */
	u32 prev_replaced;
	struct zarn_buf buf[2];
	u32 sum; /* of everything above, as it lies in the area */
};

/* One copy of the table. */
struct zarn_meta {
	u32 magic;
	u32 version;
	u32 seq; /* one higher with each sealed change */
	u32 area_size;
	u32 count; /* slots in use, holes included */
	u32 boot;  /* loads of the store so far, this one included */
	u32 slots_sum; /* of slot[0] to slot[count - 1], whole */
	u32 head_sum;  /* of the fields above */
	struct zarn_slot slot[ZARN_MAX_REGIONS];
};

/* What a content has taken in, as kept in the area. */
struct zarn_fill {
	__be32 used;	  /* bytes reserved by writers, at most the size */
	__be32 completed; /* bytes whose writers finished */
	__be32 records;
	__be32 full; /* a record did not fit: nothing more is stored */
	__be32 dropped_records;
	__be32 dropped_bytes;
	__be32 pad[2];
};

/* Writes to no region in one boot. */
struct zarn_unplaced {
	__be32 records;
	__be32 bytes;
};

struct zarn_fills {
	struct zarn_fill fill[ZARN_MAX_REGIONS][2];
	/* By the boot's parity: this boot's and the one before. */
	struct zarn_unplaced unplaced[2];
};

/* The same counters live, in kernel memory. Writers change them with
 * atomic operations, then copy them into the area until a look after the
 * copy finds none moved on (they only grow). The full-region state and
 * the dropped counters are here. */
struct zarn_live {
	atomic_t used;
	atomic_t completed;
	atomic_t records;
	atomic_t full;
	atomic_t dropped_records;
	atomic_t dropped_bytes;
};

/* How the area was found. */
enum zarn_found {
	ZARN_FOUND_NEW,	     /* no usable copy: started anew */
	ZARN_FOUND_KEPT,     /* a whole sealed copy */
	ZARN_FOUND_SALVAGED, /* the regions of a damaged copy that check */
};

/* Why a copy or one of its regions is not used. */
enum zarn_fault {
	ZARN_OK,
	ZARN_BAD_MAGIC,
	ZARN_BAD_HEAD_SUM,
	ZARN_TORN, /* the header checks, the table as a whole does not */
	ZARN_BAD_GEOMETRY, /* version, area size or count */
	ZARN_BAD_SLOT_SUM,
	ZARN_BAD_NAME,
	ZARN_DUPLICATE_NAME,
	ZARN_BAD_BUFFER, /* outside the area, misaligned or oversized */
	ZARN_OVERLAP,
	ZARN_BAD_DEFAULT, /* slot 0 is not the store's own region */
	ZARN_BAD_BOOT,	  /* a content of a boot still to come */
};

struct zarn_image {
	char *base; /* the mapped area */
	u64 size;
	struct zarn_meta meta; /* the newest sealed state */
	u32 active;	       /* the copy that holds it */
	struct zarn_meta work; /* the change being made */
	struct zarn_meta wire; /* a copy as it lies in the area */
	struct zarn_live live[ZARN_MAX_REGIONS][2];
	atomic_t unplaced_records;
	atomic_t unplaced_bytes;
	/* Regions this load may write: created since it began. */
	bool writable[ZARN_MAX_REGIONS];
	enum zarn_found found;
	/* The regions of a salvaged copy that were dropped, and why. */
	u32 dropped_regions;
	enum zarn_fault dropped[ZARN_MAX_REGIONS];
};

const char *zarn_fault_text(enum zarn_fault f);

/* A name a region may have: 1 to ZARN_NAME_LEN - 1 of A-Z, a-z, 0-9, '_'
 * and '-', and none of the names the readback directory keeps for its
 * own files ("status", "erase"). So no name can forge a line of the
 * status, a path or a second file's name ("x.previous"). */
bool zarn_name_ok(const char *name, size_t max);

/* Checks one copy on its own, as it lies in the area (wire), and gives
 * it in the host's order in *m; the fault of its header (ZARN_TORN:
 * usable only region by region), and per region in slot_fault (may be
 * NULL). */
enum zarn_fault zarn_check_copy(const struct zarn_meta *wire, u64 area_size,
				struct zarn_meta *m,
				enum zarn_fault slot_fault[ZARN_MAX_REGIONS]);

/* Takes the area at base (size bytes) into img as a load of the store:
 * the newest whole copy, else what checks of the newest copy whose
 * header checks, else a new store with only "zarn_default". Then starts
 * this boot: the boot number one higher, a new content in "zarn_default"
 * (which takes no writes if a found image left no room for it). 0, or
 * -ZARN_EINVAL for a size the store cannot use. */
int zarn_image_open(struct zarn_image *img, char *base, u64 size);

/* The same choice of state without changing a byte of the area, for
 * reading an image from a board or a file: the newest whole copy, else
 * the regions of the newest copy whose header checks (the rest dropped).
 * 0, -ZARN_EINVAL for a size no store has, -ZARN_ENODEV when no copy is
 * usable. Nothing may be written through img afterwards. */
int zarn_image_view(struct zarn_image *img, char *base, u64 size);

/* Region creation, one at a time (the caller serialises). The id, or a
 * negative error: -ZARN_EINVAL for a bad name or size, -ZARN_EEXIST for
 * the store's own region, -ZARN_ENOSPC when the table or the area has no
 * room (and then nothing of the region changed). */
int zarn_image_create(struct zarn_image *img, const char *name, u32 size);
int zarn_image_find(const struct zarn_image *img, const char *name);

/* Lets go of what earlier boots left in region id (the caller
 * serialises): a region this boot has not created goes whole, and its
 * space with it; one it has created loses its previous content when an
 * earlier boot wrote that. This boot's text is never touched. 0 when
 * something went, -ZARN_ENOENT when nothing of an earlier boot was
 * there, -ZARN_EINVAL for no such region. */
int zarn_image_erase(struct zarn_image *img, int id);

/* Appends a record to region id; any CPU, any context, no lock. len, or
 * -ZARN_EINVAL, -ZARN_ENODEV (no region this load may write: counted as
 * unplaced) or -ZARN_ENOSPC (full: counted as dropped). */
int zarn_image_write(struct zarn_image *img, int id, const char *data,
		     unsigned int len);

/* 1 when region id takes no further record: one was refused, or no byte
 * is left. 0 for a region this load may not write (its writes are
 * counted as unplaced, with their lengths). */
int zarn_image_full(struct zarn_image *img, int id);
/* Bytes region id can still take; 0 for a region this load may not
 * write or one that is full. */
u32 zarn_image_room(struct zarn_image *img, int id);
/* Counts records (1 or more) their writer did not format because the
 * region is full, with min_len, the least bytes they could have had
 * together: -ZARN_ENOSPC, or -ZARN_ENODEV (counted as unplaced) for a
 * region this load may not write. */
int zarn_image_count_refused(struct zarn_image *img, int id,
			     unsigned int records, unsigned int min_len);

/* One content as read back. */
struct zarn_content {
	u32 off; /* where its buffer lies in the area */
	u32 size;
	u32 used;      /* bytes reserved, at most size */
	u32 completed; /* at most used */
	u32 records;
	u32 dropped_records;
	u32 dropped_bytes;
	u32 boot;
	const char *text; /* used bytes; unfinished ones read as NULs */
};

/* Region id's content in buffer which (0 or 1); all zero when there is
 * none. */
void zarn_image_content(const struct zarn_image *img, int id, u32 which,
			struct zarn_content *c);

/* Writes to no region in this boot (0) or the one before it (1), as the
 * area holds them. */
void zarn_image_unplaced(const struct zarn_image *img, u32 boots_back,
			 u64 *records, u64 *bytes);

/* The kernel log at a crash, as the store's kmsg dumper keeps it in its
 * region (zarn_dump.c): one dump is the line "<kmsg_dump reason=R>", the
 * newest lines of the log that fit the room the region has left, and the
 * line "</kmsg_dump>"; a later dump of the same boot follows an earlier
 * one. text(ctx, buf, size) puts at most size bytes of the log's newest
 * whole lines into buf and gives their length. Returns the log bytes
 * written, or -ZARN_ENOSPC when the region has no room for a dump
 * (nothing is written then), or the error of a write that failed (the
 * closing line is then missing: the dump was cut). Any context; no lock,
 * no allocation. */
#define ZARN_KMSG_REGION "zarn_kmsg"
typedef size_t (*zarn_log_text)(void *ctx, char *buf, size_t size);
int zarn_image_put_dump(struct zarn_image *img, int id, const char *reason,
			zarn_log_text text, void *ctx, char *buf,
			size_t buf_size);

/* For the store's own writer (zarn_change.c). */
/* m as it lies in the area, into wire, with every checksum computed
 * there; the sums go back into m. */
void zarn_encode(struct zarn_meta *m, struct zarn_meta *wire);
/* A slot that a salvage or an erase emptied: no name, no buffers. Its id
 * stays taken until a new region reuses it, so that the fill counters of
 * the others stay where they are. */
bool zarn_slot_is_hole(const struct zarn_slot *s);
/* The regions of m that img->dropped says fail, made holes. */
void zarn_drop_faulty(const struct zarn_image *img, struct zarn_meta *m);
/* Which copy of the area at img->base holds the state to use, read into
 * img->meta: 1 a whole copy, 0 a damaged copy (img->dropped says which
 * regions fail, img->meta still holds them), -1 none. */
int zarn_pick_state(struct zarn_image *img);
/* img made anew over the area at base, size bytes, and its state picked:
 * zarn_pick_state()'s answer, or -ZARN_EINVAL for a size no area has. */
int zarn_take_area(struct zarn_image *img, char *base, u64 size);

/* What the host supplies to the writer. */
/* Copies into the area / clears area bytes. */
void zarn_env_copy(void *dst, const void *src, size_t n);
void zarn_env_zero(void *dst, size_t n);
/* Makes the area bytes written so far reach memory, in order: a full
 * barrier (stores before it are seen before loads and stores after it),
 * and where the area is cached, a flush of [p, p + n). */
void zarn_env_persist(const void *p, size_t n);

/* The moments between a change and its seal, where a reset must leave
 * the last sealed state readable; the tests stop the world there. */
enum zarn_point {
	ZARN_AT_PREVIOUS_DROPPED, /* the replaced previous content let go */
	ZARN_AT_CONTENT_CLEARED,  /* the new content's buffer cleared */
	ZARN_AT_COPY_WRITTEN, /* the new copy written, before the state moves */
	ZARN_AT_RECORD_RESERVED, /* a record's bytes reserved, not yet copied */
	ZARN_AT_RECORD_COPIED,	 /* copied, not yet counted complete */
};
void zarn_env_point(enum zarn_point p);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_IMAGE_H */
