/* The basic scenario: loads the host, vorn_snapshot and the client,
 * checks the parameters, takes snapshots (exported trigger from CPU 2, a
 * second one that must write nothing, unload/reload and a new one, the
 * fast interrupt on CPU 3 after a fresh load, then from CPU 3 itself), a
 * load with sizes that fail validation, the stack a pass takes on CPU 0,
 * and prints every region and the whole kernel log. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "e2e.h"

static void check_params(void)
{
	static const char *const names[] = { "log_size",	   "per_cpu_size",
					     "compat_force",	   "enable_dead_info",
					     "kdump_offset_start", "kdump_offset_end" };
	char path[128], value[64];
	struct stat st;
	unsigned int i;

	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), PARAMS "%s", names[i]);
		if (stat(path, &st) || read_file(path, value, sizeof(value)) < 0) {
			say("param %s missing", names[i]);
			continue;
		}
		value[strcspn(value, "\n")] = '\0';
		say("param %s=%s mode=%04o", names[i], value,
		    (unsigned int)(st.st_mode & 07777));
	}
}

void scenario_basic(void)
{
	long before, after;

	load("vorn_securec", "");
	load("vorn_zarn", "");
	dump_region("boot", "status");
	if (load("vorn_snapshot", "") == 0)
		check_params();
	load("vorn_client", "");

	/* First snapshot, from CPU 2: every CPU writes its block, CPU 0
	 * the main block. */
	pin_to(2);
	count_threads();
	trigger("info");
	dump_snapshot("first");

	before = used_total();
	trigger("taskinfo");
	after = used_total();
	say("second trigger wrote %ld bytes", after - before);

	/* A new load takes a new snapshot; the first one stays readable as
	 * each region's previous content. */
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	load("vorn_client", "");
	pin_to(1);
	trigger("info");
	dump_snapshot("reload");
	dump_region("reload", "ks_main.previous");

	/* The fast interrupt on CPU 3 alone, after a fresh load. */
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	say("fiq on cpu 3 = %d", write_file(ZARN_CONTROL "fiq", "3"));
	sleep_ms(1500);
	dump_region("fiq", "ks_3");
	dump_region("fiq", "ks_main");
	unload("vorn_snapshot");

	/* The fast interrupt asked for by CPU 3 for itself: it arrives at
	 * once, in this very write, in kernel code with interrupts enabled
	 * (the debug kernel's idle CPU is almost always caught with them
	 * disabled), where the entry of the critical input takes another way
	 * on a kernel that traces the interrupt state. */
	load("vorn_snapshot", "");
	pin_to(3);
	say("fiq from cpu 3 on cpu 3 = %d", write_file(ZARN_CONTROL "fiq", "3"));
	/* Again: this CPU's pass ran for this load, so the handler writes
	 * (and prints) nothing, and nothing else runs between its return and
	 * the interrupted code's next lock. */
	before = used_total();
	say("fiq from cpu 3 on cpu 3 again = %d", write_file(ZARN_CONTROL "fiq", "3"));
	say("second fiq wrote %ld bytes", used_total() - before);
	dump_region("fiq-self", "ks_3");
	unload("vorn_snapshot");

	/* Sizes that fail validation. */
	load("vorn_snapshot", "per_cpu_size=5");

	/* The stack a pass takes on CPU 0, in the caller's context: its CPU
	 * block and the task walk. */
	load("vorn_snapshot", "");
	load("vorn_stack", "");
	pin_to(0);
	say("stack run = %d",
	    write_file("/sys/kernel/debug/vorn_stack/run", "1"));

	dump_region("end", "zarn_default");
	dump_kernel_log();
}
