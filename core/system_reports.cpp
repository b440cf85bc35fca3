/* The system-wide reporters: console level, time, module list and the
 * host's lock-up diagnostics. The host writes the module list and the
 * diagnostics itself; these hooks frame them. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"

void hook_set_printk_lv(void *arg)
{
	(void)arg;
	set_console_level(0);
}

void output_current_time(void)
{
	kern_preempt_disable();
	uint64_t ns = kern_sched_clock();
	kern_preempt_enable();

	struct vorn_time_snapshot ts = {};
	int r = do_gettimeofday_snapshot(&ts);
	if (r & 1)
		ks_print("Time is updating\n");

	struct kern_rtc_time tm = {};
	kern_rtc_time64_to_tm(ts.tv_sec, &tm);
	ks_print("[%04d.%02d.%02d %02d:%02d:%02d-%ld]\nsched_clock : %lluns\n",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
		 tm.tm_min, tm.tm_sec, (long)ts.tv_usec,
		 (unsigned long long)ns);
}

void hook_current_time(void *arg)
{
	(void)arg;
	ks_print("<time>\n");
	output_current_time();
	ks_print("</time>\n");
}

void hook_module_list(void *arg)
{
	(void)arg;
	ks_print("<module list>\n");
	if (lsmod_print(is_ks_dying()) != 0)
		ks_print("lsmod error\n");
	ks_print("</module list>\n");
}

void hook_softlockup_info(void *task)
{
	if (task)
		show_softlockup_info(static_cast<struct task_struct *>(task));
}

void hook_hungtask_info(void *task)
{
	if (task)
		show_ilockdep_info(static_cast<struct task_struct *>(task));
}
