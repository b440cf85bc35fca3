/* Between the Linux host's region store and the code that has the kernel
 * print on the store's behalf: while a CPU is inside a begin/end pair,
 * every piece of text the kernel log stores on that CPU is also appended
 * to the region that CPU has selected, so a snapshot read back from the
 * store holds the stack traces and lists the kernel printed into it. */
#ifndef ZARN_PRINT_H
#define ZARN_PRINT_H

/* Both need preemption disabled; pairs nest. */
void zarn_print_begin(void);
void zarn_print_end(void);

#endif /* ZARN_PRINT_H */
