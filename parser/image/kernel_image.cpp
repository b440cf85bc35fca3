/* Symbols and source lines from the kernel image and its modules, read in
 * process with elfutils (libdwfl over libdw and libelf): the ELF symbol
 * table, and the DWARF line table and inline scopes, as
 * scripts/decode_stacktrace.sh gets them from addr2line -i. A module's
 * object (ET_REL) is laid out and relocated by libdwfl, as the kernel's
 * loader would, so its DWARF reads like the image's. */
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <dwarf.h>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "line_scan.h"
#include "vorn_report/groups.h"
#include "vorn_report/summary.h"
#include "vorn_report/symbols.h"
#include "vorn_report/verdict.h"

namespace vorn::report
{

namespace
{

namespace fs = std::filesystem;

const Dwfl_Callbacks k_offline = {
	nullptr,
	dwfl_standard_find_debuginfo,
	dwfl_offline_section_address,
	nullptr,
};

/* One object file opened with libdwfl. Addresses here are libdwfl's: the
 * image's own, and for a module the place libdwfl laid its sections at. */
class object_file
{
      public:
	~object_file()
	{
		if (dwfl_)
			dwfl_end(dwfl_);
	}

	bool open(const std::string &path, std::string *error)
	{
		std::error_code ec;
		if (!fs::is_regular_file(path, ec)) {
			*error = path + ": no such file";
			return false;
		}
		dwfl_ = dwfl_begin(&k_offline);
		if (!dwfl_) {
			*error = path + ": " + dwfl_errmsg(-1);
			return false;
		}
		dwfl_report_begin(dwfl_);
		mod_ = dwfl_report_offline(dwfl_, "object", path.c_str(), -1);
		dwfl_report_end(dwfl_, nullptr, nullptr);
		GElf_Addr bias = 0;
		Elf *elf = mod_ ? dwfl_module_getelf(mod_, &bias) : nullptr;
		if (!elf) {
			*error = path + ": not an ELF file (" +
				 dwfl_errmsg(-1) + ")";
			return false;
		}
		GElf_Ehdr eh;
		relocatable_ = gelf_getehdr(elf, &eh) && eh.e_type == ET_REL;
		size_t shstrndx = 0;
		if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
			*error = path + ": no section names";
			return false;
		}
		for (Elf_Scn *s = nullptr; (s = elf_nextscn(elf, s));) {
			GElf_Shdr sh;
			if (!gelf_getshdr(s, &sh))
				continue;
			const char *name =
				elf_strptr(elf, shstrndx, sh.sh_name);
			sections_[elf_ndxscn(s)] = {
				name ? name : "", sh.sh_addr + bias,
				(sh.sh_flags & SHF_EXECINSTR) != 0};
		}
		return read_symbols(path, error);
	}

	const elf_symbols &symbols() const
	{
		return symbols_;
	}
	const elf_symbols::function *named(const std::string &name) const
	{
		auto it = by_name_.find(name);
		return it == by_name_.end() ? nullptr
					    : &symbols_.functions[it->second];
	}
	/* libdwfl's address of a function's byte off. */
	uint64_t address_of(const elf_symbols::function &f, uint64_t off) const
	{
		if (!relocatable_)
			return f.value + off;
		auto it = base_.find(f.section);
		return (it == base_.end() ? 0 : it->second) + f.value + off;
	}
	/* Whether the object has debug information for C code: an image
	 * without it has at most the line tables of a few assembly files. */
	bool has_c_debug_info()
	{
		Dwarf_Addr bias = 0;
		Dwarf_Die *cu = nullptr;
		while ((cu = dwfl_module_nextcu(mod_, cu, &bias))) {
			int lang = dwarf_srclang(cu);
			if (lang == DW_LANG_C89 || lang == DW_LANG_C ||
			    lang == DW_LANG_C99 || lang == DW_LANG_C11 ||
			    lang == DW_LANG_C_plus_plus ||
			    lang == DW_LANG_C_plus_plus_11 ||
			    lang == DW_LANG_C_plus_plus_14)
				return true;
		}
		return false;
	}
	/* The function that holds a libdwfl address, or "". */
	std::string function_at(uint64_t addr) const
	{
		const char *name = dwfl_module_addrname(mod_, addr);
		return name ? name : "";
	}
	/* "file:line" of addr, then for each function inlined there the
	 * line that called it, as addr2line -i gives them. */
	std::vector<std::string> source_lines(uint64_t addr,
					      const std::string &strip);

      private:
	struct section {
		std::string name;
		uint64_t address = 0;
		bool text = false;
	};
	bool read_symbols(const std::string &path, std::string *error);

	Dwfl *dwfl_ = nullptr;
	Dwfl_Module *mod_ = nullptr;
	bool relocatable_ = false;
	std::map<size_t, section> sections_;
	std::map<std::string, uint64_t> base_; /* by section name */
	elf_symbols symbols_;
	std::unordered_map<std::string, size_t> by_name_;
};

bool object_file::read_symbols(const std::string &path, std::string *error)
{
	symbols_ = elf_symbols();
	symbols_.relocatable = relocatable_;
	for (const auto &[index, s] : sections_)
		base_.emplace(s.name, s.address);
	int n = dwfl_module_getsymtab(mod_);
	if (n <= 0) {
		*error = path + ": no symbol table (a stripped image?)";
		return false;
	}
	for (int i = 0; i < n; i++) {
		GElf_Sym sym;
		GElf_Addr addr = 0;
		GElf_Word shndx = 0;
		Elf *elf = nullptr;
		Dwarf_Addr bias = 0;
		const char *name = dwfl_module_getsym_info(mod_, i, &sym, &addr,
							   &shndx, &elf, &bias);
		if (!name || !*name)
			continue;
		if (!std::strcmp(name, "__sched_text_start"))
			symbols_.sched_start = sym.st_value;
		else if (!std::strcmp(name, "__sched_text_end"))
			symbols_.sched_end = sym.st_value;
		auto sec = sections_.find(shndx);
		if (GELF_ST_TYPE(sym.st_info) != STT_FUNC ||
		    sec == sections_.end() || !sec->second.text)
			continue;
		/* A module's function by its offset in its section, as its
		 * frames place the section; the image's by its address. */
		uint64_t value = relocatable_ ? addr - sec->second.address
					      : sym.st_value;
		symbols_.functions.push_back(
			{name, value, sym.st_size, sec->second.name});
		by_name_.emplace(name, symbols_.functions.size() - 1);
	}
	return true;
}

std::string strip_front(std::string file, const std::string &strip)
{
	if (!strip.empty() && file.rfind(strip, 0) == 0)
		file.erase(0, strip.size());
	return file;
}

std::vector<std::string> object_file::source_lines(uint64_t addr,
						   const std::string &strip)
{
	std::vector<std::string> out;
	Dwfl_Line *line = dwfl_module_getsrc(mod_, addr);
	int lineno = 0;
	const char *file = line ? dwfl_lineinfo(line, nullptr, &lineno, nullptr,
						nullptr, nullptr)
				: nullptr;
	if (!file || lineno <= 0)
		return out;
	out.push_back(strip_front(file, strip) + ":" + std::to_string(lineno));

	Dwarf_Addr bias = 0;
	Dwarf_Die *cu = dwfl_module_addrdie(mod_, addr, &bias);
	Dwarf_Die *scopes = nullptr;
	int n = cu ? dwarf_getscopes(cu, addr - bias, &scopes) : -1;
	if (n <= 0) {
		std::free(scopes);
		return out;
	}
	/* The concrete scopes outward from the innermost one: each inlined
	 * subroutine among them was called from a line of the scope that
	 * holds it. */
	Dwarf_Die innermost;
	Dwarf *dw = dwfl_module_getdwarf(mod_, &bias);
	bool found = dw && dwarf_offdie(dw, dwarf_dieoffset(&scopes[0]),
					&innermost) != nullptr;
	std::free(scopes);
	scopes = nullptr;
	n = found ? dwarf_getscopes_die(&innermost, &scopes) : -1;
	Dwarf_Files *files = nullptr;
	if (n > 1 && dwarf_getsrcfiles(cu, &files, nullptr) == 0) {
		for (int i = 0; i < n - 1; i++) {
			if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine)
				continue;
			Dwarf_Attribute attr;
			Dwarf_Word fileno = 0, callno = 0;
			if (dwarf_formudata(dwarf_attr(&scopes[i],
						       DW_AT_call_file, &attr),
					    &fileno) != 0 ||
			    dwarf_formudata(dwarf_attr(&scopes[i],
						       DW_AT_call_line, &attr),
					    &callno) != 0)
				continue;
			const char *call =
				dwarf_filesrc(files, fileno, nullptr, nullptr);
			if (call && callno > 0)
				out.push_back(strip_front(call, strip) + ":" +
					      std::to_string(callno));
		}
	}
	std::free(scopes);
	return out;
}

/* The module's object under dir: "name.ko", with '_' and '-' taken for
 * each other as module names do. */
std::string find_module(const std::string &dir, const std::string &module)
{
	std::error_code ec;
	auto same = [&](const std::string &file) {
		if (file.size() != module.size() + 3 ||
		    file.compare(module.size(), 3, ".ko") != 0)
			return false;
		for (size_t i = 0; i < module.size(); i++) {
			char a = file[i] == '-' ? '_' : file[i];
			char b = module[i] == '-' ? '_' : module[i];
			if (a != b)
				return false;
		}
		return true;
	};
	for (fs::recursive_directory_iterator it(dir, ec), end;
	     !ec && it != end; it.increment(ec))
		if (it->is_regular_file(ec) &&
		    same(it->path().filename().string()))
			return it->path().string();
	return {};
}

/* Every (address, %pS text) the report holds, and where its source lines
 * go. */
struct frame_ref {
	uint64_t address;
	const std::string *symbol;
	std::vector<std::string> *source;
	std::string *call_site; /* null where the report keeps none */
};

std::vector<frame_ref> all_frames(report *r)
{
	std::vector<frame_ref> v;
	auto add = [&](host_trace &t) {
		for (trace_frame &f : t.frames)
			v.push_back({f.address, &f.symbol, &f.source,
				     &f.call_site});
	};
	for (cpu_block &c : r->cpus) {
		add(c.stack);
		if (c.task)
			add(c.task->trace);
	}
	for (main_block &m : r->mains)
		for (task_entry &e : m.tasks)
			add(e.trace);
	for (dead_cpu_report &d : r->dead)
		for (snapshot_trace_entry &e : d.trace)
			v.push_back({e.address, &e.symbol, &e.source, nullptr});
	return v;
}

struct loaded_object {
	std::unique_ptr<object_file> file;
	std::string path;
	/* Where a module's sections stand in memory, as its frames place
	 * them. */
	std::map<std::string, uint64_t> section_base;
};

std::vector<std::string> resolve(report *r, const symbol_sources &sources)
{
	std::vector<std::string> warnings;
	std::map<std::string, loaded_object> objects; /* "" is the kernel */
	symbol_table table;

	if (!sources.vmlinux.empty()) {
		auto f = std::make_unique<object_file>();
		std::string error;
		if (!f->open(sources.vmlinux, &error)) {
			warnings.push_back(error);
		} else {
			const elf_symbols &elf = f->symbols();
			for (const elf_symbols::function &fn : elf.functions)
				table.add({fn.value, fn.size, fn.name, {}});
			if (elf.sched_end > elf.sched_start) {
				sched_functions sched;
				for (const elf_symbols::function &fn :
				     elf.functions)
					if (fn.value >= elf.sched_start &&
					    fn.value < elf.sched_end)
						sched.insert(fn.name);
				group_stacks(r, sched);
			}
			objects[""] = {std::move(f), sources.vmlinux, {}};
		}
	}

	std::vector<frame_ref> frames = all_frames(r);
	if (!sources.modules_dir.empty()) {
		std::set<std::string> wanted;
		for (const frame_ref &f : frames) {
			pS_text p = read_pS(*f.symbol);
			if (p.ok && !p.module.empty())
				wanted.insert(p.module);
		}
		for (const std::string &m : wanted) {
			std::string path = find_module(sources.modules_dir, m);
			if (path.empty()) {
				warnings.push_back("module " + m + ": no " + m +
						   ".ko under " +
						   sources.modules_dir);
				continue;
			}
			auto f = std::make_unique<object_file>();
			std::string error;
			if (!f->open(path, &error)) {
				warnings.push_back(error);
				continue;
			}
			objects[m] = {std::move(f), path, {}};
		}
		/* A module's frame "name+0xoff" at A puts name's section at
		 * A - off - (name's place in the section). */
		for (const frame_ref &f : frames) {
			pS_text p = read_pS(*f.symbol);
			auto it = p.ok && !p.module.empty()
					  ? objects.find(p.module)
					  : objects.end();
			if (it == objects.end())
				continue;
			const elf_symbols::function *fn =
				it->second.file->named(p.name);
			if (fn && f.address >= p.offset + fn->value)
				it->second.section_base.emplace(
					fn->section,
					f.address - p.offset - fn->value);
		}
		for (auto &[name, obj] : objects) {
			if (name.empty())
				continue;
			for (const elf_symbols::function &fn :
			     obj.file->symbols().functions) {
				auto base = obj.section_base.find(fn.section);
				if (base != obj.section_base.end())
					table.add({base->second + fn.value,
						   fn.size, fn.name, name});
			}
		}
	}
	annotate_dumps(r, table);
	/* Where each CPU's task was, by the image's symbols: a CPU the fast
	 * interrupt caught spinning has no frame of the function it spins
	 * in. */
	for (cpu_block &c : r->cpus)
		if (c.task && c.task->regs_state == regs_kind::frame &&
		    c.task->regs.has(fw_nip))
			c.task->nip_symbol =
				table.describe(c.task->regs.w[fw_nip]);

	/* Source lines, decode_stacktrace.sh's way: the function's address
	 * in its object plus the frame's offset. An object without debug
	 * information is said once. */
	std::map<std::string, bool> lines_known;
	std::string without;
	for (auto &[name, obj] : objects) {
		lines_known[name] = obj.file->has_c_debug_info();
		if (!lines_known[name])
			without += (without.empty() ? "" : ", ") + obj.path;
	}
	if (!without.empty())
		warnings.push_back(
			"no debug information in " + without +
			" (a kernel built without CONFIG_DEBUG_INFO): their "
			"frames are shown without file and line");
	for (const frame_ref &f : frames) {
		pS_text p = read_pS(*f.symbol);
		auto it = p.ok ? objects.find(p.module) : objects.end();
		if (it == objects.end())
			continue;
		object_file &obj = *it->second.file;
		const elf_symbols::function *fn = obj.named(p.name);
		if (!fn)
			continue;
		uint64_t at = obj.address_of(*fn, p.offset);
		/* A return address at a function's start follows a call that
		 * never returns: the call is the byte before, in the caller. */
		if (p.offset == 0 && at > 0 && f.call_site) {
			std::string caller = obj.function_at(at - 1);
			if (caller != p.name)
				*f.call_site = caller;
		}
		if (lines_known[p.module])
			*f.source = obj.source_lines(at, sources.strip_prefix);
	}
	return warnings;
}

} // namespace

std::optional<elf_symbols> read_elf_symbols(const std::string &path,
					    std::string *error)
{
	object_file f;
	if (!f.open(path, error))
		return std::nullopt;
	return f.symbols();
}

std::vector<std::string> symbolize(report *r, const symbol_sources &sources)
{
	std::vector<std::string> warnings = resolve(r, sources);
	/* The image may have folded the stacks anew. */
	describe(r);
	return warnings;
}

} // namespace vorn::report
