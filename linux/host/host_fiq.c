// SPDX-License-Identifier: GPL-2.0
/*
 * The fast-interrupt service: an interrupt that reaches a CPU even while it
 * spins with external interrupts disabled (MSR[EE]=0), so the handler a
 * module installs can capture a CPU that is really hung. The kernel calls
 * zarn_critical() in NMI context with the interrupted frame for each
 * critical-class interrupt (critical_input_hook_set()).
 *
 * Two deliveries, chosen by the fiq_delivery parameter:
 *
 * - "doorbell" (the default): the e500mc critical doorbell, msgsnd with
 *   the critical message type to the target's PIR. It is the core's own,
 *   so it takes nothing a kernel driver owns; the core's manual masks it
 *   by MSR[CE], which kernel code keeps set even with MSR[EE]=0. A
 *   doorbell cannot be taken back once sent, so one the requester gave up
 *   on is recognised when it is taken late and runs nothing.
 *   QEMU (7.2) gates the critical doorbell by MSR[EE] instead: there it
 *   reaches a CPU with interrupts enabled (idle, or running kernel code
 *   with preemption off), and one sent to a CPU spinning with EE=0 stays
 *   pending until the spin ends.
 *
 * - "mpic": the MPIC's critical output, from a shared-MSI register that is
 *   routed to one CPU by its destination register and to the critical
 *   output by its level register, raised by a write to MSIIR and lowered
 *   by reading the register. For QEMU, where this is what reaches a CPU
 *   with EE=0 (edge sources routed critical are dropped by QEMU's MPIC, so
 *   a level source it is), and for a board that gives it an MSI bank of
 *   its own: reading an MSI register acknowledges the interrupts of
 *   whichever driver owns it, so a bank the kernel's MSI driver has bound
 *   is refused. One request at a time: the source points at one CPU.
 *
 * Requests are counted per CPU in one word (asked, served, abandoned), so
 * that several requesters can ask at once, a handler run serves every
 * request made before it, and a requester that gives up can withdraw its
 * request without a lock.
 */
#include <asm/dbell.h>
#include <asm/irq.h>
#include <asm/reg.h>
#include <asm/smp.h>
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>
#include <linux/percpu.h>
#include <linux/platform_device.h>
#include <linux/ptrace.h>
#include <linux/seq_file.h>
#include <linux/timekeeping.h>

#include "host_fiq.h"
#include "ks_host.h"
#include "zarn_internal.h"

enum fiq_delivery { FIQ_DOORBELL, FIQ_MPIC };

static const char *const delivery_name[] = {
	[FIQ_DOORBELL] = "doorbell",
	[FIQ_MPIC] = "mpic",
};

static enum fiq_delivery delivery = FIQ_DOORBELL;

static int delivery_set(const char *val, const struct kernel_param *kp)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(delivery_name); i++) {
		if (sysfs_streq(val, delivery_name[i])) {
			delivery = i;
			return 0;
		}
	}
	return -EINVAL;
}

static int delivery_get(char *buf, const struct kernel_param *kp)
{
	return sprintf(buf, "%s\n", delivery_name[delivery]);
}

static const struct kernel_param_ops delivery_ops = {
	.set = delivery_set,
	.get = delivery_get,
};
module_param_cb(fiq_delivery, &delivery_ops, NULL, 0444);
__MODULE_PARM_TYPE(fiq_delivery, "string");
MODULE_PARM_DESC(
	fiq_delivery,
	"How the fast interrupt reaches a CPU: doorbell (the e500mc critical doorbell, takes nothing a driver owns) or mpic (the MPIC's critical output from a shared-MSI register: for QEMU, and for boards that give it an MSI bank of their own; default doorbell).");

static unsigned int fiq_msi_bank;
module_param(fiq_msi_bank, uint, 0444);
MODULE_PARM_DESC(
	fiq_msi_bank,
	"With fiq_delivery=mpic: which \"fsl,mpic-msi\" node of the device tree, counted from 0 in tree order (default 0). A bank the kernel's MSI driver has bound is refused.");

static unsigned int fiq_msi_reg = 7;
module_param(fiq_msi_reg, uint, 0444);
MODULE_PARM_DESC(fiq_msi_reg,
		 "With fiq_delivery=mpic: the shared-MSI register of that bank, 0 to 7 (default 7).");

static unsigned int fiq_timeout_ms = 2000;
module_param(fiq_timeout_ms, uint, 0444);
MODULE_PARM_DESC(
	fiq_timeout_ms,
	"Milliseconds the control zarn/fiq waits for the CPU to take the fast interrupt, and as long again for its handler to finish (default 2000).");

/* The request word of a CPU: the count of requests asked for, the count
 * served by a handler run (all those asked before it began), each modulo
 * 4096, and how many of the pending ones their requesters abandoned. */
#define REQ_BITS 12
#define REQ_MASK ((1u << REQ_BITS) - 1)
#define REQ_ASKED(w) ((w) & REQ_MASK)
#define REQ_SERVED(w) (((w) >> REQ_BITS) & REQ_MASK)
#define REQ_ABANDONED(w) ((w) >> (2 * REQ_BITS))
#define REQ_PENDING(w) ((REQ_ASKED(w) - REQ_SERVED(w)) & REQ_MASK)
#define REQ_WORD(asked, served, abandoned)                         \
	(((asked) & REQ_MASK) | (((served) & REQ_MASK) << REQ_BITS) | \
	 ((abandoned) << (2 * REQ_BITS)))
/* The abandoned count has 8 bits. */
#define REQ_MAX_PENDING 255

/* a is b or later, modulo 4096. */
static bool seq_reached(unsigned int a, unsigned int b)
{
	return ((a - b) & REQ_MASK) < (REQ_MASK + 1) / 2;
}

struct fiq_cpu {
	atomic_t req;
	/* Written only by the CPU itself, in its handler. */
	unsigned int entered;
	unsigned int completed;
	unsigned int done; /* requests served by the last finished run */
	unsigned int wrote; /* the same for the last run that wrote text */
	unsigned int late; /* runs that found no live request */
	struct pt_regs *regs;
};

static DEFINE_PER_CPU(struct fiq_cpu, fiq_cpu);
static fiq_handler_t fiq_handler;
static bool hooked;

/* The MPIC delivery: the MPIC's registers, the bank's, the source and the
 * shared-MSI register, and the CPU the source points at (-1: none). */
#define MPIC_SRC_IVPR(n) (0x10000 + (n) * 0x20)
#define MPIC_SRC_IDR(n) (MPIC_SRC_IVPR(n) + 0x10)
#define MPIC_SRC_ILR(n) (MPIC_SRC_IVPR(n) + 0x18)
#define MSI_MSIR(r) ((r) * 0x10)
#define MSI_MSIIR 0x140
#define IVPR_MASK 0x80000000u
#define IVPR_PRIORITY(p) ((u32)(p) << 16)
#define ILR_CRITICAL 1u
#define MSIIR_REGISTER(r) ((u32)(r) << 29)
#define MSI_REGISTERS 8

static void __iomem *mpic;
static void __iomem *msi;
static unsigned int msi_source;
static atomic_t mpic_target = ATOMIC_INIT(-1);

static void mpic_lower(void)
{
	iowrite32be(IVPR_MASK, mpic + MPIC_SRC_IVPR(msi_source));
	ioread32be(msi + MSI_MSIR(fiq_msi_reg));
}

static void mpic_raise(int cpu)
{
	/* The destination first: a write to it routes the source to the
	 * ordinary output again, the level register then picks the critical
	 * one. */
	iowrite32be(1u << get_hard_smp_processor_id(cpu),
		    mpic + MPIC_SRC_IDR(msi_source));
	iowrite32be(ILR_CRITICAL, mpic + MPIC_SRC_ILR(msi_source));
	iowrite32be(IVPR_PRIORITY(15) | msi_source,
		    mpic + MPIC_SRC_IVPR(msi_source));
	iowrite32be(MSIIR_REGISTER(fiq_msi_reg), msi + MSI_MSIIR);
}

static void doorbell_raise(int cpu)
{
	/* The request word before the message, which acts as a store. */
	ppc_msgsnd_sync();
	ppc_msgsnd(PPC_DBELL_CRIT, 0, get_hard_smp_processor_id(cpu));
}

/* Whether this critical interrupt is the delivery's: every critical
 * doorbell is, the kernel sends none; a critical input is when the
 * shared-MSI register was raised. */
static bool delivery_cause(struct pt_regs *regs, unsigned int w)
{
	switch (TRAP(regs)) {
	case 0x2080:
		return delivery == FIQ_DOORBELL;
	case 0x100:
		if (delivery != FIQ_MPIC)
			return false;
		/* Reading the register lowers the level. A request withdrawn
		 * while this CPU was already taking the interrupt finds it
		 * lowered: still the delivery's while a request is pending. */
		return ioread32be(msi + MSI_MSIR(fiq_msi_reg)) ||
		       REQ_PENDING(w);
	}
	return false;
}

/* The kernel's critical-interrupt hook (NMI context). Returns true when
 * the interrupt was the delivery's, whether or not the handler ran. A
 * doorbell taken after its requester gave up, or one that a run before
 * it already served (sent while the run was under way), runs nothing. */
static bool zarn_critical(struct pt_regs *regs)
{
	struct fiq_cpu *fc = this_cpu_ptr(&fiq_cpu);
	unsigned int w, seq, appended;
	fiq_handler_t handler;
	struct pt_regs *prev;

	w = atomic_read(&fc->req);
	if (!delivery_cause(regs, w))
		return false;
	/* Serve every request asked for until now. */
	while (REQ_PENDING(w) &&
	       !atomic_try_cmpxchg(&fc->req, &w,
				   REQ_WORD(REQ_ASKED(w), REQ_ASKED(w), 0)))
		;
	if (delivery == FIQ_MPIC)
		atomic_cmpxchg(&mpic_target, smp_processor_id(), -1);
	if (REQ_PENDING(w) == REQ_ABANDONED(w)) {
		/* Nothing asked for, or every requester gave up. */
		fc->late++;
		return true;
	}
	seq = REQ_ASKED(w);
	WRITE_ONCE(fc->entered, fc->entered + 1);
	handler = READ_ONCE(fiq_handler);
	if (handler) {
		prev = fc->regs;
		fc->regs = regs;
		appended = zarn_store_appends();
		handler();
		if (zarn_store_appends() != appended)
			WRITE_ONCE(fc->wrote, seq);
		fc->regs = prev;
	}
	smp_wmb();
	WRITE_ONCE(fc->done, seq);
	WRITE_ONCE(fc->completed, fc->completed + 1);
	return true;
}

int request_fiq(fiq_handler_t handler, int flags)
{
	if (!handler)
		return -EINVAL;
	if (!hooked)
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
	return this_cpu_read(fiq_cpu.regs);
}
EXPORT_SYMBOL_NS_GPL(fiq_get_regs, VORN_DEBUG_KSNAPSHOT);

/* Any CPU the system has, online or not: at a panic the other CPUs spin
 * with interrupts disabled and are marked offline, and a fast interrupt
 * is how they still report. */
static int check_target(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_present(cpu))
		return -EINVAL;
	if (!hooked)
		return -ENODEV;
	if (!READ_ONCE(fiq_handler))
		return -ENOENT;
	return 0;
}

/* Adds a request for cpu and sends the interrupt; *ticket is the count
 * of requests that includes it. */
static int fiq_request(int cpu, unsigned int *ticket)
{
	struct fiq_cpu *fc = per_cpu_ptr(&fiq_cpu, cpu);
	unsigned int w;
	int r = check_target(cpu);

	if (r)
		return r;
	if (delivery == FIQ_MPIC &&
	    atomic_cmpxchg(&mpic_target, -1, cpu) != -1)
		return -EBUSY;
	w = atomic_read(&fc->req);
	do {
		if (REQ_PENDING(w) >= REQ_MAX_PENDING) {
			if (delivery == FIQ_MPIC)
				atomic_set(&mpic_target, -1);
			return -EBUSY;
		}
	} while (!atomic_try_cmpxchg(&fc->req, &w,
				     REQ_WORD(REQ_ASKED(w) + 1, REQ_SERVED(w),
					      REQ_ABANDONED(w))));
	*ticket = (REQ_ASKED(w) + 1) & REQ_MASK;
	if (delivery == FIQ_MPIC)
		mpic_raise(cpu);
	else
		doorbell_raise(cpu);
	return 0;
}

/* Takes back the request of ticket unless a handler run has served it;
 * true when withdrawn. */
static bool fiq_withdraw(int cpu, unsigned int ticket)
{
	struct fiq_cpu *fc = per_cpu_ptr(&fiq_cpu, cpu);
	unsigned int w = atomic_read(&fc->req);

	do {
		if (seq_reached(REQ_SERVED(w), ticket))
			return false;
	} while (!atomic_try_cmpxchg(&fc->req, &w,
				     REQ_WORD(REQ_ASKED(w), REQ_SERVED(w),
					      REQ_ABANDONED(w) + 1)));
	/* A doorbell cannot be taken back: taken late, it finds the request
	 * abandoned. */
	if (delivery == FIQ_MPIC) {
		/* One request at a time: nothing else is pending there. */
		mpic_lower();
		atomic_cmpxchg(&mpic_target, cpu, -1);
	}
	return true;
}

/* Waits until a handler run that served ticket has finished: timeout_ns
 * for the CPU to take it, as long again for the run. Sleeps between
 * looks when it may. */
static int fiq_wait(int cpu, unsigned int ticket, u64 timeout_ns,
		    bool may_sleep)
{
	struct fiq_cpu *fc = per_cpu_ptr(&fiq_cpu, cpu);
	u64 deadline = ktime_get_mono_fast_ns() + timeout_ns;
	bool taken = false;
	unsigned int done;

	/* Asked for by its own CPU at the critical level or above (a fast
	 * interrupt's handler asking again): it cannot be taken before this
	 * returns. */
	if (cpu == raw_smp_processor_id() && !(mfmsr() & MSR_CE))
		deadline = 0;
	for (;;) {
		done = READ_ONCE(fc->done);
		if (seq_reached(done, ticket)) {
			smp_rmb();
			/* Wrote in a run that served this request or a later
			 * one. */
			return ((READ_ONCE(fc->wrote) - ticket) & REQ_MASK) <=
					       ((done - ticket) & REQ_MASK) ?
				       0 :
				       1;
		}
		if (ktime_get_mono_fast_ns() >= deadline) {
			if (taken || fiq_withdraw(cpu, ticket))
				return -ETIMEDOUT;
			/* Taken, not finished: the run gets as long again. */
			taken = true;
			deadline = ktime_get_mono_fast_ns() + timeout_ns;
		}
		if (may_sleep)
			usleep_range(50, 100);
		else
			cpu_relax();
	}
}

int host_fiq_raise(int cpu)
{
	unsigned int ticket;

	return fiq_request(cpu, &ticket);
}
EXPORT_SYMBOL_NS_GPL(host_fiq_raise, VORN_DEBUG_KSNAPSHOT);

int host_fiq_deliver(int cpu, unsigned int timeout_us)
{
	unsigned int ticket;
	int r = fiq_request(cpu, &ticket);

	if (r)
		return r;
	return fiq_wait(cpu, ticket, (u64)timeout_us * NSEC_PER_USEC, false);
}
EXPORT_SYMBOL_NS_GPL(host_fiq_deliver, VORN_DEBUG_KSNAPSHOT);

unsigned int host_fiq_entered(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids)
		return 0;
	return READ_ONCE(per_cpu(fiq_cpu.entered, cpu));
}
EXPORT_SYMBOL_NS_GPL(host_fiq_entered, VORN_DEBUG_KSNAPSHOT);

unsigned int host_fiq_completed(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids)
		return 0;
	return READ_ONCE(per_cpu(fiq_cpu.completed, cpu));
}
EXPORT_SYMBOL_NS_GPL(host_fiq_completed, VORN_DEBUG_KSNAPSHOT);

const char *host_fiq_delivery(void)
{
	return delivery_name[delivery];
}
EXPORT_SYMBOL_NS_GPL(host_fiq_delivery, VORN_DEBUG_KSNAPSHOT);

int host_fiq_control(int cpu)
{
	unsigned int ticket;
	int r = fiq_request(cpu, &ticket);

	if (r)
		return r;
	r = fiq_wait(cpu, ticket, (u64)fiq_timeout_ms * NSEC_PER_MSEC, true);
	if (r == 1) {
		pr_info("vorn_zarn: cpu %d took the fast interrupt and wrote nothing: it completed its pass earlier in this load\n",
			cpu);
		return -EALREADY;
	}
	if (r == -ETIMEDOUT)
		pr_warn("vorn_zarn: cpu %d did not take the fast interrupt (%s) within %u ms: withdrawn\n",
			cpu, delivery_name[delivery], fiq_timeout_ms);
	return r;
}

void host_fiq_show(struct seq_file *m)
{
	int cpu;

	seq_printf(m, "delivery %s\n", delivery_name[delivery]);
	for_each_present_cpu(cpu) {
		struct fiq_cpu *fc = per_cpu_ptr(&fiq_cpu, cpu);
		unsigned int w = atomic_read(&fc->req);

		seq_printf(m, "cpu %d entered %u completed %u late %u pending %u\n",
			   cpu, READ_ONCE(fc->entered), READ_ONCE(fc->completed),
			   READ_ONCE(fc->late),
			   REQ_PENDING(w) - REQ_ABANDONED(w));
	}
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

/* The bank fiq_msi_bank names: its registers and the MPIC source of its
 * register fiq_msi_reg, unless the kernel's MSI driver has bound it. */
static int map_msi_bank(void)
{
	struct platform_device *pdev;
	struct device_node *np = NULL;
	struct of_phandle_args irq;
	unsigned int i;
	int r;

	if (fiq_msi_reg >= MSI_REGISTERS) {
		pr_err("vorn_zarn: fiq_msi_reg=%u: a bank has registers 0 to %d\n",
		       fiq_msi_reg, MSI_REGISTERS - 1);
		return -EINVAL;
	}
	for (i = 0; i <= fiq_msi_bank; i++) {
		np = of_find_compatible_node(np, NULL, "fsl,mpic-msi");
		if (!np) {
			pr_err("vorn_zarn: fiq_msi_bank=%u: the device tree has %u \"fsl,mpic-msi\" banks\n",
			       fiq_msi_bank, i);
			return -EINVAL;
		}
	}
	pdev = of_find_device_by_node(np);
	if (pdev) {
		r = pdev->dev.driver ? -EBUSY : 0;
		if (r)
			pr_err("vorn_zarn: MSI bank %pOF is the kernel's (driver %s): fiq_delivery=mpic needs a bank of its own\n",
			       np, pdev->dev.driver->name);
		put_device(&pdev->dev);
		if (r)
			goto put;
	}
	r = of_irq_parse_one(np, fiq_msi_reg, &irq);
	if (r) {
		pr_err("vorn_zarn: MSI bank %pOF names no source for register %u: %d\n",
		       np, fiq_msi_reg, r);
		goto put;
	}
	of_node_put(irq.np);
	msi_source = irq.args[0];
	msi = of_iomap(np, 0);
	r = msi ? 0 : -ENOMEM;
put:
	of_node_put(np);
	return r;
}

static int mpic_init(void)
{
	int r;

	mpic = map_node("fsl,mpic");
	if (!mpic)
		mpic = map_node("chrp,open-pic");
	if (!mpic) {
		pr_warn("vorn_zarn: no MPIC, no fast interrupt\n");
		return -ENODEV;
	}
	r = map_msi_bank();
	if (r) {
		iounmap(mpic);
		mpic = NULL;
		return r;
	}
	mpic_lower();
	return 0;
}

static void mpic_exit(void)
{
	mpic_lower();
	iounmap(msi);
	iounmap(mpic);
	msi = NULL;
	mpic = NULL;
}

static int doorbell_init(void)
{
#ifdef CRITICAL_HOOK_DOORBELL
	if (cpu_has_feature(CPU_FTR_DBELL))
		return 0;
	pr_warn("vorn_zarn: this CPU has no doorbell, no fast interrupt (fiq_delivery=mpic may work)\n");
#else
	pr_warn("vorn_zarn: this kernel does not send the critical doorbell to its hook, no fast interrupt (fiq_delivery=mpic may work)\n");
#endif
	return -ENODEV;
}

/* 0: the delivery is set up; -ENODEV: this board or kernel has none (the
 * store goes on without); another error: the parameters ask for one that
 * cannot be had, or must not be taken. */
int host_fiq_init(void)
{
	int r = delivery == FIQ_MPIC ? mpic_init() : doorbell_init();

	if (r)
		return r;
	r = critical_input_hook_set(NULL, zarn_critical);
	if (r) {
		pr_warn("vorn_zarn: critical interrupts taken by another: %d, no fast interrupt\n",
			r);
		if (delivery == FIQ_MPIC)
			mpic_exit();
		return -ENODEV;
	}
	hooked = true;
	if (delivery == FIQ_MPIC)
		pr_info("vorn_zarn: fast interrupt by mpic: source %u, shared-MSI register %u\n",
			msi_source, fiq_msi_reg);
	else
		pr_info("vorn_zarn: fast interrupt by doorbell\n");
	return 0;
}

void host_fiq_exit(void)
{
	if (!hooked)
		return;
	WRITE_ONCE(fiq_handler, NULL);
	hooked = false;
	if (delivery == FIQ_MPIC)
		mpic_lower();
	/* Returns once no CPU is inside zarn_critical. */
	critical_input_hook_set(zarn_critical, NULL);
	if (delivery == FIQ_MPIC)
		mpic_exit();
}
