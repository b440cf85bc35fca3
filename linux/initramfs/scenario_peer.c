/*
 * The peer comparison, on one CPU with guest time counted in instructions:
 * with vorn_threads= sleeping kernel threads (default 1,000), vorn_runs=
 * runs (default 3), each with vorn_snapshot and vorn_peer loaded anew:
 * vorn_peer times one snapshot, its floor (the same records and host
 * printing with no module in between, into the region "peer_floor") and
 * one all-task dump of the kernel (sysrq t), and logs the three. Each run's
 * main region and floor region are measured (bytes, thread entries); the
 * floor's region also holds the CPU block, the snapshot's CPU region's.
 *
 * Up to 2,000 threads the first run's main and floor regions and the
 * kernel log up to the first run's timing are printed whole, so that each
 * thread's trace in the snapshot can be held against the kernel's own dump
 * of it and against the floor's; past that only the timing lines and
 * anything at warning level or worse (the serial line would take minutes).
 * Both regions are log_size= KiB: 1024 up to 2,000 threads, else 4096 (the
 * module's largest), so that a snapshot of 10,000 threads fits.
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

static void say_region(int run, const char *name)
{
	char path[96];
	long bytes;

	snprintf(path, sizeof(path), ZARN "%s", name);
	bytes = read_file(path, e2e_buf, sizeof(e2e_buf));
	say("peer run %d %s bytes %ld task entries %ld", run, name, bytes,
	    bytes > 0 ? count_of(e2e_buf, "\nTASK: [pid ") : 0);
}

void scenario_peer(void)
{
	long threads = cmdline_long("vorn_threads", 1000);
	long runs = cmdline_long("vorn_runs", 3);
	int whole = threads <= 2000;
	long kib = whole ? 1024 : 4096;
	char params[64], number[16];
	int run;

	load("vorn_securec", "");
	load("vorn_zarn", "");
	if (start_sleepers(threads))
		return;
	say("peer threads %ld", count_threads());
	for (run = 1; run <= runs; run++) {
		snprintf(params, sizeof(params), "log_size=%ld per_cpu_size=4",
			 kib);
		load("vorn_snapshot", params);
		snprintf(params, sizeof(params), "floor_kib=%ld", kib);
		load("vorn_peer", params);
		snprintf(number, sizeof(number), "%d", run);
		say("peer run %d = %d", run,
		    write_file("/sys/kernel/debug/vorn_peer/run", number));
		say_region(run, "ks_main");
		say_region(run, "peer_floor");
		if (run == 1 && whole) {
			dump_region("peer", "ks_main");
			dump_region("peer", "peer_floor");
		}
		unload("vorn_peer");
		unload("vorn_snapshot");
	}
	dump_region("peer", "status");
	dump_kernel_log_until(whole ? "vorn_peer: run 1 " : "",
			      "vorn_peer: run ");
}
