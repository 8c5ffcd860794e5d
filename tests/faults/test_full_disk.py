"""The disk fills up in the middle of an entry: the write is short, then
fails. The day file must be cut back to its bytes before the entry, and once
there is room again the rescan of the same code is stored.

Usage: test_full_disk.py SCANLOG {tmpfs|file-size-limit}
"""
import os
import resource
import shutil
import signal
import subprocess
import sys

from faultlib import (Session, SameDay, Skipped, assert_appends_cleanly, assert_whole_screen,
                      cannot_write, read_bytes, run_cases, stored, work_folder, write_bytes)

PAGE = 4096
# Ends 6 bytes short of a page: the entry's first bytes fit, the rest needs a
# page the disk no longer has.
FIXTURE = b"P" * (PAGE - 8) + b"\r\n"
ROOM_LEFT = PAGE - len(FIXTURE)


def fill_up_then_free(work, name, prepare, free, session_options):
    day_file = os.path.join(work, name.decode())
    write_bytes(day_file, FIXTURE)
    prepare()
    with Session(work, **session_options) as session:
        session.enter(b"FULL1")
        assert read_bytes(day_file) == FIXTURE, "not cut back: %r" % read_bytes(day_file)[-20:]
        free(session.process.pid)
        session.enter(b"FULL1")
        session.enter(b"FULL2")
        assert session.finish() == 0
        assert_whole_screen(session.screen, [
            cannot_write(b"FULL1", name), stored(b"FULL1", name), stored(b"FULL2", name)])
    assert read_bytes(day_file) == FIXTURE + b"FULL1\r\nFULL2\r\n"
    assert_appends_cleanly(work, name)


def on_a_small_tmpfs(folder):
    if os.geteuid() != 0:
        raise Skipped("mounting a tmpfs needs root; faults.full_disk_file_size_limit "
                      "covers the short write without a mount")
    if shutil.which("unshare") is None:
        raise Skipped("unshare (util-linux) is not installed")
    # A mount namespace of its own: even a killed run leaves no mount behind.
    inner = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__), sys.argv[1], "inside-namespace", folder])
    if inner.returncode == 77:
        raise Skipped("this machine allows no tmpfs mount in a private namespace")
    assert inner.returncode == 0, "the case inside the mount namespace failed"


def inside_namespace(folder):
    work = os.path.join(folder, "disk")
    os.mkdir(work)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0777" % (2 * PAGE),
                              "tmpfs", work], stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        print("mount failed:", mounted.stderr.decode(errors="replace"))
        sys.exit(77)
    try:
        filler = os.path.join(work, "filler")

        def prepare():
            write_bytes(filler, b"F" * PAGE)

        def free(pid):
            os.remove(filler)

        with SameDay() as name:
            fill_up_then_free(work, name, prepare, free, {})
    finally:
        subprocess.run(["umount", work], check=True)


def with_a_file_size_limit(folder):
    work = work_folder(folder)
    limit = len(FIXTURE) + ROOM_LEFT // 2

    def limited():
        # Ignored, SIGXFSZ turns the write past the limit into a short write
        # and then EFBIG, as a full disk would do.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(
            resource.RLIMIT_FSIZE)[1]))

    def free(pid):
        hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)[1]
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (hard, hard))

    with SameDay() as name:
        fill_up_then_free(work, name, lambda: None, free,
                          {"preexec_fn": limited, "restore_signals": False})


def main():
    if sys.argv[2] == "inside-namespace":
        try:
            inside_namespace(sys.argv[3])
        except Skipped as why:
            print("SKIP:", why)
            sys.exit(77)
        return
    run_cases({"tmpfs": on_a_small_tmpfs, "file-size-limit": with_a_file_size_limit}[sys.argv[2]])


if __name__ == "__main__":
    main()
