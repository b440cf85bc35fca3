/* The kernel's list integrity checks (lib/list_debug.c with DEBUG_LIST and
 * without BUG_ON_DATA_CORRUPTION): a damaged list is reported as a WARN
 * with the kernel's text, and the operation is refused. */
#include "ks_list.h"
#include "sim_internal.h"

// Both checks only read the links and answer 1 for a sound list or 0 after one sim_bug() report,
// stopping at the first fault found. Each passes its interrupt point before it loads a link, so a
// change made there is seen by the tests.
int kern_list_add_valid(struct ks_list_head *new_entry,
			struct ks_list_head *prev, struct ks_list_head *next)
{
	sim_interrupt_point(SIM_POINT_CALL);
	if (prev == nullptr) {
		sim_bug("list_add corruption. prev is NULL.\n");
		return 0;
	}
	if (next == nullptr) {
		sim_bug("list_add corruption. next is NULL.\n");
		return 0;
	}
	// Reads through both neighbours, so the null tests have to come first.
	if (next->prev != prev) {
		sim_bug("list_add corruption. next->prev should be prev (%px), "
			"but was %px. (next=%px).\n",
			prev, next->prev, next);
		return 0;
	}
	if (prev->next != next) {
		sim_bug("list_add corruption. prev->next should be next (%px), "
			"but was %px. (prev=%px).\n",
			next, prev->next, prev);
		return 0;
	}
	// Intact neighbours don't rule this out: with H and A linked, adding A again after H gives
	// prev = H, next = A, and both link tests pass.
	if (new_entry == prev || new_entry == next) {
		sim_bug("list_add double add: new=%px, prev=%px, next=%px.\n",
			new_entry, prev, next);
		return 0;
	}
	return 1;
}

int kern_list_del_entry_valid(struct ks_list_head *entry)
{
	sim_interrupt_point(SIM_POINT_CALL);
	struct ks_list_head *prev = entry->prev;
	struct ks_list_head *next = entry->next;

	if (next == nullptr) {
		sim_bug("list_del corruption, %px->next is NULL\n", entry);
		return 0;
	}
	if (prev == nullptr) {
		sim_bug("list_del corruption, %px->prev is NULL\n", entry);
		return 0;
	}
	// Poison values are compared before prev and next are dereferenced below; an entry with both
	// poisoned is reported for next alone.
	if (next == KS_LIST_POISON1) {
		sim_bug("list_del corruption, %px->next is LIST_POISON1 "
			"(%px)\n",
			entry, KS_LIST_POISON1);
		return 0;
	}
	if (prev == KS_LIST_POISON2) {
		sim_bug("list_del corruption, %px->prev is LIST_POISON2 "
			"(%px)\n",
			entry, KS_LIST_POISON2);
		return 0;
	}
	if (prev->next != entry) {
		sim_bug("list_del corruption. prev->next should be %px, but "
			"was "
			"%px. (prev=%px)\n",
			entry, prev->next, prev);
		return 0;
	}
	if (next->prev != entry) {
		sim_bug("list_del corruption. next->prev should be %px, but "
			"was "
			"%px. (next=%px)\n",
			entry, next->prev, next);
		return 0;
	}
	return 1;
}
