/* The parts of the Linux host's region store and services, and what they
 * share. Nothing here is seen by vorn_snapshot. */
#ifndef ZARN_INTERNAL_H
#define ZARN_INTERNAL_H

#include <linux/types.h>

struct seq_file;

#include "zarn_image.h"

/* mem_type: how the area is mapped. */
#define ZARN_MEM_WRITE_COMBINE 0
#define ZARN_MEM_UNCACHED 1
#define ZARN_MEM_CACHED 2

struct zarn_region_info {
	int id;
	const char *name;
	bool hole; /* dropped when the store was found, or erased */
	enum zarn_fault dropped; /* why it was dropped; ZARN_OK: erased */
	bool writable; /* created since this boot's load of the store */
	struct zarn_content current;
	bool has_previous;
	struct zarn_content previous;
	u32 previous_replaced;
};

/* zarn_store.c: the area and its regions. */
int zarn_store_open(phys_addr_t base, size_t size, unsigned int mem_type,
		    u32 kmsg_size, enum zarn_found *found, u32 *dropped);
void zarn_store_close(void);
/* What the readback reads, between zarn_store_lock() and _unlock(). */
void zarn_store_lock(void);
void zarn_store_unlock(void);
int zarn_store_count(void);
u32 zarn_store_boot(void);
bool zarn_store_region(int id, struct zarn_region_info *info);
/* Copies up to count bytes of content c from off into buf; the count. */
size_t zarn_store_read(const struct zarn_content *c, char *buf, loff_t off,
		       size_t count);
/* This boot's (0) or the one before's (1) writes to no region. */
void zarn_store_unplaced(u32 boots_back, u64 *records, u64 *bytes);
/* Lets go of what earlier boots left in region name: its id (*whole:
 * the region went with it), -ENOENT no such region, -ENODATA nothing of
 * an earlier boot there. */
int zarn_store_erase(const char *name, bool *whole);
/* One dump of the kernel log into "zarn_kmsg" (zarn_image_put_dump). */
int zarn_store_put_dump(const char *reason, zarn_log_text text, void *ctx,
			char *buf, size_t size);
/* How many records this CPU has handed the store (stored, refused or
 * placed nowhere) since it loaded: the fast interrupt tells by it whether
 * its handler wrote anything. */
unsigned int zarn_store_appends(void);

/* zarn_sysfs.c: the readback, root-only, under /sys/kernel/zarn. */
int zarn_sysfs_init(void);
void zarn_sysfs_exit(void);
/* A region's files, once it exists (process context). */
void zarn_sysfs_add(int id);

/* zarn_readback.c: the test controls under debugfs "zarn". */
int zarn_readback_init(void);
void zarn_readback_exit(void);

/* zarn_kmsg.c: the kernel log's end kept at a crash. */
int zarn_kmsg_init(u32 size);
void zarn_kmsg_exit(void);

/* zarn_mirror.c: the copy of kernel log text into the selected region. */
int zarn_mirror_init(void);
void zarn_mirror_exit(void);

/* host_fiq.c: the fast interrupt (host_fiq.h for other modules). */
/* 0, -ENODEV for none on this board or kernel, or an error for a
 * delivery the parameters ask for that cannot or must not be had. */
int host_fiq_init(void);
/* The control zarn/fiq: delivers it to cpu and waits, sleeping, until
 * that CPU's handler has finished; -EALREADY when it wrote nothing. */
int host_fiq_control(int cpu);
/* What reading zarn/fiq shows: the delivery, and per present CPU the runs
 * that served a request, those finished, those taken late, and the
 * requests still waiting. */
void host_fiq_show(struct seq_file *m);
void host_fiq_exit(void);

#endif /* ZARN_INTERNAL_H */
