/* The simulated module loader: loads vorn_snapshot into the active machine
 * as the kernel's module loader does.
 *
 * A load gives the module fresh state: every core variable marked
 * KS_MODULE_STATE (the ELF section "ks_module_state") is put back to the
 * image it had when the process started, so the defaults of the
 * parameters and every per-load counter start again. Then the parameters
 * are parsed against ks_param_table with the kernel's rules (the argument
 * string split as the kernel's next_arg() does, '-' and '_' alike in
 * names, kstrtouint()/kstrtoul() with base 0 for numbers, kstrtobool()
 * for bools, a bare bool name meaning true), an invalid value logged at
 * error level with the kernel's text and failing the load with its error,
 * an unknown name logged at warning level and ignored. Last,
 * vorn_snapshot_init() runs on the loading CPU in process context and its
 * result is the load's. Unloading runs vorn_snapshot_exit() on the same
 * CPU.
 *
 * As the kernel's delete_module() does, an unload is refused while the
 * module holds references on itself (kern_module_get()): exit does not
 * run and the module stays loaded. Each load is a new module with no
 * references. Its code is "freed" once the module is gone (unloaded, or a
 * load that failed): a cross-CPU call or fast-interrupt handler the module
 * handed the kernel and that still runs after that is a BUG, the oops the
 * kernel would give for an instruction fetch from freed module memory. */
#ifndef SIM_LOADER_H
#define SIM_LOADER_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "machine.h"

namespace sim
{

/* The load's CPU when none is given: the lowest online CPU (CPU 0 on any
 * machine that has it). */
constexpr int k_default_load_cpu = -1;
/* What load_module() returns when init did not finish in time. */
constexpr int k_load_timed_out = -110;
/* What unload_module() returns when the module is not loaded. */
constexpr int k_not_loaded = -2;
/* What unload_module() returns while the module holds references:
 * delete_module()'s -EWOULDBLOCK (try_stop_module() in kernel/module.c of
 * 5.10, kernel/module/main.c of 6.1), which rmmod reports as "Module
 * vorn_snapshot is in use". */
constexpr int k_module_in_use = -11;

/* Loads with the arguments as insmod passes them: each string may hold
 * several "name=value" or bare "name" words; they are joined with spaces.
 * Returns 0 or the negative error of the parameters or of init. -17 when
 * the module is loaded already; -19 when cpu is not online. */
int load_module(const std::vector<std::string> &args = {},
		int cpu = k_default_load_cpu,
		std::chrono::milliseconds timeout = k_default_timeout);
int unload_module(std::chrono::milliseconds timeout = k_default_timeout);
bool module_loaded();
/* Forgets a load without running exit (a test that left the machine in
 * no state to run it); its references go with it. */
void forget_module();
/* References the loaded module holds on itself now. */
int module_refs();
/* What rmmod prints for an unload_module() result ("" for success). */
std::string unload_result_text(int result);

/* The parameter step alone, on the calling thread: parses args into the
 * parameter variables as a load would, with the same log records, and
 * returns 0 or the error. Nothing is restored first. */
int parse_module_params(const std::string &args);

/* Puts the module's state back to its image at process start. */
void restore_module_state();
size_t module_state_size();

/* ---- modinfo ------------------------------------------------------------- */

struct modinfo_param {
	std::string name;
	std::string type; /* as modinfo prints it: uint, ulong, bool */
	unsigned int perm;
	std::string description;
};

struct module_info {
	std::string name;
	std::string license;
	std::string version;
	std::string description;
	std::string depends;
	std::string import_ns;
	std::vector<modinfo_param> params;
};

module_info modinfo();
/* The same as the modinfo program prints it ("key:" padded to 16
 * columns, one "parm:" line per parameter as "name:description (type)"). */
std::string modinfo_text();

} // namespace sim

#endif /* SIM_LOADER_H */
