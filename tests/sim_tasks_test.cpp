/* The simulated host's tasks and stacks: the lists the task walk follows,
 * reference counting, the frames laid down and the walks over them, the
 * fault-tolerant read, the current task and the frame a fast interrupt
 * saves, and the generated task sets. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "klog.h"
#include "ks_frame.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "machine.h"
#include "region_store.h"
#include "services.h"
#include "sim_fixture.h"
#include "stack_area.h"
#include "symbols.h"
#include "tasks.h"
#include "timeofday.h"

namespace
{

/* A fresh task set, log and BUG list; fails on any BUG left untaken. */
class sim_tasks : public ::testing::Test
{
      protected:
	// The count reset_tasks() returns is dropped here, so references leaked by an earlier test are
	// not charged to the one about to start.
	void SetUp() override
	{
		sim::reset_tasks();
		sim::reset_services();
		sim::clear_log();
		sim::clear_bugs();
	}

	void TearDown() override
	{
		// A test that provokes a BUG on purpose must consume it with take_bugs(). Whatever is
		// still listed here fails the test.
		for (const std::string &b : sim::bugs())
			ADD_FAILURE() << "unexpected BUG: " << b;
		// Undone before the set is reset, so the next test does not start with a current task that
		// belonged to this one.
		sim::set_thread_current(nullptr);
		// reset_tasks() returns the references held beyond the set's own, so a nonzero result
		// means a get without its put.
		EXPECT_EQ(sim::reset_tasks(), 0u) << "references left on tasks";
	}
};

// Only name, state and wait path are set. With the wait path left automatic the simulator picks
// the call chain itself, as the later entries of chain_cases() rely on.
sim::task_spec user(const std::string &comm, int32_t state,
		    sim::wait_path wait = sim::wait_path::automatic)
{
	sim::task_spec s;
	s.comm = comm;
	s.state = state;
	s.wait = wait;
	return s;
}

// The kind is set explicitly because the chain test looks at it to choose between
// add_kernel_thread() and add_process().
sim::task_spec kernel(const std::string &comm, int32_t state)
{
	sim::task_spec s;
	s.comm = comm;
	s.kind = sim::task_kind::kernel;
	s.state = state;
	return s;
}

// Copies the texts, trailing newlines included, so the result stays valid after a later
// clear_log().
std::vector<std::string> log_texts()
{
	std::vector<std::string> texts;
	for (const sim::log_record &r : sim::log_records())
		texts.push_back(r.text);
	return texts;
}

// One printed frame: its stack pointer, its return address, and the symbol as
// "name+0xoffset/0xsize".
struct trace_line {
	uint32_t sp;
	uint32_t lr;
	std::string symbol;
};

/* The stack printer's output since the log was cleared: "Call Trace:\n"
 * first, then one parsed line per frame. */
std::vector<trace_line> printed_trace()
{
	std::vector<std::string> texts = log_texts();
	std::vector<trace_line> lines;
	// The ASSERT macros return without a value, so they cannot be used in a function with a
	// result. The explicit return below keeps texts[0] from being read on an empty log.
	EXPECT_FALSE(texts.empty());
	if (texts.empty())
		return lines;
	EXPECT_EQ(texts[0], "Call Trace:\n");
	for (size_t i = 1; i < texts.size(); i++) {
		unsigned int sp = 0, lr = 0;
		char sym[128] = "";
		// The width 127 leaves room for the terminating zero in sym. A line that does not parse
		// fails the check but is still pushed, so the number of frames stays that of the log.
		int n = sscanf(texts[i].c_str(), "[%8x] [%8x] %127s", &sp, &lr,
			       sym);
		EXPECT_EQ(n, 3) << texts[i];
		EXPECT_EQ(texts[i].back(), '\n');
		lines.push_back({sp, lr, sym});
	}
	return lines;
}

// Builds the text the printer should give for an address. 0x24 bytes into a function of 0x170
// bytes reads "name+0x24/0x170", and an address in no symbol gives "?".
std::string symbol_text(uint32_t addr)
{
	const sim::symbol *s = sim::symbol_at(addr);
	if (!s)
		return "?";
	char buf[128];
	snprintf(buf, sizeof(buf), "%s+0x%x/0x%x", s->name, addr - s->address,
		 s->size);
	return buf;
}

// Cuts each symbol at its first '+'. Without one, find() gives npos and substr() keeps the whole
// text, so "?" comes through unchanged.
std::vector<std::string> names_of(const std::vector<trace_line> &lines)
{
	std::vector<std::string> names;
	for (const trace_line &l : lines)
		names.push_back(l.symbol.substr(0, l.symbol.find('+')));
	return names;
}

/* ---- the process and thread lists ------------------------------------ */

TEST_F(sim_tasks, task_walk_visits_every_thread_leader_first_never_init)
{
	// Pids are handed out in order of creation: the three threads of alpha get 1 to 3, the kworker
	// 4, beta 5 and beta-io 6. A thread keeps its leader's pid as tgid, hence 5 for beta-io.
	task_struct *a =
		sim::add_process(user("alpha", sim::k_task_interruptible), 3);
	task_struct *k =
		sim::add_kernel_thread(kernel("kworker/0:1", sim::k_task_idle));
	task_struct *b = sim::add_process(user("beta", sim::k_task_running));
	task_struct *b2 = sim::add_thread(
		b, user("beta-io", sim::k_task_uninterruptible));

	/* The walk as the collection pass does it. */
	std::vector<int> pids;
	std::vector<int> tgids;
	struct task_struct *init = kern_init_task();
	// Bounds the walk, so lists linked wrongly fail the test instead of hanging it.
	int guard = 0;
	// The outer loop steps from leader to leader and ends on coming back to init, which is
	// therefore not visited. The inner one goes round the threads of one process. It tests at the
	// end because a process with a single thread links to itself and must still be seen once.
	for (struct task_struct *p = kern_next_task(init); p != init;
	     p = kern_next_task(p)) {
		struct task_struct *t = p;
		do {
			pids.push_back(kern_task_pid(t));
			tgids.push_back(kern_task_tgid(t));
			t = kern_next_thread(t);
			ASSERT_LT(++guard, 100) << "the lists do not close";
		} while (t != p);
	}
	EXPECT_EQ(pids, (std::vector<int>{1, 2, 3, 4, 5, 6}));
	EXPECT_EQ(tgids, (std::vector<int>{1, 1, 1, 4, 5, 5}));
	EXPECT_EQ(kern_task_pid(a), 1);
	EXPECT_EQ(kern_task_pid(k), 4);
	EXPECT_EQ(kern_task_pid(b2), 6);
	EXPECT_STREQ(kern_task_comm(b2), "beta-io");

	EXPECT_EQ(kern_task_pid(init), 0);
	EXPECT_STREQ(kern_task_comm(init), "swapper/0");
	EXPECT_EQ(kern_next_thread(init), init);

	// The same walk as a flat list: alpha's three threads fill indexes 0 to 2, so the kworker is
	// at 3 and beta-io last at 5.
	std::vector<task_struct *> order = sim::walk_order();
	ASSERT_EQ(order.size(), 6u);
	EXPECT_EQ(order[0], a);
	EXPECT_EQ(order[3], k);
	EXPECT_EQ(order[5], b2);
}

TEST_F(sim_tasks, empty_set_and_released_process_leave_the_walk)
{
	struct task_struct *init = kern_init_task();
	// With no tasks, init links to itself, so a walk started from it ends before its first step.
	EXPECT_EQ(kern_next_task(init), init);

	task_struct *a =
		sim::add_process(user("a", sim::k_task_interruptible), 2);
	task_struct *b = sim::add_process(user("b", sim::k_task_interruptible));
	// Releasing the leader takes the whole process along. Process a had two threads, which is why
	// two tasks count as freed below.
	sim::release_task(a);
	EXPECT_EQ(kern_next_task(init), b);
	EXPECT_EQ(kern_next_task(b), init);
	EXPECT_EQ(sim::walk_order(), std::vector<task_struct *>{b});
	EXPECT_EQ(sim::tasks_freed(), 2u);
}

TEST_F(sim_tasks, fields_come_from_the_spec)
{
	sim::task_spec s = user("a-name-longer-than-15", sim::k_task_stopped);
	s.exit_state = sim::k_exit_zombie;
	s.policy = sim::k_sched_rr;
	s.cpu = 3;
	s.flags = 0x40;
	s.pid = 777;
	task_struct *t = sim::add_process(s);
	EXPECT_EQ(kern_task_pid(t), 777);
	EXPECT_EQ(kern_task_tgid(t), 777);
	// The name is cut to 15 characters, which with the terminating zero fill the 16 bytes of a
	// Linux comm.
	EXPECT_STREQ(kern_task_comm(t), "a-name-longer-t");
	// This and the checks below compare with literal numbers rather than the constants used in the
	// spec, so a wrong constant in the simulator shows up here.
	EXPECT_EQ(kern_task_state(t), 0x104);
	EXPECT_EQ(kern_task_exit_state(t), 0x20);
	EXPECT_EQ(kern_task_policy(t), 2u);
	EXPECT_EQ(kern_task_cpu(t), 3u);
	EXPECT_EQ(kern_task_flags(t), 0x40u);

	task_struct *k = sim::add_kernel_thread(kernel("khelper", 1));
	// The spec set no flags: add_kernel_thread() adds PF_KTHREAD by itself. Such a thread did not
	// enter from user space, so it has no saved user registers either.
	EXPECT_EQ(kern_task_flags(k), 0x00200000u);
	EXPECT_EQ(kern_task_regs(k), nullptr);
	/* The next free pid continues after an explicit one. */
	EXPECT_EQ(kern_task_pid(k), 778);
}

/* ---- reference counting ---------------------------------------------- */

TEST_F(sim_tasks, last_put_frees_the_task_and_its_stack)
{
	task_struct *t =
		sim::add_process(user("exiting", sim::k_task_interruptible));
	// Read while the task is alive, because asking a freed task for a field is itself recorded as
	// a BUG. The address is needed further down to probe the freed stack.
	uint32_t ksp = (uint32_t)kern_task_ksp(t);
	// The one reference is the task set's own, which release_task() gives up.
	EXPECT_EQ(sim::task_usage(t), 1);

	kern_get_task_struct(t); /* as the dead-CPU collector does */
	EXPECT_EQ(sim::task_usage(t), 2);
	sim::release_task(t); /* the task exits meanwhile */
	EXPECT_EQ(sim::task_usage(t), 1);
	EXPECT_FALSE(sim::task_freed(t));
	uint32_t word;
	// The collector's reference keeps the stack readable too, not just the task, so a walk begun
	// before the exit can finish.
	EXPECT_EQ(kern_copy_from_kernel_nofault(&word, ksp, 4), 0);

	kern_put_task_struct(t);
	EXPECT_TRUE(sim::task_freed(t));
	EXPECT_EQ(sim::tasks_freed(), 1u);
	EXPECT_EQ(kern_copy_from_kernel_nofault(&word, ksp, 4), -KS_EFAULT);
	EXPECT_EQ(sim::stack_base(t), 0u);
}

TEST_F(sim_tasks, puts_below_zero_and_use_after_free_are_bugs)
{
	task_struct *t =
		sim::add_process(user("gone", sim::k_task_interruptible));
	sim::release_task(t);
	ASSERT_TRUE(sim::task_freed(t));

	// The count is already 0 here. The put and the get are each reported, and the count is still 0
	// after both.
	kern_put_task_struct(t);
	EXPECT_EQ(
		sim::take_bugs("refcount_t: underflow; use-after-free.").size(),
		1u);
	kern_get_task_struct(t);
	EXPECT_EQ(sim::take_bugs("refcount_t: addition on 0; use-after-free.")
			  .size(),
		  1u);
	EXPECT_EQ(sim::task_usage(t), 0);

	(void)kern_task_pid(t);
	// take_bugs() hands over the matching reports and removes them, so each check sees just the
	// call before it and TearDown() finds none left.
	EXPECT_EQ(sim::take_bugs("use-after-free in kern_task_pid").size(), 1u);
	// On a freed task the accessor reports the BUG and still returns, here with a null pointer, so
	// the caller must cope with null.
	EXPECT_EQ(kern_task_regs(t), nullptr);
	EXPECT_EQ(sim::take_bugs("use-after-free in kern_task_regs").size(),
		  1u);

	(void)kern_task_pid(nullptr);
	EXPECT_EQ(sim::take_bugs("NULL pointer dereference").size(), 1u);
}

TEST_F(sim_tasks, over_put_of_a_listed_task_is_reported)
{
	task_struct *t =
		sim::add_process(user("victim", sim::k_task_interruptible));
	kern_put_task_struct(t); /* drops the set's own reference */
	EXPECT_TRUE(sim::task_freed(t));
	// The count went from 1 to 0 without release_task(), so the task was still linked when it was
	// freed. The report comes from the put, not from a later walk.
	EXPECT_EQ(sim::take_bugs("freed while still on the task list").size(),
		  1u);
}

TEST_F(sim_tasks, reset_counts_references_left_held)
{
	task_struct *t =
		sim::add_process(user("held", sim::k_task_interruptible));
	kern_get_task_struct(t);
	kern_get_task_struct(sim::init_task());
	// One reference is left on the process and one on init, which counts like any other task. The
	// reset also clears them, so a second one finds nothing.
	EXPECT_EQ(sim::reset_tasks(), 2u);
	EXPECT_EQ(sim::reset_tasks(), 0u);
}

/* ---- frames and the stack printer ------------------------------------ */

struct chain_case {
	const char *what;
	sim::task_spec spec;
	// Innermost function first, the order in which the stack printer lists them.
	std::vector<std::string> frames;
};

std::vector<chain_case> chain_cases()
{
	// The zombie and the entries after the mutex case name no wait path, so these chains follow
	// from the rest of the spec: a running user task, for example, is shown preempted inside a
	// write.
	sim::task_spec zombie = user("defunct", sim::k_task_dead);
	zombie.exit_state = sim::k_exit_zombie;
	return {
		{"user thread on a futex",
		 user("worker", sim::k_task_interruptible,
		      sim::wait_path::futex),
		 {"__schedule", "schedule", "futex_wait_queue_me", "futex_wait",
		  "do_futex", "sys_futex", "ret_from_syscall"}},
		{"user task blocked on a mutex",
		 user("opener", sim::k_task_uninterruptible,
		      sim::wait_path::mutex),
		 {"__schedule", "schedule", "schedule_preempt_disabled",
		  "__mutex_lock", "__mutex_lock_slowpath", "mutex_lock",
		  "path_openat", "do_filp_open", "do_sys_openat2", "sys_openat",
		  "ret_from_syscall"}},
		{"preempted user task",
		 user("writer", sim::k_task_running),
		 {"__schedule", "preempt_schedule_common", "_cond_resched",
		  "generic_perform_write", "generic_file_write_iter",
		  "vfs_write", "ksys_write", "sys_write", "ret_from_syscall"}},
		{"zombie",
		 zombie,
		 {"__schedule", "do_task_dead", "do_exit", "do_group_exit",
		  "sys_exit_group", "ret_from_syscall"}},
		{"idle kworker",
		 kernel("kworker/1:2", sim::k_task_idle),
		 {"__schedule", "schedule", "worker_thread", "kthread",
		  "ret_from_kernel_thread"}},
		{"journal thread waiting for I/O",
		 kernel("jbd2/sda1-8", sim::k_task_uninterruptible),
		 {"__schedule", "schedule", "io_schedule", "bit_wait_io",
		  "__wait_on_bit", "out_of_line_wait_on_bit",
		  "jbd2_journal_commit_transaction", "kjournald2", "kthread",
		  "ret_from_kernel_thread"}},
	};
}

TEST_F(sim_tasks, show_stack_walks_the_saved_chain_back_to_its_symbols)
{
	for (const chain_case &c : chain_cases()) {
		SCOPED_TRACE(c.what);
		// Each case starts with an empty set and log, so the log read back holds the trace of this
		// task alone.
		sim::reset_tasks();
		sim::clear_log();
		task_struct *t = c.spec.kind == sim::task_kind::kernel
					 ? sim::add_kernel_thread(c.spec)
					 : sim::add_process(c.spec);

		// A stack pointer of 0 asks for the task's own position. The task is not current here, so
		// that is its saved ksp.
		kern_show_stack(t, 0);
		std::vector<trace_line> lines = printed_trace();
		EXPECT_EQ(names_of(lines), c.frames);

		std::vector<sim::laid_frame> laid = sim::saved_frames(t);
		// Stops the test on a mismatch, since the loop below indexes both vectors with the same i.
		ASSERT_EQ(lines.size(), laid.size());
		EXPECT_EQ(lines[0].sp, kern_task_ksp(t));
		for (size_t i = 0; i < lines.size(); i++) {
			EXPECT_EQ(lines[i].sp, laid[i].sp) << i;
			EXPECT_EQ(lines[i].lr, laid[i].lr) << i;
			EXPECT_EQ(lines[i].symbol, symbol_text(lines[i].lr))
				<< i;
			/* Frames grow towards the top of this task's stack. */
			EXPECT_GE(lines[i].sp, sim::stack_base(t));
			EXPECT_LT(lines[i].sp, sim::stack_top(t));
			if (i) {
				// Each back chain must lead to a strictly higher address, from callee to caller.
				EXPECT_GT(lines[i].sp, lines[i - 1].sp);
			}
		}
		/* The outermost frame sits below the pt_regs area at the top
		 * and ends the chain. */
		EXPECT_EQ(lines.back().sp, sim::stack_top(t) - 176 - 16);
		// Starts at 1 so that a peek which stored nothing cannot pass for the zero that ends the
		// chain. The first word of a frame is its back chain.
		uint32_t chain_end = 1;
		ASSERT_TRUE(sim::peek_stack(lines.back().sp, &chain_end));
		EXPECT_EQ(chain_end, 0u);

		unsigned long trace[32];
		// The second walker must find the same frames, but it stores return addresses only. 32
		// slots are enough, as the longest chain above has 11 frames.
		unsigned int n = kern_stack_trace_save_tsk(t, trace, 32, 0);
		ASSERT_EQ(n, laid.size());
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(trace[i], laid[i].lr) << i;
	}
}

TEST_F(sim_tasks, a_syscall_returns_to_the_start_of_ret_from_syscall)
{
	task_struct *t =
		sim::add_process(user("sleeper", sim::k_task_interruptible,
				      sim::wait_path::nanosleep));
	const sim::symbol *ret = sim::find_symbol("ret_from_syscall");
	ASSERT_NE(ret, nullptr);
	std::vector<sim::laid_frame> laid = sim::saved_frames(t);
	ASSERT_FALSE(laid.empty());
	// The return address is the very first byte of the symbol, so the offset is 0. A lookup of the
	// address minus one would name whatever lies before it.
	EXPECT_EQ(laid.back().lr, ret->address);
	char text[96];
	sim_format_symbol(text, sizeof(text), laid.back().lr);
	EXPECT_STREQ(text, "ret_from_syscall+0x0/0x170");
}

TEST_F(sim_tasks, user_pt_regs_sit_at_the_stack_top_and_name_the_syscall)
{
	task_struct *t = sim::add_process(user(
		"waiter", sim::k_task_interruptible, sim::wait_path::futex));
	struct pt_regs *regs = kern_task_regs(t);
	ASSERT_NE(regs, nullptr);
	const ks_frame *f = ks_frame_of(regs);
	const uint32_t top = sim::stack_top(t);
	// The register area takes the top 176 bytes of the stack, and regs carries that simulated
	// address as its value. The fields are read through ks_frame_of().
	EXPECT_EQ(reinterpret_cast<uintptr_t>(regs), (uintptr_t)top - 176);
	EXPECT_EQ(f->gpr[0], 221u); /* futex */
	// 0xc00 is the PowerPC system call vector.
	EXPECT_EQ(f->trap, 0xc00u);
	// gpr3 carries the first argument in and the result out. The call is still waiting, so no
	// result has replaced the argument and the two are equal.
	EXPECT_EQ(f->orig_gpr3, f->gpr[3]);
	EXPECT_NE(f->msr & 0x4000u, 0u) << "entered from user mode";
	/* Saved on entry from user space: gpr1 is the user stack pointer,
	 * below TASK_SIZE (0xc0000000), as on the target (0xbfd42200 in a
	 * QEMU run), and no kernel stack holds it. */
	EXPECT_GE(f->gpr[1], 0xbf000000u);
	EXPECT_LT(f->gpr[1], 0xc0000000u);
	// The PowerPC ABI keeps the stack pointer aligned to 16 bytes.
	EXPECT_EQ(f->gpr[1] % 16, 0u);
	EXPECT_FALSE(sim::stack_range_mapped(f->gpr[1], 16));
	task_struct *other = sim::add_process(user(
		"waiter", sim::k_task_interruptible, sim::wait_path::futex));
	EXPECT_NE(ks_frame_of(kern_task_regs(other))->gpr[1], f->gpr[1])
		<< "each thread has a user stack of its own";

	/* Given it, the stack printer finds no frame, as 5.10's validate_sp()
	 * refuses a pointer outside the task's stack. */
	sim::clear_log();
	kern_show_stack(t, f->gpr[1]);
	EXPECT_EQ(log_texts(), std::vector<std::string>{"Call Trace:\n"});
	/* The frame holding the registers is the last of the kernel chain. */
	sim::clear_log();
	// A nonzero stack pointer replaces the task's own position as the start of the walk, so the
	// inner frames are skipped and one line is left.
	kern_show_stack(t, top - 176 - 16);
	EXPECT_EQ(names_of(printed_trace()),
		  std::vector<std::string>{"ret_from_syscall"});
}

TEST_F(sim_tasks, the_running_task_walks_from_its_live_position)
{
	task_struct *t = sim::add_process(user("trigger", sim::k_task_running));
	// The task has a saved chain and a live one. Which of them a walk with sp 0 follows depends on
	// whether the task is current at the time of the call.
	sim::set_thread_current(t);
	EXPECT_EQ(kern_current(), t);

	kern_show_stack(t, 0);
	std::vector<trace_line> lines = printed_trace();
	EXPECT_EQ(names_of(lines),
		  (std::vector<std::string>{
			  "__handle_sysrq", "write_sysrq_trigger",
			  "proc_reg_write", "vfs_write", "ksys_write",
			  "sys_write", "ret_from_syscall"}));
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].sp, sim::live_sp(t));
	/* The live chain joins the saved one at their shared frame. */
	EXPECT_EQ(lines.back().sp, sim::saved_frames(t).back().sp);

	unsigned long trace[4];
	// Skipping 2 drops __handle_sysrq and write_sysrq_trigger. The four slots then hold
	// proc_reg_write to sys_write, and ret_from_syscall no longer fits.
	ASSERT_EQ(kern_stack_trace_save_tsk(t, trace, 4, 2), 4u);
	EXPECT_EQ(trace[0], sim::call_site("proc_reg_write"));
	EXPECT_EQ(trace[3], sim::call_site("sys_write"));

	/* A task that is not running is walked from its saved ksp. */
	sim::set_thread_current(nullptr);
	sim::clear_log();
	kern_show_stack(t, 0);
	EXPECT_EQ(printed_trace()[0].sp, kern_task_ksp(t));
}

TEST_F(sim_tasks, show_stack_of_null_is_the_current_task)
{
	task_struct *t = sim::add_kernel_thread(kernel("kworker/0:1", 0x402));
	sim::set_thread_current(t);
	kern_show_stack(nullptr, 0);
	EXPECT_EQ(printed_trace()[0].sp, sim::live_sp(t));
}

TEST_F(sim_tasks, walks_stop_at_garbage_stack_pointers)
{
	task_struct *t =
		sim::add_process(user("victim", sim::k_task_interruptible));
	task_struct *other =
		sim::add_process(user("other", sim::k_task_interruptible));
	const uint32_t ksp = (uint32_t)kern_task_ksp(t);
	// Starting points where no frame can be read. Another task's stack is mapped memory, so being
	// readable is not enough: the pointer must lie in this task's own stack. The last word is
	// inside it but leaves no room for a frame.
	const struct {
		const char *what;
		unsigned long ksp;
	} cases[] = {
		{"zero", 0},
		{"low garbage", 0x10},
		{"top of the address space", 0xfffffff0ul},
		{"unmapped kernel stack range", sim::unmapped_stack_address()},
		{"unaligned", ksp + 2},
		{"another task's stack", kern_task_ksp(other)},
		{"the last word of the stack", sim::stack_top(t) - 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_log();
		sim::set_ksp(t, c.ksp);
		kern_show_stack(t, 0);
		// The header is printed even when the walk finds no frame, so its line is the whole
		// output.
		EXPECT_EQ(log_texts(),
			  std::vector<std::string>{"Call Trace:\n"});
		unsigned long trace[32];
		EXPECT_EQ(kern_stack_trace_save_tsk(t, trace, 32, 0), 0u);
	}
}

TEST_F(sim_tasks, a_chain_that_leaves_the_stack_stops_there)
{
	task_struct *t =
		sim::add_process(user("victim", sim::k_task_interruptible));
	std::vector<sim::laid_frame> laid = sim::saved_frames(t);
	ASSERT_GE(laid.size(), 4u);
	/* The third frame's back chain now points at garbage. */
	ASSERT_TRUE(sim::poke_stack(t, laid[2].sp, 0xdeadbeef));
	kern_show_stack(t, 0);
	// The third frame is still printed, as its own position and return address are intact. Only
	// the step from it to the next one fails.
	EXPECT_EQ(printed_trace().size(), 3u);

	/* A chain looping on itself ends after 64 frames. */
	ASSERT_TRUE(sim::poke_stack(t, laid[2].sp, laid[0].sp));
	sim::clear_log();
	kern_show_stack(t, 0);
	// The three frames go round 21 times and the first is shown once more: 21 * 3 + 1 = 64.
	EXPECT_EQ(printed_trace().size(), 64u);
}

TEST_F(sim_tasks, a_released_stack_prints_nothing)
{
	sim::task_spec s = user("dead", sim::k_task_dead);
	s.exit_state = sim::k_exit_zombie;
	s.stack_released = true;
	task_struct *t = sim::add_process(s);
	// The task keeps its old ksp after the stack is gone, so a nonzero ksp does not show that
	// there is a stack to read.
	EXPECT_NE(kern_task_ksp(t), 0u);
	EXPECT_EQ(kern_task_regs(t), nullptr);
	kern_show_stack(t, 0);
	// Unlike a bad stack pointer, a missing stack suppresses even the "Call Trace:" header.
	EXPECT_TRUE(log_texts().empty());
	unsigned long trace[8];
	EXPECT_EQ(kern_stack_trace_save_tsk(t, trace, 8, 0), 0u);
	uint32_t word;
	EXPECT_EQ(kern_copy_from_kernel_nofault(&word, kern_task_ksp(t), 4),
		  -KS_EFAULT);
}

/* ---- the fault-tolerant read ------------------------------------------ */

TEST_F(sim_tasks, nofault_reads_stack_memory_and_refuses_everything_else)
{
	task_struct *t =
		sim::add_process(user("reader", sim::k_task_interruptible));
	/* The next stack is allocated right above this one. */
	task_struct *next = sim::add_process(user("neighbour", 1));
	// The case that reads across two stacks needs this: with both sides mapped, only the boundary
	// between them can be the reason for refusal.
	ASSERT_EQ(sim::stack_base(next), sim::stack_top(t));

	std::vector<sim::laid_frame> laid = sim::saved_frames(t);
	uint32_t words[2] = {0, 0};
	// A frame begins with its back chain and then the return address, so eight bytes read at the
	// first frame give the second frame's position and the first frame's lr.
	ASSERT_EQ(kern_copy_from_kernel_nofault(words, laid[0].sp, 8), 0);
	EXPECT_EQ(words[0], laid[1].sp);
	EXPECT_EQ(words[1], laid[0].lr);

	uint32_t magic = 0;
	ASSERT_EQ(kern_copy_from_kernel_nofault(&magic, sim::stack_base(t), 4),
		  0);
	// The marker Linux keeps in the lowest word of a stack, where an overrun would overwrite it.
	EXPECT_EQ(magic, 0x57ac6e9du);

	const uint32_t top = sim::stack_top(t);
	// One stack is 8192 bytes. Reading it from base to top in one go must work, which makes the
	// same length from base + 1 the smallest overrun.
	static unsigned char whole[8192];
	EXPECT_EQ(kern_copy_from_kernel_nofault(whole, sim::stack_base(t),
						sizeof(whole)),
		  0);

	// Each read must fail as a whole. The wrapping one starts 4 bytes before the end of the host's
	// address range, so start plus 16 comes out as 12, and a plain comparison of that sum with a
	// limit would let it through. The one across two stacks has 8 bytes in each.
	const struct {
		const char *what;
		unsigned long src;
		size_t len;
	} refused[] = {
		{"null page", 0x10, 4},
		{"end of the address space", 0xfffffff0ul, 16},
		{"wrapping the host address space", ~0ul - 3, 16},
		{"unmapped stack range", sim::unmapped_stack_address(), 4},
		{"across two stacks", top - 8, 16},
		{"the stack and one byte beyond", sim::stack_base(t) + 1, 8192},
		{"host memory", (unsigned long)(uintptr_t)&magic, 4},
		{"kernel text", sim::k_text_start, 4},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.what);
		// The pattern shows whether a refused read wrote to the buffer, even if it failed only
		// after its first bytes.
		memset(whole, 0xa5, sizeof(whole));
		EXPECT_EQ(
			kern_copy_from_kernel_nofault(
				whole, c.src,
				c.len < sizeof(whole) ? c.len : sizeof(whole)),
			-KS_EFAULT);
		size_t touched = 0;
		for (unsigned char b : whole)
			touched += b != 0xa5;
		EXPECT_EQ(touched, 0u) << "copied something";
	}
	/* An empty read is a success that reads nothing. */
	EXPECT_EQ(kern_copy_from_kernel_nofault(words, 0x10, 0), 0);
}

/* ---- current tasks and the interrupted frame -------------------------- */

class sim_tasks_on_machine : public sim_machine_test
{
      protected:
	void SetUp() override
	{
		// The tasks are reset before the base fixture's SetUp() and again after its TearDown(), so
		// the set is not replaced while the fixture's machine is in use.
		sim::reset_tasks();
		sim::reset_services();
		sim_machine_test::SetUp();
	}

	void TearDown() override
	{
		sim_machine_test::TearDown();
		EXPECT_EQ(sim::reset_tasks(), 0u);
	}
};

TEST_F(sim_tasks_on_machine, each_cpu_runs_its_idle_task_until_told_otherwise)
{
	task_struct *t = sim::add_process(user("busy", sim::k_task_running));
	sim::set_current(2, t);
	struct task_struct *seen[4] = {};
	// kern_current() answers for the CPU it is called on, so it has to be asked on each one in
	// turn. curr_task() takes the CPU number and can be asked from here.
	for (int cpu = 0; cpu < 4; cpu++)
		on_cpu(cpu, [&seen, cpu] { seen[cpu] = kern_current(); });
	EXPECT_EQ(seen[0], kern_init_task());
	EXPECT_STREQ(kern_task_comm(seen[1]), "swapper/1");
	EXPECT_EQ(kern_task_pid(seen[1]), 0);
	EXPECT_NE(kern_task_flags(seen[3]) & 0x2u, 0u) << "PF_IDLE";
	EXPECT_EQ(seen[2], t);
	EXPECT_EQ(curr_task(2), t);
	EXPECT_EQ(curr_task(1), sim::idle_task(1));

	// An explicit null is kept as null and does not bring the idle task back.
	sim::set_current(1, nullptr);
	EXPECT_EQ(curr_task(1), nullptr);
	// Starts as a real task, so the null seen afterwards must have come from kern_current() on
	// that CPU.
	struct task_struct *none = t;
	on_cpu(1, [&none] { none = kern_current(); });
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(curr_task(-1), nullptr);
	EXPECT_EQ(curr_task(KS_NR_CPUS), nullptr);
}

TEST_F(sim_tasks_on_machine, interrupted_frame_is_the_live_position_or_the_spin)
{
	task_struct *t = sim::add_kernel_thread(kernel("kworker/1:0", 0));
	sim::set_current(1, t);

	const ks_frame *f = ks_frame_of(sim_interrupted_frame(1));
	std::vector<sim::laid_frame> live = sim::live_frames(t);
	ASSERT_GE(live.size(), 2u);
	EXPECT_EQ(f->gpr[1], sim::live_sp(t));
	const sim::symbol *at = sim::symbol_at(f->nip);
	ASSERT_NE(at, nullptr);
	EXPECT_STREQ(at->name, live[0].function.c_str());
	// Each frame's lr lies in the function that frame is named after, so live[0].lr is inside the
	// innermost function, and the address it returns to is live[1].lr.
	EXPECT_EQ(f->link, live[1].lr);
	// 0x8000 is MSR_EE, the external interrupt enable bit.
	EXPECT_NE(f->msr & 0x8000u, 0u) << "interrupts were enabled";

	sim::hang(1);
	// The CPU reaches the spin loop some time after hang() is called. A frame taken earlier could
	// still show the live position.
	ASSERT_TRUE(wait_until([] { return sim::is_spinning(1); }));
	// Fetched again, because the frame taken before the hang describes the live position.
	f = ks_frame_of(sim_interrupted_frame(1));
	at = sim::symbol_at(f->nip);
	ASSERT_NE(at, nullptr);
	EXPECT_STREQ(at->name, "sim_cpu_spin");
	EXPECT_EQ(f->gpr[1], sim::spin_sp(t));
	EXPECT_EQ(f->msr & 0x8000u, 0u) << "a hung CPU spins with irqs off";

	/* Walking from the saved sp shows the spin loop on top of the
	 * live chain. */
	kern_show_stack(t, f->gpr[1]);
	std::vector<std::string> expected{"sim_cpu_spin"};
	for (const sim::laid_frame &l : live)
		expected.push_back(l.function);
	EXPECT_EQ(names_of(printed_trace()), expected);
	sim::unhang(1);

	/* The machine's own flag and the explicit one agree. */
	sim::set_cpu_spinning(2, true);
	at = sim::symbol_at(ks_frame_of(sim_interrupted_frame(2))->nip);
	ASSERT_NE(at, nullptr);
	EXPECT_STREQ(at->name, "sim_cpu_spin");
	EXPECT_EQ(sim_interrupted_frame(KS_NR_CPUS), nullptr);
}

TEST_F(sim_tasks_on_machine, the_pass_on_a_cpu_walks_its_current_live)
{
	task_struct *t = sim::add_process(user("trigger", sim::k_task_running));
	// The task is current on CPU 3 only, so the same call starts from a different place depending
	// on the CPU that makes it.
	sim::set_current(3, t);
	sim::clear_log();
	on_cpu(3, [t] { kern_show_stack(t, 0); });
	std::vector<trace_line> lines = printed_trace();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].sp, sim::live_sp(t));
	/* Not current on CPU 0: the saved stack pointer. */
	sim::clear_log();
	on_cpu(0, [t] { kern_show_stack(t, 0); });
	EXPECT_EQ(printed_trace()[0].sp, kern_task_ksp(t));
}

/* What the stack printer prints while a CPU has no region selected (CPU 9
 * of a machine, whose pass selects id -1) is stored nowhere but counted
 * store-wide, as the module's own records are. */
TEST_F(sim_tasks_on_machine, host_text_written_to_no_region_is_counted)
{
	task_struct *t =
		sim::add_process(user("sleeper", sim::k_task_interruptible));
	// The counters cover the whole store and may already be above zero, so the test compares the
	// difference across the call.
	const sim::store_readback before = sim::store_read();
	sim::clear_log();
	on_cpu(1, [t] {
		// The former region is selected again before preemption is enabled, so nothing that runs
		// on this CPU later inherits the -1.
		kern_preempt_disable();
		int prev = set_zarn_region(-1);
		kern_show_stack(t, 0);
		restore_zarn_region(prev);
		kern_preempt_enable();
	});
	const sim::store_readback after = sim::store_read();
	std::vector<std::string> printed = log_texts();
	// Guards the comparisons below: with only the header printed they would say little about
	// records being counted one by one.
	ASSERT_GT(printed.size(), 1u) << "a trace of frames";
	size_t bytes = 0;
	for (const std::string &text : printed)
		bytes += text.size();
	EXPECT_EQ(after.unplaced_records - before.unplaced_records,
		  printed.size());
	EXPECT_EQ(after.unplaced_bytes - before.unplaced_bytes, bytes);
	// The text must be counted without also ending up in a region, so the regions' text is
	// unchanged.
	for (size_t i = 0; i < after.regions.size(); i++)
		EXPECT_EQ(after.regions[i].current.text,
			  before.regions[i].current.text);
}

/* ---- generated sets --------------------------------------------------- */

struct task_digest {
	// Holds copies instead of task pointers, so it can still be compared once the set it was taken
	// from has been replaced.
	int pid, tgid;
	std::string comm;
	int32_t state, exit_state;
	unsigned int policy, cpu, flags;
	unsigned long ksp;
	std::vector<uint32_t> regs;
	std::vector<std::string> chain;
	bool soft, hung;

	// Compares member by member, so a field added to the digest takes part without further code.
	bool operator==(const task_digest &) const = default;
};

std::vector<task_digest> digest(const std::vector<task_struct *> &tasks)
{
	std::vector<task_digest> out;
	for (task_struct *t : tasks) {
		task_digest d{t->pid,	     t->tgid,	t->comm, t->state,
			      t->exit_state, t->policy, t->cpu,	 t->flags,
			      t->thread.ksp, {},	{},	 false,
			      false};
		// Kernel threads have no saved user registers, so their regs stay empty.
		if (t->thread.regs) {
			const ks_frame *f = ks_frame_of(t->thread.regs);
			d.regs.assign(f->gpr, f->gpr + KS_FRAME_WORDS);
		}
		for (const sim::laid_frame &l : sim::saved_frames(t))
			d.chain.push_back(l.function);
		// Cleared for each task, so the texts searched below come from this task's two calls. The
		// flags are read from the printed text, not from the task's fields.
		sim::clear_log();
		show_softlockup_info(t);
		show_ilockdep_info(t);
		for (const std::string &text : log_texts()) {
			d.soft |= text.find("softlockup:") != std::string::npos;
			d.hung |= text.find("blocked for more") !=
				  std::string::npos;
		}
		out.push_back(d);
	}
	return out;
}

TEST_F(sim_tasks, generator_is_deterministic_for_a_seed)
{
	std::vector<task_digest> first =
		digest(sim::generate_task_set(300, 42));
	std::vector<task_digest> again =
		digest(sim::generate_task_set(300, 42));
	std::vector<task_digest> other =
		digest(sim::generate_task_set(300, 43));
	ASSERT_EQ(first.size(), 300u);
	EXPECT_TRUE(first == again);
	EXPECT_FALSE(first == other);
	// The third argument shapes the set as well: the same size and seed with 8 there must give a
	// different digest.
	std::vector<task_digest> wider =
		digest(sim::generate_task_set(300, 42, 8));
	EXPECT_FALSE(first == wider);
}

TEST_F(sim_tasks, generated_set_has_the_promised_mix)
{
	// The promises grow with the size, so the small sets cover the thresholds: 1 task is just
	// systemd, 2 add kthreadd, 8 must include both kinds of suspect, and from 500 on the listed
	// states, a zombie, a stopped task and extra threads must all occur.
	for (size_t size : {1u, 2u, 8u, 40u, 500u, 3000u}) {
		SCOPED_TRACE(size);
		std::vector<task_struct *> tasks =
			sim::generate_task_set(size, 7, 4);
		ASSERT_EQ(tasks.size(), size);
		// The tasks are returned in walk order, so tasks[0] and tasks[1] below are the first two a
		// walk would visit.
		EXPECT_EQ(tasks, sim::walk_order());
		std::set<int> pids;
		std::set<int32_t> states;
		bool zombie = false, stopped = false, threads = false;
		size_t soft = 0, hung = 0;
		for (task_struct *t : tasks) {
			pids.insert(t->pid);
			states.insert(t->state);
			zombie |= t->exit_state == sim::k_exit_zombie;
			stopped |= t->state == sim::k_task_stopped;
			threads |= t->pid != t->tgid;
			bool kthread = t->flags & sim::k_pf_kthread;
			// Holds in both directions: a kernel thread has no user registers, and a user task
			// must have them.
			EXPECT_EQ(t->thread.regs == nullptr, kthread)
				<< t->comm;
			EXPECT_NE(sim::stack_base(t), 0u);
			sim::clear_log();
			show_softlockup_info(t);
			// The call prints nothing for an ordinary task, so any output marks a suspect. The log
			// is cleared before each of the two calls to keep their results apart.
			if (!log_texts().empty()) {
				soft++;
				EXPECT_EQ(t->state, sim::k_task_running);
			}
			sim::clear_log();
			show_ilockdep_info(t);
			if (!log_texts().empty()) {
				hung++;
				// A hung task must be in uninterruptible sleep, while a soft lockup needs a
				// running one, so no task can be counted as both.
				EXPECT_EQ(t->state,
					  sim::k_task_uninterruptible);
			}
		}
		// A set drops duplicates, so a repeated pid would leave fewer entries than tasks.
		EXPECT_EQ(pids.size(), size) << "pids are unique";
		EXPECT_STREQ(tasks[0]->comm, "systemd");
		if (size >= 2) {
			EXPECT_STREQ(tasks[1]->comm, "kthreadd");
		}
		if (size >= 8) {
			EXPECT_GE(soft, 1u);
			EXPECT_GE(hung, 1u);
		}
		if (size >= 500) {
			for (int32_t s :
			     {sim::k_task_interruptible,
			      sim::k_task_uninterruptible, sim::k_task_running,
			      sim::k_task_idle})
				EXPECT_EQ(states.count(s), 1u) << std::hex << s;
			EXPECT_TRUE(zombie);
			EXPECT_TRUE(stopped);
			EXPECT_TRUE(threads);
		}
	}
}

} // namespace
