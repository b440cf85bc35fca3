/* The simulated region store, the board's image in a file: persistence
 * across processes (also a process killed in the middle of writing or of
 * any change), what a re-created region keeps, full regions, writes to no
 * region, lock-free appends from many threads, files that are no store or
 * no regular file, a full filesystem, crafted files, an image made by the
 * board's code itself, and, on a machine, the per-CPU selection and a
 * fast interrupt taken right before a write. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "klog.h"
#include "machine.h"
#include "region_store.h"
#include "sim_internal.h"
#include "store_file.h"
#include "zarn_craft.h"

namespace
{

using namespace std::chrono_literals;
namespace sf = sim::store_file;
using zarn_test::edit_copy;

constexpr auto k_wait_limit = 10s;

int create(const char *name, uint32_t size)
{
	zarn_region_desc desc;
	std::memset(&desc, 0, sizeof(desc));
	std::strncpy(desc.name, name, sizeof(desc.name) - 1);
	desc.size = size;
	return zarn_create_region(&desc);
}

int put(int id, std::string_view text)
{
	return zarn_write(id, text.data(), unsigned(text.size()));
}

std::string file_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
}

/* Runs body in a child process and returns its exit code, or -1 (and a
 * failure) when it did not end within the wait limit. */
int run_child(const std::function<int()> &body)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	EXPECT_GT(pid, 0);
	auto deadline = std::chrono::steady_clock::now() + k_wait_limit;
	int status = 0;
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			ADD_FAILURE() << "child process did not end in time";
			return -1;
		}
		std::this_thread::sleep_for(1ms);
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StoreTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_FALSE(sim::store_is_open());
		std::string tmpl = (std::filesystem::temp_directory_path() /
				    "vorn_store_XXXXXX")
					   .string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		path = dir + "/regions.store";
	}

	void TearDown() override
	{
		sim::store_close();
		std::filesystem::remove_all(dir);
	}

	void open_store()
	{
		sim::store_open_result r = sim::store_open(path);
		ASSERT_TRUE(r.ok) << r.error;
		ASSERT_EQ(r.notice, "");
	}

	void reopen_store()
	{
		sim::store_close();
		open_store();
	}

	static sim::region_readback region(const char *name)
	{
		sim::store_readback rb = sim::store_read();
		const sim::region_readback *r = rb.find(name);
		EXPECT_NE(r, nullptr) << "no region " << name;
		return r ? *r : sim::region_readback();
	}

	std::string dir;
	std::string path;
};

/* An anonymous store has the area it is given, as a board whose reserved
 * area is larger: four regions of the largest size, each with a previous
 * content, need more than the default 16 MiB. A size no area can have is
 * refused. */
TEST_F(StoreTest, AnAnonymousStoreHasTheAreaItIsGiven)
{
	/* The creations and writes that failed. */
	auto fill_twice = [] {
		int failed = 0;
		for (int round = 0; round < 2; round++)
			for (int i = 0; i < 4; i++) {
				std::string name = std::string("big_").append(
					std::to_string(i));
				int id = create(name.c_str(),
						sim::k_store_max_region_size);
				failed += id < 0 || put(id, "x") != 1;
			}
		return failed;
	};
	ASSERT_TRUE(sim::store_open_anonymous().ok);
	EXPECT_GT(fill_twice(), 0);
	sim::store_close();
	ASSERT_TRUE(sim::store_open_anonymous(uint64_t(40) << 20).ok);
	EXPECT_EQ(fill_twice(), 0);
	sim::store_close();
	for (uint64_t size :
	     {uint64_t(ZARN_MIN_AREA) - 1, uint64_t(ZARN_MAX_AREA) + 1}) {
		sim::store_open_result r = sim::store_open_anonymous(size);
		EXPECT_FALSE(r.ok) << size;
		EXPECT_EQ(r.error, "an area of " + std::to_string(size) +
					   " bytes cannot be a region store");
		EXPECT_FALSE(sim::store_is_open());
	}
}

TEST_F(StoreTest, RegionsOutliveTheProcessThatWroteThem)
{
	int child = run_child([this] {
		if (!sim::store_open(path).ok)
			return 10;
		if (put(0, "early\n") != 6)
			return 11;
		if (create("ks_main", 4096) != 1 || create("ks_0", 1024) != 2)
			return 12;
		if (put(1, "main block\n") != 11 ||
		    put(2, "cpu 0 block\n") != 12)
			return 13;
		if (put(-1, "lost\n") != -KS_ENODEV)
			return 14;
		return 0; /* exits without closing, as a crash would */
	});
	ASSERT_EQ(child, 0);

	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	ASSERT_EQ(rb->regions.size(), 3u);
	EXPECT_EQ(rb->regions[0].name, "zarn_default");
	EXPECT_EQ(rb->regions[0].current.text, "early\n");
	const sim::region_readback *main = rb->find("ks_main");
	ASSERT_NE(main, nullptr);
	EXPECT_EQ(main->id, 1);
	EXPECT_EQ(main->current.size, 4096u);
	EXPECT_EQ(main->current.text, "main block\n");
	EXPECT_EQ(main->current.records, 1u);
	EXPECT_EQ(main->current.used, 11u);
	EXPECT_FALSE(main->has_previous);
	EXPECT_EQ(rb->find("ks_0")->current.text, "cpu 0 block\n");
	EXPECT_EQ(rb->unplaced_records, 1u);
	EXPECT_EQ(rb->unplaced_bytes, 5u);

	/* The next boot: sizes are known before anything is created. */
	open_store();
	EXPECT_EQ(zarn_get_region_size("ks_main"), 4096u);
	EXPECT_EQ(zarn_get_region_size("ks_0"), 1024u);
	EXPECT_EQ(zarn_get_region_size("ks_1"), 0u);
	EXPECT_EQ(create("ks_main", 8192), 1);
	EXPECT_EQ(zarn_get_region_size("ks_main"), 8192u);
	sim::region_readback m = region("ks_main");
	EXPECT_EQ(m.current.text, "");
	EXPECT_EQ(m.current.size, 8192u);
	ASSERT_TRUE(m.has_previous);
	EXPECT_EQ(m.previous.text, "main block\n");
	EXPECT_EQ(m.previous.size, 4096u);
	sim::region_readback d = region("zarn_default");
	EXPECT_EQ(d.current.text, "");
	EXPECT_EQ(d.previous.text, "early\n");

	/* ks_0 is not created by this boot: its text stays as it was. Its
	 * write is this boot's text for no region; the boot before's count
	 * is kept apart. */
	EXPECT_EQ(put(2, "stray\n"), -KS_ENODEV);
	EXPECT_EQ(region("ks_0").current.text, "cpu 0 block\n");
	EXPECT_EQ(sim::store_read().unplaced_records, 1u);
	EXPECT_EQ(sim::store_read().earlier_unplaced_records, 1u);
	EXPECT_EQ(sim::store_read().boot, 2u);
}

/* A record as the killed writers write it: thread, sequence number, and a
 * padding whose length and letter both depend on the two, so a record
 * that is cut or mixed with another shows. */
std::string stamped_record(int thread, unsigned seq)
{
	std::string pad(seq * 7 % 23, char('a' + thread));
	return std::string("t")
		.append(std::to_string(thread))
		.append(" ")
		.append(std::to_string(seq))
		.append(" ")
		.append(pad)
		.append("\n");
}

/* Checks that text is made of stamped records only, in order per thread,
 * each thread's numbers running from 0 without a gap; returns how many
 * each thread has. */
std::vector<unsigned> parse_stamped(const std::string &text, int threads)
{
	std::vector<unsigned> next(size_t(threads), 0);
	std::istringstream in(text);
	std::string line;
	size_t consumed = 0;
	while (std::getline(in, line)) {
		consumed += line.size() + 1;
		int t = -1;
		unsigned seq = 0;
		if (std::sscanf(line.c_str(), "t%d %u", &t, &seq) != 2 ||
		    t < 0 || t >= threads) {
			ADD_FAILURE() << "not a record: '" << line << "'";
			break;
		}
		if (line + "\n" != stamped_record(t, seq)) {
			ADD_FAILURE() << "damaged record: '" << line << "'";
			break;
		}
		if (seq != next[size_t(t)]) {
			ADD_FAILURE()
				<< "thread " << t << ": record " << seq
				<< " where " << next[size_t(t)] << " was due";
			break;
		}
		next[size_t(t)]++;
	}
	EXPECT_EQ(consumed, text.size()) << "text does not end a record";
	return next;
}

TEST_F(StoreTest, KilledWriterLeavesEveryCompletedRecord)
{
	constexpr int threads = 4;
	constexpr unsigned kill_after = 2000;
	/* Each thread publishes here how many of its writes have returned. */
	void *shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
			    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(shared, MAP_FAILED);
	auto *done = new (shared) std::atomic<unsigned>[threads];

	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (!sim::store_open(path).ok ||
		    create("ks_main", sim::k_store_max_region_size) != 1)
			_exit(10);
		std::vector<std::thread> writers;
		for (int t = 0; t < threads; t++)
			writers.emplace_back([t, done] {
				/* Writes until the region is full, far
				 * later than the kill. */
				for (unsigned seq = 0;; seq++) {
					std::string r = stamped_record(t, seq);
					if (put(1, r) != int(r.size()))
						break;
					done[t].store(seq + 1);
					std::this_thread::yield();
				}
				/* A writer that filled the region waits for
				 * the kill with the others, so the child never
				 * ends by itself however the threads were
				 * scheduled. */
				for (;;)
					std::this_thread::sleep_for(
						std::chrono::seconds(1));
			});
		for (auto &w : writers)
			w.join();
		_exit(11);
	}

	auto deadline = std::chrono::steady_clock::now() + k_wait_limit;
	/* Every writer has written, and together they are well under way:
	 * a slow thread on a loaded machine need not keep pace. */
	auto all_started = [&] {
		unsigned total = 0;
		for (int t = 0; t < threads; t++) {
			if (done[t].load() == 0)
				return false;
			total += done[t].load();
		}
		return total >= kill_after * threads;
	};
	while (!all_started() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(100us);
	kill(pid, SIGKILL);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
	ASSERT_TRUE(all_started()) << "writers did not get going in time";

	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	const sim::region_text &t = rb->find("ks_main")->current;
	/* A writer killed between reserving and copying leaves its bytes as
	 * NULs, one killed between copying and counting its record whole
	 * bytes; both count as unfinished. The records around them are
	 * whole. */
	std::string text = t.text;
	size_t nuls = size_t(std::count(text.begin(), text.end(), '\0'));
	EXPECT_LE(nuls, t.unfinished_bytes);
	EXPECT_LE(t.unfinished_bytes, nuls + threads * 40);
	text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
	std::vector<unsigned> found = parse_stamped(text, threads);
	uint64_t total = 0;
	for (int i = 0; i < threads; i++) {
		/* Every write that had returned is there; at most the one
		 * it was doing since may be there too. */
		unsigned returned = done[i].load();
		EXPECT_GE(found[size_t(i)], returned) << "thread " << i;
		EXPECT_LE(found[size_t(i)], returned + 1) << "thread " << i;
		total += found[size_t(i)];
	}
	EXPECT_LE(t.records, total);
	EXPECT_GE(t.records + threads, total);
	EXPECT_EQ(t.dropped_records, 0u);

	/* The killed process held the store locked; its death released it. */
	open_store();
	EXPECT_EQ(create("ks_main", 4096), 1);
	EXPECT_EQ(region("ks_main").previous.text, t.text);
	munmap(shared, 4096);
}

TEST_F(StoreTest, RecreatedRegionKeepsItsContentAsPrevious)
{
	open_store();
	ASSERT_EQ(create("ks_main", 64), 1);
	ASSERT_EQ(create("ks_0", 64), 2);
	ASSERT_EQ(put(1, "first\n"), 6);

	/* Re-created in the same process (a reload after a snapshot). */
	ASSERT_EQ(create("ks_main", 128), 1);
	sim::region_readback m = region("ks_main");
	EXPECT_EQ(m.current.text, "");
	EXPECT_EQ(m.current.size, 128u);
	ASSERT_TRUE(m.has_previous);
	EXPECT_EQ(m.previous.text, "first\n");
	EXPECT_EQ(m.previous.size, 64u);
	EXPECT_EQ(m.previous_replaced, 0u);

	/* Loads without a snapshot in between push nothing out, in this
	 * process or the next; the size asked for last counts. */
	ASSERT_EQ(create("ks_main", 96), 1);
	reopen_store();
	ASSERT_EQ(create("ks_main", 32), 1);
	m = region("ks_main");
	EXPECT_EQ(m.previous.text, "first\n");
	EXPECT_EQ(m.current.size, 32u);
	EXPECT_EQ(m.previous_replaced, 0u);

	/* A newer snapshot replaces the previous one, and says so. */
	ASSERT_EQ(put(1, "second\n"), 7);
	reopen_store();
	ASSERT_EQ(create("ks_main", 64), 1);
	m = region("ks_main");
	EXPECT_EQ(m.current.text, "");
	EXPECT_EQ(m.previous.text, "second\n");
	EXPECT_EQ(m.previous.size, 32u);
	EXPECT_EQ(m.previous_replaced, 1u);
	ASSERT_EQ(put(1, "third\n"), 6);
	EXPECT_EQ(region("ks_main").current.text, "third\n");

	/* The other region was not touched by any of this. */
	sim::region_readback c = region("ks_0");
	EXPECT_EQ(c.id, 2);
	EXPECT_FALSE(c.has_previous);
}

TEST_F(StoreTest, StoresOwnRegionTakesWhatIsWrittenBeforeAnyRegion)
{
	open_store();
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		EXPECT_EQ(sim_store_selected(cpu), 0) << "cpu " << cpu;
	EXPECT_EQ(zarn_get_region_size("zarn_default"),
		  sim::k_store_default_region_size);
	EXPECT_EQ(create("zarn_default", 4096), -KS_EEXIST);
	ASSERT_EQ(put(0, "clamp message\n"), 14);
	EXPECT_EQ(region("zarn_default").current.text, "clamp message\n");

	/* Every open is a new boot for it; an open without writes keeps
	 * what the last boot left. */
	reopen_store();
	reopen_store();
	sim::region_readback d = region("zarn_default");
	EXPECT_EQ(d.id, 0);
	EXPECT_EQ(d.current.text, "");
	EXPECT_EQ(d.previous.text, "clamp message\n");
	EXPECT_EQ(d.previous_replaced, 0u);
}

TEST_F(StoreTest, RefusesBadDescriptors)
{
	open_store();
	struct bad_case {
		const char *what;
		std::function<void(zarn_region_desc &)> spoil;
	};
	const bad_case cases[] = {
		{"empty name", [](zarn_region_desc &d) { d.name[0] = 0; }},
		{"name without terminator",
		 [](zarn_region_desc &d) { std::memset(d.name, 'x', 32); }},
		{"size 0", [](zarn_region_desc &d) { d.size = 0; }},
		{"size above the largest",
		 [](zarn_region_desc &d) {
			 d.size = sim::k_store_max_region_size + 1;
		 }},
		/* Names outside the safe set: a line end would forge a line of
		 * a status file, the others a path or a file's name. */
		{"name with a newline",
		 [](zarn_region_desc &d) {
			 std::strcpy(d.name, "ks\nregion 9");
		 }},
		{"name with a slash",
		 [](zarn_region_desc &d) { std::strcpy(d.name, "../ks_0"); }},
		{"name with a dot",
		 [](zarn_region_desc &d) {
			 std::strcpy(d.name, "ks_0.previous");
		 }},
		{"name with a blank",
		 [](zarn_region_desc &d) { std::strcpy(d.name, "ks main"); }},
		{"name with a byte above ASCII",
		 [](zarn_region_desc &d) {
			 std::strcpy(d.name, "ks_\xc3\xa9");
		 }},
		{"the readback's own file",
		 [](zarn_region_desc &d) { std::strcpy(d.name, "status"); }},
	};
	for (const bad_case &c : cases) {
		zarn_region_desc d;
		std::memset(&d, 0, sizeof(d));
		std::strcpy(d.name, "ks_main");
		d.size = 4096;
		c.spoil(d);
		EXPECT_EQ(zarn_create_region(&d), -KS_EINVAL) << c.what;
	}
	EXPECT_EQ(zarn_create_region(nullptr), -KS_EINVAL);
	EXPECT_EQ(sim::store_read().regions.size(), 1u);

	/* The limits themselves are fine. */
	std::string longest(31, 'n');
	EXPECT_EQ(create(longest.c_str(), sim::k_store_max_region_size), 1);
	EXPECT_EQ(create("one_byte", 1), 2);
	EXPECT_EQ(put(2, "a"), 1);
	EXPECT_EQ(put(2, "b"), -sim::k_store_enospc);
}

TEST_F(StoreTest, FullTableRefusesNewNamesButNotKnownOnes)
{
	open_store();
	for (int i = 1; i < sim::k_store_max_regions; i++)
		ASSERT_EQ(create(std::string("r")
					 .append(std::to_string(i))
					 .c_str(),
				 16),
			  i);
	EXPECT_EQ(create("one_more", 16), -sim::k_store_enospc);
	EXPECT_EQ(zarn_get_region_size("one_more"), 0u);
	EXPECT_EQ(create("r7", 32), 7);
	EXPECT_EQ(zarn_get_region_size("r7"), 32u);
}

TEST_F(StoreTest, CreationCanBeMadeToFail)
{
	open_store();
	sim::store_fail_create("ks_1", KS_ENOMEM);
	EXPECT_EQ(create("ks_0", 4096), 1);
	EXPECT_EQ(create("ks_1", 4096), -KS_ENOMEM);
	EXPECT_EQ(zarn_get_region_size("ks_1"), 0u);
	/* Also for a name that exists already: its content stays. */
	ASSERT_EQ(put(1, "kept\n"), 5);
	sim::store_fail_create("ks_0", KS_EBUSY);
	EXPECT_EQ(create("ks_0", 4096), -KS_EBUSY);
	EXPECT_EQ(region("ks_0").current.text, "kept\n");
	sim::store_fail_create("ks_1", 0);
	EXPECT_EQ(create("ks_1", 4096), 2);
	/* Closing the store forgets the failures. */
	reopen_store();
	EXPECT_EQ(create("ks_0", 4096), 1);
}

TEST_F(StoreTest, FullRegionKeepsWhatItHasAndCountsTheRest)
{
	struct full_case {
		uint32_t size;
		std::vector<std::string> writes;
		std::vector<int> results;
		std::string text;
		uint64_t dropped_records;
		uint64_t dropped_bytes;
	};
	const full_case cases[] = {
		/* Exactly full, then one more. */
		{8, {"abcd", "abcd", "e"}, {4, 4, -28}, "abcdabcd", 1, 1},
		/* A record that does not fit ends the region: a smaller one
		 * after it would follow a gap, so it is dropped too. */
		{10,
		 {"abcd", "abcd", "xyz", "z"},
		 {4, 4, -28, -28},
		 "abcdabcd",
		 2,
		 4},
		{3, {"abcd", "ab"}, {-28, -28}, "", 2, 6},
		{440,
		 {std::string(440, 'q')},
		 {440},
		 std::string(440, 'q'),
		 0,
		 0},
	};
	open_store();
	int id = 0;
	for (const full_case &c : cases) {
		id = create(("full" + std::to_string(id)).c_str(), c.size);
		ASSERT_GT(id, 0);
		for (size_t i = 0; i < c.writes.size(); i++)
			EXPECT_EQ(put(id, c.writes[i]), c.results[i])
				<< "size " << c.size << " write " << i;
		sim::region_text t =
			sim::store_read().regions[size_t(id)].current;
		EXPECT_EQ(t.text, c.text) << "size " << c.size;
		EXPECT_EQ(t.used, c.text.size()) << "size " << c.size;
		EXPECT_EQ(t.dropped_records, c.dropped_records)
			<< "size " << c.size;
		EXPECT_EQ(t.dropped_bytes, c.dropped_bytes)
			<< "size " << c.size;
		EXPECT_EQ(t.unfinished_bytes, 0u) << "size " << c.size;
	}
}

TEST_F(StoreTest, WritesToNoRegionAreCountedStoreWide)
{
	open_store();
	ASSERT_EQ(create("ks_main", 64), 1);
	const int ids[] = {-1, 2, sim::k_store_max_regions, INT32_MIN};
	for (int id : ids)
		EXPECT_EQ(put(id, "12345"), -KS_ENODEV) << "id " << id;
	sim::store_readback rb = sim::store_read();
	EXPECT_EQ(rb.unplaced_records, 4u);
	EXPECT_EQ(rb.unplaced_bytes, 20u);
	for (const sim::region_readback &r : rb.regions)
		EXPECT_EQ(r.current.text, "") << r.name;
}

TEST_F(StoreTest, RecordLengthMustBeOneTo440)
{
	open_store();
	ASSERT_EQ(create("ks_main", 4096), 1);
	std::string big(441, 'b');
	EXPECT_EQ(zarn_write(1, big.data(), 0), -KS_EINVAL);
	EXPECT_EQ(zarn_write(1, big.data(), 441), -KS_EINVAL);
	EXPECT_EQ(zarn_write(1, nullptr, 4), -KS_EINVAL);
	EXPECT_EQ(zarn_write(-1, big.data(), 0), -KS_EINVAL);
	EXPECT_EQ(zarn_write(1, big.data(), 440), 440);
	EXPECT_EQ(zarn_write(1, big.data(), 1), 1);
	sim::store_readback rb = sim::store_read();
	EXPECT_EQ(rb.regions[1].current.used, 441u);
	EXPECT_EQ(rb.regions[1].current.dropped_records, 0u);
	EXPECT_EQ(rb.unplaced_records, 0u);
}

TEST_F(StoreTest, WithoutAnOpenStoreNothingIsStored)
{
	EXPECT_EQ(put(0, "x"), -KS_ENODEV);
	EXPECT_EQ(create("ks_main", 4096), -KS_ENODEV);
	EXPECT_EQ(zarn_get_region_size("zarn_default"), 0u);
	EXPECT_TRUE(sim::store_read().regions.empty());
}

TEST_F(StoreTest, OneWriterAtATimePerFile)
{
	open_store();
	EXPECT_FALSE(sim::store_open(path).ok);
	int child = run_child([this] {
		/* Drop the copy of the parent's store fork() made. */
		sim::store_close();
		sim::store_open_result r = sim::store_open(path);
		return r.ok					     ? 1
		       : r.error.find("in use") != std::string::npos ? 0
								     : 2;
	});
	EXPECT_EQ(child, 0);
	/* Reading needs no lock. */
	std::string error;
	EXPECT_TRUE(sim::store_open_readonly(path, &error)) << error;
}

TEST_F(StoreTest, ConcurrentAppendsLoseAndMixNothing)
{
	constexpr int threads = 8;
	constexpr unsigned per_thread = 3000;
	open_store();
	ASSERT_EQ(create("ks_0", 1u << 20), 1);
	std::atomic<bool> go{false};
	std::atomic<int> failures{0};
	std::vector<std::thread> writers;
	for (int t = 0; t < threads; t++)
		writers.emplace_back([&, t] {
			while (!go.load())
				std::this_thread::yield();
			for (unsigned seq = 0; seq < per_thread; seq++) {
				std::string r = stamped_record(t, seq);
				if (put(1, r) != int(r.size()))
					failures++;
				/* And some text for no region at once. */
				if (seq % 100 == 0 &&
				    put(-1, "x") != -KS_ENODEV)
					failures++;
			}
		});
	go.store(true);
	for (auto &w : writers)
		w.join();
	EXPECT_EQ(failures.load(), 0);

	sim::store_readback rb = sim::store_read();
	const sim::region_text &t = rb.regions[1].current;
	std::vector<unsigned> found = parse_stamped(t.text, threads);
	for (int i = 0; i < threads; i++)
		EXPECT_EQ(found[size_t(i)], per_thread) << "thread " << i;
	EXPECT_EQ(t.records, uint64_t(threads) * per_thread);
	EXPECT_EQ(t.used, t.text.size());
	EXPECT_EQ(t.unfinished_bytes, 0u);
	EXPECT_EQ(rb.unplaced_records, uint64_t(threads) * per_thread / 100);
}

/* A writer that stopped for good after reserving its bytes (a CPU that
 * died there) while another went on writing, in a buffer that held an
 * older content two creations before: those bytes read as NULs, counted
 * as unfinished, never as the older text, and hide nothing after them. */
TEST_F(StoreTest, RecordLeftUnfinishedReadsAsNulsNotAnOlderContent)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (!sim::store_open(path).ok || create("ks_main", 256) != 1)
			_exit(10);
		for (const char *t : {"a1\n", "a2\n", "a3\n", "a4\n"})
			put(1, t);
		create("ks_main", 256); /* a1..a4 become previous */
		put(1, "b1\n");
		create("ks_main", 256); /* the buffer of a1..a4 again */
		put(1, "c1\n");
		int stopped =
			sf::kill_point_count(sf::kill_point::record_reserved);
		sf::kill_at(sf::kill_point::record_reserved);
		std::thread([] { put(1, "c2 never copied\n"); }).detach();
		while (sf::kill_point_count(sf::kill_point::record_reserved) ==
		       stopped)
			std::this_thread::sleep_for(1ms);
		sf::kill_at(sf::kill_point::none);
		put(1, "c3\n");
		kill(getpid(), SIGKILL);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
		<< status;
	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	const sim::region_readback *m = rb->find("ks_main");
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->current.text, "c1\n" + std::string(16, '\0') + "c3\n");
	EXPECT_EQ(m->current.records, 2u);
	EXPECT_EQ(m->current.unfinished_bytes, 16u);
	EXPECT_EQ(m->previous.text, "b1\n");
	EXPECT_NE(sim::store_format(*rb).find(
			  "--- 16 bytes left unfinished by their writer (NULs "
			  "in the text) ---\n"),
		  std::string::npos);
}

TEST_F(StoreTest, FilesThatAreNoStoreAreSetAsideNotRead)
{
	struct damage {
		const char *what;
		const char *reason;
		std::function<void(const std::string &)> apply;
	};
	auto patch = [](const std::string &file, uint64_t at, const void *bytes,
			size_t n) {
		int fd = open(file.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, bytes, n, off_t(at)), ssize_t(n));
		close(fd);
	};
	const damage cases[] = {
		{"random bytes", "no store magic",
		 [](const std::string &f) {
			 std::mt19937 rng(7);
			 std::string junk(65536, 0);
			 for (char &c : junk)
				 c = char(rng());
			 write_file(f, junk);
		 }},
		{"text", "6 bytes long, and a store's area is 64 KiB to 1 GiB",
		 [](const std::string &f) { write_file(f, "hello\n"); }},
		{"empty", "0 bytes long",
		 [](const std::string &f) { write_file(f, ""); }},
		{"cut short", "copy 0: bad version, area size or count",
		 [](const std::string &f) {
			 std::filesystem::resize_file(f, 1u << 20);
		 }},
		{"both table headers changed",
		 "copy 0: header checksum mismatch, copy 1: header checksum "
		 "mismatch",
		 [&](const std::string &f) {
			 for (uint64_t at : {0u, ZARN_COPY_SIZE})
				 patch(f, at + offsetof(zarn_meta, count),
				       "\x07", 1);
		 }},
		{"another format version",
		 "copy 0: bad version, area size or count, copy 1: bad version",
		 [&](const std::string &f) {
			 std::string bytes = file_bytes(f);
			 for (uint64_t at : {0u, ZARN_COPY_SIZE})
				 edit_copy(reinterpret_cast<zarn_meta *>(
						   bytes.data() + at),
					   [](zarn_meta &m) { m.version = 2; });
			 write_file(f, bytes);
		 }},
		/* The simulator's own format before it held the board's image
		 * began with "ZARNSTOR", whose first four bytes are the
		 * image's magic: its header checks as no table copy. */
		{"the retired store file format", "header checksum mismatch",
		 [](const std::string &f) {
			 std::string old(1u << 20, '\0');
			 std::memcpy(old.data(), "ZARNSTOR\0\0\0\2", 12);
			 write_file(f, old);
		 }},
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::remove(path);
		open_store();
		ASSERT_EQ(create("ks_main", 4096), 1);
		ASSERT_EQ(put(1, "snapshot\n"), 9);
		sim::store_close();
		c.apply(path);
		std::string damaged = file_bytes(path);

		std::string error;
		EXPECT_FALSE(sim::store_open_readonly(path, &error));
		EXPECT_NE(error.find(path + " is not valid ("),
			  std::string::npos)
			<< error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
		EXPECT_EQ(file_bytes(path), damaged) << "read-only changed it";

		sim::store_open_result r = sim::store_open(path);
		ASSERT_TRUE(r.ok) << r.error;
		EXPECT_NE(r.notice.find(c.reason), std::string::npos)
			<< r.notice;
		EXPECT_NE(r.notice.find("kept as " + path +
					".corrupt, starting a fresh store"),
			  std::string::npos)
			<< r.notice;
		EXPECT_EQ(file_bytes(path + ".corrupt"), damaged);
		sim::store_readback rb = sim::store_read();
		ASSERT_EQ(rb.regions.size(), 1u);
		EXPECT_FALSE(rb.regions[0].has_previous);
		EXPECT_EQ(zarn_get_region_size("ks_main"), 0u);
		sim::store_close();
	}
}

/* What is no regular file is refused at once, for writing and for
 * reading: a FIFO is never waited on, a device never written. Run in a
 * child with a time limit, so a hang fails. */
TEST_F(StoreTest, WhatIsNoRegularFileIsRefusedWithoutWaiting)
{
	std::string fifo = dir + "/fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	/* The device through a link of the test's own: a store that took
	 * it for a file would set the link aside, never /dev/null itself. */
	std::string device = dir + "/null";
	ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
	for (const std::string &p : {fifo, device}) {
		SCOPED_TRACE(p);
		int child = run_child([&p] {
			sim::store_close();
			sim::store_open_result r = sim::store_open(p);
			if (r.ok)
				return 1;
			if (r.error !=
			    "region store " + p + " is not a regular file")
				return 2;
			std::string error;
			if (sim::store_open_readonly(p, &error))
				return 3;
			return error == "cannot read region store " + p +
						       ": not a regular file"
				       ? 0
				       : 4;
		});
		EXPECT_EQ(child, 0);
	}
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
}

/* A user namespace of the calling process's own, in which it is root
 * and may mount; false where the system allows none. */
bool own_user_namespace()
{
	uid_t uid = getuid();
	gid_t gid = getgid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return false;
	auto put = [](const char *file, const std::string &text) {
		std::ofstream(file) << text;
	};
	put("/proc/self/setgroups", "deny");
	put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
	put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
	return true;
}

/* A store file on a filesystem that cannot hold it: the open fails with
 * the reason, leaves no partial file behind, and nothing dies of a
 * SIGBUS. The limit is the process's file-size limit, which a full disk
 * answers the same way (a real small tmpfs: tests/scripts). */
TEST_F(StoreTest, AFilesystemWithoutRoomIsAnErrorNotASignal)
{
	int child = run_child([this] {
		sim::store_close();
		struct rlimit small = {1u << 20, 1u << 20};
		if (setrlimit(RLIMIT_FSIZE, &small) != 0)
			return 10;
		sim::store_open_result r = sim::store_open(path);
		if (r.ok)
			return 1;
		if (r.error != "cannot give region store " + path +
				       " its 16777216 bytes: File too large")
			return 2;
		return std::filesystem::exists(path) ? 3 : 0;
	});
	EXPECT_EQ(child, 0);

	/* And a real filesystem of 2 MiB, mounted in a namespace of the
	 * child's own where the system allows it: there only the file's
	 * whole length taken up front, not merely set, keeps the first
	 * store into a hole from dying of a SIGBUS. */
	std::string mnt = dir + "/tmpfs";
	std::filesystem::create_directory(mnt);
	child = run_child([&mnt] {
		sim::store_close();
		if (unshare(CLONE_NEWNS) != 0 && !own_user_namespace())
			return 77;
		if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
			return 77;
		std::string p = mnt + "/board.store";
		sim::store_open_result r = sim::store_open(p);
		if (r.ok)
			return 1;
		if (r.error != "cannot give region store " + p +
				       " its 16777216 bytes: No space left on "
				       "device")
			return 2;
		return std::filesystem::exists(p) ? 3 : 0;
	});
	if (child == 77)
		GTEST_SKIP() << "no namespace to mount a tmpfs in here";
	EXPECT_EQ(child, 0);
}

TEST_F(StoreTest, PrinterShowsEveryRegionUnderItsName)
{
	open_store();
	ASSERT_EQ(put(0, "boot\n"), 5);
	ASSERT_EQ(create("ks_main", 16), 1);
	ASSERT_EQ(put(1, "old\n"), 4);
	reopen_store();
	ASSERT_EQ(create("ks_main", 16), 1);
	ASSERT_EQ(put(1, "hello\n"), 6);
	ASSERT_EQ(put(1, "world\n"), 6);
	ASSERT_EQ(put(1, "too long\n"), -sim::k_store_enospc);
	ASSERT_EQ(put(-1, "x"), -KS_ENODEV);
	ASSERT_EQ(create("ks_0", 8), 2);
	reopen_store();
	ASSERT_EQ(create("ks_main", 32), 1);
	ASSERT_EQ(put(1, "new"), 3);
	sim::store_close();

	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	EXPECT_EQ(
		sim::store_format(*rb),
		"=== region store " + path +
			": 3 regions, boot 3 ===\n"
			"=== 1 record (1 byte) written to no region in the "
			"boot before ===\n"
			"--- region 0 \"zarn_default\": size 16384, 0 bytes "
			"in 0 records, boot 3 ---\n"
			"--- end of region 0 \"zarn_default\" ---\n"
			"--- previous content of region 0 \"zarn_default\": "
			"size 16384, 5 bytes in 1 record, boot 1 ---\n"
			"boot\n"
			"--- end of previous content of region 0 "
			"\"zarn_default\" ---\n"
			"--- region 1 \"ks_main\": size 32, 3 bytes in 1 "
			"record, boot 3 ---\n"
			"new\n"
			"--- end of region 1 \"ks_main\" ---\n"
			"--- previous content of region 1 \"ks_main\" (1 "
			"older content replaced): size 16, 12 bytes in 2 "
			"records, boot 2 ---\n"
			"hello\n"
			"world\n"
			"--- 1 record (at least 9 bytes) dropped: the region was "
			"full ---\n"
			"--- end of previous content of region 1 "
			"\"ks_main\" ---\n"
			"--- region 2 \"ks_0\": size 8, 0 bytes in 0 "
			"records, boot 2 ---\n"
			"--- end of region 2 \"ks_0\" ---\n");
}

/* A region's name as a writer of the file sets it: the bytes after it
 * NULs. */
void set_name(char (&to)[ZARN_NAME_LEN], const char *name)
{
	std::memset(to, 0, sizeof(to));
	std::strncpy(to, name, sizeof(to) - 1);
}

/* A store file mapped for crafting: what someone who writes the file can
 * do, checksums included. */
class file_editor
{
      public:
	explicit file_editor(const std::string &path)
	{
		fd = open(path.c_str(), O_RDWR);
		EXPECT_GE(fd, 0);
		len = size_t(std::filesystem::file_size(path));
		void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED,
			       fd, 0);
		EXPECT_NE(p, MAP_FAILED);
		base = static_cast<char *>(p);
	}
	~file_editor()
	{
		munmap(base, len);
		close(fd);
	}
	zarn_meta *copy(int which)
	{
		return reinterpret_cast<zarn_meta *>(base +
						     which * ZARN_COPY_SIZE);
	}
	int newest()
	{
		return int32_t(zarn_test::be32(copy(1)->seq) -
			       zarn_test::be32(copy(0)->seq)) > 0
			       ? 1
			       : 0;
	}
	/* The same change to both copies (the older made like the newest
	 * first), checksums recomputed. */
	void craft(const std::function<void(zarn_meta &)> &change)
	{
		int n = newest();
		*copy(1 - n) = *copy(n);
		edit_copy(copy(1 - n), [](zarn_meta &m) { m.seq--; });
		for (int c = 0; c < 2; c++)
			edit_copy(copy(c), change);
	}

	char *base = nullptr;

      private:
	int fd = -1;
	size_t len = 0;
};

/* The board after a boot that wrote three regions. */
void three_regions(const std::string &path)
{
	ASSERT_TRUE(sim::store_open(path).ok);
	ASSERT_EQ(create("ks_main", 4096), 1);
	ASSERT_EQ(create("ks_0", 1024), 2);
	ASSERT_EQ(create("ks_1", 1024), 3);
	ASSERT_EQ(put(1, "main text\n"), 10);
	ASSERT_EQ(put(2, "cpu 0 text\n"), 11);
	ASSERT_EQ(put(3, "cpu 1 text\n"), 11);
	sim::store_close();
}

std::string current_text(const sim::store_readback &rb, const char *name)
{
	const sim::region_readback *r = rb.find(name);
	return r ? r->current.text : "<no region>";
}

/* Files crafted with every checksum right: a region that cannot be is
 * dropped, by the reader and by the writer alike, and nothing outside the
 * file is ever read or written (an offset whose end wraps included). */
TEST_F(StoreTest, CraftedFilesWithValidChecksumsAreNeverUsed)
{
	const char *main_t = "main text\n", *c0 = "cpu 0 text\n",
		   *c1 = "cpu 1 text\n", *gone = "<no region>";
	const uint32_t area = uint32_t(sf::k_new_area_size);
	struct crafted {
		const char *what;
		std::function<void(zarn_meta &)> change;
		const char *dropped; /* "region N: why" */
		const char *main, *cpu0, *cpu1;
	};
	const crafted cases[] = {
		{"an offset whose end wraps to zero",
		 [](zarn_meta &m) {
			 m.slot[1].buf[0] = {0xfffff000u, 0x1000, 0x1000, 1};
		 },
		 "region 1: buffer outside the area", gone, c0, c1},
		{"an offset past the area",
		 [](zarn_meta &m) {
			 m.slot[2].buf[1] = {0xf0000000u, 0x80000, 0, 1};
		 },
		 "region 2: buffer outside the area", main_t, gone, c1},
		{"a buffer's end one past the area",
		 [area](zarn_meta &m) {
			 m.slot[3].buf[1] = {area - 4096, 4112, 0, 1};
		 },
		 "region 3: buffer outside the area", main_t, c0, gone},
		{"an unused second buffer over the table",
		 [](zarn_meta &m) {
			 m.slot[1].buf[1] = {4096, 4096, 0, 1};
		 },
		 "region 1: buffer outside the area", gone, c0, c1},
		{"an unused second buffer inside another region's",
		 [](zarn_meta &m) { m.slot[3].buf[1] = m.slot[1].buf[0]; },
		 "region 3: buffers overlap", main_t, c0, gone},
		{"two regions write one buffer",
		 [](zarn_meta &m) { m.slot[3].buf[0] = m.slot[2].buf[0]; },
		 "region 3: buffers overlap", main_t, c0, gone},
		{"size above capacity",
		 [](zarn_meta &m) { m.slot[2].buf[0].size = 2048; },
		 "region 2: buffer outside the area", main_t, gone, c1},
		{"a misaligned buffer",
		 [](zarn_meta &m) { m.slot[1].buf[0].off += 8; },
		 "region 1: buffer outside the area", gone, c0, c1},
		{"current index 2", [](zarn_meta &m) { m.slot[2].cur = 2; },
		 "region 2: buffer outside the area", main_t, gone, c1},
		{"a previous content without a buffer",
		 [](zarn_meta &m) { m.slot[1].has_prev = 1; },
		 "region 1: buffer outside the area", gone, c0, c1},
		{"a duplicate name",
		 [](zarn_meta &m) { set_name(m.slot[3].name, "ks_0"); },
		 "region 3: name used twice", main_t, c0, gone},
		{"a name that forges a line",
		 [](zarn_meta &m) {
			 set_name(m.slot[2].name, "ks_0\nregion 7 ks_7");
		 },
		 "region 2: bad name", main_t, gone, c1},
		{"the first region renamed",
		 [](zarn_meta &m) { set_name(m.slot[0].name, "ks_9"); },
		 "region 0: first region is not zarn_default", main_t, c0, c1},
		{"a content of a boot still to come",
		 [](zarn_meta &m) { m.slot[3].buf[0].boot = 7; },
		 "region 3: content of a later boot", main_t, c0, gone},
	};
	for (const crafted &c : cases) {
		SCOPED_TRACE(c.what);
		std::filesystem::remove(path);
		three_regions(path);
		{
			file_editor e(path);
			e.craft(c.change);
		}
		std::string error;
		std::optional<sim::store_readback> rb =
			sim::store_open_readonly(path, &error);
		ASSERT_TRUE(rb) << error;
		EXPECT_EQ(rb->dropped, std::vector<std::string>{c.dropped});
		EXPECT_EQ(current_text(*rb, "ks_main"), c.main);
		EXPECT_EQ(current_text(*rb, "ks_0"), c.cpu0);
		EXPECT_EQ(current_text(*rb, "ks_1"), c.cpu1);

		/* The next boot keeps what checks and goes on: every region
		 * created and written, and a third boot finds them all. */
		sim::store_open_result r = sim::store_open(path);
		ASSERT_TRUE(r.ok) << r.error;
		EXPECT_EQ(r.notice,
			  "region store " + path + ": " + c.dropped +
				  ": dropped, the other regions kept");
		for (const char *name : {"ks_main", "ks_0", "ks_1", "ks_2"}) {
			int id = create(name, 2048);
			ASSERT_GT(id, 0) << name;
			EXPECT_EQ(put(id, "boot 2\n"), 7) << name;
		}
		reopen_store();
		sim::store_readback now = sim::store_read();
		EXPECT_TRUE(now.dropped.empty());
		for (const char *name : {"ks_main", "ks_0", "ks_1", "ks_2"})
			EXPECT_EQ(current_text(now, name), "boot 2\n") << name;
		sim::store_close();
	}
}

/* The store's own region is id 0 only: with the first region damaged
 * and made anew, a later region of its name must go too, or two regions
 * of one name would stand in every table sealed from then on. */
TEST_F(StoreTest, OnlyTheFirstRegionMayBeTheStoresOwn)
{
	three_regions(path);
	{
		file_editor e(path);
		e.craft([](zarn_meta &m) {
			set_name(m.slot[0].name, "ks_9");
			set_name(m.slot[2].name,
				 sim::k_store_default_region_name);
		});
	}
	sim::store_open_result r = sim::store_open(path);
	ASSERT_TRUE(r.ok) << r.error;
	sim::store_readback rb = sim::store_read();
	EXPECT_EQ(current_text(rb, "ks_main"), "main text\n");
	EXPECT_EQ(current_text(rb, "ks_1"), "cpu 1 text\n");
	reopen_store();
	EXPECT_TRUE(sim::store_read().dropped.empty());
	sim::store_close();
}

TEST_F(StoreTest, OneDamagedRegionLeavesTheOthersReadable)
{
	three_regions(path);
	{
		/* A flipped bit in ks_0's entry, in both copies. */
		file_editor e(path);
		e.copy(0)->slot[2].name[1] ^= 1;
		e.copy(1)->slot[2].name[1] ^= 1;
	}
	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	EXPECT_EQ(rb->dropped, std::vector<std::string>{
				       "region 2: region checksum mismatch"});
	EXPECT_EQ(current_text(*rb, "ks_main"), "main text\n");
	EXPECT_EQ(current_text(*rb, "ks_0"), "<no region>");
	EXPECT_EQ(current_text(*rb, "ks_1"), "cpu 1 text\n");
	EXPECT_NE(
		sim::store_format(*rb).find(
			"=== region 2: region checksum mismatch: dropped, its "
			"entry did not check ===\n"),
		std::string::npos);
	sim::store_open_result r = sim::store_open(path);
	ASSERT_TRUE(r.ok) << r.error;
	EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
	EXPECT_EQ(create("ks_1", 1024), 3);
	EXPECT_EQ(region("ks_1").previous.text, "cpu 1 text\n");
}

/* The image is the board's: one made in memory by the board's own code,
 * saved to a file as a dump of the area would be, is a store file; and a
 * store file is an area the board's code takes as its own. */
TEST_F(StoreTest, AnAreaImageOfTheBoardIsAStoreFile)
{
	std::vector<char> ram(1u << 20);
	auto img = std::make_unique<zarn_image>();
	ASSERT_EQ(zarn_image_open(img.get(), ram.data(), ram.size()), 0);
	ASSERT_EQ(zarn_image_create(img.get(), "ks_main", 4096), 1);
	ASSERT_EQ(zarn_image_write(img.get(), 1, "from the board\n", 15), 15);
	write_file(path, std::string(ram.data(), ram.size()));

	std::string error;
	std::optional<sim::store_readback> rb =
		sim::store_open_readonly(path, &error);
	ASSERT_TRUE(rb) << error;
	EXPECT_EQ(current_text(*rb, "ks_main"), "from the board\n");
	EXPECT_EQ(rb->boot, 1u);
	open_store();
	ASSERT_EQ(create("ks_main", 4096), 1);
	EXPECT_EQ(region("ks_main").previous.text, "from the board\n");
	ASSERT_EQ(put(1, "from the simulator\n"), 19);
	sim::store_close();

	std::string bytes = file_bytes(path);
	ASSERT_EQ(bytes.size(), ram.size());
	std::memcpy(ram.data(), bytes.data(), bytes.size());
	ASSERT_EQ(zarn_image_view(img.get(), ram.data(), ram.size()), 0);
	EXPECT_EQ(img->found, ZARN_FOUND_KEPT);
	int id = zarn_image_find(img.get(), "ks_main");
	zarn_content c;
	zarn_image_content(img.get(), id, img->meta.slot[id].cur, &c);
	EXPECT_EQ(std::string(c.text, c.used), "from the simulator\n");
}

TEST_F(StoreTest, EraseLetsGoOfEarlierBootsOnly)
{
	three_regions(path);
	open_store();
	ASSERT_EQ(create("ks_main", 4096), 1);
	ASSERT_EQ(put(1, "this boot\n"), 10);
	EXPECT_EQ(sim::store_erase("ks_main"), 0);
	EXPECT_EQ(sim::store_erase("ks_0"), 0);
	EXPECT_EQ(sim::store_erase("ks_0"), -KS_EINVAL);
	EXPECT_EQ(sim::store_erase("ks_main"), -2);
	sim::store_readback rb = sim::store_read();
	EXPECT_EQ(current_text(rb, "ks_main"), "this boot\n");
	EXPECT_FALSE(rb.find("ks_main")->has_previous);
	EXPECT_EQ(rb.find("ks_0"), nullptr);
	EXPECT_EQ(current_text(rb, "ks_1"), "cpu 1 text\n");
	reopen_store();
	EXPECT_EQ(sim::store_read().find("ks_0"), nullptr);
}

/* The board after two boots that wrote every region; a third boot opens
 * the store and its load re-creates every region. */
const char *const k_all[] = {"ks_main", "ks_0", "ks_1", "ks_2", "ks_3"};

std::string stamp(int boot, const char *name)
{
	return "boot " + std::to_string(boot) + " " + name + "\n";
}

void every_region_twice(const std::string &path)
{
	for (int boot = 1; boot <= 2; boot++) {
		ASSERT_TRUE(sim::store_open(path).ok);
		ASSERT_GT(put(0, stamp(boot, "zarn_default")), 0);
		for (const char *n : k_all) {
			int id = create(n, 2048);
			ASSERT_GT(id, 0);
			ASSERT_GT(put(id, stamp(boot, n)), 0);
		}
		sim::store_close();
	}
}

/* The process killed at every point between a change and its seal (and
 * in the middle of every table copy's write) while the third boot opens
 * the store and re-creates every region: each time, the table read back
 * is one that was sealed, the regions stand in their creation order
 * (those done re-created, one maybe half-way, the rest untouched), and no
 * region has lost the second boot's text. */
TEST_F(StoreTest, KillAtEveryChangeAndSealOfEveryRegionKeepsASealedState)
{
	every_region_twice(path);
	std::string booted = file_bytes(path);
	/* How often each point is reached, counted in a run to its end. */
	int before[6], reached[6];
	for (int p = 1; p <= 4; p++)
		before[p] = sf::kill_point_count(sf::kill_point(p));
	ASSERT_TRUE(sim::store_open(path).ok);
	for (const char *n : k_all)
		create(n, 2048);
	sim::store_close();
	for (int p = 1; p <= 4; p++)
		reached[p] =
			sf::kill_point_count(sf::kill_point(p)) - before[p];
	ASSERT_EQ(reached[int(sf::kill_point::table_written)],
		  reached[int(sf::kill_point::table_torn)]);
	int kills = 0;
	for (int p = 1; p <= 4; p++) {
		for (int k = 0; k < reached[p]; k++) {
			std::string what = "point " + std::to_string(p) +
					   " time " + std::to_string(k);
			SCOPED_TRACE(what);
			write_file(path, booted);
			pid_t pid = fork();
			ASSERT_GE(pid, 0);
			if (pid == 0) {
				sf::kill_at(sf::kill_point(p), k);
				if (!sim::store_open(path).ok)
					_exit(20);
				for (const char *n : k_all)
					create(n, 2048);
				_exit(0);
			}
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			ASSERT_TRUE(WIFSIGNALED(status) &&
				    WTERMSIG(status) == SIGKILL)
				<< "not killed: " << status;
			kills++;

			std::string error;
			std::optional<sim::store_readback> rb =
				sim::store_open_readonly(path, &error);
			ASSERT_TRUE(rb) << error;
			EXPECT_TRUE(rb->dropped.empty());
			int last = 2;
			for (const char *n : k_all) {
				const sim::region_readback *r = rb->find(n);
				ASSERT_NE(r, nullptr) << n;
				std::string cur = r->current.text;
				std::string prev = r->has_previous
							   ? r->previous.text
							   : "<none>";
				int stage =
					cur == stamp(2, n) &&
							prev == stamp(1, n)
						? 0
					: cur == stamp(2, n) && prev == "<none>"
						? 1
					: cur.empty() && prev == stamp(2, n)
						? 2
						: -1;
				ASSERT_GE(stage, 0)
					<< n << " reads as no sealed state: "
					<< "current '" << cur << "' previous '"
					<< prev << "'";
				EXPECT_TRUE(last == 2 || stage == 0)
					<< n
					<< " changed before the region "
					   "created before it was done";
				last = stage;
			}
			/* The next boot opens it as it is. */
			sim::store_open_result r = sim::store_open(path);
			ASSERT_TRUE(r.ok) << r.error;
			EXPECT_EQ(r.notice, "");
			sim::store_close();
		}
	}
	/* The open's own seals, and per region one to let the boot-1 text
	 * go and one to take the new content. */
	EXPECT_GE(kills, 4 * 5 + 2);
}

/* On a machine: CPUs select and write at the same time. */
class StoreOnMachineTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		sim::machine_config config;
		config.cpus = {0, 1, 2, 3};
		config.store = sim::store_kind::anonymous;
		std::string error;
		ASSERT_TRUE(sim::create_machine(config, &error)) << error;
		sim::clear_bugs();
	}

	void TearDown() override
	{
		EXPECT_EQ(sim::bugs(), std::vector<std::string>());
		EXPECT_TRUE(sim::destroy_machine());
	}
};

TEST_F(StoreOnMachineTest, EachCpuWritesWhereItSelected)
{
	constexpr int cpus = 4;
	constexpr int rounds = 500;
	int ids[cpus];
	for (int cpu = 0; cpu < cpus; cpu++) {
		ids[cpu] = create(("ks_" + std::to_string(cpu)).c_str(), 65536);
		ASSERT_EQ(ids[cpu], cpu + 1);
	}
	std::atomic<int> wrong{0};
	for (int cpu = 0; cpu < cpus; cpu++)
		ASSERT_TRUE(sim::run_on_async(cpu, [&, cpu] {
			/* Every CPU starts on the store's own region. */
			if (get_zarn_region() != 0)
				wrong++;
			for (int i = 0; i < rounds; i++) {
				int prev = set_zarn_region(ids[cpu]);
				if (prev != (i == 0 ? 0 : -1 - cpu))
					wrong++;
				std::string r = "cpu " + std::to_string(cpu) +
						" round " + std::to_string(i) +
						"\n";
				if (put(get_zarn_region(), r) != int(r.size()))
					wrong++;
				/* Any int may be selected, also ids with no
				 * region behind them. */
				restore_zarn_region(-1 - cpu);
				if (get_zarn_region() != -1 - cpu)
					wrong++;
			}
		}));
	ASSERT_TRUE(sim::quiesce());
	EXPECT_EQ(wrong.load(), 0);
	sim::store_readback rb = sim::store_read();
	for (int cpu = 0; cpu < cpus; cpu++) {
		EXPECT_EQ(sim_store_selected(cpu), -1 - cpu);
		std::string expected;
		for (int i = 0; i < rounds; i++)
			expected += "cpu " + std::to_string(cpu) + " round " +
				    std::to_string(i) + "\n";
		EXPECT_EQ(rb.regions[size_t(ids[cpu])].current.text, expected)
			<< "cpu " << cpu;
	}
	EXPECT_EQ(rb.regions[0].current.text, "");
}

TEST_F(StoreOnMachineTest, SelectionFromAThreadThatIsNoCpuIsABug)
{
	EXPECT_EQ(set_zarn_region(3), -1);
	restore_zarn_region(3);
	EXPECT_EQ(get_zarn_region(), -1);
	for (int cpu = 0; cpu < KS_NR_CPUS; cpu++)
		EXPECT_EQ(sim_store_selected(cpu), 0) << "cpu " << cpu;
	EXPECT_EQ(sim::take_bugs("called on a thread that is no CPU"),
		  std::vector<std::string>(
			  {"BUG: set_zarn_region called on a thread that is "
			   "no CPU",
			   "BUG: restore_zarn_region called on a thread that "
			   "is no CPU",
			   "BUG: get_zarn_region called on a thread that is no "
			   "CPU"}));
}

int nested_region = -1;

void write_from_fast_interrupt()
{
	put(nested_region, "nested\n");
}

TEST_F(StoreOnMachineTest, FastInterruptArmedAtAWriteLandsBeforeItsBytes)
{
	nested_region = create("ks_1", 4096);
	ASSERT_EQ(nested_region, 1);
	ASSERT_EQ(request_fiq(write_from_fast_interrupt, 0), 0);
	sim::arm_fiq(1, SIM_POINT_REGION_WRITE, 2);
	ASSERT_TRUE(sim::run_on(1, [] {
		put(nested_region, "a\n");
		put(nested_region, "b\n");
		put(nested_region, "c\n");
	}));
	EXPECT_EQ(sim::fiq_count(1), 1u);
	EXPECT_EQ(free_fiq(write_from_fast_interrupt, 0), 0);
	EXPECT_EQ(sim::store_read().regions[1].current.text,
		  "a\nnested\nb\nc\n");
}

} // namespace
