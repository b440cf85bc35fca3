/*
 * PID 1 of the end-to-end test's initramfs: loads the host modules and
 * vorn_snapshot, drives the scenario and prints what it sees to the serial
 * console between markers that the test script checks. The modules are in
 * /mod. Ends by powering the machine off.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define ZARN "/sys/kernel/debug/zarn/"
#define PARAMS "/sys/module/vorn_snapshot/parameters/"

static void say(const char *fmt, ...)
{
	va_list args;

	printf("VORN-E2E: ");
	va_start(args, fmt);
	vprintf(fmt, args);
	va_end(args);
	printf("\n");
	fflush(stdout);
}

/* Waits by the monotonic clock, yielding: nanosleep returned at once on
 * the test kernel. */
static void sleep_ms(long ms)
{
	struct timespec start, now;
	long spins;

	clock_gettime(CLOCK_MONOTONIC, &start);
	for (spins = 0; spins < 200000000L; spins++) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 +
			    (now.tv_nsec - start.tv_nsec) / 1000000 >=
		    ms)
			return;
		sched_yield();
	}
}

/* 0 or -errno, as the kernel's loader returned it. */
static int load(const char *name, const char *params)
{
	char path[64];
	int fd, r;

	snprintf(path, sizeof(path), "/mod/%s.ko", name);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	r = syscall(SYS_finit_module, fd, params, 0) ? -errno : 0;
	close(fd);
	say("load %s [%s] = %d", name, params, r);
	return r;
}

static int unload(const char *name)
{
	int r = syscall(SYS_delete_module, name, O_NONBLOCK) ? -errno : 0;

	say("unload %s = %d", name, r);
	return r;
}

static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int r = 0;

	if (fd < 0)
		return -errno;
	if (write(fd, text, strlen(text)) < 0)
		r = -errno;
	close(fd);
	return r;
}

/* The file's bytes into buf (NUL-terminated); the count, or -errno. */
static long read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	size_t n = 0;
	ssize_t r;

	if (fd < 0)
		return -errno;
	while (n + 1 < size && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = '\0';
	return n;
}

static char buf[1 << 20];

/* The region's text between markers; an unfinished record's NULs are
 * shown as '~' so they cannot end the text early. */
static void dump_region(const char *tag, const char *name)
{
	char path[96];
	long n, i;

	snprintf(path, sizeof(path), ZARN "%s", name);
	n = read_file(path, buf, sizeof(buf));
	if (n < 0) {
		say("region %s %s missing (%ld)", tag, name, n);
		return;
	}
	for (i = 0; i < n; i++)
		if (buf[i] == '\0')
			buf[i] = '~';
	printf("VORN-E2E-REGION-BEGIN %s %s %ld\n", tag, name, n);
	fwrite(buf, 1, n, stdout);
	if (n && buf[n - 1] != '\n')
		printf("\n");
	printf("VORN-E2E-REGION-END %s %s\n", tag, name);
	fflush(stdout);
}

static void dump_snapshot(const char *tag)
{
	char name[16];
	int cpu;

	dump_region(tag, "ks_main");
	for (cpu = 0; cpu < 4; cpu++) {
		snprintf(name, sizeof(name), "ks_%d", cpu);
		dump_region(tag, name);
	}
	dump_region(tag, "status");
}

static long used_total(void)
{
	static const char *const names[] = { "ks_main", "ks_0", "ks_1", "ks_2",
					     "ks_3" };
	char path[96];
	long total = 0;
	unsigned int i;

	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), ZARN "%s", names[i]);
		total += read_file(path, buf, sizeof(buf));
	}
	return total;
}

/* Threads on the process list, for the count of task entries. */
static void count_threads(void)
{
	char path[300];
	long threads = 0;
	struct dirent *p, *t;
	DIR *procs = opendir("/proc"), *tasks;

	while (procs && (p = readdir(procs))) {
		if (p->d_name[0] < '0' || p->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/task", p->d_name);
		tasks = opendir(path);
		while (tasks && (t = readdir(tasks)))
			if (t->d_name[0] != '.')
				threads++;
		if (tasks)
			closedir(tasks);
	}
	if (procs)
		closedir(procs);
	say("threads %ld", threads);
}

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

/* Runs the caller on cpu, so the trigger comes from a known CPU. */
static void pin_to(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (sched_setaffinity(0, sizeof(set), &set))
		say("sched_setaffinity %d failed: %d", cpu, errno);
}

static void trigger(const char *how)
{
	int r = write_file("/sys/kernel/debug/vorn_client/trigger", how);

	say("trigger %s = %d", how, r);
	/* The other CPUs' passes are not waited for by the trigger. */
	sleep_ms(1500);
}

static void dump_kernel_log(void)
{
	char rec[2048];
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	ssize_t n;

	if (fd < 0) {
		say("no /dev/kmsg: %d", errno);
		return;
	}
	printf("VORN-E2E-KMSG-BEGIN\n");
	while ((n = read(fd, rec, sizeof(rec) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
		if (n <= 0)
			continue;
		rec[n] = '\0';
		fputs(rec, stdout);
	}
	printf("VORN-E2E-KMSG-END\n");
	fflush(stdout);
	close(fd);
}

int main(void)
{
	long before, after;

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	setvbuf(stdout, NULL, _IOFBF, 1 << 16);
	/* Kernel text would interleave with the dumps on the one serial line:
	 * the console shows only emergencies, the test reads the whole log
	 * from /dev/kmsg at the end. */
	klogctl(8, NULL, 1);
	say("init started, %ld CPUs online", sysconf(_SC_NPROCESSORS_ONLN));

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

	/* The fast-interrupt stand-in on CPU 3 alone, after a fresh load. */
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	say("fiq on cpu 3 = %d", write_file(ZARN "fiq", "3"));
	sleep_ms(1500);
	dump_region("fiq", "ks_3");
	dump_region("fiq", "ks_main");
	unload("vorn_snapshot");

	/* Sizes that fail validation. */
	load("vorn_snapshot", "per_cpu_size=5");

	dump_region("end", "zarn_default");
	dump_kernel_log();
	say("done");
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}
