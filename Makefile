# Out-of-tree build of the product's kernel modules against a configured
# and built kernel tree (its Module.symvers must exist):
#
#   make KDIR=<kernel build dir> ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu- [-jN]
#   make KDIR=... ARCH=... CROSS_COMPILE=... modules_install [INSTALL_MOD_PATH=<root>]
#   make KDIR=... clean
#
# The product's modules, in the order they build, install and load, each
# resolving its symbols against those before it: the host (linux/host:
# vorn_securec.ko, the bounds-checking functions; vorn_zarn.ko, the region
# store and host services), vorn_snapshot.ko (this directory), and the
# trigger (linux/trigger: vorn_trigger.ko, which calls vorn_snapshot).
# A directory of the list that this tree does not carry is left out.
#
# A host of your own in place of linux/host: name the Module.symvers of
# the modules that supply the region store and host services in
# HOST_SYMVERS, and vorn_snapshot.ko alone is built against it (add more
# of the list with MODULE_DIRS, e.g. MODULE_DIRS=". linux/trigger" when
# your host also supplies what the trigger needs).
#
# VORN_WERROR=y makes every warning in the project's own code an error
# (the end-to-end test and CI set it); a team's build leaves it off, so a
# newer compiler's new warning never stops it.
#
# The test-only modules (linux/client, linux/testmods) are never built or
# installed here: the end-to-end test (linux/e2e/run.sh) builds them
# against the product's Module.symvers.

KDIR ?= /lib/modules/$(shell uname -r)/build
HOST_SYMVERS ?=

VORN_MODULE_DIRS := linux/host . linux/trigger
MODULE_DIRS ?= $(if $(HOST_SYMVERS),.,$(VORN_MODULE_DIRS))
present = $(foreach d,$(1),$(if $(wildcard $(CURDIR)/$(d)/Kbuild),$(abspath $(CURDIR)/$(d))))
module_dirs := $(call present,$(MODULE_DIRS))
clean_dirs := $(call present,$(VORN_MODULE_DIRS) linux/client linux/testmods)

# One kbuild run per directory, in order; each gets the Module.symvers of
# the ones before it (and HOST_SYMVERS) as KBUILD_EXTRA_SYMBOLS. $(MAKE)
# stands in the recipe itself, so the kernel's build gets the jobserver
# and -jN reaches it.
all: modules

modules:
	@set -e; symvers="$(abspath $(HOST_SYMVERS))"; \
	for d in $(module_dirs); do \
		$(MAKE) -C $(KDIR) M=$$d KBUILD_EXTRA_SYMBOLS="$$symvers" modules; \
		symvers="$$symvers $$d/Module.symvers"; \
	done

modules_install:
	@set -e; for d in $(module_dirs); do \
		$(MAKE) -C $(KDIR) M=$$d modules_install; \
	done

clean:
	@set -e; for d in $(clean_dirs); do \
		$(MAKE) -C $(KDIR) M=$$d clean; \
	done

.PHONY: all modules modules_install clean
