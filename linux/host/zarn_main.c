// SPDX-License-Identifier: GPL-2.0
/*
 * vorn_zarn: the region store over RAM the kernel was told not to use,
 * with its readback files (/sys/kernel/zarn), the kernel log kept at a
 * crash, the log mirror, the fast interrupt and the host services.
 *
 * The area is the reserved-memory node compatible with "vorn,zarn-store"
 * (which must be no-map, so the kernel neither maps nor uses it); without
 * such a node the base and size parameters name it (a kernel booted with
 * mem= below the RAM there is).
 */
#include <linux/ioport.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_address.h>

#include "zarn_internal.h"

#define ZARN_COMPATIBLE "vorn,zarn-store"

/* The test machine without a device-tree node: -m 256 with mem=240M
 * leaves the top 16 MiB. */
static unsigned long base = 0x0f000000;
module_param(base, ulong, 0400);
MODULE_PARM_DESC(
	base, "Physical address of the store's RAM when no \"" ZARN_COMPATIBLE
	      "\" reserved-memory node names it.");
static unsigned long size = 16 << 20;
module_param(size, ulong, 0400);
MODULE_PARM_DESC(
	size,
	"Bytes of RAM the store may use when no reserved-memory node names it.");
static unsigned int mem_type = ZARN_MEM_WRITE_COMBINE;
module_param(mem_type, uint, 0400);
MODULE_PARM_DESC(
	mem_type,
	"Memory type: 0=write-combined (default, nothing waits in a cache at reset), 1=uncached, 2=cached (each record flushed).");
static unsigned int kmsg_kib = 64;
module_param(kmsg_kib, uint, 0400);
MODULE_PARM_DESC(
	kmsg_kib,
	"KiB of the kernel log's end kept at a panic, oops or emergency restart in the store's region " ZARN_KMSG_REGION " (0 to 4096, 0: none; default 64).");

/* The area from the device tree: 0, -ENOENT without a node, or another
 * error for a node the store cannot use. */
static int area_from_dt(phys_addr_t *start, resource_size_t *len)
{
	struct device_node *np;
	struct resource res;
	int r;

	np = of_find_compatible_node(NULL, NULL, ZARN_COMPATIBLE);
	if (!np)
		return -ENOENT;
	if (!of_property_read_bool(np, "no-map")) {
		pr_err("vorn_zarn: %pOF has no no-map: the kernel may use that RAM\n",
		       np);
		r = -EINVAL;
	} else {
		r = of_address_to_resource(np, 0, &res);
		if (r)
			pr_err("vorn_zarn: %pOF has no usable reg: %d\n", np,
			       r);
	}
	of_node_put(np);
	if (r)
		return r;
	*start = res.start;
	*len = resource_size(&res);
	return 0;
}

static const char *const found_text[] = {
	[ZARN_FOUND_NEW] = "new",
	[ZARN_FOUND_KEPT] = "kept",
	[ZARN_FOUND_SALVAGED] = "salvaged",
};

static int __init zarn_init(void)
{
	phys_addr_t start = base;
	resource_size_t len = size;
	enum zarn_found found;
	u32 dropped;
	int r, count;

	if (kmsg_kib > ZARN_MAX_REGION_SIZE >> 10) {
		pr_err("vorn_zarn: kmsg_kib=%u: at most %u\n", kmsg_kib,
		       ZARN_MAX_REGION_SIZE >> 10);
		return -EINVAL;
	}
	/* Next, so that a fast-interrupt delivery that cannot be had as
	 * the parameters ask fails the load before the store is touched.
	 * Without one (-ENODEV) the store still works; request_fiq then
	 * refuses. */
	r = host_fiq_init();
	if (r && r != -ENODEV)
		return r;
	r = area_from_dt(&start, &len);
	if (r && r != -ENOENT)
		goto fiq_exit;
	if (!r)
		pr_info("vorn_zarn: area from the device tree, %pa+%pa\n",
			&start, &len);
	if (region_intersects(start, len, IORESOURCE_SYSTEM_RAM,
			      IORES_DESC_NONE) != REGION_DISJOINT) {
		pr_err("vorn_zarn: %pa+%pa is RAM the kernel uses\n", &start,
		       &len);
		r = -EBUSY;
		goto fiq_exit;
	}
	r = zarn_store_open(start, len, mem_type, kmsg_kib << 10, &found,
			    &dropped);
	if (r) {
		pr_err("vorn_zarn: cannot use %pa+%pa: %d\n", &start, &len, r);
		goto fiq_exit;
	}
	if (found == ZARN_FOUND_SALVAGED)
		pr_warn("vorn_zarn: the store's table was damaged: %u regions dropped, the others kept\n",
			dropped);
	zarn_store_lock();
	count = zarn_store_count();
	zarn_store_unlock();
	pr_info("vorn_zarn: %s store at 0x%llx, %d regions\n",
		found_text[found], (unsigned long long)start, count);
	r = zarn_sysfs_init();
	if (r)
		pr_err("vorn_zarn: no readback under /sys/kernel/zarn: %d\n", r);
	r = zarn_kmsg_init(kmsg_kib << 10);
	if (r)
		pr_err("vorn_zarn: no kernel log kept at a crash: %d\n", r);
	/* Test controls only; the store works without debugfs. */
	zarn_readback_init();
	zarn_mirror_init();
	return 0;

fiq_exit:
	host_fiq_exit();
	return r;
}

static void __exit zarn_exit(void)
{
	zarn_kmsg_exit();
	zarn_mirror_exit();
	host_fiq_exit();
	zarn_readback_exit();
	zarn_sysfs_exit();
	zarn_store_close();
}

module_init(zarn_init);
module_exit(zarn_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Persistent region store and host services");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
