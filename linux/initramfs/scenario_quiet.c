/*
 * The hard-hang detector keeps quiet through a long snapshot: with
 * "vorn_threads=" sleeping kernel threads (default 10,000), vorn_trigger
 * watches with "vorn_hang_ms=" (default 200), less than CPU 0 takes to
 * walk them all with interrupts off. The operator's SysRq key, pressed on
 * CPU 1, takes the snapshot, so CPU 0 walks in the cross-CPU call, where
 * its timer cannot run; the walk touches the CPU's watchdogs once per
 * thread, and the detector must take that as a sign of life. The trigger
 * says how long the passes took; after the snapshot init waits long
 * enough for the detector to have looked again, then prints what the
 * kernel log holds of vorn_trigger and of any fault.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include "e2e.h"

void scenario_quiet(void)
{
	long threads = cmdline_long("vorn_threads", 10000);
	long hang_ms = cmdline_long("vorn_hang_ms", 200);
	char params[64];

	load("vorn_securec", "");
	load("vorn_zarn", "fiq_delivery=mpic");
	if (start_sleepers(threads))
		return;
	say("quiet threads %ld", count_threads());
	/* The largest main region: 10,000 threads' entries fit whole. */
	load("vorn_snapshot", "log_size=4096");
	snprintf(params, sizeof(params), "hang_ms=%ld", hang_ms);
	load("vorn_trigger", params);
	pin_to(1);
	say("sysrq y = %d", write_file("/proc/sysrq-trigger", "y"));
	say("snapshot taken = %d",
	    wait_for_kernel_log("vorn_trigger: snapshot taken on sysrq", 120000));
	/* The detector looks at each CPU five times per hang_ms. */
	sleep_ms(5 * hang_ms);
	say("main region %ld bytes",
	    read_file(ZARN "ks_main", e2e_buf, sizeof(e2e_buf)));
	/* The first record whole: the check sees that none was lost. */
	dump_kernel_log_until("Linux version", "vorn_trigger");
}
