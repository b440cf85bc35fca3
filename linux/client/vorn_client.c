// SPDX-License-Identifier: GPL-2.0
/*
 * A kernel component that uses vorn_snapshot as others would: at load it
 * registers and removes once-hooks and logs each result, its own once-hook
 * writes a line into the snapshot's main region, and the root-only file
 * debugfs "vorn_client/trigger" starts a snapshot ("info" or "taskinfo").
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/smp.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ks_api.h"
#include "ks_host.h"

static struct dentry *dir;

/* Runs inside the snapshot with the main region selected. */
static void client_once_hook(void *arg)
{
	char line[80];
	int n = scnprintf(line, sizeof(line),
			  "vorn_client: once hook ran on cpu %d\n",
			  raw_smp_processor_id());

	zarn_write(get_zarn_region(), line, n);
}

static void client_never_registered(void *arg)
{
}

static void client_short_lived(void *arg)
{
}

static void log_result(const char *what, int r)
{
	pr_info("vorn_client: %s = %d\n", what, r);
}

static ssize_t trigger_write(struct file *file, const char __user *ubuf,
			     size_t count, loff_t *ppos)
{
	char cmd[16];
	size_t n = min(count, sizeof(cmd) - 1);

	/* Root's file mode is not enough: a descriptor passed on would do. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(cmd, ubuf, n))
		return -EFAULT;
	cmd[n] = '\0';
	strim(cmd);
	if (!strcmp(cmd, "info"))
		ksnapshot_info();
	else if (!strcmp(cmd, "taskinfo"))
		ksnapshot_taskinfo();
	else
		return -EINVAL;
	return count;
}

static const struct file_operations trigger_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = trigger_write,
	.llseek = no_llseek,
};

static int __init vorn_client_init(void)
{
	int r;

	log_result("register NULL", ks_main_register_hook(NULL));
	r = ks_main_register_hook(client_once_hook);
	log_result("register once hook", r);
	if (r)
		return r;
	log_result("register once hook again",
		   ks_main_register_hook(client_once_hook));
	log_result("unregister never registered",
		   ks_main_unregister_hook(client_never_registered));
	log_result("unregister NULL", ks_main_unregister_hook(NULL));
	log_result("register short-lived hook",
		   ks_main_register_hook(client_short_lived));
	log_result("unregister short-lived hook",
		   ks_main_unregister_hook(client_short_lived));

	dir = debugfs_create_dir("vorn_client", NULL);
	debugfs_create_file("trigger", 0200, dir, NULL, &trigger_fops);
	return 0;
}

static void __exit vorn_client_exit(void)
{
	debugfs_remove_recursive(dir);
	log_result("unregister once hook",
		   ks_main_unregister_hook(client_once_hook));
}

module_init(vorn_client_init);
module_exit(vorn_client_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Calls vorn_snapshot's exports as another component would");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
