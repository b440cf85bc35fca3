/* The core's view of the host's saved register frame (pt_regs) on 32-bit
 * PowerPC: 44 words of 32 bits. The host's pt_regs starts with exactly
 * these words; the simulated host's does too. */
#ifndef KS_FRAME_H
#define KS_FRAME_H

#include "ks_types.h"

#define KS_FRAME_WORDS 44

struct ks_frame {
	uint32_t gpr[32]; /* gpr[1] is the stack pointer */
	uint32_t nip;
	uint32_t msr;
	uint32_t orig_gpr3;
	uint32_t ctr;
	uint32_t link;
	uint32_t xer;
	uint32_t ccr;
	uint32_t mq;
	uint32_t trap;
	uint32_t dar;
	uint32_t dsisr;
	uint32_t result;
};

#ifdef __cplusplus
static_assert(sizeof(struct ks_frame) == KS_FRAME_WORDS * 4,
	      "the register frame is 44 words of 32 bits");

struct pt_regs;
inline const ks_frame *ks_frame_of(const pt_regs *regs)
{
	return reinterpret_cast<const ks_frame *>(regs);
}
#endif

#endif /* KS_FRAME_H */
