/* The three hook chains (per-task, per-CPU, once), each a list with its own
 * reader-writer spin lock.
 *
 * Writers hold the write lock with local interrupts disabled, so no
 * cross-CPU call can start a pass on a CPU while that CPU holds it. A pass
 * never waits without bound for a chain lock: the fast interrupt can land on
 * a CPU that holds it, and a CPU can die holding it. After a bounded try
 * the pass skips the chain and says so in the region. */
#include "ks_core.h"
#include "ks_kernel.h"
#include "ks_state.h"

/* Tries for a chain's read lock, about 1 us apart: well beyond any
 * registration's hold, far below anything a dying machine can't afford. */
#define KS_CHAIN_LOCK_TRIES 1000
/* Chains hold a handful of nodes; a walk that goes further is running
 * around a damaged list. Every walk that stops at the bound says so: what
 * lies beyond is neither called, nor searched, nor freed. */
#define KS_CHAIN_WALK_LIMIT 4096

static struct ks_list_head list_task KS_MODULE_STATE =
	KS_LIST_HEAD_INIT(list_task);
static struct ks_list_head list_cpu KS_MODULE_STATE =
	KS_LIST_HEAD_INIT(list_cpu);
static struct ks_list_head list_once KS_MODULE_STATE =
	KS_LIST_HEAD_INIT(list_once);

struct kern_rwlock rw_task KS_MODULE_STATE;
struct kern_rwlock rw_cpu KS_MODULE_STATE;
struct kern_rwlock rw_once KS_MODULE_STATE;

struct ksnapshot_handler ksnapshot_handler_list[KS_HOOK_TYPES] KS_MODULE_STATE =
	{
		{&list_task, &rw_task},
		{&list_cpu, &rw_cpu},
		{&list_once, &rw_once},
};

static const char *const chain_name[KS_HOOK_TYPES] = {"per-task", "per-cpu",
						      "once"};

static inline struct ks_hook_node *node_of(struct ks_list_head *link)
{
	return reinterpret_cast<struct ks_hook_node *>(link);
}

/* A function that stands in for a hook whose node could not be unlinked
 * from a damaged list: the node stays where it is, never called again. */
static void ks_hook_disabled(void *arg)
{
	(void)arg;
}

void ks_chains_init(void)
{
	for (unsigned int type = 0; type < KS_HOOK_TYPES; type++)
		kern_rwlock_init(ksnapshot_handler_list[type].lock);
}

static struct ks_hook_node *alloc_node(ks_hook_fn fn)
{
	struct ks_hook_node *node = static_cast<struct ks_hook_node *>(
		kern_alloc(sizeof(struct ks_hook_node)));
	if (!node) {
		kern_log(KS_LOGLEVEL_ERR, "%s : kmalloc failed!\n",
			 "ks_reg_hook");
		return nullptr;
	}
	ks_init_list_head(&node->list);
	node->fn = fn;
	return node;
}

/* The first node of the once chain that holds fn; its write lock is held.
 * caller names the search in the message of a walk cut at the bound; a
 * search with no caller says nothing. */
static struct ks_hook_node *
find_locked(const char *caller, struct ks_list_head *head, ks_hook_fn fn)
{
	unsigned int steps = 0;
	struct ks_list_head *p = head->next;
	for (; p != head && steps < KS_CHAIN_WALK_LIMIT; p = p->next, steps++) {
		if (node_of(p)->fn == fn)
			return node_of(p);
	}
	if (p != head && caller)
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : %s hook list is longer than %u nodes, not "
			 "searched beyond them.\n",
			 caller, chain_name[KS_HOOK_ONCE],
			 (unsigned int)KS_CHAIN_WALK_LIMIT);
	return nullptr;
}

/* A list that fails the integrity test got nothing linked: the node goes
 * back and the caller hears of it. */
static int32_t report_damaged_insert(struct ks_hook_node *node)
{
	kern_log(KS_LOGLEVEL_ERR, "%s : hook list is damaged, %pS not added.\n",
		 "ks_reg_hook", reinterpret_cast<void *>(node->fn));
	kern_free(node);
	return -KS_EINVAL;
}

int32_t ks_reg_hook(ks_hook_fn fn, uint32_t type)
{
	if (!fn) {
		kern_log(KS_LOGLEVEL_ERR, "%s : Invalid argument fn!",
			 "ks_reg_hook");
		return -KS_EINVAL;
	}
	struct ks_hook_node *node = alloc_node(fn);
	if (!node)
		return -KS_ENOMEM;
	if (type >= KS_HOOK_TYPES) {
		kern_log(KS_LOGLEVEL_ERR, "%s : Invalid argument type!",
			 "ks_reg_hook");
		kern_free(node);
		return -KS_EINVAL;
	}

	const struct ksnapshot_handler &entry = ksnapshot_handler_list[type];
	unsigned long flags = kern_write_lock_irqsave(entry.lock);
	bool linked = ks_list_add_tail(&node->list, entry.head);
	kern_write_unlock_irqrestore(entry.lock, flags);
	if (!linked)
		return report_damaged_insert(node);
	return 0;
}

/* The early test for a duplicate; the test under the inserting lock is the
 * one that counts, and that one reports a search cut at the bound. */
static bool once_chain_holds(ks_hook_fn fn)
{
	const struct ksnapshot_handler &once =
		ksnapshot_handler_list[KS_HOOK_ONCE];
	unsigned long flags = kern_write_lock_irqsave(once.lock);
	bool found = find_locked(nullptr, once.head, fn) != nullptr;
	kern_write_unlock_irqrestore(once.lock, flags);
	return found;
}

int32_t ks_main_register_hook(ks_hook_fn fn)
{
	if (!fn)
		return -KS_EINVAL;
	/* Refuse a known duplicate before allocating, then test again under
	 * the same holding of the lock that inserts, so that two callers
	 * registering one function at once cannot both succeed. */
	if (once_chain_holds(fn))
		return -KS_EEXIST;
	struct ks_hook_node *node = alloc_node(fn);
	if (!node)
		return -KS_ENOMEM;

	const struct ksnapshot_handler &once =
		ksnapshot_handler_list[KS_HOOK_ONCE];
	unsigned long flags = kern_write_lock_irqsave(once.lock);
	if (find_locked("ks_main_register_hook", once.head, fn)) {
		kern_write_unlock_irqrestore(once.lock, flags);
		kern_free(node);
		return -KS_EEXIST;
	}
	bool linked = ks_list_add_tail(&node->list, once.head);
	kern_write_unlock_irqrestore(once.lock, flags);
	if (!linked)
		return report_damaged_insert(node);
	return 0;
}

int32_t ks_main_unregister_hook(ks_hook_fn fn)
{
	if (!fn)
		return -KS_EINVAL;
	const struct ksnapshot_handler &once =
		ksnapshot_handler_list[KS_HOOK_ONCE];
	unsigned long flags = kern_write_lock_irqsave(once.lock);
	struct ks_hook_node *node =
		find_locked("ks_main_unregister_hook", once.head, fn);
	if (!node) {
		kern_write_unlock_irqrestore(once.lock, flags);
		return -KS_ENODEV;
	}
	if (ks_list_del(&node->list)) {
		/* Freed under the lock: no run of the chain is inside it. */
		kern_free(node);
		kern_write_unlock_irqrestore(once.lock, flags);
		return 0;
	}
	/* The list around the node is damaged: unlinking or freeing it could
	 * leave a run of the chain reading freed memory. Keep the node, make
	 * it call nothing, and say so; the caller's function is no longer
	 * called. */
	node->fn = ks_hook_disabled;
	kern_write_unlock_irqrestore(once.lock, flags);
	kern_log(KS_LOGLEVEL_ERR,
		 "%s : hook list is damaged, %pS disabled and its node kept.\n",
		 "ks_main_unregister_hook", reinterpret_cast<void *>(fn));
	return 0;
}

static bool chain_read_lock(struct kern_rwlock *lock)
{
	for (int tries = 0; tries < KS_CHAIN_LOCK_TRIES; tries++) {
		if (kern_read_trylock(lock))
			return true;
		kern_udelay(1);
	}
	return false;
}

static const char *chain_name_of(const struct ksnapshot_handler &entry)
{
	for (unsigned int type = 0; type < KS_HOOK_TYPES; type++)
		if (ksnapshot_handler_list[type].head == entry.head)
			return chain_name[type];
	return "unknown";
}

int32_t ksnapshot_call_chain(struct ksnapshot_handler entry, void *arg)
{
	if (!chain_read_lock(entry.lock)) {
		ks_print("%s : hook chain %s is held by someone else, "
			 "skipped.\n",
			 "ksnapshot_call_chain", chain_name_of(entry));
		return -KS_EBUSY;
	}
	unsigned int steps = 0;
	struct ks_list_head *p = entry.head->next;
	while (p != entry.head && steps < KS_CHAIN_WALK_LIMIT) {
		node_of(p)->fn(arg);
		steps++;
		/* The next link is read only once the hook has returned. */
		p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE);
	}
	kern_read_unlock(entry.lock);
	if (p != entry.head)
		kern_log(KS_LOGLEVEL_ERR,
			 "%s : %s hook list is longer than %u nodes, the hooks "
			 "after them are not called.\n",
			 "ksnapshot_call_chain", chain_name_of(entry),
			 (unsigned int)KS_CHAIN_WALK_LIMIT);
	return 0;
}

void ks_destroy(void)
{
	for (unsigned int type = 0; type < KS_HOOK_TYPES; type++) {
		struct ks_list_head *head = ksnapshot_handler_list[type].head;
		struct ks_list_head *p = head->next;
		unsigned int steps = 0;
		while (p != head) {
			if (steps++ == KS_CHAIN_WALK_LIMIT) {
				/* The rest stays linked, whole, to the head. */
				kern_log(KS_LOGLEVEL_ERR,
					 "%s : %s hook list is longer than %u "
					 "nodes, the nodes after them are not "
					 "freed.\n",
					 "ks_destroy", chain_name[type],
					 (unsigned int)KS_CHAIN_WALK_LIMIT);
				break;
			}
			struct ks_list_head *next = p->next;
			if (!ks_list_del(p)) {
				/* What is left cannot be walked safely: keep
				 * it (a leak, reported) rather than crash. */
				kern_log(KS_LOGLEVEL_ERR,
					 "%s : %s hook list is damaged, its "
					 "remaining nodes are not freed.\n",
					 "ks_destroy", chain_name[type]);
				ks_init_list_head(head);
				break;
			}
			kern_free(node_of(p));
			p = next;
		}
	}
}
