/* The simulated kernel's formatter, as lib/vsprintf.c of a 32-bit PowerPC
 * kernel behaves: long, size_t, ptrdiff_t and pointers are 32 bits wide
 * there, so their arguments are taken at the host's width and printed by
 * their low 32 bits.
 *
 * Conversions: %d %i %u %x %X %o %c %s %% with the flags - + space # 0, a
 * field width and precision (also '*') and the length modifiers hh h l ll
 * (and L) z (and Z) t; and the pointers %px (the value, 8 hex digits),
 * %pS (symbol+offset/size, as sim_format_symbol() writes it), %ps (the
 * same without offset and size) and %p (a hashed id, see format.cpp).
 * Other %p extensions print the hashed id as well; any other conversion
 * is reported as a kernel warning and ends the text there, as the kernel
 * does.
 *
 * Neither function passes an interrupt point: the host's own log and BUG
 * reports are formatted here too. */
#ifndef SIM_FORMAT_H
#define SIM_FORMAT_H

#include <cstdarg>
#include <cstddef>

/* The kernel's vsnprintf(): stores at most size - 1 characters and a
 * terminator (nothing when size is 0) and returns the length the whole
 * text has. A size above INT_MAX is a warning; nothing is stored and 0
 * returned. */
int sim_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

/* How many times kern_vscnprintf() has formatted on the calling thread:
 * what a test counts to see that text was, or was not, formatted. */
unsigned long sim_format_calls_here();

#endif /* SIM_FORMAT_H */
