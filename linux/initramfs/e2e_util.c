/* The end-to-end init's helpers: console markers, modules, files, dumps. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "e2e.h"

/* Lets a test scenario drive kernel modules and control files and report what it sees on the
   serial console as marked lines. Scenarios act through the load, write and trigger helpers, then
   look at the result through the dump, sum and log helpers, which read a file or the kernel log
   and print it. File readers here share e2e_buf, so its content lasts only until the next such
   call: nested or interleaved use would mix files. Failures are returned or printed rather than
   ending the run, and power_off drains the console as the last step. */
char e2e_buf[1 << 23];

void say(const char *fmt, ...)
{
	va_list args;

	printf("VORN-E2E: ");
	va_start(args, fmt);
	vprintf(fmt, args);
	va_end(args);
	printf("\n");
	/* PID 1 makes stdout fully buffered, so without this flush a line could still be in memory
	   when a scenario crashes the kernel. */
	fflush(stdout);
}

/* nanosleep returned at once on the test kernel: the monotonic clock is
 * what tells the time. */
static long long monotonic_us(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

int fiq_to(const char *what, const char *cpu)
{
	long long start = monotonic_us();
	int r = write_file(ZARN_CONTROL "fiq", cpu);

	say("%s = %d", what, r);
	say("%s took %lld us", what, monotonic_us() - start);
	return r;
}

void sleep_ms(long ms)
{
	struct timespec start, now;
	long spins;

	clock_gettime(CLOCK_MONOTONIC, &start);
	/* The count bounds the wait should the clock stand still. Millisecond differences may borrow
	   from the seconds: from 1.900 s to 2.100 s gives 1000 - 800 = 200. */
	for (spins = 0; spins < 200000000L; spins++) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 +
			    (now.tv_nsec - start.tv_nsec) / 1000000 >=
		    ms)
			return;
		sched_yield();
	}
}

int load(const char *name, const char *params)
{
	char path[64];
	int fd, r;

	snprintf(path, sizeof(path), "/mod/%s.ko", name);
	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	/* The error is taken before close, which may overwrite errno. */
	r = syscall(SYS_finit_module, fd, params, 0) ? -errno : 0;
	close(fd);
	say("load %s [%s] = %d", name, params, r);
	return r;
}

int unload(const char *name)
{
	/* With O_NONBLOCK a module still in use gives an error at once instead of a wait. */
	int r = syscall(SYS_delete_module, name, O_NONBLOCK) ? -errno : 0;

	say("unload %s = %d", name, r);
	return r;
}

/* The text goes out in a single write, so a control file sees one whole command. Nothing is
   created: a path that does not exist gives -ENOENT. */
int write_file(const char *path, const char *text)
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

long read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	size_t n = 0;
	ssize_t r;

	if (fd < 0)
		return -errno;
	/* Sysfs serves a long file in pieces, so one read is not enough. One byte is kept for the NUL:
	   a size of 64 takes at most 63 bytes, and the rest of a longer file is left out. */
	while (n + 1 < size && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = '\0';
	return n;
}

void pin_to(int cpu)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	/* Pid 0 means the caller. A failure is only said, and the scenario goes on from whatever CPU
	   it runs on. */
	if (sched_setaffinity(0, sizeof(set), &set))
		say("sched_setaffinity %d failed: %d", cpu, errno);
}

/* An unfinished record's NULs are shown as '~' so they cannot end the
 * text early. */
void dump_file(const char *tag, const char *name, const char *path)
{
	long n, i;

	n = read_file(path, e2e_buf, sizeof(e2e_buf));
	if (n < 0) {
		say("region %s %s missing (%ld)", tag, name, n);
		return;
	}
	for (i = 0; i < n; i++)
		if (e2e_buf[i] == '\0')
			e2e_buf[i] = '~';
	/* The count is of the file's own bytes; a newline added below to put the end marker on its own
	   line is not in it. */
	printf("VORN-E2E-REGION-BEGIN %s %s %ld\n", tag, name, n);
	fwrite(e2e_buf, 1, n, stdout);
	if (n && e2e_buf[n - 1] != '\n')
		printf("\n");
	printf("VORN-E2E-REGION-END %s %s\n", tag, name);
	fflush(stdout);
}

void dump_region(const char *tag, const char *name)
{
	char path[96];

	snprintf(path, sizeof(path), ZARN "%s", name);
	dump_file(tag, name, path);
}

void dump_snapshot(const char *tag)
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

void say_file_sum(const char *tag, const char *name, const char *path)
{
	uint32_t h = 2166136261u;
	long n, i;

	n = read_file(path, e2e_buf, sizeof(e2e_buf));
	if (n < 0) {
		say("sum %s %s missing", tag, name);
		return;
	}
	/* FNV-1a: xor first, then multiply, wrapping at 32 bits. The cast keeps bytes above 0x7f from
	   being sign-extended into the hash. An empty file gives 811c9dc5. */
	for (i = 0; i < n; i++)
		h = (h ^ (unsigned char)e2e_buf[i]) * 16777619u;
	say("sum %s %s %ld %08x", tag, name, n, h);
}

void say_sum(const char *tag, const char *name)
{
	char path[96];

	snprintf(path, sizeof(path), ZARN "%s", name);
	say_file_sum(tag, name, path);
}

/* Adds up the lengths of the current texts, so the difference between two calls tells how much was
   written in between. */
long used_total(void)
{
	static const char *const names[] = { "ks_main", "ks_0", "ks_1", "ks_2",
					     "ks_3" };
	char path[96];
	long total = 0;
	unsigned int i;

	for (i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), ZARN "%s", names[i]);
		total += read_file(path, e2e_buf, sizeof(e2e_buf));
	}
	return total;
}

long count_threads(void)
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
		/* A process that ended since its entry was read has no task directory any more and is
		   passed over. */
		while (tasks && (t = readdir(tasks)))
			if (t->d_name[0] != '.')
				threads++;
		if (tasks)
			closedir(tasks);
	}
	if (procs)
		closedir(procs);
	say("threads %ld", threads);
	return threads;
}

void dump_kernel_log(void)
{
	dump_kernel_log_until(NULL, NULL);
}

/* A /dev/kmsg record starts "level,sequence,time,flags;": the level is
 * the first number's low three bits. */
static int record_level(const char *rec)
{
	/* The bits above the level are the facility: 30 is facility 3 at level 6. */
	return (int)(strtol(rec, NULL, 10) & 7);
}

/* Whether a record may tell of a fault: the words of the kernel's own
 * reports (the test script's list of them is the judge). */
static int may_report_fault(const char *rec)
{
	static const char *const words[] = {
		"Oops",
		"WARNING",
		"BUG",
		"INFO:",
		"panic",
		"Unable to handle",
		"KASAN",
		"locking",
		"lock state",
		"LOCKS",
		"stall",
		"corrupt",
		"sleeping function",
		"while atomic",
		"stack-protector",
		"stack end",
	};
	unsigned int i;

	/* Lower numbers are more severe, so 3 takes in errors and everything worse, whatever their
	   words. */
	if (record_level(rec) <= 3)
		return 1;
	for (i = 0; i < sizeof(words) / sizeof(words[0]); i++)
		if (strstr(rec, words[i]))
			return 1;
	return 0;
}

void dump_kernel_log_until(const char *last, const char *keep)
{
	char rec[2048];
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	/* NULL prints the whole log, "" starts filtered, and other text prints whole until a record
	   holds it. */
	int whole = !last || *last;
	ssize_t n;

	if (fd < 0) {
		say("no /dev/kmsg: %d", errno);
		return;
	}
	printf("VORN-E2E-KMSG-BEGIN\n");
	/* Each read gives one record. EPIPE means records were overwritten before they were read, and
	   the next read goes on with the oldest left; at the log's end the non-blocking read fails
	   with EAGAIN and ends the loop. */
	while ((n = read(fd, rec, sizeof(rec) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
		if (n <= 0)
			continue;
		rec[n] = '\0';
		if (whole || may_report_fault(rec) || (keep && strstr(rec, keep)))
			fputs(rec, stdout);
		/* Tested after printing, so the record holding last is itself shown. */
		if (whole && last && strstr(rec, last))
			whole = 0;
	}
	printf("VORN-E2E-KMSG-END\n");
	fflush(stdout);
	close(fd);
}

long cmdline_long(const char *name, long fallback)
{
	static char cmdline[1024];
	char key[64];
	const char *p;

	if (read_file("/proc/cmdline", cmdline, sizeof(cmdline)) < 0)
		return fallback;
	/* The space keeps a longer parameter ending in the same name from matching. The number ends at
	   the first non-digit: " n=100 quiet" gives 100. */
	snprintf(key, sizeof(key), " %s=", name);
	p = strstr(cmdline, key);
	return p ? strtol(p + strlen(key), NULL, 10) : fallback;
}

void say_module_symbols(const char *module)
{
	char tag[64];
	FILE *f = fopen("/proc/kallsyms", "r");
	char line[256];

	if (!f) {
		say("no /proc/kallsyms: %d", errno);
		return;
	}
	snprintf(tag, sizeof(tag), "\t[%s]", module);
	while (fgets(line, sizeof(line), f))
		if (strstr(line, tag)) {
			/* The module's tag follows a tab, so cutting there leaves address, type and name. */
			line[strcspn(line, "\t\n")] = '\0';
			say("sym %s %s", module, line);
		}
	fclose(f);
}

void trigger(const char *how)
{
	int r = write_file("/sys/kernel/debug/vorn_client/trigger", how);

	say("trigger %s = %d", how, r);
	/* The other CPUs' passes are not waited for by the trigger. */
	sleep_ms(1500);
}

void drain_console(void)
{
	/* The order matters: tcdrain waits only for what the terminal already has, not for text still
	   in stdio's buffer. */
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
}

/* The serial driver sends in the background: powering off before the
 * console has drained cuts the log short. */
void power_off(void)
{
	say("done");
	drain_console();
	sync();
	reboot(RB_POWER_OFF);
	/* Reached only if the reboot call fails; PID 1 must not return, as its exit panics the kernel. */
	for (;;)
		pause();
}

/* Runs vorn-collect (with --erase when erase) and says its exit status
 * and what it printed. */
void collect(const char *tag, int erase)
{
	int status = -1, fd;
	pid_t pid;
	long n;

	fflush(stdout);
	pid = fork();
	if (pid == 0) {
		fd = open("/collect.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		/* Without erase the first NULL already ends the argument list. */
		execl("/bin/vorn-collect", "vorn-collect", "--dest", COLLECTED,
		      erase ? "--erase" : (char *)NULL, (char *)NULL);
		_exit(127);
	}
	if (pid > 0)
		waitpid(pid, &status, 0);
	n = read_file("/collect.out", e2e_buf, sizeof(e2e_buf));
	if (n > 0 && e2e_buf[n - 1] == '\n')
		e2e_buf[--n] = '\0';
	/* One line of the console per run, its lines joined by '|'. */
	for (long i = 0; i < n; i++)
		if (e2e_buf[i] == '\n')
			e2e_buf[i] = '|';
	/* A status still at -1 (no child) and a death by signal both fail WIFEXITED and are shown as
	   -1. */
	say("%s = %d: %s", tag, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
	    n > 0 ? e2e_buf : "");
}

const char *collected_dir(void)
{
	static char dir[320];
	struct dirent *e;
	DIR *d = opendir(COLLECTED);

	dir[0] = '\0';
	/* With several entries the last one read wins. The result is static and is overwritten by the
	   next call. */
	while (d && (e = readdir(d)) != NULL)
		if (e->d_name[0] != '.')
			snprintf(dir, sizeof(dir), COLLECTED "/%s", e->d_name);
	if (d)
		closedir(d);
	return dir;
}

int store_was_kept(void)
{
	long n = read_file(ZARN "status", e2e_buf, sizeof(e2e_buf));

	/* The status prints this mark only while the region is not writable, so ask before a load
	   makes it writable again. */
	return n > 0 && strstr(e2e_buf, " ks_main (from an earlier boot)") != NULL;
}

int start_sleepers(long threads)
{
	char params[64];

	/* The kernel allows threads for an eighth of RAM at 8 KiB each
	 * (about 3,800 with 256 MiB), and a small kernel (BASE_SMALL) pids
	 * up to 4,096; 10,000 sleepers take about 120 MiB. */
	snprintf(params, sizeof(params), "%ld", threads + 1000);
	/* For 10,000 sleepers threads-max becomes 11000, leaving 1,000 for the rest of the system; up
	   to 3,000 the limits stay as they are. */
	if (threads > 3000) {
		say("threads-max %s = %d", params,
		    write_file("/proc/sys/kernel/threads-max", params));
		say("pid_max 32768 = %d",
		    write_file("/proc/sys/kernel/pid_max", "32768"));
	}
	snprintf(params, sizeof(params), "threads=%ld", threads);
	return load("vorn_sleepers", params);
}

int wait_for_kernel_log(const char *text, long ms)
{
	struct timespec start, now;
	char rec[2048];
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	ssize_t n;

	if (fd < 0)
		return 0;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		/* One descriptor is kept throughout, so each round reads only new records. The time is
		   checked after the log is read out, so a record already there is found even with ms at 0. */
		while ((n = read(fd, rec, sizeof(rec) - 1)) > 0 ||
		       (n < 0 && errno == EPIPE)) {
			if (n <= 0)
				continue;
			rec[n] = '\0';
			if (strstr(rec, text)) {
				close(fd);
				return 1;
			}
		}
		clock_gettime(CLOCK_MONOTONIC, &now);
		if ((now.tv_sec - start.tv_sec) * 1000 +
			    (now.tv_nsec - start.tv_nsec) / 1000000 >=
		    ms)
			break;
		sleep_ms(20);
	}
	close(fd);
	return 0;
}
