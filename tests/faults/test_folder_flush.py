"""A file system that cannot flush folders says so with EINVAL (cifs before
Linux 4.17, some FUSE and Ceph volumes): the new day file's name is then as
safe as that file system makes it, and the codes are stored. Any other
error of the folder's flush fails the entry, as before.

Usage: test_folder_flush.py SCANLOG SHIM
"""
import errno
import os
import sys

from faultlib import (SameDay, assert_whole_screen, cannot_write, duplicate, lines_of,
                      read_bytes, run_cases, run_piped, stored, work_folder)

SHIM = sys.argv[2]
INPUT = b"A1\nA1\nA2\nA3\n"


def outcomes_with(error, name):
    if error == errno.EINVAL:
        return ([stored(b"A1", name), duplicate(b"A1"), stored(b"A2", name), stored(b"A3", name)],
                lines_of(b"A1", b"A2", b"A3"))
    # The file was made but its name never reached the disk: every entry
    # fails, and what each wrote is taken back.
    return ([cannot_write(code, name) for code in (b"A1", b"A1", b"A2", b"A3")], b"")


def folder_flush_fails(folder):
    with SameDay() as name:
        for error in (errno.EINVAL, errno.EIO):
            work = work_folder(folder, errno.errorcode[error])
            env = dict(os.environ, LD_PRELOAD=SHIM, SCANLOG_FOLDER_FSYNC_ERRNO=str(error))
            status, screen = run_piped(work, INPUT, env=env)
            # Codes that every entry failed are told by the status too.
            assert status == (0 if error == errno.EINVAL else 3), (error, status, screen)
            outcomes, content = outcomes_with(error, name)
            assert_whole_screen(screen, outcomes)
            assert read_bytes(os.path.join(work, name.decode())) == content, errno.errorcode[error]


if __name__ == "__main__":
    run_cases(folder_flush_fails)
