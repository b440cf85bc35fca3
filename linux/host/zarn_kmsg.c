// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel log's end at a crash, kept in the store's own region
 * "zarn_kmsg" through a kernel message dumper, as the kernel's
 * persistent-RAM store does for its own records: at a panic, an oops and
 * an emergency restart (sysrq b, a watchdog that restarts the machine at
 * once), the newest lines of the log that fit the room the region has
 * left, between "<kmsg_dump reason=...>" and "</kmsg_dump>" (the form is
 * zarn_dump.c's). The emergency restart that ends a panic is not kept
 * again: its log is the panic's. An orderly shutdown, halt or power-off
 * is not kept either: the system's own logging has that log, and it would
 * only use room a crash later in the boot needs.
 *
 * A dump at a panic runs with every other CPU stopped, maybe one of them
 * inside a dump of its own: it takes no lock and allocates nothing, and
 * has a buffer of its own, so it never waits for a CPU that will not come
 * back. Dumps at an oops or an emergency restart share the other buffer;
 * one taken while another CPU's is under way is left out (that CPU's
 * dump holds the same log's end).
 */
#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/kmsg_dump.h>
#include <linux/version.h>
#include <linux/vmalloc.h>

#include "zarn_internal.h"

static char *oops_buf, *panic_buf;
static size_t buf_size;
static atomic_t oops_busy = ATOMIC_INIT(0);
static bool panic_kept;

/* What kmsg_dump_get_buffer() gives: the newest whole lines that fit, as
 * "[    5.123456] text\n". */
static size_t log_text(void *ctx, char *buf, size_t size)
{
	size_t len = 0;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 13, 0)
	struct kmsg_dump_iter iter;

	kmsg_dump_rewind(&iter);
	kmsg_dump_get_buffer(&iter, false, buf, size, &len);
#else
	kmsg_dump_get_buffer(ctx, false, buf, size, &len);
#endif
	return len;
}

static void zarn_kmsg_dump(struct kmsg_dumper *dumper,
			   enum kmsg_dump_reason reason)
{
	const char *why = kmsg_dump_reason_str(reason);

	if (reason == KMSG_DUMP_PANIC) {
		if (zarn_store_put_dump(why, log_text, dumper, panic_buf,
					buf_size) >= 0)
			WRITE_ONCE(panic_kept, true);
		return;
	}
	if (reason == KMSG_DUMP_EMERG && READ_ONCE(panic_kept))
		return;
	if (atomic_cmpxchg(&oops_busy, 0, 1))
		return;
	zarn_store_put_dump(why, log_text, dumper, oops_buf, buf_size);
	atomic_set(&oops_busy, 0);
}

static struct kmsg_dumper dumper = {
	.dump = zarn_kmsg_dump,
	.max_reason = KMSG_DUMP_EMERG,
};

int zarn_kmsg_init(u32 size)
{
	int r;

	if (!size)
		return 0;
	buf_size = size;
	oops_buf = vmalloc(size);
	panic_buf = vmalloc(size);
	if (!oops_buf || !panic_buf) {
		r = -ENOMEM;
		goto fail;
	}
	r = kmsg_dump_register(&dumper);
	if (!r)
		return 0;
fail:
	vfree(oops_buf);
	vfree(panic_buf);
	oops_buf = panic_buf = NULL;
	return r;
}

void zarn_kmsg_exit(void)
{
	if (!oops_buf)
		return;
	kmsg_dump_unregister(&dumper);
	vfree(oops_buf);
	vfree(panic_buf);
	oops_buf = panic_buf = NULL;
}
