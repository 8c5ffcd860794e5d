"""Under strace: every confirmation on the screen comes after the write and
the fsync of its entry, and after an fsync of the folder when the entry made
the file. Entries arrive one by one, so each confirmation is a write of its
own and follows only the calls of its own entry. A failure comes after its
entry's bytes were cut back and that cut reached the disk: a power cut
would otherwise bring back a code the screen refused, and its rescan would
stand twice.

Usage: test_syscall_order.py SCANLOG
"""
import os

from faultlib import (SameDay, Session, assert_confirmations_follow_disk, assert_whole_screen,
                      cannot_write, lines_of, need_strace, read_bytes, read_log, run_cases,
                      stored, strace_prefix, work_folder, write_bytes)

CODES = [b"O1", b"O2", b"O3"]


def confirmations_after_disk(folder, fixture):
    need_strace()
    work = work_folder(folder)
    log = os.path.join(folder, "strace.log")
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        if fixture is not None:
            write_bytes(day_file, fixture)
        with Session(work, strace_prefix(log)) as session:
            for code in CODES:
                session.enter(code)
            assert session.finish() == 0
        assert_whole_screen(session.screen, [stored(code, name) for code in CODES])
        calls = read_log(log)
        assert_confirmations_follow_disk(calls)
        screen_writes = [call for call in calls if call.name == "write" and call.fd == 1
                         and b"zapsano" in call.data]
        assert len(screen_writes) == len(CODES), screen_writes
        folder_syncs = [call for call in calls if call.name == "fsync" and call.fd is not None
                        and any(o.name == "openat" and o.data == b"." and o.result == call.fd
                                for o in calls)]
        assert len(folder_syncs) == (1 if fixture is None else 0), folder_syncs
        before = b"" if fixture is None else fixture + b"\r\n"
        assert read_bytes(day_file) == before + lines_of(*CODES)


def new_file(folder):
    confirmations_after_disk(folder, None)


def existing_unterminated_file(folder):
    confirmations_after_disk(folder, b"X0")


def cut_back_on_the_disk_before_the_failure(folder):
    need_strace()
    work = work_folder(folder)
    log = os.path.join(folder, "strace.log")
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        write_bytes(day_file, b"X0\r\n")
        with Session(work, strace_prefix(log, "fsync:error=EIO:when=1")) as session:
            session.enter(b"O1")
            session.finish()
        assert_whole_screen(session.screen, [cannot_write(b"O1", name)])
        calls = read_log(log)
        shown = next(at for at, call in enumerate(calls) if call.name == "write" and
                     call.fd == 1 and call.data and b"nelze zapsat" in call.data)
        cuts = [at for at in range(shown) if calls[at].name == "ftruncate" and
                calls[at].result == 0]
        assert cuts, calls[:shown]
        cut = calls[cuts[-1]]
        assert any(call.name == "fsync" and call.fd == cut.fd and call.result == 0
                   for call in calls[cuts[-1]:shown]), calls[cuts[-1]:shown]
        assert read_bytes(day_file) == b"X0\r\n"


if __name__ == "__main__":
    run_cases(new_file, existing_unterminated_file, cut_back_on_the_disk_before_the_failure)
