# Out-of-tree build of vorn_snapshot.ko against a configured and built
# kernel tree:
#
#   make KDIR=<kernel build dir> ARCH=powerpc CROSS_COMPILE=powerpc-linux-gnu-
#   make KDIR=... ARCH=powerpc CROSS_COMPILE=... modules_install [INSTALL_MOD_PATH=...]
#   make KDIR=... clean
#
# The host's region store and services must be known to modpost: either
# the kernel itself exports them (its Module.symvers), or name the
# Module.symvers of the host modules that do in HOST_SYMVERS (this tree's
# own host modules: linux/host/Module.symvers, see linux/Makefile).

KDIR ?= /lib/modules/$(shell uname -r)/build
HOST_SYMVERS ?=

kbuild = $(MAKE) -C $(KDIR) M=$(CURDIR) \
	$(if $(HOST_SYMVERS),KBUILD_EXTRA_SYMBOLS="$(abspath $(HOST_SYMVERS))")

all: modules

modules modules_install clean:
	$(kbuild) $@

.PHONY: all modules modules_install clean
