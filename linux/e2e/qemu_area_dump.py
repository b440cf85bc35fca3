#!/usr/bin/env python3
"""Test-only, and QEMU's own: watches a crash run's console and, once the
first boot's panic has kept its log and the kernel waits to restart,
stops the machine through QEMU's monitor, dumps the store's reserved area
(pmemsave, as a debugger would take it from a board that no longer
boots), gives the next boot a device tree whose command line turns
debugfs off, and lets the machine go on. A board has neither step: its
area is read after the reboot (or dumped by its own debugger), and its
command line is its own.

usage: qemu_area_dump.py CONSOLE_LOG MONITOR_SOCKET DUMP_FILE DTB
  DTB is the device tree QEMU was given; its source DTB.dts (store_dtb's)
  is compiled again with " debugfs=off" added to /chosen's bootargs and
  put in its place, which QEMU reads again at the reset.
Exits 0 once the dump is written, 1 when the marker never came (the run
ended first) or a step failed."""
import os
import re
import socket
import subprocess
import sys
import time

AREA = (0x0F000000, 0x01000000)  # the e2e device tree's reserved-memory node
MARKER = "Rebooting in "  # printed by panic() after its kmsg dump


def monitor(path, commands):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(200):
        try:
            s.connect(path)
            break
        except OSError:
            time.sleep(0.05)
    else:
        raise OSError("no monitor at %s" % path)
    s.settimeout(30)

    def prompt():
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data

    prompt()
    for c in commands:
        if callable(c):
            c()
            continue
        s.sendall(c.encode() + b"\n")
        # What the command printed after the echo of its line.
        said = prompt().decode(errors="replace").split("\r\n", 1)[-1][:-len("(qemu) ")].strip()
        if said:
            raise OSError("monitor: %s: %s" % (c, said))
    s.close()


def next_dtb(dtb):
    dts = open(dtb + ".dts").read()
    dts, n = re.subn(r'(bootargs = "[^"]*)"', r'\1 debugfs=off"', dts, count=1)
    if n != 1:
        raise ValueError("no bootargs in %s.dts" % dtb)
    with open(dtb + ".next.dts", "w") as f:
        f.write(dts)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb + ".next", dtb + ".next.dts"], check=True)
    os.replace(dtb + ".next", dtb)


def main():
    log, sock, dump, dtb = sys.argv[1:5]
    deadline = time.time() + float(os.environ.get("QEMU_TIMEOUT", "300"))
    while time.time() < deadline:
        try:
            with open(log, errors="replace") as f:
                if MARKER in f.read():
                    break
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    else:
        print("qemu_area_dump: no %r on the console" % MARKER, file=sys.stderr)
        return 1
    try:
        # Quoted: HMP would read "/..." after the size as a division.
        monitor(sock, ["stop", "pmemsave 0x%x 0x%x \"%s\"" % (AREA[0], AREA[1], dump),
                       lambda: next_dtb(dtb), "cont"])
    except (OSError, ValueError, subprocess.CalledProcessError) as e:
        print("qemu_area_dump: %s" % e, file=sys.stderr)
        return 1
    if os.path.getsize(dump) != AREA[1]:
        print("qemu_area_dump: %s is not the whole area" % dump, file=sys.stderr)
        return 1
    print("qemu_area_dump: the store's area dumped into %s at the panic" % dump)
    return 0


if __name__ == "__main__":
    sys.exit(main())
