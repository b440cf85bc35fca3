/* What the simulated host is made to answer for a vorn-sim run: the task
 * set, the time, and the results of its services. */
#ifndef VORN_SIM_HOST_SETUP_H
#define VORN_SIM_HOST_SETUP_H

#include "options.h"

void setup_host(const sim_options &o);

#endif /* VORN_SIM_HOST_SETUP_H */
