// SPDX-License-Identifier: GPL-2.0
/*
 * The region store over RAM the kernel does not use: named regions whose
 * text survives a warm reset (nothing clears that RAM), found again by the
 * next boot's load of the store. The image itself (two sealed copies of
 * the table, validation, the lock-free append) is zarn_image.c; this file
 * maps the area, serialises region creation and keeps the per-CPU
 * selection.
 *
 * Policies (the simulated store keeps the same ones, on the same image):
 * - "zarn_default" (id 0) exists from the store's first load and is what
 *   every CPU has selected until it selects something else; each load of
 *   the store starts a new content in it, as a boot would. "zarn_kmsg",
 *   created at each load, takes the kernel log at a crash (zarn_kmsg.c).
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
 *   had (zarn_count_refused_records() a block of them at once, as that
 *   many calls would): past that point the dropped bytes are a lower bound.
 * - The write path takes no lock and never waits on another CPU. Bytes
 *   reserved by a writer that never finished (a CPU that died mid-record)
 *   read back as NULs, since a content's buffer is cleared when it starts.
 *
 * Memory type (mem_type), as the kernel's persistent-RAM store has it:
 * e500mc cores have a write-back L1 data cache and a write-back backside
 * L2 of their own, and the SoC a CoreNet platform cache in front of the
 * DDR controller. A reset after a panic (a watchdog, a board reset line)
 * invalidates those caches without writing dirty lines back, so text that
 * still sits in a cache line is lost. A cacheable mapping gets MAS2 WIMGE
 * M=1 only (pgprot_cached); write-combined, the default, gets I=1
 * (pgprot_noncached_wc: caching-inhibited, not guarded) and uncached I=1
 * G=1 (pgprot_noncached). Caching-inhibited stores do not allocate in any
 * cache, so with 0 or 1 nothing the store wrote waits in a cache; each
 * record still ends with a sync, so its bytes are performed before it
 * counts complete. With 2 (cached) each record and every sealed table is
 * flushed to memory with dcbf (flush_dcache_range) before it counts.
 * Because e500 cores may refuse lwarx/stwcx. on caching-inhibited storage,
 * no atomic instruction ever touches the area (see zarn_image.h).
 */
#include <asm/cacheflush.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/percpu.h>
#include <linux/string.h>

#include "ks_host.h"
#include "zarn_internal.h"

static struct zarn_image img;
static bool opened;
static int kmsg_id = -1;
static unsigned int area_mem_type;
static phys_addr_t area_phys;
static size_t area_len;
static DEFINE_MUTEX(create_lock);
static DEFINE_PER_CPU(int, selected);
static DEFINE_PER_CPU(unsigned int, appends);

void zarn_env_copy(void *dst, const void *src, size_t n)
{
	if (area_mem_type == ZARN_MEM_CACHED)
		memcpy(dst, src, n);
	else
		memcpy_toio((void __iomem __force *)dst, src, n);
}

void zarn_env_zero(void *dst, size_t n)
{
	if (area_mem_type == ZARN_MEM_CACHED)
		memset(dst, 0, n);
	else
		memset_io((void __iomem __force *)dst, 0, n);
}

void zarn_env_persist(const void *p, size_t n)
{
	if (area_mem_type == ZARN_MEM_CACHED && n)
		flush_dcache_range((unsigned long)p, (unsigned long)p + n);
	else
		mb();
}

void zarn_env_point(enum zarn_point p)
{
}

static void *map_area(phys_addr_t base, size_t size, unsigned int mem_type)
{
	switch (mem_type) {
	case ZARN_MEM_WRITE_COMBINE:
		return memremap(base, size, MEMREMAP_WC);
	case ZARN_MEM_UNCACHED:
		return (void __force *)ioremap(base, size);
	case ZARN_MEM_CACHED:
		return memremap(base, size, MEMREMAP_WB);
	}
	return NULL;
}

static void unmap_area(void *p)
{
	if (area_mem_type == ZARN_MEM_UNCACHED)
		iounmap((void __iomem __force *)p);
	else
		memunmap(p);
}

int zarn_store_open(phys_addr_t base, size_t size, unsigned int mem_type,
		    u32 kmsg_size, enum zarn_found *found, u32 *dropped)
{
	void *p;
	int r;

	if (mem_type > ZARN_MEM_CACHED)
		return -EINVAL;
	if (size < ZARN_MIN_AREA || size > ZARN_MAX_AREA)
		return -EINVAL;
	if (!request_mem_region(base, size, "vorn_zarn"))
		return -EBUSY;
	p = map_area(base, size, mem_type);
	if (!p) {
		release_mem_region(base, size);
		return -ENOMEM;
	}
	area_mem_type = mem_type;
	area_phys = base;
	area_len = size;
	mutex_lock(&create_lock);
	r = zarn_image_open(&img, p, size);
	kmsg_id = -1;
	if (!r && kmsg_size)
		kmsg_id = zarn_image_create(&img, ZARN_KMSG_REGION, kmsg_size);
	mutex_unlock(&create_lock);
	if (kmsg_id < 0 && kmsg_size && !r)
		pr_warn("vorn_zarn: no room for the kernel log's region " ZARN_KMSG_REGION ": %d\n",
			kmsg_id);
	if (r) {
		unmap_area(p);
		release_mem_region(base, size);
		return r;
	}
	*found = img.found;
	*dropped = img.dropped_regions;
	smp_wmb();
	WRITE_ONCE(opened, true);
	return 0;
}

void zarn_store_close(void)
{
	WRITE_ONCE(opened, false);
	unmap_area(img.base);
	release_mem_region(area_phys, area_len);
}

int zarn_create_region(struct zarn_region_desc *desc)
{
	int id;

	if (!desc)
		return -KS_EINVAL;
	if (!READ_ONCE(opened))
		return -KS_ENODEV;
	/* The kernel log's region is the store's own, like zarn_default. */
	if (!strncmp(desc->name, ZARN_KMSG_REGION, sizeof(desc->name)))
		return -KS_EEXIST;
	mutex_lock(&create_lock);
	id = zarn_image_create(&img, desc->name, desc->size);
	mutex_unlock(&create_lock);
	if (id >= 0)
		zarn_sysfs_add(id);
	return id;
}
EXPORT_SYMBOL_NS_GPL(zarn_create_region, VORN_DEBUG_KSNAPSHOT);

uint32_t zarn_get_region_size(const char *name)
{
	u32 size = 0;
	int id;

	if (!name || !READ_ONCE(opened))
		return 0;
	mutex_lock(&create_lock);
	id = zarn_image_find(&img, name);
	if (id >= 0)
		size = img.meta.slot[id].buf[img.meta.slot[id].cur].size;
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

int zarn_write(int id, const char *data, unsigned int len)
{
	/* The writer tells a full region by this result. */
	BUILD_BUG_ON(ZARN_ENOSPC != KS_ENOSPC);
	this_cpu_inc(appends);
	if (!data || len == 0 || len > ZARN_MAX_RECORD)
		return -KS_EINVAL;
	if (!READ_ONCE(opened))
		return -KS_ENODEV;
	smp_rmb();
	return zarn_image_write(&img, id, data, len);
}
EXPORT_SYMBOL_NS_GPL(zarn_write, VORN_DEBUG_KSNAPSHOT);

int zarn_region_full(int id)
{
	if (!READ_ONCE(opened))
		return 0;
	smp_rmb();
	return zarn_image_full(&img, id);
}
EXPORT_SYMBOL_NS_GPL(zarn_region_full, VORN_DEBUG_KSNAPSHOT);

int zarn_count_refused_records(int id, unsigned int records,
			       unsigned int min_bytes)
{
	this_cpu_inc(appends);
	if (!READ_ONCE(opened))
		return -KS_ENODEV;
	smp_rmb();
	return zarn_image_count_refused(&img, id, records, min_bytes);
}
EXPORT_SYMBOL_NS_GPL(zarn_count_refused_records, VORN_DEBUG_KSNAPSHOT);

int zarn_count_refused(int id, unsigned int min_bytes)
{
	return zarn_count_refused_records(id, 1, min_bytes);
}
EXPORT_SYMBOL_NS_GPL(zarn_count_refused, VORN_DEBUG_KSNAPSHOT);

unsigned int zarn_store_appends(void)
{
	return this_cpu_read(appends);
}

/* The readback's side: what it shows is read with the creation lock held,
 * so a load rewriting the table never shows it a torn entry (an offset of
 * the new state with a size of the old), and a buffer is never let go
 * while its text is being copied out. */
void zarn_store_lock(void)
{
	mutex_lock(&create_lock);
}

void zarn_store_unlock(void)
{
	mutex_unlock(&create_lock);
}

int zarn_store_count(void)
{
	lockdep_assert_held(&create_lock);
	return READ_ONCE(opened) ? img.meta.count : 0;
}

u32 zarn_store_boot(void)
{
	lockdep_assert_held(&create_lock);
	return img.meta.boot;
}

bool zarn_store_region(int id, struct zarn_region_info *info)
{
	const struct zarn_slot *s;

	lockdep_assert_held(&create_lock);
	if (id < 0 || id >= zarn_store_count())
		return false;
	s = &img.meta.slot[id];
	memset(info, 0, sizeof(*info));
	info->id = id;
	info->name = s->name;
	info->hole = !s->name[0];
	info->dropped = img.dropped[id];
	if (info->hole)
		return true;
	info->writable = READ_ONCE(img.writable[id]);
	zarn_image_content(&img, id, s->cur, &info->current);
	info->has_previous = s->has_prev;
	if (s->has_prev)
		zarn_image_content(&img, id, s->cur ^ 1, &info->previous);
	info->previous_replaced = s->prev_replaced;
	return true;
}

size_t zarn_store_read(const struct zarn_content *c, char *buf, loff_t off,
		       size_t count)
{
	lockdep_assert_held(&create_lock);
	if (off < 0 || off >= c->used)
		return 0;
	count = min_t(size_t, count, c->used - off);
	if (area_mem_type == ZARN_MEM_CACHED)
		memcpy(buf, c->text + off, count);
	else
		memcpy_fromio(buf, (const void __iomem __force *)c->text + off,
			      count);
	return count;
}

void zarn_store_unplaced(u32 boots_back, u64 *records, u64 *bytes)
{
	lockdep_assert_held(&create_lock);
	*records = 0;
	*bytes = 0;
	if (READ_ONCE(opened))
		zarn_image_unplaced(&img, boots_back, records, bytes);
}

int zarn_store_erase(const char *name, bool *whole)
{
	int id, r;

	if (!READ_ONCE(opened))
		return -ENODEV;
	mutex_lock(&create_lock);
	id = zarn_image_find(&img, name);
	*whole = id > 0 && !img.writable[id];
	r = id < 0 ? -ENOENT : zarn_image_erase(&img, id);
	mutex_unlock(&create_lock);
	if (r == -ZARN_ENOENT)
		return -ENODATA;
	return r < 0 ? r : id;
}

int zarn_store_put_dump(const char *reason, zarn_log_text text, void *ctx,
			char *buf, size_t size)
{
	if (!READ_ONCE(opened) || kmsg_id < 0)
		return -ENODEV;
	return zarn_image_put_dump(&img, kmsg_id, reason, text, ctx, buf, size);
}
