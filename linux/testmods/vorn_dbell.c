// SPDX-License-Identifier: GPL-2.0
/*
 * A critical doorbell that no one asked vorn_zarn for: a write of a CPU
 * number to the root-only parameter file
 * /sys/module/vorn_dbell/parameters/send sends it to that CPU's PIR, as
 * the doorbell delivery would, but without a request. With vorn_zarn
 * delivering by the MPIC the kernel's hook does not claim it, and the
 * kernel must report it as a bad trap, as it did before the hook existed:
 * for a user task it interrupted, a SIGTRAP, sent once NMI context is
 * left. A parameter file, not debugfs, so that it also works in the crash
 * scenario's second boot, which runs with debugfs off.
 */
#include <asm/dbell.h>
#include <asm/smp.h>
#include <linux/capability.h>
#include <linux/cpumask.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static int send_set(const char *val, const struct kernel_param *kp)
{
	int cpu, r;

	/* The file mode alone is not enough: a descriptor root opened and
	 * passed on would let anyone send it. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	r = kstrtoint(val, 0, &cpu);
	if (r)
		return r;
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -EINVAL;
	ppc_msgsnd_sync();
	ppc_msgsnd(PPC_DBELL_CRIT, 0, get_hard_smp_processor_id(cpu));
	return 0;
}

static const struct kernel_param_ops send_ops = {
	.set = send_set,
};
module_param_cb(send, &send_ops, NULL, 0200);
MODULE_PARM_DESC(send, "Write a CPU number: a critical doorbell to it.");

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Sends a critical doorbell no one asked for");
