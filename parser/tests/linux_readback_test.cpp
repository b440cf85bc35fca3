/* Regions read back from the Linux host in QEMU (the end-to-end test's
 * basic scenario, copied off the board as one file per region): the real
 * kernel's stack printer, module list and diagnostics parse with nothing
 * left over. */
#include <gtest/gtest.h>

#include "command_test.h"
#include "json_value.h"

namespace vorn::report
{
namespace
{

using namespace fixture;

const std::string k_dir = std::string(VORN_REPORT_FIXTURES) + "/qemu-basic";

TEST(linux_readback, first_snapshot_is_complete_with_nothing_unparsed)
{
	command_result r = run_report({"--json", k_dir + "/first"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::string error;
	std::optional<json_value> j = parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["issues"].size(), 0u);
	EXPECT_EQ((*j)["status"].get<std::string>(), "complete");
	ASSERT_EQ((*j)["cpus"].size(), 4u);
	for (size_t cpu = 0; cpu < 4; cpu++) {
		json_value &b = (*j)["cpus"][cpu];
		EXPECT_EQ(b["cpu"].get<int64_t>(), int64_t(cpu));
		EXPECT_TRUE(b["closed"].get<bool>());
		EXPECT_TRUE(b["stack"]["call_trace"].get<bool>());
		EXPECT_FALSE(b["stack"]["frames"].empty());
	}
	/* init asked for it, on CPU 2, through the client's file. */
	EXPECT_EQ((*j)["cpus"][2]["task"]["comm"].get<std::string>(), "init");
	EXPECT_EQ((*j)["title"].get<std::string>(),
		  "snapshot requested from trigger_write");
	json_value &m = (*j)["main"][0];
	EXPECT_EQ(m["log_size"].get<int64_t>(), 512);
	EXPECT_TRUE(m["closed"].get<bool>());
	ASSERT_EQ(m["once_text"].size(), 1u);
	EXPECT_EQ(m["once_text"][0]["text"].get<std::string>(),
		  "vorn_client: once hook ran on cpu 0");
	json_value &tasks = m["task_info"]["tasks"];
	EXPECT_EQ(tasks.size(), 38u);
	EXPECT_EQ(tasks[0]["comm"].get<std::string>(), "init");
	/* init's trace ends in the exception frame from user space, which
	 * the printer writes after its frames: it stays with the trace. */
	json_value &text = tasks[0]["trace"]["text"];
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text[0]["text"].get<std::string>().rfind(
			  "--- interrupt: c00 at ", 0),
		  0u);
	EXPECT_EQ(text[text.size() - 1]["text"].get<std::string>(),
		  "--- interrupt: c00");
	/* A machine at rest: nothing locked up (the host once flagged the
	 * task that was running elsewhere, init here), and the idle kernel
	 * threads in D wait for work. */
	EXPECT_TRUE(tasks[0]["diagnostics"].empty());
	EXPECT_EQ((*j)["counts"]["lockup_flagged"].get<int64_t>(), 0);
	EXPECT_EQ((*j)["counts"]["by_state"]["D"].get<int64_t>(),
		  (*j)["counts"]["idle_wait"].get<int64_t>() +
			  (*j)["counts"]["blocked"].get<int64_t>());
	EXPECT_GE((*j)["counts"]["idle_wait"].get<int64_t>(), 15);
}

TEST(linux_readback, fast_interrupt_on_one_cpu_is_partial_but_clean)
{
	command_result r = run_report({"--json", k_dir + "/fiq"});
	ASSERT_EQ(r.status, 1) << r.err;
	std::string error;
	std::optional<json_value> j = parse_json(r.out, &error);
	ASSERT_TRUE(j) << error;
	EXPECT_EQ((*j)["issues"].size(), 0u);
	ASSERT_EQ((*j)["partial_reasons"].size(), 1u);
	EXPECT_EQ((*j)["partial_reasons"][0].get<std::string>(),
		  "region ks_main holds no main block");
	ASSERT_EQ((*j)["cpus"].size(), 1u);
	json_value &b = (*j)["cpus"][0];
	EXPECT_EQ(b["cpu"].get<int64_t>(), 3);
	EXPECT_EQ(b["task"]["regs_status"].get<std::string>(), "frame");
	EXPECT_TRUE(b["task"]["regs"]["complete"].get<bool>());
}

} // namespace
} // namespace vorn::report
