"""A Linux station made a kiosk by the README: the station recipe and the
kiosk recipe run as written in a clean Debian 12 root, which then boots in a
qemu guest with its own systemd. The fstab line mounts the share of a
server root set up by the README's server recipe; getty logs st1 in on the
first console by itself and its profile starts scanlog in /mnt/scan. A
code typed on the console's keyboard (qemu's PS/2 keyboard) must reach the
server's day file; Ctrl+C then ends scanlog, which must start again by
itself and store the next code typed.

The case watches the console through a unit of its own that reports, on a
serial port, scanlog's process, its folder and how many prompts the first
console's screen shows.

Usage: test_kiosk.py SCANLOG BUILD   (as root; the roots, the guests' kernel
and busybox are cached under BUILD/guest-cache)
"""
import json
import os
import socket
import sys
import time

import debian_root
import guest
import smb_share
import test_shared_folder as shared
from faultlib import SameDay, read_bytes
from test_station_mount import (MODULES, guest_network, run_guest_case, split_recipe,
                                station_blocks)
from test_two_accounts import recipe_root

KIOSK = "A kiosk: scanlog starts by itself"
BOOT_DEADLINE = 400
DEADLINE = 120

# The case's own view of the first console: scanlog's process, its working
# folder and the prompts on tty1's screen, whenever one of them changes.
WATCH_UNIT = r"""[Unit]
Description=The kiosk case's view of the first console
[Service]
ExecStart=/bin/sh -c 'last=; while :; do p=$(pgrep -x scanlog); now="pid=$p cwd=$(readlink /proc/$p/cwd) prompts=$(fold -w 80 /dev/vcs1 | grep -c Kod:)"; [ "$now" = "$last" ] || echo "WATCH $now" > /dev/ttyS1; last=$now; sleep 0.2; done'
[Install]
WantedBy=multi-user.target
"""


def kiosk_root(build, top):
    """The station's root after the station recipe (but its mount, which
    the fstab line does at boot) and the kiosk recipe."""
    recipe, undo = station_blocks()
    kiosk, = debian_root.readme_blocks(KIOSK)
    root = recipe_root(build, top, "kiosk", recipe, undo, kiosk)
    with open(os.path.join(root, "etc", "hosts"), "a") as f:
        f.write("%s server\n" % smb_share.GUEST_SERVER)
    in_chroot, _ = split_recipe(recipe)
    debian_root.run(root, in_chroot + kiosk, "station and kiosk recipes")
    units = os.path.join(root, "etc", "systemd", "system")
    with open(os.path.join(units, "kiosk-watch.service"), "w") as f:
        f.write(WATCH_UNIT)
    wants = os.path.join(units, "multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    os.symlink("/etc/systemd/system/kiosk-watch.service", os.path.join(wants, "kiosk-watch.service"))
    return root


class Keyboard:
    """qemu's keyboard, through its QMP socket."""

    def __init__(self, path):
        end = time.monotonic() + 30
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)  # qemu makes the socket as it starts
        self.replies = self.sock.makefile("rb")
        self.replies.readline()  # the greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode())
        while True:
            reply = json.loads(self.replies.readline())
            if "event" not in reply:
                assert "return" in reply, reply
                return reply

    def press(self, *keys):
        self.command("send-key", keys=[{"type": "qcode", "data": key} for key in keys])

    def type(self, text):
        for char in text:
            if char == "\n":
                self.press("ret")
            elif char == "-":
                self.press("minus")
            elif char.isupper():
                self.press("shift", char.lower())
            else:
                self.press(char)


def watched(path, pattern, deadline, vm, start=0):
    found = guest.wait_for_file_text(path, pattern, deadline, guest=vm, start=start)
    if found is None:
        raise AssertionError("no %r on the watch port:\n%s" % (pattern, shared.tail(path)))
    return found


def wait_for_day_file(path, content, deadline):
    end = time.monotonic() + deadline
    while not (os.path.exists(path) and read_bytes(path) == content):
        if time.monotonic() > end:
            raise AssertionError("the day file holds %r, not %r" % (
                read_bytes(path) if os.path.exists(path) else None, content))
        time.sleep(0.1)  # a file on the host: nothing to select on


def type_at_the_kiosk(build, top, lab, server, smbd):
    cache, kernel, busybox = lab
    station = kiosk_root(build, top)
    initrd = os.path.join(top, "initrd")
    debian_root.guest_initramfs(initrd, kernel, busybox, MODULES, debian_root.BOOT_ROOT)
    console, watch = os.path.join(top, "guest.console"), os.path.join(top, "guest.watch")
    qmp = os.path.join(top, "qmp.sock")
    with SameDay() as name:
        day_file = os.path.join(server, "srv", "scan", name.decode())
        vm = guest.Guest(kernel, initrd, cache=cache, serials=[console, watch],
                         append="net.ifnames=0", memory=768, net=guest_network(smbd),
                         extra=debian_root.root_device(station) + [
                             "-qmp", "unix:%s,server=on,wait=off" % qmp],
                         log=os.path.join(top, "guest.qemu"))
        with vm:
            keyboard = Keyboard(qmp)
            first = watched(watch, rb"WATCH pid=(\d+) cwd=/mnt/scan prompts=1\r?\n",
                            BOOT_DEADLINE, vm)
            keyboard.type("KIOSK-1\n")
            wait_for_day_file(day_file, b"KIOSK-1\r\n", DEADLINE)
            keyboard.press("ctrl", "c")
            again = rb"WATCH pid=(?!%s\D)(\d+) cwd=/mnt/scan prompts=1\r?\n" % first.group(1)
            second = watched(watch, again, DEADLINE, vm, start=first.end())
            keyboard.type("KIOSK-2\n")
            wait_for_day_file(day_file, b"KIOSK-1\r\nKIOSK-2\r\n", DEADLINE)
    return ("tty1: scanlog %s in /mnt/scan stored KIOSK-1; after Ctrl+C scanlog %s stored KIOSK-2"
            % (first.group(1).decode(), second.group(1).decode()))


if __name__ == "__main__":
    sys.exit(run_guest_case("kiosk", type_at_the_kiosk))
