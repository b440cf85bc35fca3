/* The text symbol table of the simulated kernel and "%pS" for it.
 *
 * The functions are the ones a 32-bit PowerPC 5.10 kernel shows in the
 * stack traces of sleeping, running and dying tasks, in link order of
 * their source directories. Addresses are assigned in table order from
 * k_text_start, each function 4-byte aligned as PowerPC instructions
 * are. The call site inside each function is derived from its name, so
 * every frame of one function returns to the same place. */
#include "symbols.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "host_meter.h"
#include "sim_internal.h"

namespace sim
{

namespace
{

struct symbol_def {
	const char *name;
	uint32_t size;
	int call_offset; /* -1: derived from the name */
};

constexpr symbol_def k_defs[] = {
	/* arch/powerpc/kernel: head, entry, process, idle, smp, signal */
	{"start_here", 0x1f4, -1},
	{"__secondary_start", 0x64, -1},
	{"ret_from_fork", 0x1c, -1},
	{"ret_from_kernel_thread", 0x28, 0x14},
	{"ret_from_syscall", 0x170, 0},
	{"handle_page_fault", 0x30, -1},
	{"ret_from_except", 0x1b0, -1},
	{"__switch_to", 0xe4, -1},
	{"arch_cpu_idle", 0x78, -1},
	{"sim_cpu_spin", 0x40, -1},
	{"start_secondary", 0x2a8, -1},
	{"do_signal", 0x2d8, -1},
	{"do_notify_resume", 0x1ac, -1},
	/* init */
	{"rest_init", 0xc4, -1},
	{"start_kernel", 0x6f0, -1},
	/* kernel */
	{"kernel_clone", 0x3a8, -1},
	{"kernel_thread", 0x50, -1},
	{"do_exit", 0x8d8, -1},
	{"do_group_exit", 0xa4, -1},
	{"sys_exit_group", 0x18, -1},
	{"do_wait", 0x2f4, -1},
	{"kernel_wait4", 0xf4, -1},
	{"sys_wait4", 0xc8, -1},
	{"__do_softirq", 0x308, -1},
	{"run_ksoftirqd", 0x58, -1},
	{"cpuhp_invoke_callback", 0x304, -1},
	{"cpuhp_thread_fun", 0x1cc, -1},
	{"ptrace_stop", 0x2a0, -1},
	{"do_signal_stop", 0x2b8, -1},
	{"get_signal", 0x8f4, -1},
	{"process_one_work", 0x3c8, -1},
	{"worker_thread", 0x4c0, -1},
	{"rescuer_thread", 0x3e4, -1},
	{"kthread_worker_fn", 0x1fc, -1},
	{"kthread_parkme", 0x34, -1},
	{"kthread", 0x184, -1},
	{"create_kthread", 0x54, -1},
	{"kthreadd", 0x1e4, -1},
	{"smpboot_thread_fn", 0x22c, -1},
	{"do_task_dead", 0x5c, -1},
	{"do_idle", 0x1fc, -1},
	{"cpu_startup_entry", 0x28, -1},
	{"bit_wait_io", 0x68, -1},
	{"__wait_on_bit", 0xcc, -1},
	{"out_of_line_wait_on_bit", 0x94, -1},
	{"force_qs_rnp", 0x1f0, -1},
	{"rcu_gp_fqs_loop", 0x3b8, -1},
	{"rcu_gp_kthread", 0xf4, -1},
	{"msleep", 0x48, -1},
	{"schedule_timeout_uninterruptible", 0x28, -1},
	{"do_nanosleep", 0x160, -1},
	{"hrtimer_nanosleep", 0xc8, -1},
	{"sys_nanosleep", 0xb8, -1},
	{"futex_wait_queue_me", 0x114, -1},
	{"futex_wait", 0x1d8, -1},
	{"do_futex", 0x1c4, -1},
	{"sys_futex", 0x178, -1},
	{"check_hung_uninterruptible_tasks", 0x2fc, -1},
	{"watchdog", 0x5dc, -1},
	{"multi_cpu_stop", 0x1a0, -1},
	{"cpu_stopper_thread", 0x104, -1},
	/* mm */
	{"wait_on_page_bit_common", 0x2d4, -1},
	{"generic_file_buffered_read", 0x6a8, -1},
	{"generic_file_read_iter", 0x148, -1},
	{"generic_perform_write", 0x1c0, -1},
	{"generic_file_write_iter", 0xc4, -1},
	{"oom_reap_task", 0x11c, -1},
	{"oom_reaper", 0x134, -1},
	{"shrink_node", 0x6a0, -1},
	{"balance_pgdat", 0x48c, -1},
	{"kswapd_try_to_sleep", 0x2a8, -1},
	{"kswapd", 0x1e0, -1},
	{"vmstat_update", 0x64, -1},
	/* fs */
	{"vfs_read", 0x1a0, -1},
	{"vfs_write", 0x1f8, -1},
	{"ksys_read", 0xd4, -1},
	{"sys_read", 0x18, -1},
	{"ksys_write", 0xd4, -1},
	{"sys_write", 0x18, -1},
	{"pipe_read", 0x3fc, -1},
	{"path_openat", 0x894, -1},
	{"do_filp_open", 0xb4, -1},
	{"do_sys_openat2", 0x9c, -1},
	{"sys_openat", 0x84, -1},
	{"do_select", 0x5a4, -1},
	{"core_sys_select", 0x2f4, -1},
	{"sys_select", 0x84, -1},
	{"do_sys_poll", 0x3a0, -1},
	{"sys_poll", 0xe4, -1},
	{"ep_poll", 0x36c, -1},
	{"do_epoll_wait", 0xf8, -1},
	{"sys_epoll_wait", 0x18, -1},
	{"proc_reg_write", 0x9c, -1},
	{"kjournald2", 0x260, -1},
	{"jbd2_journal_commit_transaction", 0x1a08, -1},
	/* drivers */
	{"devtmpfs_work_loop", 0x2a0, -1},
	{"handle_create", 0x1a0, -1},
	{"devtmpfsd", 0x74, -1},
	{"flush_to_ldisc", 0xe8, -1},
	{"n_tty_read", 0x690, -1},
	{"tty_read", 0x11c, -1},
	{"__handle_sysrq", 0x17c, -1},
	{"write_sysrq_trigger", 0x70, -1},
	/* net */
	{"sock_recvmsg", 0x68, -1},
	{"__sys_recvfrom", 0x128, -1},
	{"sys_recvfrom", 0x34, -1},
	{"sk_wait_data", 0x134, -1},
	{"tcp_recvmsg", 0x7f0, -1},
	{"inet_recvmsg", 0xf0, -1},
	{"wait_woken", 0x84, -1},
	/* the scheduler and locking text */
	{"__schedule", 0x6c4, -1},
	{"schedule", 0xd0, -1},
	{"schedule_idle", 0x48, -1},
	{"preempt_schedule_common", 0x58, -1},
	{"_cond_resched", 0x5c, -1},
	{"preempt_schedule_irq", 0x7c, -1},
	{"io_schedule", 0x54, -1},
	{"schedule_preempt_disabled", 0x38, -1},
	{"schedule_timeout", 0x170, -1},
	{"schedule_hrtimeout_range_clock", 0x148, -1},
	{"__mutex_lock", 0x4e8, -1},
	{"__mutex_lock_slowpath", 0x28, -1},
	{"mutex_lock", 0x5c, -1},
};

constexpr size_t k_count = sizeof(k_defs) / sizeof(k_defs[0]);

/* FNV-1a: a fixed spread of call sites over the functions. */
constexpr uint32_t name_hash(const char *s)
{
	uint32_t h = 2166136261u;
	for (; *s; s++)
		h = (h ^ (unsigned char)*s) * 16777619u;
	return h;
}

constexpr uint32_t derived_call_offset(const symbol_def &d)
{
	uint32_t words = d.size / 4;
	if (words < 3)
		return 4;
	/* Not the first instruction (a call has set up the frame) and not
	 * the last (something follows the return). */
	return 4 * (1 + name_hash(d.name) % (words - 2));
}

constexpr std::array<symbol, k_count> build_table()
{
	std::array<symbol, k_count> t{};
	uint32_t at = k_text_start;
	for (size_t i = 0; i < k_count; i++) {
		const symbol_def &d = k_defs[i];
		t[i].name = d.name;
		t[i].address = at;
		t[i].size = d.size;
		t[i].call_offset = d.call_offset >= 0 ? (uint32_t)d.call_offset
						      : derived_call_offset(d);
		at += (d.size + 3) & ~3u;
	}
	return t;
}

constexpr std::array<symbol, k_count> k_table = build_table();

static_assert(k_table[k_count - 1].address + k_table[k_count - 1].size >
		      k_text_start,
	      "the text fits the 32-bit address space");

constexpr bool sizes_are_words()
{
	for (const symbol_def &d : k_defs)
		if (d.size % 4 != 0 || d.size < 8)
			return false;
	return true;
}
static_assert(sizes_are_words(), "functions are whole instructions");

bool names_equal(const char *a, std::string_view b)
{
	return b.size() == strlen(a) && memcmp(a, b.data(), b.size()) == 0;
}

} // namespace

const symbol *symbol_at(unsigned long addr)
{
	const symbol *end = k_table.data() + k_count;
	const symbol *next = std::upper_bound(
		k_table.data(), end, addr,
		[](unsigned long a, const symbol &s) { return a < s.address; });
	if (next == k_table.data())
		return nullptr;
	const symbol *s = next - 1;
	if (addr - s->address >= s->size)
		return nullptr;
	return s;
}

const symbol *find_symbol(std::string_view name)
{
	/* Frames are laid by name, thousands per task set: look names up
	 * in an index sorted by name. */
	static const std::array<const symbol *, k_count> by_name = [] {
		std::array<const symbol *, k_count> index{};
		for (size_t i = 0; i < k_count; i++)
			index[i] = &k_table[i];
		std::sort(index.begin(), index.end(),
			  [](const symbol *a, const symbol *b) {
				  return strcmp(a->name, b->name) < 0;
			  });
		return index;
	}();
	auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
				   [](const symbol *s, std::string_view n) {
					   return std::string_view(s->name) < n;
				   });
	if (it == by_name.end() || !names_equal((*it)->name, name))
		return nullptr;
	return *it;
}

uint32_t symbol_address(std::string_view name)
{
	const symbol *s = find_symbol(name);
	return s ? s->address : 0;
}

uint32_t call_site(std::string_view name)
{
	const symbol *s = find_symbol(name);
	return s ? s->address + s->call_offset : 0;
}

uint32_t pc_inside(std::string_view name)
{
	const symbol *s = find_symbol(name);
	if (!s)
		return 0;
	/* Two instructions past the call site, wrapped inside the body. */
	uint32_t off = s->call_offset + 8;
	if (off >= s->size)
		off = 4;
	return s->address + off;
}

std::vector<symbol> all_symbols()
{
	return std::vector<symbol>(k_table.begin(), k_table.end());
}

} // namespace sim

namespace
{

/* Text that goes into buf as far as it fits, a terminator kept, while len
 * counts all of it, as snprintf() counts. */
struct symbol_text {
	char *buf;
	size_t size;
	size_t len = 0;

	void put(const char *s, size_t n)
	{
		if (len + 1 < size) {
			size_t room = size - 1 - len;
			memcpy(buf + len, s, n < room ? n : room);
		}
		len += n;
	}

	void hex(unsigned long v)
	{
		char digits[2 * sizeof(v)];
		size_t n = 0;
		do {
			digits[sizeof(digits) - ++n] =
				"0123456789abcdef"[v & 15];
			v >>= 4;
		} while (v);
		put("0x", 2);
		put(digits + sizeof(digits) - n, n);
	}

	int end()
	{
		if (size)
			buf[len < size ? len : size - 1] = '\0';
		return (int)len;
	}
};

} // namespace

/* "%pS" is printed for every frame of every trace: written here, without
 * the C library's formatter. */
int sim_format_symbol(char *buf, size_t size, unsigned long addr)
{
	sim::host_meter_scope meter(sim::host_cost::symbols);
	symbol_text out{buf, size};
	const sim::symbol *s = sim::symbol_at(addr);
	if (!s) {
		out.hex(addr);
		return out.end();
	}
	out.put(s->name, strlen(s->name));
	out.put("+", 1);
	out.hex(addr - (unsigned long)s->address);
	out.put("/", 1);
	out.hex((unsigned long)s->size);
	return out.end();
}
