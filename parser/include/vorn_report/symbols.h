/* Symbols for a report: which function a text address falls in, for the
 * raw stack dumps of unresponsive CPUs (every word that points into
 * kernel or module text shown with its symbol, as the crash utility's
 * "rd -s" does), and the source lines of trace frames from the kernel
 * image, as the kernel's scripts/decode_stacktrace.sh finds them: the
 * frame's "name+0xoff" becomes the address of name in the image (its
 * symbol table) plus off, whose file and line (and the lines that called
 * the functions inlined there, as addr2line -i gives them) the image's
 * DWARF holds. The image and the modules' objects are read in process
 * with elfutils (libdw); a build without it (the static one for the
 * target) has no read_elf_symbols() and symbolize() (VORN_REPORT_IMAGE
 * says the build has them).
 *
 * Without an image the snapshot itself says where some functions are:
 * every "name+0xoff/0xsize" it printed for an address A puts name at
 * A - off, size bytes long. */
#ifndef VORN_REPORT_SYMBOLS_H
#define VORN_REPORT_SYMBOLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_report/report.h"

namespace vorn::report
{

struct text_symbol {
	uint64_t start = 0;
	uint64_t size = 0;
	std::string name;
	std::string module; /* empty for the kernel's own */
};

/* A "%pS" text read: "name+0xoff/0xsize", and " [module]" behind it for
 * a module's function. ok is false for anything else (a bare address). */
struct pS_text {
	std::string name, module;
	uint64_t offset = 0, size = 0;
	bool ok = false;
};
pS_text read_pS(std::string_view symbol);

/* Functions by address. */
class symbol_table
{
      public:
	void add(text_symbol s);
	/* The function that holds addr, or null. */
	const text_symbol *find(uint64_t addr) const;
	/* "name+0xoff/0xsize" (and " [module]") for addr, or "". */
	std::string describe(uint64_t addr) const;
	size_t size() const
	{
		return by_start_.size();
	}

      private:
	void sort() const;
	mutable std::vector<text_symbol> by_start_;
	mutable bool sorted_ = true;
};

/* The functions the snapshot's own traces place. */
symbol_table symbols_from_snapshot(const report &r);

/* Sets dump_row::symbol for every word of a raw stack dump that falls in
 * a function of the table. */
void annotate_dumps(report *r, const symbol_table &symbols);

/* An ELF object's text symbols: a kernel image (vmlinux, absolute
 * addresses) or a module (.ko, addresses relative to their section). */
struct elf_symbols {
	bool relocatable = false; /* a module object */
	struct function {
		std::string name;
		uint64_t value = 0; /* address, or offset in its section */
		uint64_t size = 0;
		std::string section;
	};
	std::vector<function> functions;
	/* The bounds of .sched.text, from __sched_text_start/_end. */
	uint64_t sched_start = 0, sched_end = 0;

	const function *named(std::string_view name) const;
};

/* Reads the function symbols of an ELF file (32 or 64 bits, either byte
 * order); nothing with *error when it is no ELF or has no symbols. */
std::optional<elf_symbols> read_elf_symbols(const std::string &path,
					    std::string *error);

/* What symbolize() is given. */
struct symbol_sources {
	std::string vmlinux;	  /* the kernel image, or empty */
	std::string modules_dir;  /* where the modules' .ko files are */
	std::string strip_prefix; /* taken off the front of file names */
};

/* Resolves what it can: the raw stack dumps' words (from the image, the
 * modules placed by the snapshot's own frames, and the snapshot's
 * frames), the frames' source lines, and the stack groups (and so the
 * idle waits and the verdict) again, by the image's own .sched.text.
 * Returns the warnings to show (an object that cannot be read or has no
 * debug information, said once each; a module not found); never
 * fails. */
std::vector<std::string> symbolize(report *r, const symbol_sources &sources);

} // namespace vorn::report

#endif /* VORN_REPORT_SYMBOLS_H */
