/*
 * One case of the crash matrix, in one QEMU process that restarts on
 * panic (panic=1; QEMU keeps RAM across the reset):
 *
 * First boot: the host, vorn_snapshot (enable_dead_info=1), vorn_trigger
 * and Linux's crash test module LKDTM are loaded; LKDTM's symbols are
 * printed (the check resolves a hung CPU's NIP with them); then the crash
 * the command line names is provoked: "vorn_crash=TYPE" written to
 * provoke-crash/DIRECT by a child pinned to "vorn_crash_cpu=N" (default 1;
 * "vorn_crash_writes=2" writes twice, as SPINLOCKUP needs), or with
 * "vorn_cpoint=NAME" to that crash point, which LKDTM arms as a kprobe
 * and fires on its next hits (an interrupt handler's entry). Nothing of
 * this boot can be read after the crash but the console and the store:
 * init copies the kernel log to the console up to the crash, and from
 * then on the kernel's warnings and errors go to the console alone, with
 * nothing of init's between them and the panic's report (during an oops
 * or panic the kernel writes to the serial line without its lock, so
 * init's text would run into the kernel's in the middle of a line).
 *
 * Second boot (the store is kept): every region the store reads back is
 * printed, vorn-collect collects them and its summary and JSON are
 * printed, with this boot's kernel log.
 *
 * "vorn_fiq=mpic|doorbell" names vorn_zarn's delivery: the MPIC's critical
 * output is what reaches a CPU spinning with interrupts off in QEMU (a
 * QEMU-only setting; on a board the doorbell does).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "e2e.h"

#define PROVOKE "/sys/kernel/debug/provoke-crash/"
/* How long the first boot waits for its crash: a soft lockup takes twice
 * watchdog_thresh, a hung task twice its time-out; and once the write
 * that provoked it has returned (the crash did not come, or not yet). */
#define CRASH_WAIT_S 60
#define RETURNED_WAIT_S 5

/* The word given on the kernel command line as name=WORD, or fallback,
 * into word. */
static const char *cmdline_word(const char *name, const char *fallback,
				char *word, size_t size)
{
	static char cmdline[1024];
	char key[64];
	const char *p;

	snprintf(word, size, "%s", fallback);
	if (read_file("/proc/cmdline", cmdline, sizeof(cmdline)) < 0)
		return word;
	snprintf(key, sizeof(key), " %s=", name);
	p = strstr(cmdline, key);
	if (p) {
		p += strlen(key);
		snprintf(word, size, "%.*s", (int)strcspn(p, " \n"), p);
	}
	return word;
}

/* Every record of the kernel log not copied yet, each as one console
 * line "VORN-E2E-LOG <record>"; fd is /dev/kmsg, opened non-blocking. */
static void copy_kernel_log(int fd)
{
	char rec[2048];
	ssize_t n;

	while ((n = read(fd, rec, sizeof(rec) - 1)) > 0 ||
	       (n < 0 && errno == EPIPE)) {
		if (n <= 0)
			continue;
		rec[n] = '\0';
		rec[strcspn(rec, "\n")] = '\0';
		printf("VORN-E2E-LOG %s\n", rec);
	}
	fflush(stdout);
}

/* The process that provokes the crash, or 0. */
static pid_t provoke(const char *type, const char *cpoint, int cpu, int writes)
{
	char path[128];
	pid_t pid;
	int i;

	snprintf(path, sizeof(path), PROVOKE "%s", cpoint);
	say("provoke %s at %s on cpu %d", type, cpoint, cpu);
	drain_console();
	if (strcmp(cpoint, "DIRECT")) {
		/* Arms the crash point; it fires in the interrupt
		 * handler, on whichever CPU takes the interrupt. */
		say("armed %s = %d", cpoint, write_file(path, type));
		return 0;
	}
	/* A crash that hangs its CPU never returns from the write. The
	 * writes follow each other with nothing in between: SPINLOCKUP's
	 * first one returns to user space holding a spin lock (preemption
	 * off), where a page fault would end the process. */
	pid = fork();
	if (pid == 0) {
		int fd, r[4] = { 0 };

		pin_to(cpu);
		fd = open(path, O_WRONLY);
		for (i = 0; i < writes && i < 4; i++)
			r[i] = write(fd, type, strlen(type)) < 0 ? -errno : 0;
		for (i = 0; i < writes && i < 4; i++)
			say("write %d of %s = %d", i + 1, type, r[i]);
		_exit(0);
	}
	if (pid < 0)
		say("fork: %d", errno);
	return pid > 0 ? pid : 0;
}

static void crash_boot(void)
{
	char type_word[32], cpoint_word[32];
	const char *type = cmdline_word("vorn_crash", "PANIC", type_word,
					sizeof(type_word));
	const char *cpoint = cmdline_word("vorn_cpoint", "DIRECT",
					  cpoint_word, sizeof(cpoint_word));
	struct timespec start, now;
	long wait_s = CRASH_WAIT_S;
	pid_t child;
	int fd, cpu = (int)cmdline_long("vorn_crash_cpu", 1);
	int writes = (int)cmdline_long("vorn_crash_writes", 1);

	say("crash boot");
	/* A CPU block whose trace passes several exception frames outgrows
	 * 4 KiB on 6.1, which prints each frame's registers. */
	load("vorn_snapshot", "enable_dead_info=1 per_cpu_size=16");
	load("vorn_trigger", "hang_ms=1000 hang_panic=1");
	/* A crash point fires on its first hit: from the time the crash is
	 * provoked init sends next to nothing down the serial line, whose
	 * interrupts are what the interrupt handler's crash point sees. */
	load("lkdtm", strcmp(cpoint, "DIRECT") ? "cpoint_count=1" : "");
	say_module_symbols("lkdtm");
	/* Errors and warnings on the console from here: a CPU hung with
	 * interrupts off can stop init too (its next TLB flush waits for
	 * that CPU), and the console is all that is left of this boot. */
	klogctl(8, NULL, 5);
	count_threads();
	/* init itself keeps off the CPU the crash is provoked on. */
	pin_to(cpu == 2 ? 3 : 2);
	fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	copy_kernel_log(fd);
	child = provoke(type, cpoint, cpu, writes);
	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		sleep_ms(20);
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (child && waitpid(child, NULL, WNOHANG) == child) {
			say("the write returned");
			child = 0;
			wait_s = now.tv_sec - start.tv_sec + RETURNED_WAIT_S;
		}
	} while (now.tv_sec - start.tv_sec < wait_s);
	copy_kernel_log(fd);
	say("still running after the crash");
}

/* Every file of the store's readback: one per region, named by it (the
 * status too), but not the controls (the fast interrupt's, erase). */
static void dump_readback(void)
{
	char path[320];
	struct dirent *e;
	struct stat st;
	DIR *d = opendir(ZARN);

	while (d && (e = readdir(d)) != NULL) {
		if (e->d_name[0] == '.' || !strcmp(e->d_name, "fiq") ||
		    !strcmp(e->d_name, "erase"))
			continue;
		snprintf(path, sizeof(path), ZARN "%s", e->d_name);
		if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
			dump_file("readback", e->d_name, path);
	}
	if (d)
		closedir(d);
}

static void collect_boot(void)
{
	static const char *const kept[] = { "summary.txt", "report.json" };
	char path[352];
	unsigned int i;

	say("collect boot");
	dump_readback();
	collect("collect", 0);
	for (i = 0; i < sizeof(kept) / sizeof(kept[0]); i++) {
		snprintf(path, sizeof(path), "%s/%s", collected_dir(),
			 kept[i]);
		dump_file("collected", kept[i], path);
	}
	dump_kernel_log();
}

void scenario_crashes(void)
{
	char params[64], fiq[16];

	snprintf(params, sizeof(params), "fiq_delivery=%s",
		 cmdline_word("vorn_fiq", "mpic", fiq, sizeof(fiq)));
	load("vorn_securec", "");
	load("vorn_zarn", params);
	if (store_was_kept())
		collect_boot();
	else
		crash_boot();
}
