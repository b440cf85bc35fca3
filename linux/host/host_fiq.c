// SPDX-License-Identifier: GPL-2.0
/*
 * The fast-interrupt service: an interrupt that reaches a CPU even while it
 * spins with external interrupts disabled (MSR[EE]=0), so the handler a
 * module installs can capture a CPU that is really hung.
 *
 * On e500mc the only such line is the critical input (MSR[CE] stays set in
 * kernel code). The MPIC raises it for a source routed to a CPU's critical
 * output; under QEMU's MPIC model that works for a level source only (edge
 * sources routed critical are dropped), and the critical doorbell is gated
 * by MSR[EE]. So the source is shared-MSI register 7: routed to one CPU
 * through its destination register, to the critical output through its
 * level register, raised by a write to MSIIR and lowered by reading MSIR7.
 * The kernel's critical-input handler calls zarn_critical_input() in NMI
 * context with the interrupted frame.
 *
 * Delivery is asked for through the root-only control "zarn/fiq": one CPU
 * at a time, the next request waits until the target has taken the last.
 */
#include <asm/irq.h>
#include <asm/smp.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/percpu.h>
#include <linux/rcupdate.h>

#include "ks_host.h"
#include "zarn_internal.h"

/* MPIC source registers, as offsets from its base: shared-MSI register 7
 * is interrupt source 224 + 7. The shared-MSI registers have a block of
 * their own. */
#define MPIC_MSI_SOURCE (224 + 7)
#define MPIC_SRC_IVPR(n) (0x10000 + (n) * 0x20)
#define MPIC_SRC_IDR(n) (MPIC_SRC_IVPR(n) + 0x10)
#define MPIC_SRC_ILR(n) (MPIC_SRC_IVPR(n) + 0x18)
#define MSI_MSIR7 (7 * 0x10)
#define MSI_MSIIR 0x140

#define IVPR_MASK 0x80000000u
#define IVPR_PRIORITY(p) ((u32)(p) << 16)
#define ILR_CRITICAL 1u
#define MSIIR_REGISTER(r) ((u32)(r) << 29)

/* How long a request waits for its CPU to take the interrupt. */
#define FIQ_DELIVERY_MS 2000

static void __iomem *mpic;
static void __iomem *msi;
static fiq_handler_t fiq_handler;
static DEFINE_MUTEX(deliver_lock);
static DEFINE_PER_CPU(struct pt_regs *, fiq_regs);
static DEFINE_PER_CPU(unsigned int, fiq_taken);

int request_fiq(fiq_handler_t handler, int flags)
{
	if (!handler)
		return -EINVAL;
	if (!mpic)
		return -ENODEV;
	if (cmpxchg(&fiq_handler, NULL, handler) != NULL)
		return -EBUSY;
	return 0;
}
EXPORT_SYMBOL_NS_GPL(request_fiq, VORN_DEBUG_KSNAPSHOT);

int free_fiq(fiq_handler_t handler, int flags)
{
	if (!handler || cmpxchg(&fiq_handler, handler, NULL) != handler)
		return -EINVAL;
	/* The handler runs as an NMI handler: a grace period waits for every
	 * run that may still use it. */
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL_NS_GPL(free_fiq, VORN_DEBUG_KSNAPSHOT);

struct pt_regs *fiq_get_regs(void)
{
	return this_cpu_read(fiq_regs);
}
EXPORT_SYMBOL_NS_GPL(fiq_get_regs, VORN_DEBUG_KSNAPSHOT);

/* NMI context, on the CPU that took the critical input. */
static bool zarn_critical_input(struct pt_regs *regs)
{
	fiq_handler_t handler;
	struct pt_regs *prev;

	/* Reading MSIR7 lowers the level: nothing of ours was pending if it
	 * reads 0, and the kernel treats the interrupt as unknown. */
	if (!ioread32be(msi + MSI_MSIR7))
		return false;
	this_cpu_inc(fiq_taken);
	handler = READ_ONCE(fiq_handler);
	if (!handler)
		return true;
	prev = this_cpu_read(fiq_regs);
	this_cpu_write(fiq_regs, regs);
	handler();
	this_cpu_write(fiq_regs, prev);
	return true;
}

int host_fiq_trigger(int cpu)
{
	unsigned int taken;
	int waited, r = 0;

	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -EINVAL;
	if (!mpic)
		return -ENODEV;
	if (!READ_ONCE(fiq_handler))
		return -ENOENT;

	mutex_lock(&deliver_lock);
	taken = READ_ONCE(per_cpu(fiq_taken, cpu));
	/* The destination first: a write to it routes the source to the
	 * ordinary output again, the level register then picks the critical
	 * one. */
	iowrite32be(1u << get_hard_smp_processor_id(cpu),
		    mpic + MPIC_SRC_IDR(MPIC_MSI_SOURCE));
	iowrite32be(ILR_CRITICAL, mpic + MPIC_SRC_ILR(MPIC_MSI_SOURCE));
	iowrite32be(IVPR_PRIORITY(15) | MPIC_MSI_SOURCE,
		    mpic + MPIC_SRC_IVPR(MPIC_MSI_SOURCE));
	iowrite32be(MSIIR_REGISTER(7), msi + MSI_MSIIR);

	for (waited = 0; READ_ONCE(per_cpu(fiq_taken, cpu)) == taken;
	     waited++) {
		if (waited >= FIQ_DELIVERY_MS) {
			/* Withdrawn, so it cannot hit the CPU later. */
			iowrite32be(IVPR_MASK, mpic + MPIC_SRC_IVPR(MPIC_MSI_SOURCE));
			ioread32be(msi + MSI_MSIR7);
			r = -ETIMEDOUT;
			break;
		}
		msleep(1);
	}
	mutex_unlock(&deliver_lock);
	return r;
}

static void __iomem *map_node(const char *compatible)
{
	struct device_node *np = of_find_compatible_node(NULL, NULL, compatible);
	void __iomem *base;

	if (!np)
		return NULL;
	base = of_iomap(np, 0);
	of_node_put(np);
	return base;
}

int host_fiq_init(void)
{
	int r;

	mpic = map_node("fsl,mpic");
	if (!mpic)
		mpic = map_node("chrp,open-pic");
	msi = map_node("fsl,mpic-msi");
	if (!mpic || !msi) {
		pr_warn("vorn_zarn: no MPIC with shared MSIs, no fast interrupt\n");
		r = -ENODEV;
		goto unmap;
	}
	iowrite32be(IVPR_MASK, mpic + MPIC_SRC_IVPR(MPIC_MSI_SOURCE));
	ioread32be(msi + MSI_MSIR7);
	r = critical_input_hook_set(NULL, zarn_critical_input);
	if (!r)
		return 0;
	pr_warn("vorn_zarn: critical input taken by another: %d\n", r);
unmap:
	if (msi)
		iounmap(msi);
	if (mpic)
		iounmap(mpic);
	msi = NULL;
	mpic = NULL;
	return r;
}

void host_fiq_exit(void)
{
	WRITE_ONCE(fiq_handler, NULL);
	if (!mpic)
		return;
	iowrite32be(IVPR_MASK, mpic + MPIC_SRC_IVPR(MPIC_MSI_SOURCE));
	ioread32be(msi + MSI_MSIR7);
	/* Returns once no CPU is inside zarn_critical_input. */
	critical_input_hook_set(zarn_critical_input, NULL);
	iounmap(msi);
	iounmap(mpic);
	msi = NULL;
	mpic = NULL;
}
