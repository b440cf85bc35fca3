/* What the module requires of its host: the persistent region store, the
 * host kernel's non-standard services (exported by the host in the symbol
 * namespace VORN_DEBUG_KSNAPSHOT) and the bounds-checking functions of the
 * host's bounds-checking module. The names are the host's. */
#ifndef KS_HOST_H
#define KS_HOST_H

#include "ks_types.h"

KS_EXTERN_C_BEGIN

struct task_struct;
struct pt_regs;
struct module;

#define KS_SYMBOL_NAMESPACE "VORN_DEBUG_KSNAPSHOT"

/* ---- region store ---------------------------------------------------- */

#define ZARN_REGION_NAME_LEN 32

/* 44 bytes on the 32-bit target. */
struct zarn_region_desc {
	char name[ZARN_REGION_NAME_LEN];
	uint32_t size; /* bytes */
	struct module *owner;
	uint32_t reserved;
};

/* A region id (0 or more), or a negative error. */
int zarn_create_region(struct zarn_region_desc *desc);
/* The size in bytes of an existing region of that name, or 0. */
uint32_t zarn_get_region_size(const char *name);
/* Selects id for the calling CPU; returns the id selected before. */
int set_zarn_region(int id);
void restore_zarn_region(int id);
int get_zarn_region(void);
/* Appends len bytes (1 to 439, no terminator) to region id. Returns len
 * when stored; -KS_ENOSPC when the region is full (the record is refused
 * and counted as dropped, and so is every later one until the region is
 * created again); -KS_ENODEV for -1, for no region and for a region of an
 * earlier boot (counted as placed nowhere); -KS_EINVAL for a bad length. */
int zarn_write(int id, const char *data, unsigned int len);
/* Non-zero when region id takes no more records in its current content:
 * it has refused one (a region that refused a record stays full until a
 * load creates it again) or has no byte left. 0 for -1 and for an id that
 * is no region this load writes: a write there is counted by the write. */
int zarn_region_full(int id);
/* Counts a record its writer did not format because region id is full:
 * one record refused, of at least min_bytes bytes. Returns what
 * zarn_write() returns for a refused record. */
int zarn_count_refused(int id, unsigned int min_bytes);
/* The same for records of them at once (1 or more), of at least
 * min_bytes bytes together: a block its writer leaves out whole, counted
 * as that many calls of zarn_count_refused() would count it. */
int zarn_count_refused_records(int id, unsigned int records,
			       unsigned int min_bytes);

/* ---- fast interrupt -------------------------------------------------- */

typedef void (*fiq_handler_t)(void);

int request_fiq(fiq_handler_t handler, int flags);
int free_fiq(fiq_handler_t handler, int flags);
/* The frame saved when this CPU took the fast interrupt, or NULL. */
struct pt_regs *fiq_get_regs(void);

/* ---- other services -------------------------------------------------- */

struct vorn_time_snapshot {
	int64_t tv_sec;	 /* seconds since 1970-01-01 UTC */
	int32_t tv_usec; /* sub-second count, microseconds */
};

/* Fills both fields without waiting; bit 0 of the result is set when the
 * time of day was being updated while it was read. */
int do_gettimeofday_snapshot(struct vorn_time_snapshot *ts);
/* Writes the module list itself; 0 on success. dying is 1 in the
 * fast-interrupt pass. */
int lsmod_print(int dying);
int set_console_level(int level);
int show_softlockup_info(struct task_struct *t);
int show_ilockdep_info(struct task_struct *t);
/* Non-zero when the task-list lock was taken without waiting. */
int get_tasklist_trylock(void);
void put_tasklist_lock(void);
/* The task current on cpu, or NULL. */
struct task_struct *curr_task(int cpu);

/* ---- bounds-checking module ------------------------------------------ */

/* 0 on success; non-zero (and dest cleared as far as allowed) on a
 * constraint violation. */
int memset_s(void *dest, size_t dest_max, int c, size_t count);
/* Formats at most count characters into dest (dest_max bytes); returns
 * the number of characters, or -1 on truncation or a bad argument. */
int snprintf_s(char *dest, size_t dest_max, size_t count, const char *fmt, ...)
	KS_PRINTF(4, 5);

KS_EXTERN_C_END

#endif /* KS_HOST_H */
