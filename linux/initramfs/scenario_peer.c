/*
 * The peer comparison, on one CPU with guest time counted in instructions:
 * with 1,000 sleeping kernel threads, vorn_peer times one snapshot and one
 * all-task dump of the kernel (sysrq t) and logs both; the main region's
 * size and task entries tell the bytes per thread. The main region and the
 * whole kernel log are printed, so each thread's trace in the snapshot can
 * be held against the kernel's own dump of it.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include "e2e.h"

static long count_of(const char *text, const char *what)
{
	long n = 0;

	for (text = strstr(text, what); text; text = strstr(text + 1, what))
		n++;
	return n;
}

void scenario_peer(void)
{
	long threads, bytes;

	load("vorn_securec", "");
	load("vorn_zarn", "");
	load("vorn_snapshot", "log_size=4096 per_cpu_size=4");
	load("vorn_peer", "threads=1000");
	threads = count_threads();
	say("peer run = %d", write_file("/sys/kernel/debug/vorn_peer/run", "1"));
	bytes = read_file(ZARN "ks_main", e2e_buf, sizeof(e2e_buf));
	say("peer ks_main bytes %ld task entries %ld threads %ld", bytes,
	    bytes > 0 ? count_of(e2e_buf, "\nTASK: [pid ") : 0, threads);
	bytes = read_file(ZARN "ks_0", e2e_buf, sizeof(e2e_buf));
	say("peer ks_0 bytes %ld", bytes);
	dump_region("peer", "ks_main");
	dump_region("peer", "status");
	dump_kernel_log();
}
