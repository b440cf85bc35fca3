/* Reader-writer spin locks with the kernel's queued-rwlock rules, and the
 * fully ordered compare-and-exchange.
 *
 * The lock word is the qrwlock's: readers counted from bit 9, a writer
 * waiting at bit 8, a writer holding it in the low byte. A read try fails
 * while a writer holds the lock or waits for it; writers queue on a wait
 * flag, announce themselves, wait for the readers to leave and take it.
 * As in the kernel, holding either side disables preemption, and the write
 * side here is only taken with interrupts disabled.
 *
 * The lock records which CPU writes and which read-holds it, so that a CPU
 * about to spin for a write lock that it holds itself is caught as the
 * self-deadlock it is (the process aborts with the BUG in the log) instead
 * of hanging. A writer that spins far longer than any hold in this system
 * is reported as a lock-up the same way. */
#include <new>

#include "cpu_state.h"
#include "klog.h"
#include "ks_kernel.h"
#include "machine.h"

namespace sim
{

namespace
{

constexpr uint32_t k_qw_locked = 0xffu;
constexpr uint32_t k_qw_waiting = 0x100u;
constexpr uint32_t k_qw_wmask = 0x1ffu;
constexpr uint32_t k_qr_bias = 0x200u;
constexpr uint32_t k_rwlock_magic = 0xdeaf1eedu;

struct sim_rwlock {
	std::atomic<uint32_t> cnts;
	/* Writers queue here before they announce themselves. */
	std::atomic<uint32_t> wait_lock;
	std::atomic<int> writer_cpu;
	std::atomic<int> waiter_cpu;
	std::atomic<uint32_t> magic;
	/* Read holds per CPU; only that CPU changes its own. */
	std::atomic<uint8_t> readers_on[KS_NR_CPUS];
};

static_assert(sizeof(sim_rwlock) <= sizeof(struct kern_rwlock),
	      "the lock fits the storage the core gives it");
static_assert(alignof(sim_rwlock) <= alignof(struct kern_rwlock),
	      "the core's storage is aligned for the lock");

sim_rwlock *lock_of(struct kern_rwlock *lock)
{
	return std::launder(reinterpret_cast<sim_rwlock *>(lock));
}

int cpu_of(const cpu_state *c)
{
	return c->real ? c->id : -1;
}

/* Changes CPU cpu's count of read holds on l by delta, on that CPU. Its
 * own CPU is the only writer, and nothing nests between the load and the
 * store (a fast interrupt comes in only at an interrupt point), so no
 * locked operation is needed: the kernel's own read lock pays one, on
 * cnts, and so does this one. Others only read the count. */
void count_reader(sim_rwlock *l, int cpu, int delta)
{
	std::atomic<uint8_t> &n = l->readers_on[cpu];
	n.store(uint8_t(n.load(std::memory_order_relaxed) + delta),
		std::memory_order_relaxed);
}

void check_magic(sim_rwlock *l, const char *op)
{
	if (l->magic.load(std::memory_order_relaxed) == k_rwlock_magic)
		return;
	task_ident who = current_task_ident();
	sim_bug("BUG: rwlock bad magic on CPU#%d, %s/%d (%s of a lock never "
		"initialised)",
		sim_this_cpu(), who.comm, who.pid, op);
}

void preempt_off(cpu_state *c)
{
	c->preempt_depth.fetch_add(1, std::memory_order_relaxed);
}

void preempt_on(cpu_state *c)
{
	if (c->preempt_depth.load(std::memory_order_relaxed) <= 0) {
		sim_bug("BUG: preempt count underflow on CPU %d at rwlock "
			"unlock",
			c->id);
		return;
	}
	c->preempt_depth.fetch_sub(1, std::memory_order_relaxed);
}

/* One turn of a spin: the fast interrupt can land here (interrupts are
 * off for a writer), and the host CPU is given away. */
void spin_once(std::chrono::steady_clock::time_point start, sim_rwlock *l,
	       int cpu)
{
	sim_interrupt_point(SIM_POINT_CALL);
	std::this_thread::yield();
	if (std::chrono::steady_clock::now() - start <= k_sim_wait_limit)
		return;
	task_ident who = current_task_ident();
	fatal_bug("BUG: soft lockup - CPU#%d stuck for %llds! [%s:%d] spinning "
		  "for a write lock (writer CPU %d, lock word %08x)",
		  cpu,
		  static_cast<long long>(
			  std::chrono::duration_cast<std::chrono::seconds>(
				  k_sim_wait_limit)
				  .count()),
		  who.comm, who.pid,
		  l->writer_cpu.load(std::memory_order_relaxed),
		  l->cnts.load(std::memory_order_relaxed));
}

void check_recursion(sim_rwlock *l, int cpu)
{
	if (cpu < 0)
		return;
	if (l->writer_cpu.load(std::memory_order_relaxed) != cpu &&
	    l->waiter_cpu.load(std::memory_order_relaxed) != cpu &&
	    l->readers_on[cpu].load(std::memory_order_relaxed) == 0)
		return;
	task_ident who = current_task_ident();
	fatal_bug("BUG: rwlock recursion on CPU %d, %s/%d: write lock wanted "
		  "while this CPU holds the lock",
		  cpu, who.comm, who.pid);
}

void write_lock_slow(sim_rwlock *l, int cpu)
{
	auto start = std::chrono::steady_clock::now();
	uint32_t free_word = 0;
	while (l->wait_lock.exchange(1, std::memory_order_acquire))
		spin_once(start, l, cpu);
	l->waiter_cpu.store(cpu, std::memory_order_relaxed);
	if (!l->cnts.compare_exchange_strong(free_word, k_qw_locked,
					     std::memory_order_acquire)) {
		l->cnts.fetch_or(k_qw_waiting, std::memory_order_relaxed);
		for (;;) {
			uint32_t waiting = k_qw_waiting;
			if (l->cnts.compare_exchange_weak(
				    waiting, k_qw_locked,
				    std::memory_order_acquire))
				break;
			spin_once(start, l, cpu);
		}
	}
	l->waiter_cpu.store(-1, std::memory_order_relaxed);
	l->wait_lock.store(0, std::memory_order_release);
}

} // namespace

} // namespace sim

extern "C" void kern_rwlock_init(struct kern_rwlock *lock)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::sim_rwlock *l = new (lock) sim::sim_rwlock;
	l->cnts.store(0, std::memory_order_relaxed);
	l->wait_lock.store(0, std::memory_order_relaxed);
	l->writer_cpu.store(-1, std::memory_order_relaxed);
	l->waiter_cpu.store(-1, std::memory_order_relaxed);
	for (auto &r : l->readers_on)
		r.store(0, std::memory_order_relaxed);
	l->magic.store(sim::k_rwlock_magic, std::memory_order_release);
}

extern "C" int kern_read_trylock(struct kern_rwlock *lock)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::sim_rwlock *l = sim::lock_of(lock);
	sim::check_magic(l, "read_trylock");
	sim::cpu_state *c = sim::context_state();
	sim::preempt_off(c);
	uint32_t cnts = l->cnts.load(std::memory_order_relaxed);
	if (!(cnts & sim::k_qw_wmask)) {
		cnts = l->cnts.fetch_add(sim::k_qr_bias,
					 std::memory_order_acquire) +
		       sim::k_qr_bias;
		if (!(cnts & sim::k_qw_wmask)) {
			int cpu = sim::cpu_of(c);
			if (cpu >= 0)
				sim::count_reader(l, cpu, +1);
			return 1;
		}
		l->cnts.fetch_sub(sim::k_qr_bias, std::memory_order_relaxed);
	}
	sim::preempt_on(c);
	return 0;
}

extern "C" void kern_read_unlock(struct kern_rwlock *lock)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::sim_rwlock *l = sim::lock_of(lock);
	sim::check_magic(l, "read_unlock");
	sim::cpu_state *c = sim::context_state();
	int cpu = sim::cpu_of(c);
	if (l->cnts.load(std::memory_order_relaxed) < sim::k_qr_bias ||
	    (cpu >= 0 &&
	     l->readers_on[cpu].load(std::memory_order_relaxed) == 0)) {
		sim_bug("BUG: read_unlock of a rwlock CPU %d does not hold for "
			"reading",
			cpu);
		return;
	}
	if (cpu >= 0)
		sim::count_reader(l, cpu, -1);
	l->cnts.fetch_sub(sim::k_qr_bias, std::memory_order_release);
	sim::preempt_on(c);
}

extern "C" unsigned long kern_write_lock_irqsave(struct kern_rwlock *lock)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::sim_rwlock *l = sim::lock_of(lock);
	sim::check_magic(l, "write_lock");
	sim::cpu_state *c = sim::context_state();
	unsigned long flags = c->irqs_off.load(std::memory_order_relaxed);
	c->irqs_off.store(true, std::memory_order_relaxed);
	sim::preempt_off(c);

	int cpu = sim::cpu_of(c);
	sim::check_recursion(l, cpu);
	uint32_t free_word = 0;
	if (!l->cnts.compare_exchange_strong(free_word, sim::k_qw_locked,
					     std::memory_order_acquire))
		sim::write_lock_slow(l, cpu);
	l->writer_cpu.store(cpu, std::memory_order_relaxed);
	return flags;
}

extern "C" void kern_write_unlock_irqrestore(struct kern_rwlock *lock,
					     unsigned long flags)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::sim_rwlock *l = sim::lock_of(lock);
	sim::check_magic(l, "write_unlock");
	sim::cpu_state *c = sim::context_state();
	int cpu = sim::cpu_of(c);
	if ((l->cnts.load(std::memory_order_relaxed) & sim::k_qw_locked) !=
		    sim::k_qw_locked ||
	    l->writer_cpu.load(std::memory_order_relaxed) != cpu) {
		sim_bug("BUG: write_unlock of a rwlock CPU %d does not hold "
			"for "
			"writing",
			cpu);
		return;
	}
	l->writer_cpu.store(-1, std::memory_order_relaxed);
	l->cnts.fetch_and(~sim::k_qw_locked, std::memory_order_release);
	c->irqs_off.store(flags != 0, std::memory_order_relaxed);
	sim::preempt_on(c);
}

/* The kernel's atomic_cmpxchg() is fully ordered when it succeeds: a
 * barrier on both sides of the exchange. A failed one has the barrier
 * before it only (powerpc's exit barrier is skipped on the way out of a
 * failed compare), so a failure orders nothing that comes after it, here
 * as there: it is a relaxed read. ThreadSanitizer does not model fences
 * (and GCC refuses them under it); the memory orders of the exchange are
 * what it checks. */
static inline void full_barrier()
{
#if !defined(__SANITIZE_THREAD__)
	std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

/* A test's cmpxchg hook runs right before and right after the exchange
 * (machine.h). */
extern "C" int kern_atomic_cmpxchg(int *p, int old_value, int new_value)
{
	sim_interrupt_point(SIM_POINT_CALL);
	sim::act_at_cmpxchg(sim::cmpxchg_phase::before, p, old_value, new_value,
			    0);
	full_barrier();
	std::atomic_ref<int> word(*p);
	int found = old_value;
	if (word.compare_exchange_strong(found, new_value,
					 std::memory_order_seq_cst,
					 std::memory_order_relaxed))
		full_barrier();
	sim::act_at_cmpxchg(sim::cmpxchg_phase::after, p, old_value, new_value,
			    found);
	return found;
}

/* smp_store_release() and smp_load_acquire(): the orders ThreadSanitizer
 * checks, so that a flag's ordering that does not hold is a race it
 * reports on what the flag publishes. */
extern "C" void kern_store_release(int32_t *p, int32_t v)
{
	sim_interrupt_point(SIM_POINT_CALL);
	std::atomic_ref<int32_t>(*p).store(v, std::memory_order_release);
}

extern "C" int32_t kern_load_acquire(const int32_t *p)
{
	sim_interrupt_point(SIM_POINT_CALL);
	return std::atomic_ref<int32_t>(*const_cast<int32_t *>(p))
		.load(std::memory_order_acquire);
}
