// SPDX-License-Identifier: GPL-2.0
/*
 * Reading the store back, root-only, under /sys/kernel/zarn: one
 * read-only binary file per region with its current text,
 * "<name>.previous" for the text an earlier load or boot left in it,
 * "status" with every region's counts and boots and the store-wide ones,
 * and the write-only "erase", which lets go of what earlier boots left in
 * the region whose name is written to it (as unlinking a pstore file
 * erases its record). Never this boot's text.
 *
 * Why sysfs: production kernels run with debugfs off or under lockdown,
 * and sysfs is there on every one of them, mounted before anything runs,
 * with no mount or unit of the store's own to add. Binary attributes
 * carry a region of any length (a read is served in pieces at their
 * offsets); a region's text does not move while a piece is copied, since
 * every read takes the store's creation lock. The status, longer than a
 * page with many regions, is rendered once when a read starts at its
 * beginning and the rest is served from that rendering, so a reader gets
 * one state of the store, not a mix.
 *
 * Root-only: each file is mode 0400 (0200 for erase) and owned by root;
 * erase also needs CAP_SYS_ADMIN at the write itself, since a descriptor
 * opened by root may be handed on.
 */
#include <linux/capability.h>
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/vmalloc.h>

#include "zarn_internal.h"

#define STATUS_MAX (32u << 10)

struct region_file {
	struct bin_attribute attr;
	char name[ZARN_NAME_LEN + sizeof(".previous")];
	bool added;
};

static struct kobject *zarn_kobj;
/* Adding and removing the region files. */
static DEFINE_MUTEX(files_lock);
static struct region_file files[ZARN_MAX_REGIONS][2];
/* The status as rendered at the start of its last read. */
static DEFINE_MUTEX(status_lock);
static char *status_buf;
static size_t status_len;

static ssize_t region_read(struct file *file, struct kobject *kobj,
			   struct bin_attribute *attr, char *buf, loff_t off,
			   size_t count)
{
	long key = (long)attr->private;
	struct zarn_region_info info;
	ssize_t n = 0;

	zarn_store_lock();
	if (zarn_store_region(key >> 1, &info) && !info.hole) {
		if (!(key & 1))
			n = zarn_store_read(&info.current, buf, off, count);
		else if (info.has_previous)
			n = zarn_store_read(&info.previous, buf, off, count);
	}
	zarn_store_unlock();
	return n;
}

static size_t show_content(char *buf, size_t at, const char *what,
			   const struct zarn_content *c)
{
	return scnprintf(buf + at, STATUS_MAX - at,
			 "  %s: size %u used %u records %u unfinished %u dropped %u records %u bytes boot %u\n",
			 what, c->size, c->used, c->records,
			 c->used - c->completed, c->dropped_records,
			 c->dropped_bytes, c->boot);
}

static size_t render_status(char *buf)
{
	struct zarn_region_info info;
	u64 records, bytes, earlier_records, earlier_bytes;
	size_t at;
	int id;

	zarn_store_lock();
	zarn_store_unplaced(0, &records, &bytes);
	zarn_store_unplaced(1, &earlier_records, &earlier_bytes);
	at = scnprintf(buf, STATUS_MAX,
		       "regions %d unplaced %llu records %llu bytes\n"
		       "boot %u, previous boot unplaced %llu records %llu bytes\n",
		       zarn_store_count(), records, bytes, zarn_store_boot(),
		       earlier_records, earlier_bytes);
	for (id = 0; zarn_store_region(id, &info); id++) {
		if (info.hole) {
			if (info.dropped != ZARN_OK)
				at += scnprintf(buf + at, STATUS_MAX - at,
						"region %d (damaged when found, dropped: %s)\n",
						info.id,
						zarn_fault_text(info.dropped));
			continue;
		}
		/* Names are of the store's safe set: no line of their own. */
		at += scnprintf(buf + at, STATUS_MAX - at, "region %d %s%s\n",
				info.id, info.name,
				info.writable ? "" : " (from an earlier boot)");
		at += show_content(buf, at, "current", &info.current);
		if (info.has_previous)
			at += show_content(buf, at, "previous", &info.previous);
		at += scnprintf(buf + at, STATUS_MAX - at,
				"  previous replaced %u\n",
				info.previous_replaced);
	}
	zarn_store_unlock();
	return at;
}

static ssize_t status_read(struct file *file, struct kobject *kobj,
			   struct bin_attribute *attr, char *buf, loff_t off,
			   size_t count)
{
	ssize_t n = 0;

	mutex_lock(&status_lock);
	if (off == 0)
		status_len = render_status(status_buf);
	if (off >= 0 && off < status_len) {
		n = min_t(size_t, count, status_len - off);
		memcpy(buf, status_buf + off, n);
	}
	mutex_unlock(&status_lock);
	return n;
}

static struct bin_attribute status_attr = {
	.attr = { .name = "status", .mode = 0400 },
	.read = status_read,
};

static void remove_file(int id, int which)
{
	struct region_file *f = &files[id][which];

	if (!f->added)
		return;
	sysfs_remove_bin_file(zarn_kobj, &f->attr);
	f->added = false;
}

static void add_file(int id, int which, const char *name)
{
	struct region_file *f = &files[id][which];
	int r;

	if (f->added)
		return;
	snprintf(f->name, sizeof(f->name), "%s%s", name,
		 which ? ".previous" : "");
	sysfs_bin_attr_init(&f->attr);
	f->attr.attr.name = f->name;
	f->attr.attr.mode = 0400;
	f->attr.read = region_read;
	f->attr.private = (void *)(long)(id << 1 | which);
	r = sysfs_create_bin_file(zarn_kobj, &f->attr);
	if (r)
		pr_warn("vorn_zarn: no readback file %s: %d\n", f->name, r);
	else
		f->added = true;
}

static ssize_t erase_store(struct kobject *kobj, struct kobj_attribute *attr,
			   const char *buf, size_t count)
{
	char name[ZARN_NAME_LEN];
	size_t len = count;
	bool whole;
	int id;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (len && buf[len - 1] == '\n')
		len--;
	if (len == 0 || len >= sizeof(name))
		return -EINVAL;
	memcpy(name, buf, len);
	name[len] = '\0';
	if (!zarn_name_ok(name, sizeof(name)))
		return -EINVAL;
	id = zarn_store_erase(name, &whole);
	if (id < 0)
		return id;
	/* Outside the store's lock: a removal waits for the file's
	 * readers, who take that lock. */
	mutex_lock(&files_lock);
	remove_file(id, 1);
	if (whole)
		remove_file(id, 0);
	mutex_unlock(&files_lock);
	pr_info("vorn_zarn: erased what earlier boots left in %s\n", name);
	return count;
}

static struct kobj_attribute erase_attr = __ATTR(erase, 0200, NULL,
						  erase_store);

void zarn_sysfs_add(int id)
{
	struct zarn_region_info info;
	char name[ZARN_NAME_LEN];
	bool ok, previous = false;

	if (!zarn_kobj || id < 0 || id >= ZARN_MAX_REGIONS)
		return;
	zarn_store_lock();
	ok = zarn_store_region(id, &info) && !info.hole;
	if (ok) {
		strscpy(name, info.name, sizeof(name));
		previous = info.has_previous;
	}
	zarn_store_unlock();
	if (!ok)
		return;
	mutex_lock(&files_lock);
	add_file(id, 0, name);
	if (previous)
		add_file(id, 1, name);
	mutex_unlock(&files_lock);
}

int zarn_sysfs_init(void)
{
	int id, count, r;

	status_buf = vmalloc(STATUS_MAX);
	if (!status_buf)
		return -ENOMEM;
	zarn_kobj = kobject_create_and_add("zarn", kernel_kobj);
	if (!zarn_kobj) {
		vfree(status_buf);
		return -ENOMEM;
	}
	r = sysfs_create_bin_file(zarn_kobj, &status_attr);
	if (!r)
		r = sysfs_create_file(zarn_kobj, &erase_attr.attr);
	if (r) {
		kobject_put(zarn_kobj);
		zarn_kobj = NULL;
		vfree(status_buf);
		return r;
	}
	zarn_store_lock();
	count = zarn_store_count();
	zarn_store_unlock();
	for (id = 0; id < count; id++)
		zarn_sysfs_add(id);
	return 0;
}

void zarn_sysfs_exit(void)
{
	int id;

	if (!zarn_kobj)
		return;
	mutex_lock(&files_lock);
	for (id = 0; id < ZARN_MAX_REGIONS; id++) {
		remove_file(id, 0);
		remove_file(id, 1);
	}
	mutex_unlock(&files_lock);
	kobject_put(zarn_kobj);
	zarn_kobj = NULL;
	vfree(status_buf);
}
