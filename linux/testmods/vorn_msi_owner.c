// SPDX-License-Identifier: GPL-2.0
/*
 * Stands in for the kernel's MSI driver on a machine whose kernel has
 * none (the test kernels have no PCI): binds every "fsl,mpic-msi" bank
 * of the device tree, so that the fast interrupt's MPIC delivery must
 * refuse to take a register of a bank a driver owns.
 */
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/platform_device.h>

static int vorn_msi_owner_probe(struct platform_device *pdev)
{
	dev_info(&pdev->dev, "vorn_msi_owner: bound\n");
	return 0;
}

static const struct of_device_id vorn_msi_owner_ids[] = {
	{ .compatible = "fsl,mpic-msi" },
	{}
};
MODULE_DEVICE_TABLE(of, vorn_msi_owner_ids);

static struct platform_driver vorn_msi_owner_driver = {
	.probe = vorn_msi_owner_probe,
	.driver = {
		.name = "vorn_msi_owner",
		.of_match_table = vorn_msi_owner_ids,
	},
};
module_platform_driver(vorn_msi_owner_driver);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Binds the MSI banks, as the kernel's MSI driver would");
