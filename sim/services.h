/* The simulated host's kernel services beyond the region store and the
 * fast interrupt, and the knobs tests turn on them:
 *
 * - lsmod_print() writes a module list through sim_host_print() (to the
 *   log and the calling CPU's selected region) in the form lsmod prints,
 *   from a settable list, and returns a settable result; with a non-zero
 *   result it writes nothing.
 * - set_console_level() records the level.
 * - show_softlockup_info() / show_ilockdep_info() write one line for a
 *   task flagged soft-locked / hung (task_spec, set_soft_locked(),
 *   set_hung()) and nothing for others; the calls are counted per task
 *   (softlockup_calls(), ilockdep_calls() in tasks.h).
 * - The task-list lock is the kernel's reader-writer tasklist_lock taken
 *   for reading: get_tasklist_trylock() fails only while a writer holds
 *   it, which a test arranges with set_tasklist_busy(); a put without a
 *   reader holding it is a BUG.
 * - The release and version strings, kern_this_module() (the record of
 *   vorn_snapshot), kern_strlcpy() and the list integrity checks, which
 *   report corruption as the kernel's WARN does (sim_bug, with the texts
 *   of lib/list_debug.c) and answer false.
 *
 * Settings are changed from a test thread while no CPU uses them; what the
 * services count may be read at any time. */
#ifndef SIM_SERVICES_H
#define SIM_SERVICES_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

/* Back to the defaults below: the default module list and result 0,
 * console level 7, no call counted, the task-list lock free, no
 * snprintf_s() to fail, the default release and version strings. */
void reset_services();

/* ---- module list -------------------------------------------------------- */

struct module_entry {
	std::string name;
	unsigned int size;
	/* The modules that use this one, as lsmod lists them. */
	std::vector<std::string> users;
};

/* vorn_snapshot, then the host's region store vorn_zarn and its
 * bounds-checking module vorn_securec, both used by vorn_snapshot. */
std::vector<module_entry> default_module_list();
void set_module_list(const std::vector<module_entry> &modules);
void set_lsmod_result(int result);
unsigned int lsmod_calls();
/* The dying argument of the last call; -1 before any. */
int last_lsmod_dying();

/* The module record kern_this_module() returns. */
struct module_record {
	char name[56];
};
const module_record *this_module_record();

/* ---- console level ------------------------------------------------------ */

constexpr int k_default_console_level = 7;
int console_level();
unsigned int console_level_calls();

/* ---- task-list lock ----------------------------------------------------- */

/* true: a writer holds the lock, every try fails; false: released. */
void set_tasklist_busy(bool busy);
/* Readers holding the lock now. */
int tasklist_readers();
unsigned int tasklist_trylocks();
unsigned int tasklist_trylock_failures();
unsigned int tasklist_puts();

/* ---- bounds-checking module ---------------------------------------------- */

/* The nth call of snprintf_s() from now fails as a refused request does
 * (-1, nothing formatted); 0 fails none. */
void fail_snprintf_s(unsigned int nth);

/* ---- identification ----------------------------------------------------- */

constexpr const char *k_default_uts_release = "5.10.0-vorn";
constexpr const char *k_default_uts_version =
	"#1 SMP PREEMPT Tue Dec 22 12:00:00 UTC 2026";
/* Cut to 64 characters, as the kernel's utsname fields hold. */
void set_uts(const std::string &release, const std::string &version);

} // namespace sim

#endif /* SIM_SERVICES_H */
