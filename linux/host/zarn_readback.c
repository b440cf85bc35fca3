// SPDX-License-Identifier: GPL-2.0
/*
 * The store's test controls under debugfs "zarn": the root-only "fiq",
 * which delivers the fast interrupt to a CPU and, read, shows each CPU's
 * counts of it. Nothing a board needs to read the store lives here (that
 * is zarn_sysfs.c): a kernel with debugfs off or under lockdown reads it
 * all the same.
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/seq_file.h>

#include "ks_host.h"
#include "zarn_internal.h"

static struct dentry *dir;

/* Writing a CPU number delivers the fast interrupt there; the write
 * returns once that CPU's handler has finished (-EALREADY when it wrote
 * nothing). The file mode alone is not enough:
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

int zarn_readback_init(void)
{
	dir = debugfs_create_dir("zarn", NULL);
	if (IS_ERR(dir)) {
		dir = NULL;
		return -ENODEV;
	}
	debugfs_create_file("fiq", 0600, dir, NULL, &fiq_fops);
	return 0;
}

void zarn_readback_exit(void)
{
	debugfs_remove_recursive(dir);
	dir = NULL;
}
