/* The host services of the simulated kernel: module list, console level,
 * lock-up diagnostics, the task-list lock, identification strings and
 * kern_strlcpy. */
#include "services.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_module_info.h"
#include "sim_internal.h"
#include "task_extra.h"

namespace sim
{

namespace
{

/* What the kernel's detectors say of a flagged task, in the Linux host's
 * lines: a soft lockup past the threshold (twice the watchdog threshold),
 * a hung task past the hung-task timeout. */
constexpr unsigned int k_softlockup_seconds = 23;
// Only printed: no time is measured, and the task's soft_locked flag alone decides whether the
// line appears.
constexpr unsigned int k_softlockup_threshold = 20;
constexpr unsigned int k_hung_task_seconds = 123;
constexpr unsigned int k_hung_task_timeout = 120;

// The top bit of tasklist_word marks a writer and the lower 31 bits count readers, so one atomic
// word holds both: 0x80000002 is a writer flag with two readers.
constexpr uint32_t k_tasklist_writer = 0x80000000u;

struct module_list_state {
	std::mutex lock;
	std::vector<module_entry> modules = default_module_list();
};

// Built on first use and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
module_list_state &modules()
{
	static module_list_state *m = new module_list_state();
	return *m;
}

std::atomic<int> lsmod_result{0};
std::atomic<unsigned int> lsmod_count{0};
// -1 until the first lsmod_print() after a reset.
std::atomic<int> lsmod_last_dying{-1};

std::atomic<int> console{k_default_console_level};
std::atomic<unsigned int> console_count{0};

std::atomic<uint32_t> tasklist_word{0};
std::atomic<unsigned int> trylock_count{0};
std::atomic<unsigned int> trylock_failed{0};
std::atomic<unsigned int> put_count{0};

// Includes the terminating NUL, so at most 64 characters of text fit.
constexpr size_t k_uts_len = 65;
char uts_release[k_uts_len] = "5.10.0-vorn";
char uts_version[k_uts_len] = "#1 SMP PREEMPT Tue Dec 22 12:00:00 UTC 2026";

module_record the_module = {KS_MODULE_NAME};

// Longer text is cut without an error: of 70 characters the first 64 are kept, and the NUL goes to
// index 64.
void copy_uts(char *dst, const std::string &src)
{
	size_t n = src.size() < k_uts_len - 1 ? src.size() : k_uts_len - 1;
	memcpy(dst, src.data(), n);
	dst[n] = '\0';
}

// The leading space belongs to the text, so a module without users ends its line right after the
// count, while users a and b give "2 a,b".
std::string users_text(const module_entry &m)
{
	std::string text;
	for (size_t i = 0; i < m.users.size(); i++)
		text += (i ? "," : " ") + m.users[i];
	return text;
}

} // namespace

// Clearing tasklist_word drops the writer flag and the readers together, so no reader may still
// hold the lock: its put_tasklist_lock() would then be reported as a BUG.
void reset_services()
{
	set_module_list(default_module_list());
	lsmod_result.store(0);
	lsmod_count.store(0);
	lsmod_last_dying.store(-1);
	console.store(k_default_console_level);
	console_count.store(0);
	tasklist_word.store(0);
	trylock_count.store(0);
	trylock_failed.store(0);
	put_count.store(0);
	fail_snprintf_s(0);
	set_uts(k_default_uts_release, k_default_uts_version);
}

std::vector<module_entry> default_module_list()
{
	return {
		{KS_MODULE_NAME, 36864, {}},
		{"vorn_zarn", 24576, {KS_MODULE_NAME}},
		{KS_MODULE_DEPENDS, 16384, {KS_MODULE_NAME}},
	};
}

void set_module_list(const std::vector<module_entry> &list)
{
	module_list_state &m = modules();
	std::lock_guard<std::mutex> guard(m.lock);
	m.modules = list;
}

void set_lsmod_result(int result)
{
	lsmod_result.store(result);
}

unsigned int lsmod_calls()
{
	return lsmod_count.load();
}

int last_lsmod_dying()
{
	return lsmod_last_dying.load();
}

const module_record *this_module_record()
{
	return &the_module;
}

int console_level()
{
	return console.load();
}

unsigned int console_level_calls()
{
	return console_count.load();
}

// Changes the flag bit alone. Readers already in keep their count and can still leave; only new
// trylocks are refused.
void set_tasklist_busy(bool busy)
{
	if (busy)
		tasklist_word.fetch_or(k_tasklist_writer);
	else
		tasklist_word.fetch_and(~k_tasklist_writer);
}

int tasklist_readers()
{
	return (int)(tasklist_word.load() & ~k_tasklist_writer);
}

unsigned int tasklist_trylocks()
{
	return trylock_count.load();
}

unsigned int tasklist_trylock_failures()
{
	return trylock_failed.load();
}

unsigned int tasklist_puts()
{
	return put_count.load();
}

// The buffers are overwritten in place, so a pointer got earlier from kern_uts_release() shows the
// new text. They are plain arrays without a lock; call this while no other thread reads them.
void set_uts(const std::string &release, const std::string &version)
{
	copy_uts(uts_release, release);
	copy_uts(uts_version, version);
}

} // namespace sim

/* ---- the host services -------------------------------------------------- */

int lsmod_print(int dying)
{
	sim_interrupt_point(SIM_POINT_CALL);
	// Recorded before the injected result is looked at, so calls made to fail are counted too.
	sim::lsmod_count.fetch_add(1);
	sim::lsmod_last_dying.store(dying);
	int result = sim::lsmod_result.load();
	if (result != 0)
		return result;

	// Copied under the lock and printed after it is released, so sim_host_print() doesn't run with
	// the list locked.
	std::vector<sim::module_entry> list;
	{
		sim::module_list_state &m = sim::modules();
		std::lock_guard<std::mutex> guard(m.lock);
		list = m.modules;
	}
	sim_host_print("Module                  Size  Used by\n");
	for (const sim::module_entry &e : list)
		sim_host_print("%-19s %8u  %zu%s\n", e.name.c_str(), e.size,
			       e.users.size(), sim::users_text(e).c_str());
	return 0;
}

// Any level is stored as given, and before the count goes up, so a thread that sees the new count
// also finds the level set.
int set_console_level(int level)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::console.store(level);
	sim::console_count.fetch_add(1);
	return 0;
}

int show_softlockup_info(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "show_softlockup_info"))
		return -KS_EINVAL;
	// Counts each call for a usable task, flagged or not; an unusable one was turned away above,
	// before extra is touched.
	t->extra->softlockup_calls.fetch_add(1);
	if (t->extra->soft_locked.load())
		sim_host_print("softlockup: [pid %d] [%s] CPU#%u stuck for "
			       "%us (threshold %us)\n",
			       t->pid, t->comm, t->cpu,
			       sim::k_softlockup_seconds,
			       sim::k_softlockup_threshold);
	return 0;
}

int show_ilockdep_info(struct task_struct *t)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (!sim::task_usable(t, "show_ilockdep_info"))
		return -KS_EINVAL;
	// Counted before the hung flag is tested, so a silent call still shows up in the counter.
	t->extra->ilockdep_calls.fetch_add(1);
	if (t->extra->hung.load())
		sim_host_print("hung task: [pid %d] [%s] blocked for more than "
			       "%us (timeout %us)\n",
			       t->pid, t->comm, sim::k_hung_task_seconds,
			       sim::k_hung_task_timeout);
	return 0;
}

int get_tasklist_trylock(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::trylock_count.fetch_add(1);
	// A failed exchange reloads word, so the writer flag is tested again on every round. Only the
	// flag makes this fail; contention between readers just repeats the loop.
	uint32_t word = sim::tasklist_word.load(std::memory_order_relaxed);
	do {
		if (word & sim::k_tasklist_writer) {
			sim::trylock_failed.fetch_add(1);
			return 0;
		}
	} while (!sim::tasklist_word.compare_exchange_weak(
		word, word + 1, std::memory_order_acquire,
		std::memory_order_relaxed));
	return 1;
}

void put_tasklist_lock(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	uint32_t word = sim::tasklist_word.load(std::memory_order_relaxed);
	do {
		// The flag is masked out, so a word with only the writer bit counts as no reader. Without
		// this check, 0 - 1 would wrap to 0xffffffff and set the writer flag too. A normal release
		// under a flagged writer takes 0x80000002 to 0x80000001.
		if ((word & ~sim::k_tasklist_writer) == 0) {
			sim_bug("BUG: put_tasklist_lock() without the "
				"task-list "
				"lock held\n");
			return;
		}
	} while (!sim::tasklist_word.compare_exchange_weak(
		word, word - 1, std::memory_order_release,
		std::memory_order_relaxed));
	// Reached only after a real release; an unbalanced call has returned above uncounted.
	sim::put_count.fetch_add(1);
}

const char *kern_uts_release(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::uts_release;
}

const char *kern_uts_version(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return sim::uts_version;
}

struct module *kern_this_module(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	/* The core only hands the pointer on; what it points to is the
	 * simulator's own record. */
	return reinterpret_cast<struct module *>(&sim::the_module);
}

// Returns the full length of src, which must be terminated, so a result of size or more means the
// text was cut: "abcdef" with size 4 stores "abc" and returns 6. With size 0 nothing is written to
// dst.
size_t kern_strlcpy(char *dst, const char *src, size_t size)
{
	sim_interrupt_point(SIM_POINT_CALL);
	size_t len = strlen(src);
	if (size) {
		size_t n = len >= size ? size - 1 : len;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}
