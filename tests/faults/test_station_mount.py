"""A Linux station set up by the README's station recipe mounts the share of a
server set up by the README's server recipe, and records through it. Both
recipes run as written, as root, in clean Debian 12 roots (debian_root.py);
the server's smbd runs in its root, on a network of its own. The station's
commands run in its root by chroot, except `mount`, which needs the
station's own kernel: that runs in a qemu guest booted on the station's
root, with the real mount(8), mount.cifs, fstab and credentials file the
recipe made, and then the README's undo of the station runs there too.

Through the mount, st1's code is the first of the day; the file must be
the group's, 0664, on the server, where a station as st2 then adds its
own. The control mounts the same share first without the fstab line's
uid= and gid=: the share's files are then root's to the station, and st1's
code must be refused, so the case could see a line that forgot them.

Usage: test_station_mount.py SCANLOG BUILD   (as root; the roots, the
guests' kernel and busybox are cached under BUILD/guest-cache)
"""
import os
import re
import shutil
import stat
import sys
import tempfile

import debian_root
import guest
import smb_share
import test_shared_folder as shared
from faultlib import SKIP, Skipped, SameDay, read_bytes
from test_two_accounts import UNDO, recipe_root, serve, serve_held, server_root

STATION = "A Linux station"
# The server's address in the README's examples, which an administrator
# changes to the server's own, as the case does to the guest network's.
README_ADDRESS = "192.0.2.10"
# The cifs client and the hashes NTLMSSP asks for by name (the guest has no
# modprobe to load them on demand).
MODULES = shared.MODULES + ["md5", "hmac", "sha256_generic"]

# A code piped in as one account, under umask 022, in the station's folder.
RECORD = r"""record() {
  echo "$2" | setpriv --reuid="$1" --regid="$1" --init-groups sh -c 'umask 022; cd /mnt/scan && exec scanlog'
}
"""


def station_blocks():
    """The station's recipe and undo, with the server's address the guest
    reaches it at."""
    recipe, = debian_root.readme_blocks(STATION)
    undo = [block for block in debian_root.readme_blocks(UNDO) if "/etc/fstab" in block]
    assert len(undo) == 1, "no undo of the station in the README"
    assert README_ADDRESS in recipe and README_ADDRESS in undo[0], "no server address"
    return tuple(block.replace(README_ADDRESS, smb_share.GUEST_SERVER)
                 for block in (recipe, undo[0]))


def split_recipe(recipe):
    """The recipe's commands for the chroot, and for the guest its last
    ones: systemd told of the new fstab line, then the mount."""
    lines = recipe.splitlines(True)
    mounts = [line for line in lines if line.startswith("mount ")]
    assert mounts and lines[-len(mounts):] == mounts, recipe
    tail = len(mounts) + 1
    # Without the reload, mount on a systemd station uses the old fstab.
    assert lines[-tail] == "systemctl daemon-reload\n", recipe
    return "".join(lines[:-tail]), "".join(lines[-tail:])


def fstab_options(root):
    with open(os.path.join(root, "etc", "fstab")) as f:
        found = re.search(r"^//server/scan\s+/mnt/scan\s+cifs\s+(\S+)\s+0\s+0$", f.read(), re.M)
    assert found, "the recipe wrote no fstab line for the share"
    return found.group(1)


def station_root(build, top):
    """A clean root with the station recipe's chroot part run in it; returns
    (root, the recipe's mount lines)."""
    recipe, undo = station_blocks()
    root = recipe_root(build, top, "station", recipe, undo)
    in_chroot, mounts = split_recipe(recipe)
    debian_root.run(root, in_chroot, "station recipe")
    status = os.stat(os.path.join(root, "etc", "scan-credentials"))
    assert stat.S_IMODE(status.st_mode) == 0o600 and status.st_uid == 0, oct(status.st_mode)
    return root, mounts


def server_and_share(build, top, held=False):
    """The server's root after its recipe, and its smbd serving the share
    (held: not yet started, see serve_held)."""
    root, _ = server_root(build, top)
    return root, (serve_held if held else serve)(root)


def guest_network(smbd):
    # qemu starts the relay for each connection of the guest to the server's
    # address: into the server root's network, onto its smbd.
    relay = "nsenter --net=%s socat - TCP:127.0.0.1:445" % smbd.network()
    return ["-netdev", "user,id=net0,restrict=on,guestfwd=tcp:%s:445-cmd:%s" % (
        smb_share.GUEST_SERVER, relay), "-device", "virtio-net-pci,netdev=net0"]


def lab(build):
    """The guests' kernel and busybox; raises Skipped where there are none."""
    reason = guest.cannot_run_qemu()
    if reason:
        raise Skipped(reason)
    for tool, package in (("socat", "socat"), ("nsenter", "util-linux"),
                          ("smbclient", "smbclient")):
        if shutil.which(tool) is None:
            raise Skipped("%s is not installed (Debian package %s)" % (tool, package))
    cache = os.path.join(build, "guest-cache")
    try:
        return cache, guest.fetch_kernel(cache), guest.fetch_busybox(cache)
    except guest.Unavailable as why:
        raise Skipped(str(why))


def guest_case(mounts, options, undo):
    control = ",".join(o for o in options.split(",")
                       if not o.startswith(("uid=", "gid=", "x-systemd.")))
    return (RECORD +
            "# The control: the fstab line's options without uid= and gid=; its\n"
            "# code is refused, so the run ends with the status of refused codes.\n"
            "mount -t cifs //server/scan /mnt/scan -o %s\n"
            "status=0; record st1 CONTROL-1 || status=$?; [ \"$status\" -eq 3 ]\n"
            "umount /mnt/scan\n"
            "# The README's own.\n%s"
            "grep ' /mnt/scan ' /proc/mounts\n"
            "record st1 STATION-1\n"
            "# The README's undo of the station.\n%s" % (control, mounts, undo))


def run_guest_case(name, case, held=False):
    """Runs case(build, top, lab, server, smbd), which returns what to print,
    against a server root serving the share (held: smbd not yet started);
    the exit status."""
    build = os.path.abspath(sys.argv[2])
    top = tempfile.mkdtemp(prefix="scanlog-%s-" % name)
    smbd = None
    try:
        found = lab(build)
        server, smbd = server_and_share(build, top, held)
        print(case(build, top, found, server, smbd))
        return 0
    except (Skipped, shared.Skipped, debian_root.Unavailable) as why:
        print("SKIP:", why)
        return SKIP
    except AssertionError as why:
        print("FAIL:", why)
        print("evidence in", debian_root.evidence(build, top, name))
        return 1
    finally:
        if smbd is not None:
            smbd.stop()
        shutil.rmtree(top, ignore_errors=True)


def mount_and_record(build, top, lab, server, smbd):
    cache, kernel, busybox = lab
    station, mounts = station_root(build, top)
    _, undo = station_blocks()
    with open(os.path.join(station, "root", "case-guest.sh"), "w") as f:
        f.write(guest_case(mounts, fstab_options(station), undo))
    initrd = os.path.join(top, "initrd")
    debian_root.guest_initramfs(initrd, kernel, busybox, MODULES,
                                debian_root.run_in_guest_script("case-guest.sh"))
    console, screens = os.path.join(top, "guest.console"), os.path.join(top, "guest.screens")
    with SameDay() as name:
        vm = guest.Guest(kernel, initrd, cache=cache, serials=[console, screens],
                         append="quiet", memory=512, net=guest_network(smbd),
                         extra=debian_root.root_device(station),
                         log=os.path.join(top, "guest.qemu"))
        with vm:
            if vm.wait(400) is None:
                raise AssertionError("the guest is still running:\n" + shared.tail(screens))
        judge(server, station, shared.read(screens), name)
        # The undo purged what the recipe installed, and what came with it.
        clean = debian_root.prepare(build, station_blocks())
        left = debian_root.left_after_undo(station, clean)
        # A station on the server, the other account, adds to the file the
        # network station made.
        debian_root.run(server, RECORD.replace("/mnt/scan", "/srv/scan") +
                        "record st2 SERVER-2\n", "station on the server")
        day_file = os.path.join(server, "srv", "scan", name.decode())
        assert read_bytes(day_file) == b"STATION-1\r\nSERVER-2\r\n", read_bytes(day_file)
    return ("stored through the README's mount; the control (without uid= and gid=) refused;"
            " the undo left nothing but %d packages the system wants: %s" % (
                len(left), " ".join(left)))


def judge(server, station, screens, name):
    text = screens.decode(errors="replace")
    assert "CASE-STATUS 0" in text and "CASE-FAILED" not in text, text[-4000:]
    refused = re.search(rb"Kod: CONTROL-1\r*\n\d\d:\d\d:\d\d Soubor " + re.escape(name) +
                        rb" nalze zalozit!", screens)
    assert refused, "the control's code was not refused:\n" + text[-4000:]
    assert re.search(rb"zapsano STATION-1 do " + re.escape(name), screens), text[-4000:]
    day_file = os.path.join(server, "srv", "scan", name.decode())
    assert read_bytes(day_file) == b"STATION-1\r\n", read_bytes(day_file)
    status = os.stat(day_file)
    with open(os.path.join(server, "etc", "group")) as f:
        scan_gid = next(int(line.split(":")[2]) for line in f if line.startswith("scan:"))
    assert status.st_gid == scan_gid and stat.S_IMODE(status.st_mode) == 0o664, \
        (status.st_gid, oct(status.st_mode))
    # The undo left the station as it was.
    for gone in ("etc/scan-credentials", "mnt/scan", "home/st1", "usr/bin/scanlog",
                 "etc/systemd/system/getty@tty1.service.d/scanlog.conf"):
        assert not os.path.lexists(os.path.join(station, gone)), gone
    with open(os.path.join(station, "etc", "fstab")) as f:
        assert "//server/scan" not in f.read()
    with open(os.path.join(station, "etc", "hosts")) as f:
        assert " server\n" not in f.read()
    with open(os.path.join(station, "etc", "group")) as f:
        assert not any(line.startswith("scan:") for line in f)


if __name__ == "__main__":
    sys.exit(run_guest_case("station-mount", mount_and_record))
