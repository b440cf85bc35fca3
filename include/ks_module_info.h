/* The module's identity and parameter texts, as the loader shows them.
 * Used by the Linux glue (MODULE_* and MODULE_PARM_DESC) and by the
 * simulated loader, so both show the same. */
#ifndef KS_MODULE_INFO_H
#define KS_MODULE_INFO_H

#define KS_MODULE_NAME "vorn_snapshot"
#define KS_MODULE_LICENSE "GPL"
#define KS_MODULE_VERSION "2.0"
#define KS_MODULE_DESCRIPTION                                                  \
	"Vorn_snapshot is a tool for collecting system information \tsuch as " \
	"tasks' registers and stack of every CPU."
/* The host module that supplies memset_s and snprintf_s. */
#define KS_MODULE_DEPENDS "vorn_securec"
#define KS_PARAM_PERM 0440

#define KS_PARAM_DESC_LOG_SIZE                                                 \
	"The size of the regions for holding information collected by the "    \
	"vorn_snapshot."
#define KS_PARAM_DESC_PER_CPU_SIZE                                             \
	"The size of the regions for per cpu to hold information collected "   \
	"by "                                                                  \
	"the vorn_snapshot."
#define KS_PARAM_DESC_COMPAT_FORCE                                             \
	"if history ks_main region size exist, force to using history "        \
	"ks_main "                                                             \
	"region size."
#define KS_PARAM_DESC_ENABLE_DEAD_INFO                                         \
	"flag to enable or disable dead cpu info collect."
#define KS_PARAM_DESC_KDUMP_OFFSET_START                                       \
	"The start offset of memory dump by vorn_snapshot."
#define KS_PARAM_DESC_KDUMP_OFFSET_END                                         \
	"The end offset of memory dump by vorn_snapshot."

#endif /* KS_MODULE_INFO_H */
