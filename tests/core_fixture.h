/* The fixture for tests of the snapshot core on the simulated machine: a
 * machine with a fresh store and the module's state as a new load has it.
 * Helpers read regions back by name, the log as (level, text) pairs, and
 * the functions standing on each hook chain. */
#ifndef TESTS_CORE_FIXTURE_H
#define TESTS_CORE_FIXTURE_H

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core.h"
#include "ks_frame.h"
#include "region_store.h"
#include "services.h"
#include "sim_fixture.h"
#include "symbols.h"
#include "tasks.h"
#include "timeofday.h"

using log_line = std::pair<int, std::string>;

/* How often part stands in text, without overlaps. */
inline size_t count_of(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos;
	     at = text.find(part, at + part.size()))
		n++;
	return n;
}

/* The text the reporters give, as each line of it is specified: the task
 * line of a task, the register block of a frame, and the stack printer's
 * lines for the frames a walk finds. */
inline std::string task_line_of(const task_struct *t)
{
	char line[160];
	snprintf(line, sizeof(line),
		 "TASK: [pid %d], [tgid %d], [%s] [state %c] [policy %u] "
		 "[cpu %u]\n",
		 t->pid, t->tgid, t->comm,
		 get_task_state(const_cast<task_struct *>(t)), t->policy,
		 t->cpu);
	return line;
}

inline std::string register_block_of(const ks_frame *f)
{
	char head[320];
	snprintf(head, sizeof(head),
		 "NIP : <0x%08x> LR: <0x%08x> CTR : <0x%08x> MSR : <0x%08x>\n"
		 "ORIG : <0x%08x> XER : <0x%08x> CCR : <0x%08x> MQ : <0x%08x>\n"
		 "TRAP: <0x%08x> DAR : <0x%08x> DSISR: <0x%08x> RESULT: "
		 "<0x%08x>\n",
		 f->nip, f->link, f->ctr, f->msr, f->orig_gpr3, f->xer, f->ccr,
		 f->mq, f->trap, f->dar, f->dsisr, f->result);
	std::string text = head;
	for (unsigned i = 0; i < 32; i++) {
		char gpr[32];
		snprintf(gpr, sizeof(gpr), "GPR%02u: <0x%08x>%s", i, f->gpr[i],
			 (i + 1) % 4 == 0 ? "\n" : " ");
		text += gpr;
	}
	return text;
}

inline std::string call_trace_of(const std::vector<sim::laid_frame> &frames)
{
	std::string text = "Call Trace:\n";
	for (const sim::laid_frame &f : frames) {
		const sim::symbol *s = sim::symbol_at(f.lr);
		char line[160];
		snprintf(line, sizeof(line), "[%08x] [%08x] %s+0x%x/0x%x\n",
			 f.sp, f.lr, s ? s->name : "?",
			 s ? f.lr - s->address : 0, s ? s->size : 0);
		text += line;
	}
	return text;
}

/* A per-CPU hook that holds each CPU taking part in a snapshot at the end
 * of its block until the expected number of CPUs have got there. Each has
 * then marked itself before any of them claims: on a loaded host a CPU's
 * thread can be late by more than the collectors' 1 ms, and would be
 * reported, rightly. */
struct pass_barrier {
	static inline std::atomic<int> expected{0};
	static inline std::atomic<int> arrived{0};
	static inline std::atomic<bool> timed_out{false};

	static void hook(void *)
	{
		arrived.fetch_add(1);
		auto deadline = std::chrono::steady_clock::now() +
				std::chrono::seconds(10);
		while (arrived.load() < expected.load()) {
			if (std::chrono::steady_clock::now() > deadline) {
				timed_out = true;
				return;
			}
			std::this_thread::yield();
		}
	}
};

class core_test : public sim_machine_test
{
      protected:
	void SetUp() override
	{
		sim_machine_test::SetUp();
		if (HasFatalFailure())
			return;
		sim::restore_module_state();
		sim::reset_tasks();
		sim::reset_services();
		sim::reset_time();
	}

	void TearDown() override
	{
		EXPECT_FALSE(pass_barrier::timed_out.load())
			<< "a CPU expected to answer never ran its pass";
		sim_machine_test::TearDown();
		EXPECT_EQ(sim::reset_tasks(), 0u)
			<< "task references were taken and never dropped";
		sim::reset_services();
		sim::reset_time();
	}

	/* A region of the test's own, "ks_test", created from CPU 0. */
	int create_test_region(uint32_t bytes = 64u << 10)
	{
		int id = -1;
		on_cpu(0, [&] {
			zarn_region_desc desc = {};
			strcpy(desc.name, "ks_test");
			desc.size = bytes;
			id = zarn_create_region(&desc);
		});
		EXPECT_GE(id, 0) << "the store refused the test region";
		return id;
	}

	/* What fn writes into region id, run on cpu with preemption
	 * disabled and that region selected, as a pass has it. */
	std::string written_into(int id, const std::function<void()> &fn,
				 int cpu = 1)
	{
		std::string before = region("ks_test");
		on_cpu(cpu, [&] {
			kern_preempt_disable();
			int prev = set_zarn_region(id);
			fn();
			restore_zarn_region(prev);
			kern_preempt_enable();
		});
		return region("ks_test").substr(before.size());
	}

	/* The text the region of that name holds in this load, "" when the
	 * store has no such region. */
	static std::string region(const std::string &name)
	{
		sim::store_readback rb = sim::store_read();
		const sim::region_readback *r = rb.find(name);
		return r ? r->current.text : std::string();
	}

	static bool has_region(const std::string &name)
	{
		sim::store_readback rb = sim::store_read();
		return rb.find(name) != nullptr;
	}

	static uint32_t region_bytes(const std::string &name)
	{
		sim::store_readback rb = sim::store_read();
		const sim::region_readback *r = rb.find(name);
		return r ? r->current.size : 0;
	}

	/* Every log record since the fixture started, as (level, text). */
	static std::vector<log_line> log_lines()
	{
		std::vector<log_line> lines;
		for (const sim::log_record &r : sim::log_records())
			lines.emplace_back(r.level, r.text);
		return lines;
	}

	/* The functions on a chain, in call order. Read when no pass runs. */
	static std::vector<ks_hook_fn> chain(uint32_t type)
	{
		std::vector<ks_hook_fn> fns;
		ks_list_head *head = ksnapshot_handler_list[type].head;
		for (ks_list_head *p = head->next; p != head; p = p->next)
			fns.push_back(reinterpret_cast<ks_hook_node *>(p)->fn);
		return fns;
	}

	/* Loads the module on CPU 0 (or the given CPU) and expects success. */
	void load(const std::vector<std::string> &args = {}, int cpu = 0)
	{
		ASSERT_EQ(sim::load_module(args, cpu), 0) << sim::log_text();
	}

	/* With the module loaded: every pass holds at the end of its CPU
	 * block until `answering` CPUs have marked themselves. The hook is
	 * registered from cpu. */
	void hold_passes_until(int answering, int cpu = 0)
	{
		pass_barrier::expected = answering;
		pass_barrier::arrived = 0;
		pass_barrier::timed_out = false;
		int r = -1;
		on_cpu(cpu, [&] {
			r = ks_reg_hook(pass_barrier::hook, KS_HOOK_PER_CPU);
		});
		ASSERT_EQ(r, 0);
	}

	/* Runs the exported trigger on cpu and waits until every CPU that
	 * answers is done. */
	void snapshot_on(int cpu, void (*trigger)(void) = ksnapshot_info)
	{
		on_cpu(cpu, trigger);
		ASSERT_TRUE(sim::quiesce());
	}
};

#endif /* TESTS_CORE_FIXTURE_H */
