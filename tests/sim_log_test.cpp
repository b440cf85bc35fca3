/* The simulated kernel log's ring: records of every size wrap around it,
 * the newest are kept whole and in order, the oldest are overwritten and
 * counted, and only as many as the new ones need. */
#include <cstring>
#include <string>
#include <vector>

#include "ks_kernel.h"
#include "sim_fixture.h"

namespace
{

class sim_log_test : public sim_machine_test
{
      protected:
	sim_log_test()
	{
		allow_log_wrap();
	}
};

/* The text of the i-th record: its number first, then filler up to a
 * length that walks through every size from 0 to the longest record. */
std::string nth_text(size_t i)
{
	std::string t = std::to_string(i) + ":";
	size_t len = (i * 389) % sim::k_log_record_size;
	while (t.size() < len)
		t += char('a' + (t.size() + i) % 26);
	return t.substr(0, len);
}

size_t ring_bytes(const std::string &text)
{
	return 4 + ((text.size() + 3) & ~size_t(3));
}

TEST_F(sim_log_test, the_ring_keeps_the_newest_records_whole_and_in_order)
{
	/* Enough for the ring to go round about three times. */
	size_t added = 0, bytes = 0;
	while (bytes < 3 * sim::k_log_ring_bytes) {
		std::string t = nth_text(added);
		kern_log(int(added % 8), "%s", t.c_str());
		bytes += ring_bytes(t);
		added++;
	}
	std::vector<sim::log_record> held = sim::log_records();
	ASSERT_FALSE(held.empty());
	EXPECT_EQ(held.size() + sim::log_dropped(), added);

	/* A run of the last records added, nothing else, nothing torn. */
	size_t first = added - held.size();
	size_t kept_bytes = 0;
	for (size_t k = 0; k < held.size(); k++) {
		size_t i = first + k;
		ASSERT_EQ(held[k].text, nth_text(i)) << "record " << i;
		ASSERT_EQ(held[k].level, int(i % 8)) << "record " << i;
		ASSERT_EQ(held[k].cpu, -1);
		kept_bytes += ring_bytes(held[k].text);
	}
	/* Overwritten only as far as the new records needed: what is held
	 * leaves less than two of the largest records unused (the one that
	 * did not fit at the end, and the slack before the oldest). */
	EXPECT_LE(kept_bytes, sim::k_log_ring_bytes);
	EXPECT_GT(kept_bytes,
		  sim::k_log_ring_bytes -
			  2 * ring_bytes(std::string(sim::k_log_record_size - 1,
						     'x')));

	/* The readers agree with each other. */
	std::string newest = nth_text(added - 1);
	if (!newest.empty()) {
		EXPECT_EQ(sim::log_count(int((added - 1) % 8), newest), 1u);
	}
	std::string text = sim::log_text();
	EXPECT_EQ(text.substr(0, 3 + held[0].text.size()),
		  std::string("<")
			  .append(std::to_string(held[0].level))
			  .append(">")
			  .append(held[0].text));
}

TEST_F(sim_log_test, a_ring_of_equal_records_holds_as_many_as_fit)
{
	/* Each takes a 4-byte header and 1,024 bytes of text: once the ring
	 * is full, each new record overwrites exactly one. */
	for (size_t len : {sim::k_log_record_size - 1, size_t(201)}) {
		SCOPED_TRACE(len);
		sim::clear_log();
		const size_t fit = sim::k_log_ring_bytes /
				   ring_bytes(std::string(len, 'x'));
		const size_t added = 3 * fit + 7;
		for (size_t i = 0; i < added; i++) {
			std::string t =
				std::to_string(i % 10).append(len - 1, 'x');
			kern_log(KS_LOGLEVEL_INFO, "%s", t.c_str());
			if (i + 1 >= fit && i % 997 == 0) {
				ASSERT_EQ(sim::log_dropped(), i + 1 - fit)
					<< "after record " << i;
			}
		}
		std::vector<sim::log_record> held = sim::log_records();
		ASSERT_EQ(held.size(), fit);
		EXPECT_EQ(sim::log_dropped(), added - fit);
		for (size_t k = 0; k < held.size(); k++)
			ASSERT_EQ(held[k].text[0],
				  char('0' + (added - fit + k) % 10));
	}
}

TEST_F(sim_log_test, a_cleared_ring_starts_again_empty)
{
	std::string big(sim::k_log_record_size - 1, 'z');
	for (size_t i = 0; i < 2 * sim::k_log_ring_bytes / big.size(); i++)
		kern_log(KS_LOGLEVEL_INFO, "%s", big.c_str());
	ASSERT_GT(sim::log_dropped(), 0u);
	sim::clear_log();
	EXPECT_EQ(sim::log_dropped(), 0u);
	EXPECT_TRUE(sim::log_records().empty());

	on_cpu(3, [] { kern_log(KS_LOGLEVEL_ERR, "after %d\n", 1); });
	std::vector<sim::log_record> r = sim::log_records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].text, "after 1\n");
	EXPECT_EQ(r[0].level, KS_LOGLEVEL_ERR);
	EXPECT_EQ(r[0].cpu, 3);
}

} // namespace
