/* The simulated kernel's text symbols: fake function addresses from
 * 0xc0000000 up, as a 32-bit PowerPC kernel links its text, each with a
 * size. Stack frames laid down for simulated tasks return into these
 * functions, and "%pS" prints them (sim_format_symbol() in
 * sim_internal.h). Addresses are fixed for the whole process, so a golden
 * text can name them. */
#ifndef SIM_SYMBOLS_H
#define SIM_SYMBOLS_H

#include <cstdint>
#include <string_view>
#include <vector>

namespace sim
{

/* Where the table starts; nothing below it is a symbol. */
constexpr uint32_t k_text_start = 0xc0002000u;

struct symbol {
	const char *name;
	uint32_t address;
	uint32_t size;
	/* Offset of the return address a frame of this function holds: the
	 * call site inside it. */
	uint32_t call_offset;
};

/* The symbol whose range holds addr, or null. */
const symbol *symbol_at(unsigned long addr);
/* The symbol of that name, or null. */
const symbol *find_symbol(std::string_view name);
/* Start address of the named function, 0 when there is none. */
uint32_t symbol_address(std::string_view name);
/* The return address a stack frame of the named function holds (start +
 * call offset); 0 when there is none. */
uint32_t call_site(std::string_view name);
/* An address inside the named function that is not its call site, used
 * as the instruction a CPU was interrupted at; 0 when there is none. */
uint32_t pc_inside(std::string_view name);
/* Every symbol, in ascending address order. */
std::vector<symbol> all_symbols();

} // namespace sim

#endif /* SIM_SYMBOLS_H */
