/* The host meter: one scope in k_meter_sample is timed, on the armed CPU
 * only, and a scope inside a timed one takes its time from the outer one,
 * so each part is charged for its own work. */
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
	constexpr uint64_t k_inner = 2000000;
	sim::host_meter_totals t;
	on_cpu(1, [&] {
		sim::host_meter_arm(1);
		/* Scopes outside any timed one take turns: a lone one, then
		 * outer and inner in turn, so the k_meter_sample-th turn is
		 * an outer scope, timed with the scope inside it. */
		work_in(host_cost::symbols, 10);
		for (int i = 0; i < sim::k_meter_sample / 2; i++) {
			sim::host_meter_scope outer(host_cost::log);
			work_in(host_cost::store, k_inner);
		}
		t = sim::host_meter_disarm();
	});
	EXPECT_EQ(t.scopes[(int)host_cost::log], 1u);
	EXPECT_EQ(t.scopes[(int)host_cost::store], 1u);
	EXPECT_GE(t.ticks[(int)host_cost::store], k_inner);
	EXPECT_LT(t.ticks[(int)host_cost::log], k_inner / 4)
		<< "the outer scope was charged for the inner one's work";
	EXPECT_EQ(t.scopes[(int)host_cost::symbols], 0u);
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
		for (int i = 0; i < 2 * sim::k_meter_sample; i++)
			work_in(host_cost::symbols, 10);
		t = sim::host_meter_disarm();
	});
	EXPECT_EQ(t.scopes[(int)host_cost::stack_walk], 0u);
	EXPECT_EQ(t.scopes[(int)host_cost::symbols], 2u);
}

} // namespace
