/* The kernel stacks of simulated tasks: 8 KiB each, aligned to 8 KiB, in
 * one area reserved below 4 GiB so that every stack address, saved stack
 * pointer and frame word is a 32-bit value as on the target.
 *
 * A stack is mapped (readable and writable) only while it is allocated;
 * the rest of the area is reserved with no access, and its first block is
 * never handed out, so a test always has an address in kernel-stack range
 * that nothing maps. All reads and writes of stack memory by the host go
 * through here and are refused unless the whole range lies inside one
 * allocated stack, which makes them safe against a stack freed at the same
 * time on another thread.
 *
 * Reads take no lock: a reader pins the one stack it reads (a count of
 * readers per stack, beside its allocated bit), and freeing a stack first
 * clears that bit, so no new reader gets in, then waits for the readers
 * inside to finish before the memory goes. So reads of different stacks
 * on different CPUs never wait for each other, as the kernel's
 * fault-tolerant reads do not, and a read of a stack being freed either
 * finishes first or is refused.
 *
 * Stacks are handed out lowest address first, and free_all_stacks()
 * starts over from the bottom, so the same sequence of allocations after a
 * reset gives the same addresses. */
#ifndef SIM_STACK_AREA_H
#define SIM_STACK_AREA_H

#include <cstddef>
#include <cstdint>

namespace sim
{

constexpr uint32_t k_thread_size = 8192;

/* The base (lowest address) of a fresh zero-filled stack; 0 when the area
 * is full or could not be reserved. */
uint32_t alloc_stack();
/* Unmaps the stack with that base; its memory is gone. */
void free_stack(uint32_t base);
/* Frees every stack (a reset of the task set). */
void free_all_stacks();

/* Copies [addr, addr + len) of one allocated stack; false (nothing
 * copied) when the range is not wholly inside one. */
bool stack_read(unsigned long addr, void *dst, size_t len);

/* Holds the allocated stack that contains addr against being freed, for
 * a walk that reads it many times. pinned() is false when addr is in no
 * allocated stack. Keep it for short reads only: freeing that stack
 * waits for it. */
class stack_pin
{
      public:
	explicit stack_pin(unsigned long addr);
	~stack_pin();
	stack_pin(const stack_pin &) = delete;
	stack_pin &operator=(const stack_pin &) = delete;

	bool pinned() const
	{
		return pinned_;
	}
	/* Copies [addr, addr + len) when it lies wholly inside the pinned
	 * stack; false (nothing copied) otherwise. Inline: a walk's reads of
	 * a frame's two words are then plain loads, as the kernel's are. */
	bool read(unsigned long addr, void *dst, size_t len) const
	{
		if (!pinned_ || addr < base_ || len > k_thread_size ||
		    addr - base_ > k_thread_size - len)
			return false;
		__builtin_memcpy(dst, reinterpret_cast<const void *>(addr),
				 len);
		return true;
	}

      private:
	uintptr_t base_ = 0; /* of the pinned stack */
	uint32_t slot_ = 0;
	bool pinned_ = false;
};
bool stack_write(unsigned long addr, const void *src, size_t len);
bool stack_read_word(unsigned long addr, uint32_t *value);
bool stack_write_word(unsigned long addr, uint32_t value);
/* Whether [addr, addr + len) lies inside one allocated stack. */
bool stack_range_mapped(unsigned long addr, size_t len);
/* The host pointer for a stack address (the memory of pt_regs frames that
 * live on a stack); null when addr is in no allocated stack. */
void *stack_host_pointer(uint32_t addr);

/* The reserved area, [base, base + size). */
uint32_t stack_area_base();
uint32_t stack_area_size();
/* An address inside the area's never-mapped first block. */
uint32_t unmapped_stack_address();
/* Stacks allocated now. */
size_t stacks_in_use();

} // namespace sim

#endif /* SIM_STACK_AREA_H */
