/* Loading and unloading the module in the simulated machine, the fresh
 * per-load state the kernel's loader gives a module, and its modinfo. */
#include "loader.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_module_info.h"
#include "ks_params.h"
#include "sim_internal.h"

/* The bounds the linker gives the section of per-load state. Weak, so that
 * a core with nothing marked still links (both are then null). */
extern "C" char __start_ks_module_state[] __attribute__((weak));
extern "C" char __stop_ks_module_state[] __attribute__((weak));

namespace sim
{

namespace
{

struct state_section {
	char *start;
	size_t size;
};

state_section section()
{
	if (!__start_ks_module_state || !__stop_ks_module_state)
		return {nullptr, 0};
	return {__start_ks_module_state,
		static_cast<size_t>(__stop_ks_module_state -
				    __start_ks_module_state)};
}

/* The section as the process started with it: what a fresh .data/.bss
 * holds. */
const std::vector<char> &pristine_image()
{
	static const std::vector<char> image = [] {
		state_section s = section();
		return std::vector<char>(s.start, s.start + s.size);
	}();
	return image;
}

/* Taken before main(), before any load could change the section. */
[[maybe_unused]] const bool image_taken = !pristine_image().empty();

std::mutex load_lock;
bool loaded = false;
int loaded_on = -1;
/* The references the module holds on itself; a new load starts at 0. */
std::atomic<int> refs{0};
/* The code of the module loaded or being loaded now (0: none), and the
 * number the next load's code gets. What was handed the kernel under an
 * older number points into freed memory. */
std::atomic<unsigned long> live_text{0};
unsigned long next_text = 1;

int pick_cpu(int cpu)
{
	std::vector<int> cpus = online_cpus();
	if (cpu == k_default_load_cpu)
		return cpus.empty() ? -1 : cpus.front();
	for (int c : cpus)
		if (c == cpu)
			return cpu;
	return -1;
}

std::string join_args(const std::vector<std::string> &args)
{
	std::string text;
	for (const std::string &a : args) {
		if (!text.empty())
			text += ' ';
		text += a;
	}
	return text;
}

/* do_init_module() of the kernel: a positive result is not an error. */
int init_as_the_kernel_does()
{
	int r = vorn_snapshot_init();
	if (r > 0) {
		kern_log(KS_LOGLEVEL_WARNING,
			 "%s: '%s'->init suspiciously returned %d, it should "
			 "follow 0/-E convention\n"
			 "%s: loading module anyway...\n",
			 "do_init_module", KS_MODULE_NAME, r, "do_init_module");
		r = 0;
	}
	return r;
}

const char *type_text(ks_param_type type)
{
	switch (type) {
	case KS_PARAM_UINT:
		return "uint";
	case KS_PARAM_ULONG:
		return "ulong";
	case KS_PARAM_BOOL:
		return "bool";
	}
	return "unknown";
}

} // namespace

void restore_module_state()
{
	const std::vector<char> &image = pristine_image();
	state_section s = section();
	if (s.size && s.size == image.size())
		memcpy(s.start, image.data(), s.size);
}

size_t module_state_size()
{
	return section().size;
}

int load_module(const std::vector<std::string> &args, int cpu,
		std::chrono::milliseconds timeout)
{
	std::lock_guard<std::mutex> guard(load_lock);
	if (loaded)
		return -KS_EEXIST;
	int on = pick_cpu(cpu);
	if (on < 0)
		return -KS_ENODEV;

	restore_module_state();
	refs.store(0, std::memory_order_relaxed);
	live_text.store(next_text++, std::memory_order_release);
	auto result = std::make_shared<int>(0);
	std::string text = join_args(args);
	bool ran = run_on(
		on,
		[result, text] {
			int r = parse_module_params(text);
			*result = r < 0 ? r : init_as_the_kernel_does();
		},
		timeout);
	if (!ran)
		return k_load_timed_out;
	if (*result == 0) {
		loaded = true;
		loaded_on = on;
	} else {
		/* A failed load's memory is freed at once. */
		live_text.store(0, std::memory_order_release);
	}
	return *result;
}

int unload_module(std::chrono::milliseconds timeout)
{
	std::lock_guard<std::mutex> guard(load_lock);
	if (!loaded)
		return k_not_loaded;
	if (refs.load(std::memory_order_acquire) != 0)
		return k_module_in_use;
	bool ran = run_on(
		loaded_on, [] { vorn_snapshot_exit(); }, timeout);
	loaded = false;
	loaded_on = -1;
	live_text.store(0, std::memory_order_release);
	return ran ? 0 : k_load_timed_out;
}

bool module_loaded()
{
	std::lock_guard<std::mutex> guard(load_lock);
	return loaded;
}

void forget_module()
{
	std::lock_guard<std::mutex> guard(load_lock);
	loaded = false;
	loaded_on = -1;
	refs.store(0, std::memory_order_relaxed);
	live_text.store(0, std::memory_order_release);
}

int module_refs()
{
	return refs.load(std::memory_order_acquire);
}

std::string unload_result_text(int result)
{
	const std::string name = KS_MODULE_NAME;
	switch (result) {
	case 0:
		return "";
	case k_not_loaded:
		return "Module " + name + " is not currently loaded";
	case k_module_in_use:
		return "Module " + name + " is in use";
	case k_load_timed_out:
		return "exit of " + name + " did not return";
	}
	return "could not unload " + name + ": " + std::to_string(result);
}

module_info modinfo()
{
	module_info info;
	info.name = KS_MODULE_NAME;
	info.license = KS_MODULE_LICENSE;
	info.version = KS_MODULE_VERSION;
	info.description = KS_MODULE_DESCRIPTION;
	info.depends = KS_MODULE_DEPENDS;
	info.import_ns = KS_SYMBOL_NAMESPACE;
	for (const ks_param_info &p : ks_param_table)
		info.params.push_back(modinfo_param{p.name, type_text(p.type),
						    p.perm, p.description});
	return info;
}

std::string modinfo_text()
{
	module_info info = modinfo();
	std::string out;
	auto line = [&out](const char *key, const std::string &value) {
		std::string k = std::string(key) + ":";
		k.resize(16, ' ');
		out += k + value + "\n";
	};
	line("version", info.version);
	line("description", info.description);
	line("license", info.license);
	line("import_ns", info.import_ns);
	line("depends", info.depends);
	line("name", info.name);
	for (const modinfo_param &p : info.params)
		line("parm",
		     p.name + ":" + p.description + " (" + p.type + ")");
	return out;
}

} // namespace sim

unsigned long sim_module_text()
{
	return sim::live_text.load(std::memory_order_acquire);
}

bool sim_module_text_freed(unsigned long text)
{
	return text != 0 &&
	       text != sim::live_text.load(std::memory_order_acquire);
}

extern "C" void kern_module_get(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::refs.fetch_add(1, std::memory_order_relaxed);
}

/* module_put(): WARN_ON(ret < 0) on a put without its get. */
extern "C" void kern_module_put(void)
{
	sim_interrupt_point(SIM_POINT_CALL);
	int left = sim::refs.fetch_sub(1, std::memory_order_release) - 1;
	if (left < 0) {
		sim::refs.fetch_add(1, std::memory_order_relaxed);
		sim_bug("WARNING: module_put: %s has no reference to drop",
			KS_MODULE_NAME);
	}
}
