/* The architecture steps that 32-bit PowerPC supplies itself; the others
 * are the core's defaults. */
#ifndef KS_ARCH_H
#define KS_ARCH_H

#define KS_ARCH_HAS_REGISTER_HOOK_PER_TASK 1

#endif /* KS_ARCH_H */
