/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The fast interrupt of the Linux host, for host modules that need to
 * reach a CPU which may be hung with interrupts disabled (a panic or
 * hang trigger): vorn_zarn delivers it, and the handler vorn_snapshot
 * installed with request_fiq() runs on the CPU that takes it, in NMI
 * context, with the interrupted frame for fiq_get_regs().
 *
 * Exported by vorn_zarn in the symbol namespace VORN_DEBUG_KSNAPSHOT.
 * Every function may be called from any context: process, hard
 * interrupt, NMI, or a panic with interrupts disabled. None sleeps or
 * takes a lock.
 */
#ifndef HOST_FIQ_H
#define HOST_FIQ_H

/*
 * Asks for the fast interrupt on cpu without waiting.
 * 0 raised; -EINVAL no such CPU (one the system has is asked for also
 * while it is offline: panic() marks the CPUs it stops so); -ENODEV no
 * delivery on this board;
 * -ENOENT no handler installed; -EBUSY the delivery holds another
 * request (the MPIC delivery raises one CPU at a time).
 */
int host_fiq_raise(int cpu);

/*
 * How many fast interrupts cpu has entered / has finished the handler
 * for since vorn_zarn loaded, counting only those that served a request
 * (for polling with a bound).
 */
unsigned int host_fiq_entered(int cpu);
unsigned int host_fiq_completed(int cpu);

/*
 * Raises it and busy-waits, bounded by time, until cpu has finished the
 * handler: timeout_us for the CPU to take it, and as long again for the
 * handler to finish once taken.
 * 0: the handler ran and the snapshot wrote text on that CPU;
 * 1: the handler ran and wrote nothing (that CPU completed its pass
 *    earlier in this load);
 * -ETIMEDOUT: not taken in time, or taken and not finished in time. A
 *    request not taken is withdrawn: should the CPU take the interrupt
 *    later, the handler does not run for it;
 * or host_fiq_raise()'s errors.
 */
int host_fiq_deliver(int cpu, unsigned int timeout_us);

/* "doorbell" or "mpic": the delivery in use, for messages. */
const char *host_fiq_delivery(void);

#endif /* HOST_FIQ_H */
