/* The module's own reporters on the three chains. Their order on each chain
 * is the order of the blocks in every snapshot. A failure logs the failing
 * step and then each step that called it, innermost first. */
#include "ks_core.h"
#include "ks_kernel.h"

struct ks_builtin_hook {
	ks_hook_fn fn;
	/* The name the failure message gives; not always the function's. */
	const char *name;
};

// The console level hook stands first here and in per_cpu_hooks, so the level is set to 0 before
// the reporters after it run.
static const struct ks_builtin_hook once_hooks[] = {
	{hook_set_printk_lv, "hook_set_printk_lv"},
	{hook_current_time, "hook_current_time"},
	{hook_module_list, "hook_module_list"},
};

// These two take the task as their argument and do nothing when it is null.
static const struct ks_builtin_hook per_task_hooks[] = {
	{hook_softlockup_info, "hook_softlockup_info"},
	{hook_hungtask_info, "hook_hungtask_info"},
};

static const struct ks_builtin_hook per_cpu_hooks[] = {
	{hook_set_printk_lv, "hook_set_printk_lv"},
	{hook_current_time, "hook_current_time"},
	{hook_on_cpu_task, "hook_cpu_stack"},
};

// N is deduced from the table, so a new row needs no count changed. The first negative result ends
// the loop; hooks registered before it are not taken off here.
template <unsigned int N>
static int32_t register_group(const ks_builtin_hook (&hooks)[N], uint32_t type,
			      const char *group)
{
	for (const ks_builtin_hook &h : hooks) {
		int32_t r = ks_reg_hook(h.fn, type);
		if (r < 0) {
			kern_log(KS_LOGLEVEL_ERR, "%s : Reg hook failed:%s.\n",
				 group, h.name);
			return r;
		}
	}
	return 0;
}

static int32_t shared_register_hook_once(void)
{
	return register_group(once_hooks, KS_HOOK_ONCE,
			      "shared_register_hook_once");
}

static int32_t shared_register_hook_per_task(void)
{
	return register_group(per_task_hooks, KS_HOOK_PER_TASK,
			      "shared_register_hook_per_task");
}

static int32_t shared_register_hook_per_cpu(void)
{
	return register_group(per_cpu_hooks, KS_HOOK_PER_CPU,
			      "shared_register_hook_per_cpu");
}

// If hook_module_list cannot be registered, the log names shared_register_hook_once with that
// hook, then this function with register_hook_once, then register_hook_for_ks_core. The later
// groups are not tried.
static int32_t shared_register_hook_for_ks_core(void)
{
	static const char self[] = "shared_register_hook_for_ks_core";
	int32_t r = shared_register_hook_once();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR, "%s : register_hook_once failed.\n",
			 self);
		return r;
	}
	r = shared_register_hook_per_task();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : register_hook_per_task failed.\n", self);
		return r;
	}
	r = shared_register_hook_per_cpu();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : register_hook_per_cpu failed.\n", self);
		return r;
	}
	return 0;
}

// The shared hooks are registered before the architecture's, so on each chain the architecture's
// blocks come after them. An architecture that does not supply a step gets a default returning 0,
// which passes here as success. The first negative code is handed to the caller unchanged.
int32_t register_hook_for_ks_core(void)
{
	static const char self[] = "register_hook_for_ks_core";
	int32_t r = shared_register_hook_for_ks_core();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : shared_register_hook_for_ks_core failed.\n",
			 self);
		return r;
	}
	r = arch_register_hook_once();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR, "%s : register_hook_once failed.\n",
			 self);
		return r;
	}
	r = arch_register_hook_per_task();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : Reg hook failed: register_hook_per_task.\n",
			 self);
		return r;
	}
	r = arch_register_hook_per_cpu();
	if (r < 0) {
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : Reg hook failed: register_hook_per_cpu.\n",
			 self);
		return r;
	}
	return 0;
}
