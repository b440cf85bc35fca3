/*
 * The CPUs a board has against those its kernel is built for: the test
 * kernels have room for 64 (NR_CPUS), and the test boots this scenario
 * with cpu nodes added to QEMU's device tree that it never starts (status
 * "disabled": possible, never present), so that the kernel counts 32
 * possible CPUs (nr_cpu_ids), the most the MPIC boots with and the most
 * the module keeps state for. vorn_snapshot loads, with the unresponsive-
 * CPU scan on, and every online CPU writes its block.
 */
#define _GNU_SOURCE
#include <string.h>

#include "e2e.h"

void scenario_cpus(void)
{
	char possible[64] = "";

	if (read_file("/sys/devices/system/cpu/possible", possible,
		      sizeof(possible)) > 0)
		possible[strcspn(possible, "\n")] = '\0';
	say("cpus possible %s", possible);
	load("vorn_securec", "");
	load("vorn_zarn", "");
	if (load("vorn_snapshot", "enable_dead_info=1") == 0) {
		load("vorn_client", "");
		pin_to(2);
		trigger("info");
		dump_snapshot("cpus");
		unload("vorn_client");
		unload("vorn_snapshot");
	}
	dump_kernel_log();
}
