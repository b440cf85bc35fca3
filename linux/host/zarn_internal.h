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
	bool hole; /* a damaged region dropped when the store was found */
	bool writable; /* created since this boot's load of the store */
	struct zarn_content current;
	bool has_previous;
	struct zarn_content previous;
	u32 previous_replaced;
};

/* zarn_store.c: the area and its regions. */
int zarn_store_open(phys_addr_t base, size_t size, unsigned int mem_type,
		    enum zarn_found *found, u32 *dropped);
void zarn_store_close(void);
int zarn_store_count(void);
bool zarn_store_region(int id, struct zarn_region_info *info);
void zarn_store_unplaced(u64 *records, u64 *bytes);
/* How many records this CPU has handed the store (stored, refused or
 * placed nowhere) since it loaded: the fast interrupt tells by it whether
 * its handler wrote anything. */
unsigned int zarn_store_appends(void);

/* zarn_readback.c: the root-only files under debugfs "zarn". */
int zarn_readback_init(void);
void zarn_readback_exit(void);
/* A region's files, once it exists (process context). */
void zarn_readback_add(int id);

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
