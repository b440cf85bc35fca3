// SPDX-License-Identifier: GPL-2.0
/*
 * A fast interrupt nested in a process-context pass, while a host printer
 * runs there. A write to the root-only file debugfs "vorn_nest/run" takes
 * a snapshot with ksnapshot_info() in the writer's context; the module's
 * once hook, which runs in CPU 0's pass with the main region selected,
 * prints two lines as a host printer does (between zarn_print_begin and
 * zarn_print_end, so the store mirrors them into that region) and between
 * them has the fast interrupt delivered to its own CPU. The nested pass
 * writes its own blocks; the kernel may print its text to the log again
 * later (5.10 flushes text printed in NMI context from irq_work, which
 * runs once the interrupt returns, still inside the printer), and none of
 * that may reach the region a second time.
 */
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/smp.h>

#include "host_fiq.h"
#include "ks_api.h"
#include "zarn_print.h"

/* How long the CPU may take the interrupt and run the nested pass. */
#define NEST_TIMEOUT_US (2 * USEC_PER_SEC)

static struct dentry *dir;
static bool armed;

static void nest_once_hook(void *arg)
{
	int cpu = smp_processor_id();
	int r;

	/* Once: the nested pass runs this hook too. */
	if (!xchg(&armed, false))
		return;
	zarn_print_begin();
	pr_info("vorn_nest: host printer on cpu %d begins\n", cpu);
	r = host_fiq_deliver(cpu, NEST_TIMEOUT_US);
	/* Interrupts are on: whatever the interrupt left for irq_work runs
	 * here, before the printer ends. */
	udelay(1000);
	pr_info("vorn_nest: host printer on cpu %d ends, fast interrupt %d\n",
		cpu, r);
	zarn_print_end();
}

static ssize_t run_write(struct file *file, const char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	WRITE_ONCE(armed, true);
	ksnapshot_info();
	return count;
}

static const struct file_operations run_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = run_write,
	.llseek = no_llseek,
};

static int __init vorn_nest_init(void)
{
	int r = ks_main_register_hook(nest_once_hook);

	if (r)
		return r;
	dir = debugfs_create_dir("vorn_nest", NULL);
	debugfs_create_file("run", 0200, dir, NULL, &run_fops);
	return 0;
}

static void __exit vorn_nest_exit(void)
{
	debugfs_remove_recursive(dir);
	ks_main_unregister_hook(nest_once_hook);
}

module_init(vorn_nest_init);
module_exit(vorn_nest_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Nests a fast interrupt in a pass while a host printer runs");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
