/*
 * The crash cycle, in one QEMU process that restarts on panic:
 *
 * First boot: a CPU (3) really hangs with interrupts disabled; a snapshot
 * from CPU 1 with enable_dead_info=1 reports it from its saved context;
 * then the fast interrupt delivered to it writes its own CPU block in the
 * dying state, with the NIP of the spin. While CPU 3 still holds the
 * cross-CPU call it never took, vorn_snapshot holds a reference for it and
 * refuses to be unloaded. The spin ends, the call runs and drops the
 * reference, each region's length and checksum is printed, the module
 * unloads, and the kernel panics (sysrq c, with panic=1 on the command
 * line): a warm reset that keeps RAM.
 *
 * Second boot (the store finds its area valid), with debugfs off on its
 * command line as a production kernel has it (the test's QEMU monitor
 * gives this boot a device tree of its own): before anything can write,
 * the first boot's regions are read back from /sys/kernel/zarn and
 * printed with their checksums, and the kernel log the panic left in
 * zarn_kmsg; vorn_store_rule then writes to each of them, and to -1,
 * through zarn_write, which must refuse and change nothing; vorn-collect
 * (the reader built for this CPU) copies them into /var/lib/vorn-snapshot;
 * a new load of vorn_snapshot then turns them into each region's previous
 * content, which must still be the same, and a second collection finds
 * the boot collected already and erases them from the store, which keeps
 * this boot's regions; a third finds nothing of an earlier boot.
 *
 * The cold start is a new QEMU process: no snapshot, nothing but the
 * store's own empty region, also after loads of the store refused for
 * fast-interrupt deliveries that cannot be had.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

#define HUNG_CPU "3"
#define HANG_CONTROL "/sys/kernel/debug/vorn_hang/control"

static const char *const regions[] = { "ks_main", "ks_0", "ks_1", "ks_2", "ks_3" };
#define REGIONS (sizeof(regions) / sizeof(regions[0]))

static void say_sums(const char *tag, const char *suffix)
{
	char name[40];
	unsigned int i;

	for (i = 0; i < REGIONS; i++) {
		snprintf(name, sizeof(name), "%s%s", regions[i], suffix);
		say_sum(tag, name);
	}
}

/* "vorn_snapshot <when>: <initstate> refcnt <n>": vorn_client's use is one
 * reference, a cross-CPU call not yet run is one more. */
static void say_module_state(const char *when)
{
	char state[32] = "?", refs[32] = "?";

	if (read_file("/sys/module/vorn_snapshot/initstate", state, sizeof(state)) > 0)
		state[strcspn(state, "\n")] = '\0';
	if (read_file("/sys/module/vorn_snapshot/refcnt", refs, sizeof(refs)) > 0)
		refs[strcspn(refs, "\n")] = '\0';
	say("vorn_snapshot %s: %s refcnt %s", when, state, refs);
}

static void fiq_write_without_root(void);

static void first_boot(void)
{
	say("first boot");
	load("vorn_snapshot", "enable_dead_info=1");
	load("vorn_client", "");
	load("vorn_hang", "");
	say_module_symbols("vorn_hang");

	pin_to(1);
	say("hang cpu " HUNG_CPU " = %d", write_file(HANG_CONTROL, "start " HUNG_CPU));
	trigger("info");
	fiq_to("fiq on cpu " HUNG_CPU, HUNG_CPU);
	sleep_ms(500);
	/* Refused at once (only a module without references gets as far as
	 * a grace period, which the spinning CPU would hold up). */
	say_module_state("while cpu " HUNG_CPU " holds its call");
	unload("vorn_snapshot");
	say_module_state("after the refused unload");
	/* The cross-CPU call the hung CPU missed runs now and must write
	 * nothing: that CPU has completed its pass in the fast interrupt. */
	say("hang stop = %d", write_file(HANG_CONTROL, "stop"));
	sleep_ms(1000);

	dump_snapshot("crash1");
	say_sums("crash1", "");
	say_module_state("after the call ran");
	fiq_write_without_root();
	unload("vorn_client");
	unload("vorn_snapshot");
	dump_kernel_log();
	say("crashing");
	drain_console();
	/* The snapshot left the console level at 0; the panic's own report
	 * belongs on the console. */
	klogctl(8, NULL, 7);
	write_file("/proc/sysrq-trigger", "c");
	say("still running after the crash");
}

/* "ids=<id>,...,-1": the ids of the earlier boot's regions, from the
 * store's status lines "region <id> <name> (from an earlier boot)". */
static void earlier_boot_ids(char *out, size_t size)
{
	const char *p = e2e_buf;
	char line[96];
	size_t n = (size_t)snprintf(out, size, "ids=");
	int id;

	if (read_file(ZARN "status", e2e_buf, sizeof(e2e_buf)) <= 0)
		return;
	for (; *p; p += strcspn(p, "\n") + (p[strcspn(p, "\n")] != 0)) {
		snprintf(line, sizeof(line), "%.*s", (int)strcspn(p, "\n"), p);
		if (sscanf(line, "region %d ks_", &id) == 1 &&
		    strstr(line, " (from an earlier boot)") && n < size)
			n += (size_t)snprintf(out + n, size - n, "%d,", id);
	}
	if (n < size)
		snprintf(out + n, size - n, "-1");
}

/* The fast-interrupt control opened by root and written by a process
 * that has given up root: the write itself must be refused (-EPERM), as
 * the file mode no longer applies once the file is open. */
static void fiq_write_without_root(void)
{
	int fd = open(ZARN_CONTROL "fiq", O_WRONLY | O_CLOEXEC), status = -1;
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		if (setuid(65534))
			_exit(2);
		_exit(write(fd, "0", 1) < 0 && errno == EPERM ? 0 : 1);
	}
	if (pid > 0)
		waitpid(pid, &status, 0);
	close(fd);
	say("fiq write without root refused = %d",
	    WIFEXITED(status) ? WEXITSTATUS(status) == 0 : -1);
}

/* The readback is root's: a process that has given up root can open
 * no file of it, and erase refuses a write from one that has, through
 * a descriptor root opened (its mode no longer applies then). */
static void readback_without_root(void)
{
	int fd = open(ZARN "erase", O_WRONLY | O_CLOEXEC), status = -1;
	pid_t pid;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		if (setuid(65534))
			_exit(2);
		if (open(ZARN "status", O_RDONLY) >= 0 || errno != EACCES ||
		    open(ZARN "ks_main", O_RDONLY) >= 0 || errno != EACCES)
			_exit(3);
		_exit(write(fd, "ks_main", 7) < 0 && errno == EPERM ? 0 : 1);
	}
	if (pid > 0)
		waitpid(pid, &status, 0);
	close(fd);
	say("readback without root refused = %d",
	    WIFEXITED(status) ? WEXITSTATUS(status) == 0 : -1);
}

/* What the collection wrote, as the check compares it with the first
 * boot and with the workstation's reader. */
static void say_collected(void)
{
	static const char *const extra[] = { "summary.txt", "report.json",
					     "zarn_kmsg" };
	const char *dir = collected_dir();
	char path[352];
	unsigned int i;

	say("collected %s", dir);
	for (i = 0; i < REGIONS; i++) {
		snprintf(path, sizeof(path), "%s/%s", dir, regions[i]);
		say_file_sum("collected", regions[i], path);
	}
	for (i = 0; i < 3; i++) {
		snprintf(path, sizeof(path), "%s/%s", dir, extra[i]);
		dump_file("collected", extra[i], path);
	}
}

/* A critical doorbell no one asked for, sent to a CPU that runs a user
 * task, while vorn_zarn delivers by the MPIC: the kernel's hook does not
 * claim it, the kernel reports a bad trap and sends the interrupted task
 * SIGTRAP, as it did before the hook existed, once NMI context is left. */
static void unclaimed_doorbell(void)
{
	int status = 0;
	pid_t child;

	fflush(stdout);
	child = fork();
	if (child == 0) {
		pin_to(2);
		for (;;)
			;
	}
	sleep_ms(300);
	load("vorn_dbell", "");
	say("unclaimed doorbell = %d",
	    write_file("/sys/module/vorn_dbell/parameters/send", "2"));
	sleep_ms(300);
	kill(child, SIGKILL);
	waitpid(child, &status, 0);
	say("spinning task ended by signal %d",
	    WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

/* Whether this boot runs as a production kernel may: debugfs=off on its
 * command line, and so no debugfs to reach the store's test controls. */
static void say_debugfs(void)
{
	char line[1024] = "";

	read_file("/proc/cmdline", line, sizeof(line));
	say("debugfs off = %d, its controls %s",
	    strstr(line, " debugfs=off") != NULL,
	    access(ZARN_CONTROL "fiq", F_OK) ? "absent" : "present");
}

static void second_boot(void)
{
	char ids[128];

	say("second boot");
	say_debugfs();
	dump_snapshot("crash2");
	say_sums("crash2", "");
	dump_region("crash2", "zarn_kmsg.previous");
	earlier_boot_ids(ids, sizeof(ids));
	load("vorn_store_rule", ids);
	say_sums("crash2-written", "");
	readback_without_root();
	collect("collect", 0);
	say_collected();
	load("vorn_snapshot", "");
	say_sums("crash2", ".previous");
	dump_region("crash2-loaded", "status");
	collect("collect again", 1);
	dump_region("crash2-erased", "status");
	collect("collect after the erase", 0);
	unclaimed_doorbell();
	dump_kernel_log();
}

void scenario_crash(void)
{
	load("vorn_securec", "");
	/* QEMU holds the critical doorbell from a CPU spinning with
	 * interrupts disabled: the MPIC's critical output reaches it. */
	load("vorn_zarn", "fiq_delivery=mpic");
	if (store_was_kept())
		second_boot();
	else
		first_boot();
}

void scenario_cold(void)
{
	load("vorn_securec", "");
	/* Deliveries the parameters ask for that cannot or must not be had
	 * fail the load before the store is touched: no such delivery, a
	 * register beyond a bank's eight, a bank the tree does not have, a
	 * bank a driver owns. */
	load("vorn_zarn", "fiq_delivery=nmi");
	load("vorn_zarn", "fiq_delivery=mpic fiq_msi_reg=8");
	load("vorn_zarn", "fiq_delivery=mpic fiq_msi_bank=1");
	load("vorn_msi_owner", "");
	load("vorn_zarn", "fiq_delivery=mpic");
	unload("vorn_msi_owner");
	load("vorn_zarn", "");
	dump_snapshot("cold");
	dump_region("cold", "zarn_default");
	dump_kernel_log();
}
