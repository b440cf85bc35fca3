/* The lock-up scenario: a snapshot of the machine at rest, with every
 * thread's state as /proc shows it (idle kernel threads are 'I' there, 'D'
 * in the snapshot); one with both detectors switched off; then a task the
 * kernel's hung-task detector reports,
 * then a CPU its soft-lockup detector reports, each provoked with LKDTM
 * (a task that sleeps uninterruptibly for good; a task that spins with
 * preemption disabled), and a snapshot once the kernel has reported each,
 * without a panic. The detectors are set short: the kernel command line
 * gives watchdog_thresh (the soft-lockup threshold is twice it), and the
 * hung-task timeout is written here. Prints both snapshots, the pids of
 * the two tasks and the whole kernel log, whose reports the test holds
 * the snapshot's lines against. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "e2e.h"

#define LKDTM "/sys/kernel/debug/provoke-crash/DIRECT"

/* A task named name, on cpu, that writes what to LKDTM's file and never
 * comes back from it. */
static int provoke(const char *name, int cpu, const char *what)
{
	pid_t pid = fork();

	if (pid == 0) {
		prctl(PR_SET_NAME, name);
		pin_to(cpu);
		write_file(LKDTM, what);
		_exit(0);
	}
	say("%s pid %d on cpu %d", name, (int)pid, cpu);
	return pid;
}

/* "procstate WHEN PID STATE" for every thread, from
 * /proc/PID/task/TID/stat: the kernel's own word on which D-state threads
 * are idle. Read before and after a snapshot, the threads whose state
 * stayed the same are the ones it can be held against. */
static void say_proc_states(const char *when)
{
	char path[600], stat[512];
	struct dirent *p, *t;
	DIR *procs = opendir("/proc"), *tasks;
	const char *close_paren;

	while (procs && (p = readdir(procs))) {
		if (p->d_name[0] < '0' || p->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/task", p->d_name);
		tasks = opendir(path);
		while (tasks && (t = readdir(tasks))) {
			if (t->d_name[0] == '.')
				continue;
			snprintf(path, sizeof(path), "/proc/%s/task/%s/stat",
				 p->d_name, t->d_name);
			if (read_file(path, stat, sizeof(stat)) <= 0)
				continue;
			close_paren = strrchr(stat, ')');
			if (close_paren && close_paren[1] == ' ')
				say("procstate %s %s %c", when, t->d_name,
				    close_paren[2]);
		}
		if (tasks)
			closedir(tasks);
	}
	if (procs)
		closedir(procs);
}

void scenario_lockup(void)
{
	char value[32];

	load("vorn_securec", "");
	load("vorn_zarn", "");
	load("vorn_snapshot", "");
	load("vorn_client", "");
	load("lkdtm", "");
	say("hung_task_timeout_secs = %d",
	    write_file("/proc/sys/kernel/hung_task_timeout_secs", "2"));
	if (read_file("/proc/sys/kernel/watchdog_thresh", value, sizeof(value)) > 0)
		say("watchdog_thresh %.*s", (int)strcspn(value, "\n"), value);
	pin_to(2);

	/* At rest: nothing is locked up, and the idle kernel threads are
	 * what /proc says. */
	say_proc_states("before");
	trigger("info");
	say_proc_states("after");
	dump_snapshot("healthy");
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	load("vorn_client", "");

	/* The detectors off: the snapshot says so, once each. */
	say("soft_watchdog off = %d",
	    write_file("/proc/sys/kernel/soft_watchdog", "0"));
	say("hung_task_timeout_secs 0 = %d",
	    write_file("/proc/sys/kernel/hung_task_timeout_secs", "0"));
	trigger("info");
	dump_snapshot("off");
	say("soft_watchdog on = %d",
	    write_file("/proc/sys/kernel/soft_watchdog", "1"));
	say("hung_task_timeout_secs 2 = %d",
	    write_file("/proc/sys/kernel/hung_task_timeout_secs", "2"));
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	load("vorn_client", "");

	/* A task blocked for good: khungtaskd reports it once it has seen
	 * it without a context switch for the timeout. */
	provoke("vorn_hung", 1, "HUNG_TASK");
	say("kernel reported the hung task = %d",
	    wait_for_kernel_log("blocked for more than", 30000));
	trigger("info");
	dump_snapshot("hung");

	/* A CPU held with preemption off: the soft-lockup detector reports
	 * it past its threshold; the snapshot's call still reaches it (its
	 * interrupts are on). The hung task is still hung. */
	unload("vorn_client");
	unload("vorn_snapshot");
	load("vorn_snapshot", "");
	load("vorn_client", "");
	provoke("vorn_spin", 3, "SOFTLOCKUP");
	say("kernel reported the soft lockup = %d",
	    wait_for_kernel_log("BUG: soft lockup", 30000));
	trigger("info");
	dump_snapshot("soft");
	dump_kernel_log();
}
