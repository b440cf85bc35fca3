/* The reserved area of kernel stacks below 4 GiB.
 *
 * The area is reserved once per process with no access and never given
 * back; a stack is made readable and writable when it is allocated, and
 * dropped and made inaccessible again when it is freed. The first try is
 * at k_area_hint; when something else lives there the search moves up in
 * steps until the area fits below 4 GiB. MAP_FIXED_NOREPLACE keeps the
 * search from clobbering other mappings (and a kernel that ignores the
 * flag shows it by answering with another address, which is given back).
 *
 * One mutex guards allocation, freeing and writes. Reads take none: each
 * slot has a state word, its allocated bit and the count of readers inside
 * it, and a stack's memory goes only once its bit is clear and its
 * readers are out. No interrupt point is passed and nothing is reported
 * while the mutex is held or a stack is pinned. */
#include "stack_area.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim
{

namespace
{

constexpr uintptr_t k_area_hint = 0x20000000u;
constexpr uintptr_t k_area_step = 0x10000000u;
constexpr uintptr_t k_address_limit = 0x100000000ull;
/* 131072 blocks: room for the 100,000-thread benchmark. Only allocated
 * stacks are mapped; the rest is reserved address space. */
constexpr uint32_t k_area_size = 1u << 30;
constexpr uint32_t k_slots = k_area_size / k_thread_size;
/* Slot 0 is the never-mapped guard block. */
constexpr uint32_t k_first_slot = 1;

/* A slot's state word: allocated, and the readers inside it. */
constexpr uint32_t k_live = 0x80000000u;
constexpr uint32_t k_readers = ~k_live;

struct area {
	std::mutex lock;
	/* Set once, under the lock, before any stack is handed out; read
	 * without it. */
	std::atomic<uintptr_t> base{0};
	bool tried = false;
	std::unique_ptr<std::atomic<uint32_t>[]> state;
	uint32_t lowest_free = k_first_slot;
	size_t in_use = 0;
};

area &the_area()
{
	/* Never destroyed: CPU threads may still read stacks while the
	 * process exits. */
	static area *a = new area();
	return *a;
}

void reserve_locked(area &a)
{
	if (a.tried)
		return;
	a.tried = true;
	for (uintptr_t hint = k_area_hint;
	     hint + k_area_size <= k_address_limit; hint += k_area_step) {
		void *p = mmap(reinterpret_cast<void *>(hint), k_area_size,
			       PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
				       MAP_FIXED_NOREPLACE,
			       -1, 0);
		if (p == MAP_FAILED)
			continue;
		if (reinterpret_cast<uintptr_t>(p) != hint) {
			munmap(p, k_area_size);
			continue;
		}
		a.state.reset(new std::atomic<uint32_t>[k_slots]());
		a.base.store(hint, std::memory_order_release);
		return;
	}
	fprintf(stderr, "sim: no room below 4 GiB for the kernel stacks (%s)\n",
		strerror(errno));
}

uintptr_t slot_address(uintptr_t base, uint32_t slot)
{
	return base + (uintptr_t)slot * k_thread_size;
}

/* The slot whose block holds [addr, addr + len) whole, allocated or not,
 * or -1. */
long slot_of(uintptr_t base, unsigned long addr, size_t len)
{
	if (!base || addr < base || len > k_thread_size)
		return -1;
	unsigned long off = addr - base;
	if (off >= k_area_size)
		return -1;
	unsigned long in_block = off % k_thread_size;
	if (in_block + len > k_thread_size)
		return -1;
	return (long)(off / k_thread_size);
}

bool live_locked(const area &a, uint32_t slot)
{
	return a.state[slot].load(std::memory_order_relaxed) & k_live;
}

/* The allocated slot that holds [addr, addr + len) whole, or -1. */
long live_slot_locked(const area &a, unsigned long addr, size_t len)
{
	long slot = slot_of(a.base.load(std::memory_order_relaxed), addr, len);
	if (slot < 0 || !live_locked(a, (uint32_t)slot))
		return -1;
	return slot;
}

void release_locked(area &a, uint32_t slot)
{
	/* No reader gets in from now; those inside finish their copy. */
	std::atomic<uint32_t> &st = a.state[slot];
	st.fetch_and(k_readers, std::memory_order_acq_rel);
	while (st.load(std::memory_order_acquire) & k_readers)
		std::this_thread::yield();
	void *p = reinterpret_cast<void *>(
		slot_address(a.base.load(std::memory_order_relaxed), slot));
	madvise(p, k_thread_size, MADV_DONTNEED);
	mprotect(p, k_thread_size, PROT_NONE);
	a.in_use--;
	if (slot < a.lowest_free)
		a.lowest_free = slot;
}

} // namespace

stack_pin::stack_pin(unsigned long addr)
{
	area &a = the_area();
	uintptr_t base = a.base.load(std::memory_order_acquire);
	long slot = slot_of(base, addr, 1);
	if (slot < 0)
		return;
	std::atomic<uint32_t> &st = a.state[slot];
	if (!(st.fetch_add(1, std::memory_order_acquire) & k_live)) {
		st.fetch_sub(1, std::memory_order_release);
		return;
	}
	slot_ = (uint32_t)slot;
	base_ = slot_address(base, slot_);
	pinned_ = true;
}

stack_pin::~stack_pin()
{
	if (pinned_)
		the_area().state[slot_].fetch_sub(1, std::memory_order_release);
}

uint32_t alloc_stack()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	reserve_locked(a);
	uintptr_t base = a.base.load(std::memory_order_relaxed);
	if (!base)
		return 0;
	for (uint32_t slot = a.lowest_free; slot < k_slots; slot++) {
		if (live_locked(a, slot))
			continue;
		void *p = reinterpret_cast<void *>(slot_address(base, slot));
		if (mprotect(p, k_thread_size, PROT_READ | PROT_WRITE) != 0)
			return 0;
		/* Dropped pages come back zero; a fresh block is zero. Readers
		 * that looked in meanwhile keep their count. */
		a.state[slot].fetch_or(k_live, std::memory_order_release);
		a.in_use++;
		a.lowest_free = slot + 1;
		return (uint32_t)slot_address(base, slot);
	}
	return 0;
}

void free_stack(uint32_t base)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	long slot = live_slot_locked(a, base, k_thread_size);
	if (slot < 0 || slot_address(a.base.load(std::memory_order_relaxed),
				     (uint32_t)slot) != base)
		return;
	release_locked(a, (uint32_t)slot);
}

void free_all_stacks()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (!a.base.load(std::memory_order_relaxed))
		return;
	for (uint32_t slot = k_first_slot; slot < k_slots; slot++)
		if (live_locked(a, slot))
			release_locked(a, slot);
	a.lowest_free = k_first_slot;
}

bool stack_read(unsigned long addr, void *dst, size_t len)
{
	stack_pin pin(addr);
	return pin.read(addr, dst, len);
}

bool stack_write(unsigned long addr, const void *src, size_t len)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (live_slot_locked(a, addr, len) < 0)
		return false;
	memcpy(reinterpret_cast<void *>(addr), src, len);
	return true;
}

bool stack_read_word(unsigned long addr, uint32_t *value)
{
	return stack_read(addr, value, sizeof(*value));
}

bool stack_write_word(unsigned long addr, uint32_t value)
{
	return stack_write(addr, &value, sizeof(value));
}

bool stack_range_mapped(unsigned long addr, size_t len)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	return live_slot_locked(a, addr, len) >= 0;
}

void *stack_host_pointer(uint32_t addr)
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	if (live_slot_locked(a, addr, 1) < 0)
		return nullptr;
	return reinterpret_cast<void *>((uintptr_t)addr);
}

uint32_t stack_area_base()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	reserve_locked(a);
	return (uint32_t)a.base.load(std::memory_order_relaxed);
}

uint32_t stack_area_size()
{
	return k_area_size;
}

uint32_t unmapped_stack_address()
{
	/* Word-aligned, in the middle of the guard block. */
	return stack_area_base() + k_thread_size / 2;
}

size_t stacks_in_use()
{
	area &a = the_area();
	std::lock_guard<std::mutex> guard(a.lock);
	return a.in_use;
}

} // namespace sim
