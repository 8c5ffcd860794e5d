"""Shares whose locks stay on the station are refused, and so is a share
whose mount options cannot be read, for each entry: two stations would
both get the lock and write over each other's codes. The file system and
the mount table are played by a preloaded shim, so every mount is tried
here without a server; the real shares are tried in the guest cases.

Usage: test_share_mounts.py SCANLOG SHIM
"""
import os
import sys

from faultlib import (SameDay, assert_whole_screen, cannot_open, lines_of, read_bytes,
                      run_cases, run_piped, stored, work_folder)

SHIM = sys.argv[2]
NFS, SMB2, EXT4 = "0x6969", "0xFE534D42", "0xEF53"
NFS_OPTIONS = "rw,vers=3,rsize=1048576,wsize=1048576,hard,proto=tcp,timeo=600,sec=sys,%s"
CIFS_OPTIONS = "rw,vers=3.1.1,cache=strict,%suid=0,actimeo=1"
PADDING = "x" * 5000

# file system, the day file's line in the mount table (None: no table),
# stored or refused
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
    ("a local disk needs no mount table", EXT4, None, True),
]


def mount_table(path, device, fs_type, options):
    kind = {NFS: "nfs", SMB2: "smb3"}.get(fs_type, "ext4")
    other = "22 1 0:1 / / rw - ext4 /dev/vda rw\n"
    line = "36 22 %d:%d / /srv rw,relatime - %s server:/share %s\n" % (
        os.major(device), os.minor(device), kind, options) if options else ""
    with open(path, "w") as table:
        table.write(other + line + other)


def share_mounts(folder):
    with SameDay() as name:
        failures = []
        for number, (what, fs_type, options, kept) in enumerate(CASES):
            work = work_folder(folder, "case%d" % number)
            env = dict(os.environ, LD_PRELOAD=SHIM, SCANLOG_FS_TYPE=fs_type)
            env["SCANLOG_MOUNTINFO"] = ""
            if options is not None:
                env["SCANLOG_MOUNTINFO"] = os.path.join(work, "mountinfo")
                mount_table(env["SCANLOG_MOUNTINFO"], os.stat(work).st_dev, fs_type, options)
            status, screen = run_piped(work, b"C1\nC2\n", env=env)
            codes = [b"C1", b"C2"]
            try:
                assert status == 0, status
                assert_whole_screen(screen, [stored(c, name) if kept else cannot_open(c, name)
                                             for c in codes])
                day_file = os.path.join(work, name.decode())
                assert (read_bytes(day_file) if os.path.exists(day_file) else b"") == (
                    lines_of(*codes) if kept else b""), "day file"
            except AssertionError as failure:
                failures.append("%s: %s\n%r" % (what, failure, screen))
        assert not failures, "\n".join(failures)


if __name__ == "__main__":
    run_cases(share_mounts)
