// SPDX-License-Identifier: GPL-2.0
/*
 * Reading the store back: under debugfs "zarn", one root-only read-only
 * file per region with its current text, "<name>.previous" for the text an
 * earlier load or boot left in it, "status" with every region's counts
 * and the store-wide ones, and the root-only control "fiq".
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/seq_file.h>

#include "ks_host.h"
#include "zarn_internal.h"

#define ZARN_FILE_MODE 0400

static struct dentry *dir;
static DEFINE_MUTEX(files_lock);
static bool has_file[ZARN_MAX_REGIONS];
static bool has_previous_file[ZARN_MAX_REGIONS];

static ssize_t read_content(struct file *file, char __user *ubuf,
			    size_t count, loff_t *ppos, bool previous)
{
	int id = (int)(uintptr_t)file->f_inode->i_private;
	struct zarn_region_info info;
	const struct zarn_content *c;

	if (!zarn_store_region(id, &info))
		return -ENODEV;
	c = previous ? &info.previous : &info.current;
	if (previous && !info.has_previous)
		return 0;
	return simple_read_from_buffer(ubuf, count, ppos, c->text, c->used);
}

static ssize_t read_current(struct file *file, char __user *ubuf,
			    size_t count, loff_t *ppos)
{
	return read_content(file, ubuf, count, ppos, false);
}

static ssize_t read_previous(struct file *file, char __user *ubuf,
			     size_t count, loff_t *ppos)
{
	return read_content(file, ubuf, count, ppos, true);
}

static const struct file_operations current_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = read_current,
	.llseek = default_llseek,
};

static const struct file_operations previous_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = read_previous,
	.llseek = default_llseek,
};

static void show_content(struct seq_file *m, const char *what,
			 const struct zarn_content *c)
{
	seq_printf(m, "  %s: size %u used %u records %u unfinished %u dropped %u records %u bytes\n",
		   what, c->size, c->used, c->records, c->used - c->completed,
		   c->dropped_records, c->dropped_bytes);
}

static int status_show(struct seq_file *m, void *unused)
{
	struct zarn_region_info info;
	u64 records, bytes;
	int id;

	zarn_store_unplaced(&records, &bytes);
	seq_printf(m, "regions %d unplaced %llu records %llu bytes\n",
		   zarn_store_count(), records, bytes);
	for (id = 0; zarn_store_region(id, &info); id++) {
		if (info.hole) {
			seq_printf(m, "region %d (damaged when found, dropped)\n",
				   info.id);
			continue;
		}
		seq_printf(m, "region %d %s%s\n", info.id, info.name,
			   info.writable ? "" : " (from an earlier boot)");
		show_content(m, "current", &info.current);
		if (info.has_previous)
			show_content(m, "previous", &info.previous);
		seq_printf(m, "  previous replaced %u\n", info.previous_replaced);
	}
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(status);

/* Writing a CPU number delivers the fast interrupt there; the write
 * returns once that CPU has taken it. The file mode alone is not enough:
 * an open descriptor passed on, or a debugfs mounted with wider modes,
 * would let anyone fire it. */
static ssize_t fiq_write(struct file *file, const char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	int cpu, r;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	r = kstrtoint_from_user(ubuf, count, 0, &cpu);
	if (r)
		return r;
	r = host_fiq_control(cpu);
	return r ? r : count;
}

static int fiq_show(struct seq_file *m, void *unused)
{
	host_fiq_show(m);
	return 0;
}

static int fiq_open(struct inode *inode, struct file *file)
{
	return single_open(file, fiq_show, NULL);
}

static const struct file_operations fiq_fops = {
	.owner = THIS_MODULE,
	.open = fiq_open,
	.read = seq_read,
	.write = fiq_write,
	.llseek = seq_lseek,
	.release = single_release,
};

void zarn_readback_add(int id)
{
	struct zarn_region_info info;
	char name[ZARN_REGION_NAME_LEN + sizeof(".previous")];
	void *key = (void *)(uintptr_t)id;

	if (!dir || id < 0 || id >= ZARN_MAX_REGIONS ||
	    !zarn_store_region(id, &info) || info.hole)
		return;
	mutex_lock(&files_lock);
	if (!has_file[id]) {
		debugfs_create_file(info.name, ZARN_FILE_MODE, dir, key,
				    &current_fops);
		has_file[id] = true;
	}
	if (info.has_previous && !has_previous_file[id]) {
		snprintf(name, sizeof(name), "%s.previous", info.name);
		debugfs_create_file(name, ZARN_FILE_MODE, dir, key,
				    &previous_fops);
		has_previous_file[id] = true;
	}
	mutex_unlock(&files_lock);
}

int zarn_readback_init(void)
{
	int id;

	dir = debugfs_create_dir("zarn", NULL);
	if (IS_ERR(dir)) {
		dir = NULL;
		return -ENODEV;
	}
	debugfs_create_file("status", ZARN_FILE_MODE, dir, NULL,
			    &status_fops);
	debugfs_create_file("fiq", 0600, dir, NULL, &fiq_fops);
	for (id = 0; id < zarn_store_count(); id++)
		zarn_readback_add(id);
	return 0;
}

void zarn_readback_exit(void)
{
	debugfs_remove_recursive(dir);
	dir = NULL;
}
