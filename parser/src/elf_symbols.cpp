/* The symbol table of an ELF object, read straight from the file: the
 * section headers, the symbol table and its strings. Enough of ELF for
 * text symbols, in both classes and both byte orders; every offset is
 * checked against the file's size. */
#include <cstring>
#include <fstream>
#include <sstream>

#include "vorn_report/symbols.h"

namespace vorn::report
{

namespace
{

// Values from the ELF format. Section indexes from k_shn_loreserve up are special markers, such as
// absolute or common symbols, and do not index the section table.
constexpr unsigned k_sht_symtab = 2;
constexpr uint64_t k_shf_execinstr = 0x4;
constexpr unsigned k_stt_func = 2;
constexpr unsigned k_et_rel = 1;
constexpr unsigned k_shn_loreserve = 0xff00;

// Owns the file's bytes and decodes them by class and byte order. u() and word() check no bounds,
// so the caller must have tested the range with in(); str() tests its own.
class elf_file
{
      public:
	elf_file(std::string data, bool is64, bool big)
	    : d_(std::move(data)), is64_(is64), big_(big)
	{
	}
	bool in(uint64_t off, uint64_t len) const
	{
		// Subtracting avoids a sum that could wrap. In a 100-byte file, off 90 with a length of
		// 2^64 - 50 would add up to 40, but here the length is compared with the 10 bytes left.
		return off <= d_.size() && len <= d_.size() - off;
	}
	uint64_t u(uint64_t off, unsigned bytes) const
	{
		uint64_t v = 0;
		for (unsigned i = 0; i < bytes; i++) {
			// Goes from the most significant byte down. For the little-endian bytes 34 12, index 1
			// is read first, giving 0x12 and then 0x1234. The unsigned cast stops bytes above 0x7f
			// from being sign-extended.
			unsigned char c = (unsigned char)
				d_[off + (big_ ? i : bytes - 1 - i)];
			v = v << 8 | c;
		}
		return v;
	}
	uint64_t word(uint64_t off) const /* Elf_Addr, Elf_Off, Elf_Xword */
	{
		return u(off, is64_ ? 8 : 4);
	}
	std::string_view str(uint64_t table, uint64_t table_size,
			     uint64_t idx) const
	{
		if (idx >= table_size || !in(table, table_size))
			return {};
		const char *p = d_.data() + table + idx;
		// The search for the terminator stops at the table's end, so an unterminated last name
		// cannot run into other data. The view points into d_ and lives no longer than this
		// object.
		size_t n = strnlen(p, size_t(table_size - idx));
		return {p, n};
	}
	bool is64() const
	{
		return is64_;
	}

      private:
	std::string d_;
	bool is64_, big_;
};

struct section {
	std::string name;
	uint32_t type = 0;
	uint64_t flags = 0, addr = 0, offset = 0, size = 0, entsize = 0;
	uint32_t link = 0;
};

} // namespace

const elf_symbols::function *elf_symbols::named(std::string_view name) const
{
	// Several static functions may share a name; the first in symbol table order wins. The pointer
	// is into functions and is lost when that vector changes.
	for (const function &f : functions)
		if (f.name == name)
			return &f;
	return nullptr;
}

std::optional<elf_symbols> read_elf_symbols(const std::string &path,
					    std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = path + ": " + std::strerror(errno);
		return std::nullopt;
	}
	std::ostringstream buf;
	buf << in.rdbuf();
	std::string data = std::move(buf).str();
	if (data.size() < 52 ||
	    data.compare(0, 4,
			 "\x7f"
			 "ELF") != 0 ||
	    (data[4] != 1 && data[4] != 2) || (data[5] != 1 && data[5] != 2)) {
		*error = path + ": not an ELF file";
		return std::nullopt;
	}
	// Both flags must be read before data is moved into the elf_file.
	bool is64 = data[4] == 2, big = data[5] == 2;
	elf_file f(std::move(data), is64, big);
	const uint64_t e_type = f.u(16, 2);
	const uint64_t shoff = f.word(is64 ? 0x28 : 0x20);
	const uint64_t shentsize = f.u(is64 ? 0x3a : 0x2e, 2);
	const uint64_t shnum = f.u(is64 ? 0x3c : 0x30, 2);
	const uint64_t shstrndx = f.u(is64 ? 0x3e : 0x32, 2);
	// Count and entry size are 16-bit fields, so their product cannot overflow 64 bits.
	if (shnum == 0 || shentsize < (is64 ? 64u : 40u) ||
	    !f.in(shoff, shnum * shentsize) || shstrndx >= shnum) {
		*error = path + ": no section headers";
		return std::nullopt;
	}
	std::vector<section> sections(shnum);
	for (uint64_t i = 0; i < shnum; i++) {
		uint64_t h = shoff + i * shentsize;
		section &s = sections[i];
		s.type = uint32_t(f.u(h + 4, 4));
		if (is64) {
			s.flags = f.u(h + 8, 8);
			s.addr = f.u(h + 16, 8);
			s.offset = f.u(h + 24, 8);
			s.size = f.u(h + 32, 8);
			s.link = uint32_t(f.u(h + 40, 4));
			s.entsize = f.u(h + 56, 8);
		} else {
			s.flags = f.u(h + 8, 4);
			s.addr = f.u(h + 12, 4);
			s.offset = f.u(h + 16, 4);
			s.size = f.u(h + 20, 4);
			s.link = uint32_t(f.u(h + 24, 4));
			s.entsize = f.u(h + 36, 4);
		}
	}
	const section &names = sections[shstrndx];
	// Names need a second pass: the table that holds them is itself a section, and its offset is
	// known only once the headers are read.
	for (uint64_t i = 0; i < shnum; i++) {
		uint64_t h = shoff + i * shentsize;
		sections[i].name =
			std::string(f.str(names.offset, names.size, f.u(h, 4)));
	}

	elf_symbols out;
	out.relocatable = e_type == k_et_rel;
	bool any = false;
	for (const section &st : sections) {
		if (st.type != k_sht_symtab || st.link >= shnum)
			continue;
		const section &strs = sections[st.link];
		const uint64_t entsize = is64 ? 24 : 16;
		// Entries may be longer than the known layout, as the loop steps by the file's own entry
		// size. Shorter ones are refused, including zero, which would leave the loop standing
		// still.
		if (st.entsize < entsize || !f.in(st.offset, st.size))
			continue;
		// Records that a readable table was found, even one without functions; such a file gives
		// an empty list, not an error.
		any = true;
		for (uint64_t off = st.offset;
		     off + entsize <= st.offset + st.size; off += st.entsize) {
			uint64_t name = f.u(off, 4), value, size;
			unsigned info, shndx;
			// The two classes order the fields differently: the 64-bit entry has info and section
			// index before the value, the 32-bit one after the size.
			if (is64) {
				info = unsigned(f.u(off + 4, 1));
				shndx = unsigned(f.u(off + 6, 2));
				value = f.u(off + 8, 8);
				size = f.u(off + 16, 8);
			} else {
				value = f.u(off + 4, 4);
				size = f.u(off + 8, 4);
				info = unsigned(f.u(off + 12, 1));
				shndx = unsigned(f.u(off + 14, 2));
			}
			std::string_view n =
				f.str(strs.offset, strs.size, name);
			// Taken before the filter below, since these linker-made markers need not have the
			// function type.
			if (n == "__sched_text_start")
				out.sched_start = value;
			else if (n == "__sched_text_end")
				out.sched_end = value;
			// The low four bits of info are the type and the high ones the binding, so 0x12
			// (global) and 0x02 (local) both pass as functions. Index 0 means undefined. The range
			// tests must come before sections[shndx] is read.
			if ((info & 0xf) != k_stt_func || n.empty() ||
			    shndx == 0 || shndx >= k_shn_loreserve ||
			    shndx >= shnum ||
			    !(sections[shndx].flags & k_shf_execinstr))
				continue;
			// In a relocatable object the value is only an offset, so the section name is kept to
			// say what it is relative to.
			out.functions.push_back({std::string(n), value, size,
						 sections[shndx].name});
		}
	}
	if (!any) {
		*error = path + ": no symbol table (a stripped image?)";
		return std::nullopt;
	}
	return out;
}

} // namespace vorn::report
