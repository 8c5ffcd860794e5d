"""A Linux station made a kiosk by the README: the station recipe and the
kiosk recipe run as written in a clean Debian 12 root, which then boots in a
qemu guest with its own systemd and a VGA text console. The fstab line
mounts the share of a server root set up by the README's server recipe;
getty logs st1 in on the first console by itself and its profile starts
scanlog in /mnt/scan.

The server's smbd is stopped when the kiosk boots: a code typed then must be
refused, and about a minute later smbd starts, and with nobody touching the
station scanlog must come back in /mnt/scan, where the next code typed on
the console's keyboard (qemu's PS/2 keyboard) must reach the server's day
file; Ctrl+C then ends scanlog, which must start again by itself and store
the next code typed. Czech letters put into tty1's input must be stored and
drawn by the console's font as themselves: the screen's characters
(/dev/vcsu1), the font's glyphs for them (/dev/vcsa1) and qemu's picture of
the screen must tell each letter apart. Last, the README's undo of the kiosk
and of the station runs in the booted guest and must leave nothing.

The case watches the console through a unit of its own that reports, on a
serial port, scanlog's process, its folder, the prompts and refusals on the
first console's screen, and does what the case asks by files it puts into
the root.

Keys whose width the Linux console counts otherwise than the locale's
tables (CONSOLE_KEYS) are put into tty1 too, and after each Enter the row
must show what the confirmation shows of the stored code, and something for
a character that draws nothing.

Usage: test_kiosk.py SCANLOG BUILD   (as root; the roots,
the guests' kernel and busybox are cached under BUILD/guest-cache)
"""
import json
import os
import re
import socket
import sys
import time

import debian_root
import guest
import test_shared_folder as shared
from faultlib import SameDay, read_bytes
from test_station_mount import (MODULES, guest_network, run_guest_case, split_recipe,
                                station_blocks)
from test_two_accounts import UNDO, recipe_root, start_held

KIOSK = "A kiosk: scanlog starts by itself"
BOOT_DEADLINE = 400
DEADLINE = 120
# How long smbd stays away after the guest started: long enough that the
# boot's own try at the mount is over and only a later one can succeed.
OUTAGE = 60
CZECH = "ěščřžĚŠČŘŽ"
# Keys whose drawing the Linux console and the locale's widths disagree on,
# as typed ("\x7f" is Backspace, "\r" Enter): after each Enter the row must
# show what the confirmation line shows of the stored code.
CONSOLE_KEYS = [
    ("combining accent", "ae\u0301\x7fb\r"),
    ("emoji", "x\U0001F44D\x7fy\r"),
    ("emoji with U+FE0F", "h\u2764\ufe0f\x7fz\r"),
    ("zero-width joiner", "q\U0001F469\u200d\U0001F4BB\x7fz\r"),
    ("zero-width space", "A\u200bBC\r"),
]
# Characters no terminal draws, which the row must show in a visible form.
INVISIBLE = re.compile("[\u200b-\u200f\u2060-\u2064\ufeff\ufe00-\ufe0f]")
# systemd's automount of the share needs the kernel's autofs, which the
# guest's root (without the kernel's modules) cannot load by itself.
KIOSK_MODULES = MODULES + ["autofs4"]

# The case's view of the first console, and its hands in the guest.
WATCH_SCRIPT = r"""#!/bin/sh
last=
while :; do
  p=$(pgrep -x scanlog)
  screen=$(iconv -f UTF-32LE -t UTF-8 /dev/vcsu1 2>/dev/null)
  now="pid=$p cwd=$(readlink /proc/$p/cwd) prompts=$(printf %s "$screen" | grep -o Kod: | wc -l) refused=$(printf %s "$screen" | grep -o 'nalze zalozit!' | wc -l)"
  [ "$now" = "$last" ] || echo "WATCH $now" > /dev/ttyS1
  last=$now
  # Bytes for tty1's input, as if typed.
  if [ -e /root/kiosk-input ]; then
    perl -e 'open(my $t, "+<", "/dev/tty1") or die "tty1: $!"; local $/; my $s = <STDIN>;
             ioctl($t, 0x5412, $_) or die "TIOCSTI: $!" for split //, $s' < /root/kiosk-input
    rm /root/kiosk-input
  fi
  if [ -e /root/kiosk-dump ]; then
    cat /dev/vcsu1 > /root/vcsu1.part && mv /root/vcsu1.part /root/vcsu1
    cat /dev/vcsa1 > /root/vcsa1.part && mv /root/vcsa1.part /root/vcsa1
    rm /root/kiosk-dump
  fi
  if [ -e /root/kiosk-run.sh ]; then
    mv /root/kiosk-run.sh /root/kiosk-running.sh
    yes | bash -e -x /root/kiosk-running.sh > /dev/ttyS1 2>&1
    echo "RUN-STATUS $?" > /dev/ttyS1
  fi
  sleep 0.2
done
"""
WATCH_UNIT = r"""[Unit]
Description=The kiosk case's view of the first console
[Service]
ExecStart=/bin/sh /root/kiosk-watch.sh
[Install]
WantedBy=multi-user.target
"""


def kiosk_blocks():
    """The kiosk's recipe and its undo, which comes before the station's."""
    kiosk, = debian_root.readme_blocks(KIOSK)
    undo = [block for block in debian_root.readme_blocks(UNDO) if "getty@tty1" in block]
    assert len(undo) == 1, "no undo of the kiosk in the README"
    return kiosk, undo[0]


def kiosk_root(build, top):
    """The station's root after the station recipe (but its mount, which
    the fstab line does at boot) and the kiosk recipe."""
    recipe, undo = station_blocks()
    kiosk, kiosk_undo = kiosk_blocks()
    root = recipe_root(build, top, "kiosk", recipe, undo, kiosk, kiosk_undo)
    in_chroot, _ = split_recipe(recipe)
    debian_root.run(root, in_chroot + kiosk, "station and kiosk recipes")
    with open(os.path.join(root, "root", "kiosk-watch.sh"), "w") as f:
        f.write(WATCH_SCRIPT)
    units = os.path.join(root, "etc", "systemd", "system")
    with open(os.path.join(units, "kiosk-watch.service"), "w") as f:
        f.write(WATCH_UNIT)
    wants = os.path.join(units, "multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    os.symlink("/etc/systemd/system/kiosk-watch.service", os.path.join(wants, "kiosk-watch.service"))
    return root, kiosk_undo + undo


class Monitor:
    """qemu's keyboard and screen, through its QMP socket."""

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


def wait_for(predicate, deadline, what):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(what())
        time.sleep(0.1)  # files on the host: nothing to select on


def wait_for_day_file(path, content, deadline):
    wait_for(lambda: os.path.exists(path) and read_bytes(path) == content, deadline,
             lambda: "the day file holds %r, not %r" % (
                 read_bytes(path) if os.path.exists(path) else None, content))


def ask(station, name, data=b""):
    """Puts a request file into the root, whole at once."""
    path = os.path.join(station, "root", name)
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def screen_cells(station):
    """The first console's screen as the watch unit dumped it: its
    characters, and the (glyph, attribute) each cell is drawn with."""
    ask(station, "kiosk-dump")
    dumped = [os.path.join(station, "root", name) for name in ("vcsu1", "vcsa1")]
    wait_for(lambda: not os.path.exists(os.path.join(station, "root", "kiosk-dump")) and
             all(os.path.exists(path) for path in dumped), DEADLINE, lambda: "no screen dump")
    characters = read_bytes(dumped[0]).decode("utf-32-le")
    attributes = read_bytes(dumped[1])
    rows, columns = attributes[0], attributes[1]
    glyphs = [attributes[4 + 2 * cell:6 + 2 * cell] for cell in range(rows * columns)]
    assert len(characters) == rows * columns, (len(characters), rows, columns)
    return characters, glyphs, columns


def picture_cells(monitor, top, columns, rows, cells):
    """The pixels of each of `cells` in qemu's picture of the screen."""
    path = os.path.join(top, "screen.ppm")
    monitor.command("screendump", filename=path)
    picture = read_bytes(path)
    found = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", picture)
    assert found, picture[:20]
    width, height = int(found.group(1)), int(found.group(2))
    pixels = picture[found.end():]
    cell_width, cell_height = width // columns, height // rows
    blocks = []
    for cell in cells:
        x, y = cell % columns * cell_width, cell // columns * cell_height
        blocks.append(b"".join(pixels[3 * ((y + line) * width + x):
                                      3 * ((y + line) * width + x + cell_width)]
                               for line in range(cell_height)))
    return blocks


def czech_drawn(station, monitor, top):
    """The Czech letters of the last stored line, each its own glyph on
    the screen and in the picture; returns the glyphs' count."""
    characters, glyphs, columns = screen_cells(station)
    at = characters.rfind("zapsano " + CZECH)
    assert at >= 0, "no stored Czech line on the screen:\n%r" % characters
    cells = range(at + len("zapsano "), at + len("zapsano ") + len(CZECH))
    # A letter the font lacks is drawn with its one stand-in glyph.
    drawn = {glyphs[cell] for cell in cells}
    assert len(drawn) == len(CZECH), "the font draws %s with %d glyphs" % (CZECH, len(drawn))
    blocks = picture_cells(monitor, top, columns, len(characters) // columns, cells)
    assert len(set(blocks)) == len(CZECH), "the picture shows %d of the %d letters apart" % (
        len(set(blocks)), len(CZECH))
    blank = picture_cells(monitor, top, columns, len(characters) // columns,
                          [len(characters) - 1])[0]
    assert blank not in blocks, "a letter is drawn blank"
    return len(drawn)


def row_and_confirmation(characters, columns):
    """The last code's row after `Kod: `, as the screen shows it, and the
    code the confirmation line below it shows."""
    confirmed = characters.rfind(" zapsano ")
    assert confirmed >= 0, characters
    code = characters[confirmed + len(" zapsano "):].split(" do ", 1)[0]
    prompt = characters.rfind("Kod: ", 0, confirmed)
    row_end = (prompt // columns + 1) * columns
    return characters[prompt + len("Kod: "):row_end].rstrip(" "), code


def confirmed_screen(station):
    """The screen once the last entry's confirmation is drawn: the next,
    empty prompt ends it."""
    end = time.monotonic() + DEADLINE
    while True:
        characters, _, columns = screen_cells(station)
        prompt = characters.rfind("Kod: ")
        if prompt > characters.rfind(" zapsano ") >= 0 and not characters[prompt + 5:].strip():
            return characters, columns
        if time.monotonic() > end:
            raise AssertionError("no prompt after the confirmation:\n%r" % characters)


def console_keys(station, day_file):
    """Each of CONSOLE_KEYS put into tty1; the cases whose row showed other
    than the stored code, with both."""
    wrong = []
    for what, keys in CONSOLE_KEYS:
        before = read_bytes(day_file)
        ask(station, "kiosk-input", keys.encode())
        wait_for(lambda: read_bytes(day_file).count(b"\r\n") > before.count(b"\r\n"),
                 DEADLINE, lambda: "%s: nothing stored" % what)
        characters, columns = confirmed_screen(station)
        row, code = row_and_confirmation(characters, columns)
        stored = read_bytes(day_file)[len(before):].decode()
        if row != code:
            wrong.append("%s: the row shows %r, the code stored is %r (shown %r)" % (
                what, row, stored, code))
        elif INVISIBLE.search(stored) and row == INVISIBLE.sub("", stored.rstrip("\r\n")):
            wrong.append("%s: the row shows %r, nothing of the invisible characters of %r" % (
                what, row, stored))
    return wrong


def undo_in_the_guest(station, undo, watch, vm, start):
    """The README's undo of the kiosk and the station, run as root in the
    booted guest; it must leave nothing of either."""
    ask(station, "kiosk-run.sh", undo.encode())
    status = watched(watch, rb"RUN-STATUS (\d+)", DEADLINE * 3, vm, start=start)
    assert status.group(1) == b"0", "the undo failed:\n" + shared.tail(watch)
    for gone in ("etc/scan-credentials", "mnt/scan", "home/st1", "usr/bin/scanlog",
                 "etc/systemd/system/getty@tty1.service.d"):
        assert not os.path.lexists(os.path.join(station, gone)), gone
    with open(os.path.join(station, "etc", "passwd")) as f:
        assert not any(line.startswith("st1:") for line in f)
    return status


def type_at_the_kiosk(build, top, lab, server, smbd):
    cache, kernel, busybox = lab
    station, undo = kiosk_root(build, top)
    initrd = os.path.join(top, "initrd")
    debian_root.guest_initramfs(initrd, kernel, busybox, KIOSK_MODULES, debian_root.BOOT_ROOT)
    console, watch = os.path.join(top, "guest.console"), os.path.join(top, "guest.watch")
    qmp = os.path.join(top, "qmp.sock")
    with SameDay() as name:
        day_file = os.path.join(server, "srv", "scan", name.decode())
        # A VGA text console, as on a real kiosk, booted by the BIOS so that
        # the kernel finds it.
        vm = guest.Guest(kernel, initrd, cache=cache, serials=[console, watch],
                         append="net.ifnames=0", memory=768, net=guest_network(smbd),
                         pvh=False, extra=debian_root.root_device(station) + [
                             "-device", "VGA", "-qmp", "unix:%s,server=on,wait=off" % qmp],
                         log=os.path.join(top, "guest.qemu"))
        with vm:
            monitor = Monitor(qmp)
            away = watched(watch, rb"WATCH pid=(\d+) cwd=/ prompts=1 refused=0\r?\n",
                           BOOT_DEADLINE, vm)
            monitor.type("AWAY-1\n")
            refused = watched(watch, rb"WATCH pid=%s cwd=/ prompts=2 refused=1\r?\n" %
                              away.group(1), DEADLINE, vm, start=away.end())
            assert not os.path.exists(day_file), read_bytes(day_file)
            time.sleep(max(0.0, vm.started + OUTAGE - time.monotonic()))  # the outage itself
            start_held(smbd, server)
            back = rb"WATCH pid=(?!%s\D)(\d+) cwd=/mnt/scan prompts=1 refused=0\r?\n" % \
                away.group(1)
            first = watched(watch, back, DEADLINE, vm, start=refused.end())
            monitor.type("KIOSK-1\n")
            wait_for_day_file(day_file, b"KIOSK-1\r\n", DEADLINE)
            monitor.press("ctrl", "c")
            again = rb"WATCH pid=(?!%s\D)(\d+) cwd=/mnt/scan prompts=1 refused=0\r?\n" % \
                first.group(1)
            second = watched(watch, again, DEADLINE, vm, start=first.end())
            monitor.type("KIOSK-2\n")
            stored = b"KIOSK-1\r\nKIOSK-2\r\n"
            wait_for_day_file(day_file, stored, DEADLINE)
            ask(station, "kiosk-input", (CZECH + "\r").encode())
            wait_for_day_file(day_file, stored + CZECH.encode() + b"\r\n", DEADLINE)
            glyphs = czech_drawn(station, monitor, top)
            wrong = console_keys(station, day_file)
            assert not wrong, "on the Linux console:\n" + "\n".join(wrong)
            undo_in_the_guest(station, undo, watch, vm, second.end())
    return ("tty1: scanlog %s in / refused AWAY-1 while smbd was stopped; scanlog %s in "
            "/mnt/scan stored KIOSK-1 after it started; after Ctrl+C scanlog %s stored KIOSK-2 "
            "and %s, drawn with %d glyphs; %d keys of disputed width drawn as stored; "
            "the undo left nothing" % (
                away.group(1).decode(), first.group(1).decode(), second.group(1).decode(),
                CZECH, glyphs, len(CONSOLE_KEYS)))


if __name__ == "__main__":
    sys.exit(run_guest_case("kiosk", type_at_the_kiosk, held=True))
