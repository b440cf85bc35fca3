// SPDX-License-Identifier: GPL-2.0
/*
 * The store's rule that a region left by an earlier boot takes no writes,
 * checked through the store's own interface: at load, zarn_write() of one
 * record to each id in "ids" (regions of the earlier boot, and -1), each
 * result logged as "vorn_store_rule: zarn_write(<id>) = <result>". The
 * test then checks the results and that every region kept its length and
 * checksum. The module stays loaded and does nothing more.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "ks_host.h"

static int ids[16];
static int nr_ids;
module_param_array(ids, int, &nr_ids, 0400);
MODULE_PARM_DESC(ids, "Region ids to write one record to at load.");

static int __init vorn_store_rule_init(void)
{
	static const char record[] = "written by vorn_store_rule\n";
	int i;

	for (i = 0; i < nr_ids; i++)
		pr_info("vorn_store_rule: zarn_write(%d) = %d\n", ids[i],
			zarn_write(ids[i], record, sizeof(record) - 1));
	return 0;
}

static void __exit vorn_store_rule_exit(void)
{
}

module_init(vorn_store_rule_init);
module_exit(vorn_store_rule_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Writes to given region ids through zarn_write and logs the results");
MODULE_IMPORT_NS(VORN_DEBUG_KSNAPSHOT);
