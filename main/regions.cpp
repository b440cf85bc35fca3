/* The snapshot's regions in the store: "ks_main" for the system-wide block
 * and "ks_<cpu>" for each online CPU, and the table that maps a CPU to its
 * region id. The module never removes a region: the store keeps them, which
 * is what makes a snapshot readable after the reboot. */
#include "ks_core.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "ks_state.h"

/* The slots are written before region_size is released and read after it
 * is acquired (ks_regions_ready()); each slot is one word, so a pass that
 * runs during creation reads a whole id. */
int32_t g_ks_regions[KS_REGION_SLOTS] KS_MODULE_STATE;
ks_ordered<uint32_t> region_size KS_MODULE_STATE;

#define KS_REGION_NAME_BUF 32
#define KS_MAX_MAIN_KIB 4096u
#define KS_MAX_PER_CPU_KIB 64u

int ks_regions_ready(void)
{
	/* region_size is published last, after every slot is filled. */
	return region_size.load_acquire() != 0;
}

int32_t get_ks_region_id(uint32_t slot)
{
	if (slot >= KS_REGION_SLOTS)
		return -1;
	return __atomic_load_n(&g_ks_regions[slot], __ATOMIC_RELAXED);
}

static void set_slot(uint32_t slot, int32_t id)
{
	__atomic_store_n(&g_ks_regions[slot], id, __ATOMIC_RELAXED);
}

int32_t register_ks_region_for_name(const char *name, uint32_t slot,
				    uint32_t size_kib)
{
	struct zarn_region_desc desc;
	memset_s(&desc, sizeof(desc), 0, sizeof(desc));
	kern_strlcpy(desc.name, name, sizeof(desc.name));
	desc.size = size_kib << 10;
	desc.owner = kern_this_module();

	int32_t r = zarn_create_region(&desc);
	if (r < 0) {
		kern_log(
			KS_LOGLEVEL_ERR,
			"%s : Register region %s failed! region size is %uk.\n",
			"register_ks_region_for_name", desc.name, size_kib);
		return r;
	}
	if (slot < KS_REGION_SLOTS)
		set_slot(slot, r);
	return r;
}

static bool sizes_valid(uint32_t main_size, uint32_t per_cpu)
{
	return per_cpu % 4 == 0 && main_size % 4 == 0 && main_size >= 1 &&
	       main_size <= KS_MAX_MAIN_KIB && per_cpu >= 1 &&
	       per_cpu <= KS_MAX_PER_CPU_KIB;
}

int32_t register_ks_region(uint32_t log_size_kib, uint32_t per_cpu_size_kib,
			   bool compat_force_size)
{
	uint32_t n = kern_num_online_cpus();
	uint32_t main_size = log_size_kib - per_cpu_size_kib * n;
	char name[KS_REGION_NAME_BUF];
	__builtin_memset(name, 0, sizeof(name));

	if (!sizes_valid(main_size, per_cpu_size_kib)) {
		kern_log(KS_LOGLEVEL_NONE,
			 "%s : The input parameters do not meet requirements: "
			 "log_size=%u per_cpu_size=%u cpu_num=%u\n",
			 "register_ks_region", log_size_kib, per_cpu_size_kib,
			 n);
		return -KS_EINVAL;
	}

	for (uint32_t slot = 0; slot < KS_REGION_SLOTS; slot++)
		set_slot(slot, -1);

	uint32_t size = main_size;
	if (compat_force_size) {
		/* Keep the size of a main region an earlier load left. */
		uint32_t earlier_kib =
			zarn_get_region_size(KS_MAIN_REGION_NAME) >> 10;
		if (earlier_kib != 0)
			size = earlier_kib;
	}
	int32_t r = register_ks_region_for_name(KS_MAIN_REGION_NAME, 0, size);
	if (r < 0)
		return r;

	ks_for_each_online_cpu (cpu) {
		/* The table has slots for CPUs 0 to 7 only. A higher CPU gets
		 * no region: its blocks go to region id -1. The load goes
		 * on, so this is a warning. */
		if ((uint32_t)cpu + 1 >= KS_REGION_SLOTS) {
			kern_log(KS_LOGLEVEL_WARNING,
				 "%s : cpu %d has no region slot, its snapshot "
				 "text is not kept.\n",
				 "register_ks_region", cpu);
			continue;
		}
		if (snprintf_s(name, sizeof(name), sizeof(name) - 1, "ks_%d",
			       cpu) < 0) {
			kern_log(KS_LOGLEVEL_ERR,
				 "%s : ERROR! snprintf_s failed\n",
				 "register_ks_region");
			return -KS_ENOMEM;
		}
		r = register_ks_region_for_name(name, (uint32_t)cpu + 1,
						per_cpu_size_kib);
		if (r < 0)
			return r;
	}

	region_size.store_release(log_size_kib);
	return 0;
}
