/* The functions vorn_snapshot exports to other kernel components. */
#ifndef KS_API_H
#define KS_API_H

#include "ks_types.h"

KS_EXTERN_C_BEGIN

/* A hook takes the thread (per-task chain) or NULL; its result is ignored. */
typedef void (*ks_hook_fn)(void *arg);

/* Adds fn to the once-per-snapshot chain: 0, -22, -17 or -12. May sleep. */
int32_t ks_main_register_hook(ks_hook_fn fn);
/* Removes fn from that chain: 0, -22 or -19. Does not sleep. */
int32_t ks_main_unregister_hook(ks_hook_fn fn);
/* Run the collection pass on every online CPU without waiting for them. */
void ksnapshot_info(void);
void ksnapshot_taskinfo(void);

KS_EXTERN_C_END

#endif /* KS_API_H */
