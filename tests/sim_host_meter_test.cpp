/* The host meter: about one scope in k_meter_sample is timed, drawn so
 * that every kind of call is timed alike, on the armed CPU only; a scope
 * inside a timed one takes its time from the outer one, so each part is
 * charged for its own work. */
#include "host_meter.h"
#include "sim_fixture.h"

namespace
{

using sim::host_cost;

/* Stays in a scope of part until the meter's clock has moved on by
 * ticks. */
void work_in(host_cost part, uint64_t ticks)
{
	sim::host_meter_scope scope(part);
	uint64_t start = sim::host_meter_now();
	while (sim::host_meter_now() - start < ticks) {
	}
}

TEST_F(sim_machine_test, the_host_meter_charges_each_part_its_own_time)
{
	constexpr uint64_t k_inner = 200000;
	constexpr int k_runs = 64;
	sim::host_meter_totals t;
	on_cpu(1, [&] {
		sim::host_meter_arm(1);
		for (int i = 0; i < k_runs; i++) {
			sim::host_meter_scope outer(host_cost::log);
			work_in(host_cost::store, k_inner);
		}
		t = sim::host_meter_disarm();
	});
	const uint64_t outer = t.scopes[(int)host_cost::log];
	const uint64_t inner = t.scopes[(int)host_cost::store];
	/* About one scope in k_meter_sample outside a timed one is timed;
	 * an inner scope is timed with its timed outer one, or alone. */
	ASSERT_GT(outer, 0u);
	EXPECT_GE(inner, outer);
	EXPECT_LT(outer + inner, uint64_t(k_runs));
	EXPECT_GE(t.ticks[(int)host_cost::store], inner * k_inner);
	EXPECT_LT(t.ticks[(int)host_cost::log], outer * k_inner / 4)
		<< "the outer scopes were charged for the inner ones' work";
	EXPECT_EQ(t.scopes[(int)host_cost::symbols], 0u);
}

/* One call kind among others in a fixed run, as a pass makes them for
 * every thread: it is timed about as often as its share of the calls. */
TEST_F(sim_machine_test, the_host_meter_times_every_kind_of_call_alike)
{
	sim::host_meter_totals t;
	constexpr int k_runs = 4000;
	on_cpu(1, [&] {
		sim::host_meter_arm(1);
		for (int i = 0; i < k_runs; i++) {
			/* Eight calls per run, one of them symbols. */
			work_in(host_cost::symbols, 1);
			for (int k = 0; k < 7; k++)
				work_in(host_cost::store, 1);
		}
		t = sim::host_meter_disarm();
	});
	const double sym = (double)t.scopes[(int)host_cost::symbols];
	const double all = sym + (double)t.scopes[(int)host_cost::store];
	ASSERT_GT(all, 0);
	EXPECT_NEAR(all, k_runs * 8.0 / sim::k_meter_sample, k_runs * 0.2);
	EXPECT_NEAR(sym / all, 1.0 / 8, 0.04);
}

TEST_F(sim_machine_test, the_host_meter_counts_the_armed_cpu_only)
{
	sim::host_meter_totals t;
	on_cpu(2, [] { sim::host_meter_arm(2); });
	on_cpu(3, [] {
		for (int i = 0; i < 4 * sim::k_meter_sample; i++)
			work_in(host_cost::stack_walk, 10);
	});
	for (int i = 0; i < 4 * sim::k_meter_sample; i++)
		work_in(host_cost::stack_walk, 10); /* no CPU at all */
	on_cpu(2, [&] {
		for (int i = 0; i < 16 * sim::k_meter_sample; i++)
			work_in(host_cost::symbols, 10);
		t = sim::host_meter_disarm();
	});
	EXPECT_EQ(t.scopes[(int)host_cost::stack_walk], 0u);
	EXPECT_GT(t.scopes[(int)host_cost::symbols], 0u);
}

} // namespace
