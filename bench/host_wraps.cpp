/* The host functions the bench binary is linked with wrapped
 * (-Wl,--wrap=...): every call of the core and of the simulated host's own
 * printers goes through here first. The record writer's formatting and
 * the store's writes feed the record capture; the store's calls are timed
 * by the host meter as the store's share of a pass (the simulator's other
 * parts mark their own work). */
#include <atomic>
#include <cstdarg>

#include "host_meter.h"
#include "ks_host.h"
#include "ks_kernel.h"
#include "record_capture.h"

extern "C" {

int __real_kern_vscnprintf(char *buf, size_t size, const char *fmt,
			   __builtin_va_list args);
int __real_zarn_write(int id, const char *data, unsigned int len);
int __real_get_zarn_region(void);
int __real_set_zarn_region(int id);
void __real_restore_zarn_region(int id);
int __real_zarn_region_full(int id);
int __real_zarn_count_refused(int id, unsigned int min_bytes);
int __real_zarn_count_refused_records(int id, unsigned int records,
				      unsigned int min_bytes);

int __wrap_kern_vscnprintf(char *buf, size_t size, const char *fmt,
			   __builtin_va_list args);
int __wrap_zarn_write(int id, const char *data, unsigned int len);
int __wrap_get_zarn_region(void);
int __wrap_set_zarn_region(int id);
void __wrap_restore_zarn_region(int id);
int __wrap_zarn_region_full(int id);
int __wrap_zarn_count_refused(int id, unsigned int min_bytes);
int __wrap_zarn_count_refused_records(int id, unsigned int records,
				      unsigned int min_bytes);

/* Nothing armed: a wrapped call costs two relaxed loads and a jump. */
static inline bool instrumented()
{
	return sim::detail::meter_cpu.load(std::memory_order_relaxed) >= 0 ||
	       bench::detail::watched_cpu.load(std::memory_order_relaxed) >= 0;
}

__attribute__((noinline)) static int captured_vscnprintf(char *buf, size_t size,
							 const char *fmt,
							 __builtin_va_list args)
{
	va_list copy;
	va_copy(copy, args);
	int n = __real_kern_vscnprintf(buf, size, fmt, args);
	bench::capture_formatted(fmt, size, copy, buf, n);
	va_end(copy);
	return n;
}

int __wrap_kern_vscnprintf(char *buf, size_t size, const char *fmt,
			   __builtin_va_list args)
{
	if (instrumented() && bench::capturing_here())
		return captured_vscnprintf(buf, size, fmt, args);
	return __real_kern_vscnprintf(buf, size, fmt, args);
}

__attribute__((noinline)) static int
instrumented_zarn_write(int id, const char *data, unsigned int len)
{
	int r;
	{
		sim::host_meter_scope meter(sim::host_cost::store);
		r = __real_zarn_write(id, data, len);
	}
	if (bench::capturing_here()) {
		bench::capture_written(id, data, len, r);
		/* The writer remembers a region that answered "full" and
		 * formats nothing more for it: told another failure, it
		 * formats every record. */
		if (r == -KS_ENOSPC && bench::capture_formats_all_here())
			return -KS_EBUSY;
	}
	return r;
}

int __wrap_zarn_write(int id, const char *data, unsigned int len)
{
	if (instrumented())
		return instrumented_zarn_write(id, data, len);
	return __real_zarn_write(id, data, len);
}

__attribute__((noinline)) static int instrumented_get_zarn_region(void)
{
	sim::host_meter_scope meter(sim::host_cost::store);
	return __real_get_zarn_region();
}

int __wrap_get_zarn_region(void)
{
	if (instrumented())
		return instrumented_get_zarn_region();
	return __real_get_zarn_region();
}

int __wrap_set_zarn_region(int id)
{
	if (!instrumented())
		return __real_set_zarn_region(id);
	sim::host_meter_scope meter(sim::host_cost::store);
	return __real_set_zarn_region(id);
}

void __wrap_restore_zarn_region(int id)
{
	if (!instrumented())
		return __real_restore_zarn_region(id);
	sim::host_meter_scope meter(sim::host_cost::store);
	__real_restore_zarn_region(id);
}

__attribute__((noinline)) static int instrumented_zarn_region_full(int id)
{
	if (bench::capture_formats_all_here())
		return 0;
	sim::host_meter_scope meter(sim::host_cost::store);
	return __real_zarn_region_full(id);
}

int __wrap_zarn_region_full(int id)
{
	if (instrumented())
		return instrumented_zarn_region_full(id);
	return __real_zarn_region_full(id);
}

int __wrap_zarn_count_refused(int id, unsigned int min_bytes)
{
	if (!instrumented())
		return __real_zarn_count_refused(id, min_bytes);
	int r;
	{
		sim::host_meter_scope meter(sim::host_cost::store);
		r = __real_zarn_count_refused(id, min_bytes);
	}
	if (bench::capturing_here())
		bench::capture_unformatted(id, 1);
	return r;
}

int __wrap_zarn_count_refused_records(int id, unsigned int records,
				      unsigned int min_bytes)
{
	if (!instrumented())
		return __real_zarn_count_refused_records(id, records,
							 min_bytes);
	int r;
	{
		sim::host_meter_scope meter(sim::host_cost::store);
		r = __real_zarn_count_refused_records(id, records, min_bytes);
	}
	if (bench::capturing_here())
		bench::capture_unformatted(id, records);
	return r;
}

} // extern "C"
