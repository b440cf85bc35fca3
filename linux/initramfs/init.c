/*
 * PID 1 of the end-to-end test's initramfs: mounts what the scenarios
 * read, quiets the console, and runs the scenario the kernel command line
 * names with "vorn_e2e=" (basic when none), which prints what it sees to
 * the serial console between markers the test script checks and ends by
 * powering the machine off (or by crashing it, on purpose). The modules
 * are in /mod.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <unistd.h>

#include "e2e.h"

static const char *scenario_name(void)
{
	static char cmdline[1024];
	static char name[32];
	const char *p;

	if (read_file("/proc/cmdline", cmdline, sizeof(cmdline)) < 0)
		return "basic";
	p = strstr(cmdline, "vorn_e2e=");
	if (!p)
		return "basic";
	p += strlen("vorn_e2e=");
	snprintf(name, sizeof(name), "%.*s", (int)strcspn(p, " \n"), p);
	return name;
}

int main(void)
{
	const char *name;

	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	setvbuf(stdout, NULL, _IOFBF, 1 << 16);
	/* Kernel text would interleave with the dumps on the one serial line:
	 * the console shows only emergencies, the test reads the whole log
	 * from /dev/kmsg at the end. */
	klogctl(8, NULL, 1);
	name = scenario_name();
	say("init started, %ld CPUs online, scenario %s",
	    sysconf(_SC_NPROCESSORS_ONLN), name);

	if (!strcmp(name, "crash"))
		scenario_crash();
	else if (!strcmp(name, "cold"))
		scenario_cold();
	else if (!strcmp(name, "peer"))
		scenario_peer();
	else if (!strcmp(name, "cpus"))
		scenario_cpus();
	else if (!strcmp(name, "lockup"))
		scenario_lockup();
	else if (!strcmp(name, "crashes"))
		scenario_crashes();
	else if (!strcmp(name, "quiet"))
		scenario_quiet();
	else
		scenario_basic();
	power_off();
}
