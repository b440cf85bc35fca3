// SPDX-License-Identifier: GPL-2.0
/*
 * Text the kernel prints for the store's users (stack traces, the module
 * list, lock-up diagnostics) goes to the kernel log and, while the printing
 * CPU is inside zarn_print_begin/end, also into the region that CPU has
 * selected: the kernel hands every stored piece of log text to the mirror
 * hook, with local interrupts disabled, on the CPU that printed it.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/printk.h>

#include "ks_host.h"
#include "zarn_internal.h"
#include "zarn_print.h"

static DEFINE_PER_CPU(int, print_depth);

void zarn_print_begin(void)
{
	this_cpu_inc(print_depth);
}
EXPORT_SYMBOL_NS_GPL(zarn_print_begin, VORN_DEBUG_KSNAPSHOT);

void zarn_print_end(void)
{
	this_cpu_dec(print_depth);
}
EXPORT_SYMBOL_NS_GPL(zarn_print_end, VORN_DEBUG_KSNAPSHOT);

static void mirror_text(const char *text, size_t len, bool newline)
{
	int id;

	if (!this_cpu_read(print_depth))
		return;
	id = get_zarn_region();
	while (len) {
		unsigned int n = min_t(size_t, len, ZARN_MAX_RECORD);

		zarn_write(id, text, n);
		text += n;
		len -= n;
	}
	if (newline)
		zarn_write(id, "\n", 1);
}

int zarn_mirror_init(void)
{
	printk_set_text_mirror(mirror_text);
	return 0;
}

void zarn_mirror_exit(void)
{
	/* Returns once no CPU can still be inside mirror_text. */
	printk_set_text_mirror(NULL);
}
