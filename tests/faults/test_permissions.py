"""An unprivileged user meets a folder it cannot write and a day file it
cannot write: the program says it cannot open the file, with the alert,
leaves everything as it was, and stores the rescan once the rights are back.

Usage: test_permissions.py SCANLOG
"""
import os
import shutil

from faultlib import (SameDay, Session, Skipped, assert_whole_screen, cannot_open, program,
                      read_bytes, run_cases, stored, work_folder, write_bytes)

NOBODY = 65534


def as_unprivileged(folder):
    """The command prefix that drops root (which ignores file modes), and a
    copy of the program that user can reach wherever the build tree lies."""
    if os.geteuid() != 0:
        return [], program()
    if shutil.which("setpriv") is None:
        raise Skipped("setpriv (util-linux) is not installed")
    copy = os.path.join(folder, "scanlog")
    shutil.copy(program(), copy)
    os.chmod(copy, 0o755)
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"], copy


def refused_then_granted(folder, work, name, lock, unlock):
    prefix, executable = as_unprivileged(folder)
    before = {entry: (read_bytes(os.path.join(work, entry)), os.stat(os.path.join(work, entry)))
              for entry in os.listdir(work)}
    lock()
    with Session(work, prefix, executable) as session:
        session.enter(b"P1")
        after = {entry: (read_bytes(os.path.join(work, entry)), os.stat(os.path.join(work, entry)))
                 for entry in os.listdir(work)}
        assert after.keys() == before.keys(), (before.keys(), after.keys())
        for entry, (data, status) in before.items():
            assert after[entry][0] == data, entry
            assert after[entry][1].st_mtime_ns == status.st_mtime_ns, entry
        unlock()
        session.enter(b"P1")
        session.enter(b"P2")
        assert session.finish() == 0
    assert_whole_screen(session.screen, [cannot_open(b"P1", name), stored(b"P1", name),
                                         stored(b"P2", name)])


def folder_not_writable(folder):
    work = work_folder(folder)
    with SameDay() as name:
        refused_then_granted(folder, work, name,
                             lambda: os.chmod(work, 0o555), lambda: os.chmod(work, 0o777))
        assert os.listdir(work) == [name.decode()]
        assert read_bytes(os.path.join(work, name.decode())) == b"P1\r\nP2\r\n"


def day_file_read_only(folder):
    work = work_folder(folder)
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        write_bytes(day_file, b"R0\r\n")
        refused_then_granted(folder, work, name,
                             lambda: os.chmod(day_file, 0o444), lambda: os.chmod(day_file, 0o666))
        assert read_bytes(day_file) == b"R0\r\nP1\r\nP2\r\n"


if __name__ == "__main__":
    run_cases(folder_not_writable, day_file_read_only)
