/* libFuzzer entry for the simulator's store-file input: a file holding a
 * valid image of four regions with text (two boots of them), overlaid
 * with the input and cut to a chosen length, then read as vorn-sim
 * --read and vorn-report read it (zarn_file::read_image_file), opened for
 * writing as vorn-sim --store opens it (sim::store_file: the checks, the
 * set-aside, the fallocate, the mapping, the board's load), written,
 * erased and created in, and read again, which must then find it whole.
 *
 * Input: byte 0 holds flags (bit 0: recompute every checksum of both
 * copies afterwards, so that damage reaches the structure checks; bit 1:
 * lay the input over both copies alike; bits 2-3: the file's length, the
 * area's, 16 bytes short, 16 more, or the smallest area's), bytes 1-2 the
 * offset of the overlay in the first 20 KiB, the rest the bytes laid
 * there. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "store_file.h"
#include "zarn_area_file.h"
#include "zarn_craft.h"

namespace
{

constexpr size_t k_area = 256u << 10;

/* A directory of the run's own, gone when the run ends (its name is
 * never destroyed, so the exit handler can still read it). */
const std::string &work_dir()
{
	static const std::string *dir = [] {
		auto *t = new std::string(
			(std::filesystem::temp_directory_path() /
			 "vorn-fuzz-store.XXXXXX")
				.string());
		if (!mkdtemp(t->data()))
			std::abort();
		std::atexit([] {
			std::error_code ec;
			std::filesystem::remove_all(*dir, ec);
		});
		return t;
	}();
	return *dir;
}

/* The board after two boots of four regions, as the store's own code
 * makes it. */
const std::vector<char> &valid_image()
{
	static std::vector<char> mem = [] {
		std::vector<char> m(k_area);
		auto img = std::make_unique<zarn_image>();
		const char *names[] = {"ks_main", "ks_0", "ks_1", "ks_2"};
		for (int boot = 0; boot < 2; boot++) {
			if (zarn_image_open(img.get(), m.data(), m.size()))
				std::abort();
			for (const char *n : names) {
				int id = zarn_image_create(img.get(), n, 4096);
				if (id < 0 ||
				    zarn_image_write(img.get(), id, n, 4) != 4)
					std::abort();
			}
		}
		return m;
	}();
	return mem;
}

/* What any reading must hold to: contents within their sizes, and the
 * bytes all there. */
void check(const zarn_file::image &img)
{
	for (const zarn_file::region &r : img.regions)
		for (const zarn_file::content *c : {&r.current, &r.previous}) {
			if (c->used > c->size ||
			    c->unfinished_bytes > c->used ||
			    c->text.size() != c->used)
				std::abort();
		}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	std::vector<char> mem = valid_image();
	uint8_t flags = data[0];
	size_t at = (size_t(data[1]) << 8 | data[2]) % (20u << 10);
	std::memcpy(mem.data() + at, data + 3, std::min(size - 3, k_area - at));
	if (flags & 2)
		std::memcpy(mem.data() + ZARN_COPY_SIZE, mem.data(),
			    sizeof(zarn_meta));
	if (flags & 1)
		for (int c = 0; c < 2; c++)
			zarn_test::reseal(reinterpret_cast<zarn_meta *>(
				mem.data() + size_t(c) * ZARN_COPY_SIZE));
	const size_t lengths[] = {k_area, k_area - 16, k_area + 16,
				  ZARN_MIN_AREA};
	mem.resize(lengths[flags >> 2 & 3]);

	std::string path = work_dir() + "/store";
	std::filesystem::remove(path);
	std::filesystem::remove(path + ".corrupt");
	FILE *f = std::fopen(path.c_str(), "wb");
	if (!f || std::fwrite(mem.data(), 1, mem.size(), f) != mem.size())
		std::abort();
	std::fclose(f);

	zarn_file::image read;
	std::string why;
	if (zarn_file::read_image_file(path, &read, &why) ==
	    zarn_file::result::ok)
		check(read);

	sim::store_file::mapped_file file;
	auto img = std::make_unique<zarn_image>();
	std::string notice, error;
	if (!sim::store_file::open_for_writing(path, &file, img.get(), &notice,
					       &error))
		std::abort();
	zarn_file::image taken;
	zarn_file::read_taken(*img, &taken);
	check(taken);
	for (int id = -1; id <= int(img->meta.count); id++)
		zarn_image_write(img.get(), id, "fuzz\n", 5);
	for (const char *n : {"ks_main", "ks_0", "ks_3"})
		zarn_image_create(img.get(), n, 1024);
	zarn_image_erase(img.get(), zarn_image_find(img.get(), "ks_1"));
	for (uint32_t id = 0; id < img->meta.count; id++)
		zarn_image_write(img.get(), int(id), "again\n", 6);
	sim::store_file::close_file(&file);

	if (zarn_file::read_image_file(path, &read, &why) !=
		    zarn_file::result::ok ||
	    read.found != ZARN_FOUND_KEPT || !read.dropped.empty())
		std::abort();
	check(read);
	return 0;
}
