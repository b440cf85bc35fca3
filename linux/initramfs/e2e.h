/* What the scenarios of the end-to-end test's init share: console markers,
 * module loading, files, region dumps. Every line the test script reads
 * starts with "VORN-E2E". */
#ifndef E2E_H
#define E2E_H

#include <stddef.h>

/* The store's readback, and its test controls (debugfs). */
#define ZARN "/sys/kernel/zarn/"
#define ZARN_CONTROL "/sys/kernel/debug/zarn/"
#define PARAMS "/sys/module/vorn_snapshot/parameters/"

extern char e2e_buf[1 << 23];

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Waits by the monotonic clock, yielding. */
void sleep_ms(long ms);
/* 0 or -errno, as the kernel's loader returned it. */
int load(const char *name, const char *params);
int unload(const char *name);
int write_file(const char *path, const char *text);
/* The fast interrupt to cpu through zarn/fiq: says "<what> = <result>"
 * and "<what> took <N> us", the time the write took (the delivery and
 * the handler's run). */
int fiq_to(const char *what, const char *cpu);
/* The file's bytes into buf (NUL-terminated); the count, or -errno. */
long read_file(const char *path, char *buf, size_t size);
/* Runs the caller on cpu, so a trigger comes from a known CPU. */
void pin_to(int cpu);
/* The region's text between markers; dump_file the same for any file,
 * shown under name. */
void dump_region(const char *tag, const char *name);
void dump_file(const char *tag, const char *name, const char *path);
/* ks_main, ks_0 to ks_3 and the store's status. */
void dump_snapshot(const char *tag);
/* "sum <tag> <region> <bytes> <fnv1a32>", or "missing" for no file. */
void say_sum(const char *tag, const char *name);
void say_file_sum(const char *tag, const char *name, const char *path);
long used_total(void);
/* Threads on the process list. */
long count_threads(void);
/* The whole kernel log from /dev/kmsg between markers. */
void dump_kernel_log(void);
/* The same, whole up to and with the first record holding last, then
 * only those at error level or worse, those with the words of a fault
 * report and those holding keep (NULL: none); with last "" only those
 * from the start. */
void dump_kernel_log_until(const char *last, const char *keep);
/* The number given on the kernel command line as name=N, or fallback. */
long cmdline_long(const char *name, long fallback);
/* The module's symbols from /proc/kallsyms, one "sym" line each. */
void say_module_symbols(const char *module);
/* ksnapshot_info ("info") or ksnapshot_taskinfo ("taskinfo") through the
 * client, then time for the other CPUs' passes. */
void trigger(const char *how);
/* Sends what is buffered down the serial line, then powers off. */
void power_off(void) __attribute__((noreturn));
/* Waits until the console has sent everything written to it. */
void drain_console(void);
/* Runs vorn-collect into COLLECTED (with --erase when erase) and says
 * its exit status and what it printed, its lines joined by '|', under
 * tag. */
#define COLLECTED "/var/lib/vorn-snapshot"
void collect(const char *tag, int erase);
/* Waits, up to ms, for a kernel log record holding text (from the
 * log's start); whether one came. */
int wait_for_kernel_log(const char *text, long ms);
/* Loads vorn_sleepers with that many sleeping kernel threads, the
 * kernel's thread and pid limits raised for them; the load's result. */
int start_sleepers(long threads);
/* Whether the store holds an earlier boot's snapshot regions. */
int store_was_kept(void);
/* The directory the (one) collection made under COLLECTED, or "". */
const char *collected_dir(void);

void scenario_basic(void);
void scenario_crash(void);
void scenario_cold(void);
void scenario_peer(void);
void scenario_cpus(void);
void scenario_lockup(void);
void scenario_crashes(void);
void scenario_quiet(void);

#endif /* E2E_H */
