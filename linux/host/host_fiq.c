// SPDX-License-Identifier: GPL-2.0
/*
 * The fast-interrupt service. The test machine's kernel has no critical
 * interrupt path yet, so the handler a module installs is run, on request
 * of the root-only control file "zarn/fiq", on the CPU named there by an
 * inter-processor interrupt: with interrupts off, on the CPU's ordinary
 * work, and with the frame of what it interrupted as the saved registers.
 */
#include <asm/irq_regs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/rcupdate.h>
#include <linux/smp.h>

#include "ks_host.h"
#include "zarn_internal.h"

static fiq_handler_t fiq_handler;
static DEFINE_PER_CPU(struct pt_regs *, fiq_regs);

int request_fiq(fiq_handler_t handler, int flags)
{
	if (!handler)
		return -EINVAL;
	if (cmpxchg(&fiq_handler, NULL, handler) != NULL)
		return -EBUSY;
	return 0;
}
EXPORT_SYMBOL_NS_GPL(request_fiq, VORN_DEBUG_KSNAPSHOT);

int free_fiq(fiq_handler_t handler, int flags)
{
	if (!handler || cmpxchg(&fiq_handler, handler, NULL) != handler)
		return -EINVAL;
	/* The handler runs with interrupts off: once every CPU has passed a
	 * quiescent state, none is inside it. */
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL_NS_GPL(free_fiq, VORN_DEBUG_KSNAPSHOT);

struct pt_regs *fiq_get_regs(void)
{
	return this_cpu_read(fiq_regs);
}
EXPORT_SYMBOL_NS_GPL(fiq_get_regs, VORN_DEBUG_KSNAPSHOT);

static void fiq_on_this_cpu(void *unused)
{
	fiq_handler_t handler = READ_ONCE(fiq_handler);
	struct pt_regs *prev;

	if (!handler)
		return;
	prev = this_cpu_read(fiq_regs);
	this_cpu_write(fiq_regs, get_irq_regs());
	handler();
	this_cpu_write(fiq_regs, prev);
}

int host_fiq_trigger(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -EINVAL;
	if (!READ_ONCE(fiq_handler))
		return -ENOENT;
	return smp_call_function_single(cpu, fiq_on_this_cpu, NULL, 0);
}

void host_fiq_exit(void)
{
	WRITE_ONCE(fiq_handler, NULL);
	synchronize_rcu();
}
