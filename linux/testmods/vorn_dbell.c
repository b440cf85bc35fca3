// SPDX-License-Identifier: GPL-2.0
/*
 * A critical doorbell that no one asked vorn_zarn for: a write of a CPU
 * number to the root-only file debugfs "vorn_dbell/send" sends it to that
 * CPU's PIR, as the doorbell delivery would, but without a request. With
 * vorn_zarn delivering by the MPIC the kernel's hook does not claim it,
 * and the kernel must report it as a bad trap, as it did before the hook
 * existed: for a user task it interrupted, a SIGTRAP, sent once NMI
 * context is left.
 */
#include <asm/dbell.h>
#include <asm/smp.h>
#include <linux/capability.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>

static struct dentry *dir;

static ssize_t send_write(struct file *file, const char __user *ubuf,
			  size_t count, loff_t *ppos)
{
	int cpu, r;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	r = kstrtoint_from_user(ubuf, count, 0, &cpu);
	if (r)
		return r;
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -EINVAL;
	ppc_msgsnd_sync();
	ppc_msgsnd(PPC_DBELL_CRIT, 0, get_hard_smp_processor_id(cpu));
	return count;
}

static const struct file_operations send_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = send_write,
	.llseek = no_llseek,
};

static int __init vorn_dbell_init(void)
{
	dir = debugfs_create_dir("vorn_dbell", NULL);
	debugfs_create_file("send", 0200, dir, NULL, &send_fops);
	return 0;
}

static void __exit vorn_dbell_exit(void)
{
	debugfs_remove_recursive(dir);
}

module_init(vorn_dbell_init);
module_exit(vorn_dbell_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Sends a critical doorbell no one asked for");
