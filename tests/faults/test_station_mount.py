"""A Linux station mounts the share as the README says, by hand and from its
fstab line, and two local accounts of the group record into one day file
through it: the README's Samba share section on an smbd of the case's own,
the README's mount options taken from the README, and in a qemu guest the
real mount(8) and mount.cifs (cifs-utils) with the guest's own passwd,
group and credentials files. The first code of the day makes the file as
one account, the other account adds to it, under umask 022.

The control mounts by hand without the line's file_mode and dir_mode: the
cifs client then shows the day file as 0755 and refuses the second account,
so the case could see a line that forgot them.

Usage: test_station_mount.py SCANLOG BUILD   (as root, which makes the
accounts; the guests' kernel and busybox are cached under BUILD)
"""
import grp
import os
import re
import shutil
import sys
import tempfile

import guest
import smb_share
import test_shared_folder as shared
from faultlib import SKIP, Skipped, cannot_open, outcomes_on_screen, stored
from test_two_accounts import ACCOUNTS, GROUP, README, Accounts, group_folder, \
    readme_share_section

PASSWORD = "pw"
MOUNT_POINT = "/mnt/scan"
# NTLMSSP asks for its hashes by name; without modprobe in the guest they are
# loaded before the mount.
MODULES = shared.MODULES + ["md5", "hmac", "sha256_generic"]

INIT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
/sbin/load-modules || echo "CASE-FAILED modules"
ip link set lo up
ip link set eth0 up
ip addr add {address}/24 dev eth0
mkdir -p {point}
sh /case
stty -F /dev/ttyS1 raw -echo
for screen in /tmp/*.screen; do echo "=== $screen"; cat "$screen"; done > /dev/ttyS1
echo CASE-DONE
poweroff -f
""".replace("{address}", smb_share.GUEST_ADDRESS).replace("{point}", MOUNT_POINT)

# Each code from an account of its own, as its station would record it.
CASE = r"""record() {
  echo "$2" | /usr/bin/setpriv --reuid="$1" --regid="$1" --init-groups \
      sh -c 'umask 022; exec /bin/scanlog' > /tmp/$3.screen 2>&1
  echo "recorded $3: $?"
}
through() {
  what=$1; mount_command=$2; shift 2
  if eval "$mount_command"; then
    grep " {point} " /proc/mounts
    cd {point}
    while [ $# -gt 0 ]; do record "$1" "$2" "$3"; shift 3; done
    cd /
    umount {point}
  else
    echo "CASE-FAILED $what mount"
  fi
}
"""


def readme_mount_options():
    """The README's mount options, by hand and in the fstab line, for the
    case's accounts."""
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    by_hand = re.search(r"mount -t cifs //server/scan /mnt/scan -o (\S+)\n", readme)
    fstab = re.search(r"^//server/scan\s+/mnt/scan\s+cifs\s+(\S+)\s+0\s+0$", readme, re.M)
    assert by_hand and fstab, "no mount line or fstab line in the README"
    found = []
    for options in (by_hand.group(1), fstab.group(1)):
        for old, new in (("username=st1", "username=" + ACCOUNTS[0]),
                         ("uid=st1", "uid=" + ACCOUNTS[0]), ("gid=scan", "gid=" + GROUP)):
            if old in options:
                options = options.replace(old, new)
        assert "file_mode=" in options and "dir_mode=" in options, options
        found.append(options)
    return found


def without_modes(options):
    return ",".join(o for o in options.split(",") if not o.startswith(("file_mode=", "dir_mode=")))


def guest_files(scanlog, by_hand, fstab):
    """The guest's programs and its account, group, fstab and credentials
    files, in the names the host gave the accounts."""
    files = guest.program_files(os.path.abspath(scanlog), "/bin/scanlog")
    for program, at in (("/usr/bin/mount", "/usr/bin/mount"), ("/usr/bin/umount", "/usr/bin/umount"),
                        ("/usr/sbin/mount.cifs", "/sbin/mount.cifs"),
                        ("/usr/bin/setpriv", "/usr/bin/setpriv")):
        files.update(guest.program_files(program, at))
    first, second = ACCOUNTS
    gid = grp.getgrnam(GROUP).gr_gid
    files["/etc/passwd"] = ("root:x:0:0::/root:/bin/sh\n%s:x:2001:2001::/:/bin/sh\n"
                            "%s:x:2002:2002::/:/bin/sh\n" % (first, second)).encode()
    files["/etc/group"] = ("root:x:0:\n%s:x:2001:\n%s:x:2002:\n%s:x:%d:%s,%s\n" % (
        first, second, GROUP, gid, first, second)).encode()
    files["/etc/nsswitch.conf"] = b"passwd: files\ngroup: files\n"
    files["/etc/fstab"] = ("//%s/scan  %s  cifs  %s  0  0\n" % (
        smb_share.GUEST_SERVER, MOUNT_POINT, fstab)).encode()
    files["/etc/scan-credentials"] = ("username=%s\npassword=%s\n" % (first, PASSWORD)).encode()
    source = "//%s/scan" % smb_share.GUEST_SERVER
    by_hand_mount = "PASSWD=%s /usr/bin/mount -t cifs %s %s -o" % (PASSWORD, source, MOUNT_POINT)
    files["/case"] = (CASE + "\n".join([
        # The first code of the day from the first account, the next from
        # the second, through the line typed by hand.
        "through by-hand '%s %s' %s HAND-1 hand-1 %s HAND-2 hand-2" % (
            by_hand_mount, by_hand, first, second),
        "through fstab '/usr/bin/mount %s' %s FSTAB-2 fstab-2 %s FSTAB-1 fstab-1" % (
            MOUNT_POINT, second, first),
        "through control '%s %s' %s CONTROL-2 control-2" % (
            by_hand_mount, without_modes(by_hand), second),
    ]) + "\n").replace("{point}", MOUNT_POINT).encode()
    return files


def screens_of(text):
    return {match.group(1).decode(): match.group(2) for match in
            re.finditer(rb"=== /tmp/(\S+)\.screen\n(.*?)(?=\n=== |\Z)", text, re.S)}


def main():
    scanlog, build = sys.argv[1], os.path.abspath(sys.argv[2])
    for program in ("/usr/bin/mount", "/usr/sbin/mount.cifs", "/usr/bin/setpriv",
                    "/usr/bin/smbpasswd"):
        if not os.path.exists(program):
            print("SKIP: %s is not installed (util-linux, mount, cifs-utils, samba-common-bin)"
                  % program)
            return SKIP
    top = tempfile.mkdtemp(prefix="scanlog-station-mount-")
    os.chmod(top, 0o755)
    try:
        lab = shared.prepare(build, top)
        with Accounts():
            _, work = group_folder(top, default_acl=True)
            section = readme_share_section(work, ())
            samba = os.path.join(top, "samba")
            os.mkdir(samba)
            by_hand, fstab = readme_mount_options()
            initrd = os.path.join(top, "initrd-mount")
            guest.build_initramfs(initrd, lab.kernel, lab.busybox, INIT,
                                  guest_files(scanlog, by_hand, fstab), modules=MODULES)
            with smb_share.Server(samba, work, share_section=section) as server:
                server.add_account(ACCOUNTS[0], PASSWORD)
                console = os.path.join(top, "guest.console")
                screens = os.path.join(top, "guest.screens")
                net = ["-netdev", "user,id=net0,restrict=on," + server.guestfwd(),
                       "-device", "virtio-net-pci,netdev=net0"]
                vm = guest.Guest(lab.kernel, initrd, cache=lab.cache, serials=[console, screens],
                                 append="quiet", net=net, log=os.path.join(top, "guest.qemu"))
                with vm:
                    if vm.wait(300) is None:
                        raise AssertionError("the guest is still running:\n" + shared.tail(console))
            return judge(work, shared.read(console), shared.read(screens), by_hand)
    except (Skipped, shared.Skipped) as why:
        print("SKIP:", why)
        return SKIP
    except AssertionError as why:
        print("FAIL:", why)
        print("evidence in", shared.evidence(build, top, "station-mount"))
        return 1
    finally:
        shutil.rmtree(top, ignore_errors=True)


def judge(work, console, screen_text, by_hand):
    text = console.decode(errors="replace")
    assert "CASE-DONE" in text and "CASE-FAILED" not in text, text[-3000:]
    screens = screens_of(screen_text)
    names = [n for n in os.listdir(work) if n.endswith(".txt")]
    if len(names) > 1:
        raise Skipped("the date changed during the case: %r" % names)
    assert len(names) == 1, names
    name = names[0].encode()
    expected = {"hand-1": stored(b"HAND-1", name), "hand-2": stored(b"HAND-2", name),
                "fstab-2": stored(b"FSTAB-2", name), "fstab-1": stored(b"FSTAB-1", name),
                "control-2": cannot_open(b"CONTROL-2", name)}
    for screen, outcome in sorted(expected.items()):
        assert outcomes_on_screen(screens.get(screen, b"")) == [outcome], (
            screen, screens.get(screen))
    with open(os.path.join(work, names[0]), "rb") as f:
        content = f.read()
    assert content == b"HAND-1\r\nHAND-2\r\nFSTAB-2\r\nFSTAB-1\r\n", content
    # On the server the file is the group's, for a station there.
    status = os.stat(os.path.join(work, names[0]))
    assert grp.getgrgid(status.st_gid).gr_name == GROUP and status.st_mode & 0o777 == 0o664, \
        (status.st_gid, oct(status.st_mode))
    print("by hand: -o %s\nstored %r; the control (without file_mode and dir_mode) refused"
          % (by_hand, content))
    return 0


if __name__ == "__main__":
    sys.exit(main())
