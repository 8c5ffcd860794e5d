"""Shares whose locks stay on the station are refused, and so is a share
whose mount options cannot be read, for each entry: two stations would
both get the lock and write over each other's codes. The file system, the
file's device and the mount table are played by a preloaded shim, so every
mount is tried here without a server; the real shares are tried in the
guest cases. A share has an anonymous device (major 0), whose kind the
mount table's line names; a file on a disk is never looked up.

Usage: test_share_mounts.py SCANLOG SHIM
"""
import concurrent.futures
import os
import sys
import time

from faultlib import (Session, SameDay, assert_whole_screen, cannot_open, lines_of,
                      outcomes_on_screen, read_bytes, run_cases, run_piped, stored, work_folder)

SHIM = sys.argv[2]
NFS, SMB2, EXT4, TMPFS = "0x6969", "0xFE534D42", "0xEF53", "0x01021994"
# A share's device: the kernel's anonymous devices have major 0. None in a
# case: the folder's own device, a disk's here.
SHARE_DEVICE = "0:77"
NFS_OPTIONS = "rw,vers=3,rsize=1048576,wsize=1048576,hard,proto=tcp,timeo=600,sec=sys,%s"
CIFS_OPTIONS = "rw,vers=3.1.1,cache=strict,%suid=0,actimeo=1"
PADDING = "x" * 5000

# file system, the day file's line in the mount table (None: no table),
# stored or refused; the file on SHARE_DEVICE, its line naming the type
# fstatfs would report
CASES = [
    ("NFS v3, locks on the server", NFS, NFS_OPTIONS % "local_lock=none,addr=127.0.0.1", True),
    ("NFS v3 nolock", NFS, NFS_OPTIONS % "nolock,local_lock=all,addr=127.0.0.1", False),
    ("NFS v3 local_lock=posix", NFS, NFS_OPTIONS % "local_lock=posix,addr=127.0.0.1", False),
    ("NFS v3 local_lock=flock", NFS, NFS_OPTIONS % "local_lock=flock,addr=127.0.0.1", True),
    ("NFS, no line for the folder's device", NFS, "", False),
    ("NFS, no mount table", NFS, None, False),
    ("SMB2", SMB2, CIFS_OPTIONS % "", True),
    ("SMB2 nobrl", SMB2, CIFS_OPTIONS % "nobrl,", False),
    ("SMB2, nobrl past 4096 bytes of line", SMB2, CIFS_OPTIONS % (PADDING + ",nobrl,"), False),
    ("SMB2, a long line without nobrl", SMB2, CIFS_OPTIONS % (PADDING + ","), True),
    ("SMB2, no mount table", SMB2, None, False),
    ("a local file system on an anonymous device, no mount table", TMPFS, None, True),
]

# The same with the device, the type fstatfs reports and the type the
# table's line names apart: the line decides for an anonymous device, and
# a disk is neither looked up nor asked.
# (what, device, fstatfs type, type in the line, line's options, stored)
APART = [
    ("a local disk needs no mount table", None, EXT4, None, None, True),
    ("a disk whose line would say cifs nobrl", None, SMB2, "cifs", CIFS_OPTIONS % "nobrl,", True),
    ("cifs nobrl in the line, the file system not asked", SHARE_DEVICE, EXT4, "cifs",
     CIFS_OPTIONS % "nobrl,", False),
    ("cifs in the line", SHARE_DEVICE, EXT4, "cifs", CIFS_OPTIONS % "", True),
    ("nfs4 local_lock=all in the line", SHARE_DEVICE, EXT4, "nfs4",
     NFS_OPTIONS % "local_lock=all,addr=127.0.0.1", False),
    ("tmpfs in the line of an NFS device", SHARE_DEVICE, NFS, "tmpfs", "rw,size=65536k", True),
]


def mount_table(path, device, kind, options):
    """The table with the device's line (none when `options` is empty)
    between two others, written with a new time so that a reader that
    polls it sees the change."""
    other = "22 1 0:1 / / rw - ext4 /dev/vda rw\n"
    line = "36 22 %d:%d / /srv rw,relatime - %s server:/share %s\n" % (
        os.major(device), os.minor(device), kind, options) if options else ""
    with open(path, "w") as table:
        table.write(other + line + other)
    now = time.time_ns()
    os.utime(path, ns=(now, now))


def played(work, device, fs_type, kind, options):
    """The environment that plays the file system, its device and the
    table; the device the day file is on."""
    env = dict(os.environ, LD_PRELOAD=SHIM, SCANLOG_FS_TYPE=fs_type, SCANLOG_MOUNTINFO="")
    if device is None:
        number = os.stat(work).st_dev
    else:
        env["SCANLOG_DEVICE"] = device
        number = os.makedev(*map(int, device.split(":")))
    if options is not None:
        env["SCANLOG_MOUNTINFO"] = os.path.join(work, "mountinfo")
        mount_table(env["SCANLOG_MOUNTINFO"], number, kind, options)
    return env


def one_mount(folder, name, number, row):
    """The row's failure, or None."""
    what, device, fs_type, kind, options, kept = row
    work = work_folder(folder, "case%d" % number)
    env = played(work, device, fs_type, kind, options)
    status, screen = run_piped(work, b"C1\nC2\n", env=env)
    codes = [b"C1", b"C2"]
    try:
        # Codes refused are told by the status too.
        assert status == (0 if kept else 3), status
        assert_whole_screen(screen, [stored(c, name) if kept else cannot_open(c, name)
                                     for c in codes])
        day_file = os.path.join(work, name.decode())
        assert (read_bytes(day_file) if os.path.exists(day_file) else b"") == (
            lines_of(*codes) if kept else b""), "day file"
    except AssertionError as failure:
        return "%s: %s\n%r" % (what, failure, screen)
    return None


def share_mounts(folder):
    with SameDay() as name:
        kinds = {NFS: "nfs", SMB2: "smb3", TMPFS: "tmpfs"}
        rows = [(what, SHARE_DEVICE, fs_type, kinds[fs_type], options, kept)
                for what, fs_type, options, kept in CASES] + APART
        # All at once: each refused code waits out the alert's second, and
        # the rows share nothing but the shim.
        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            found = pool.map(lambda numbered: one_mount(folder, name, *numbered),
                             enumerate(rows))
        failures = [failure for failure in found if failure]
        assert not failures, "\n".join(failures)


# A station reads the table once and keeps what it found, until the table
# changes: a remount that adds nobrl, or a share mounted where another
# device's number was, must be seen at the next entry.
# (table's type and options before each entry, stored)
REMOUNTS = [
    ("smb3", CIFS_OPTIONS % "", True),
    ("smb3", CIFS_OPTIONS % "nobrl,", False),
    ("smb3", CIFS_OPTIONS % "", True),
    ("tmpfs", "rw,size=65536k", True),
    ("nfs", NFS_OPTIONS % "local_lock=posix,addr=127.0.0.1", False),
]


def table_changes(folder):
    with SameDay() as name:
        work = work_folder(folder)
        env = played(work, SHARE_DEVICE, EXT4, "smb3", CIFS_OPTIONS % "")
        device = os.makedev(0, 77)
        expected = []
        with Session(work, env=env) as station:
            for number, (kind, options, kept) in enumerate(REMOUNTS):
                mount_table(env["SCANLOG_MOUNTINFO"], device, kind, options)
                code = b"R%d" % number
                station.enter(code)
                expected.append(stored(code, name) if kept else cannot_open(code, name))
            assert station.finish() == 3  # codes were refused
        assert outcomes_on_screen(station.screen) == expected, station.screen
        kept = [code for outcome, code, _ in expected if outcome == "stored"]
        assert read_bytes(os.path.join(work, name.decode())) == lines_of(*kept)


if __name__ == "__main__":
    run_cases(share_mounts, table_changes)
