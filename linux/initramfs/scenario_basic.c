/* The basic scenario: loads the host, vorn_snapshot and the client,
 * checks the parameters, takes snapshots (exported trigger from CPU 2, a
 * second one that must write nothing, unload/reload and a new one, the
 * fast interrupt on CPU 3 after a fresh load, then from CPU 3 itself, on
 * a CPU spinning with preemption disabled and on one spinning with
 * interrupts disabled), a load with sizes that fail validation, the stack
 * a pass takes on CPU 0, and prints every region and the whole kernel
 * log. The fast interrupt is the host's default delivery. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "e2e.h"

#define HANG_CONTROL "/sys/kernel/debug/vorn_hang/control"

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

/* A CPU stuck in kernel code: with preemption disabled the fast
 * interrupt reaches it whatever the delivery; with interrupts disabled,
 * QEMU holds the critical doorbell until they are enabled again, so the
 * request times out and is withdrawn, and the doorbell, taken when the
 * spin ends, must run nothing. */
static void fiq_on_spinning_cpus(void)
{
	long before;

	load("vorn_snapshot", "");
	load("vorn_hang", "");
	say_module_symbols("vorn_hang");
	say("spin cpu 2 = %d", write_file(HANG_CONTROL, "start-preempt-off 2"));
	fiq_to("fiq on spinning cpu 2", "2");
	say("spin stop = %d", write_file(HANG_CONTROL, "stop"));
	dump_region("fiq-spin", "ks_2");

	say("hang cpu 1 = %d", write_file(HANG_CONTROL, "start 1"));
	before = used_total();
	fiq_to("fiq on hung cpu 1", "1");
	say("hang stop = %d", write_file(HANG_CONTROL, "stop"));
	sleep_ms(200);
	say("held fiq wrote %ld bytes", used_total() - before);
	dump_file("fiq-held", "fiq", ZARN_CONTROL "fiq");
	unload("vorn_hang");
	unload("vorn_snapshot");
}

void scenario_basic(void)
{
	char delivery[32] = "?";
	long before, after;

	load("vorn_securec", "");
	load("vorn_zarn", "");
	if (read_file("/sys/module/vorn_zarn/parameters/fiq_delivery", delivery,
		      sizeof(delivery)) > 0)
		delivery[strcspn(delivery, "\n")] = '\0';
	say("fiq delivery %s", delivery);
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
	fiq_to("fiq on cpu 3", "3");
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
	fiq_to("fiq from cpu 3 on cpu 3", "3");
	/* Again: this CPU's pass ran for this load, so the handler writes
	 * (and prints) nothing, and nothing else runs between its return and
	 * the interrupted code's next lock. */
	before = used_total();
	fiq_to("fiq from cpu 3 on cpu 3 again", "3");
	say("second fiq wrote %ld bytes", used_total() - before);
	dump_region("fiq-self", "ks_3");
	unload("vorn_snapshot");

	fiq_on_spinning_cpus();

	/* The fast interrupt nested in CPU 0's own pass, in this process's
	 * context, while a host printer runs there (vorn_nest's once hook):
	 * the nested pass's text must reach the regions once. */
	load("vorn_snapshot", "");
	load("vorn_nest", "");
	pin_to(0);
	say("nest run = %d", write_file("/sys/kernel/debug/vorn_nest/run", "1"));
	sleep_ms(500);
	dump_region("nest", "ks_main");
	dump_region("nest", "ks_0");
	unload("vorn_nest");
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
