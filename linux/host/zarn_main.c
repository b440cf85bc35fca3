// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_zarn: the region store over RAM the kernel was told not to use
 * (boot with mem= below the real size, or a no-map reserved-memory node),
 * with its readback files, the log mirror and the host services.
 */
#include <linux/ioport.h>
#include <linux/mm.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "zarn_internal.h"

/* The test machine: -m 256 with mem=240M leaves the top 16 MiB. */
static unsigned long base = 0x0f000000;
module_param(base, ulong, 0400);
MODULE_PARM_DESC(base, "Physical address of the store's RAM.");
static unsigned long size = 16 << 20;
module_param(size, ulong, 0400);
MODULE_PARM_DESC(size, "Bytes of RAM the store may use.");

static int __init zarn_init(void)
{
	bool was_valid;
	int r;

	if (region_intersects(base, size, IORESOURCE_SYSTEM_RAM,
			      IORES_DESC_NONE) != REGION_DISJOINT) {
		pr_err("vorn_zarn: 0x%lx+0x%lx is RAM the kernel uses\n", base,
		       size);
		return -EBUSY;
	}
	r = zarn_store_open(base, size, &was_valid);
	if (r) {
		pr_err("vorn_zarn: cannot map 0x%lx+0x%lx: %d\n", base, size, r);
		return r;
	}
	pr_info("vorn_zarn: %s store at 0x%lx, %d regions\n",
		was_valid ? "kept" : "new", base, zarn_store_count());
	zarn_readback_init();
	zarn_mirror_init();
	/* Without it the store still works; request_fiq then refuses. */
	host_fiq_init();
	return 0;
}

static void __exit zarn_exit(void)
{
	zarn_mirror_exit();
	host_fiq_exit();
	zarn_readback_exit();
	zarn_store_close();
}

module_init(zarn_init);
module_exit(zarn_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Persistent region store and host services");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
