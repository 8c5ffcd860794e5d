"""Local midnight in the middle of a session: entries before 00:00 go to that
day's file, entries after it to the next day's, each whole and once. The fake
clock is moved by the test between two entries, so no timing can blur it.

Usage: test_midnight.py SCANLOG
"""
import os

from faultlib import (Session, Skipped, assert_whole_screen, lines_of, read_bytes, run_cases,
                      stored, work_folder)

FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
BEFORE = [("2026-03-04 23:59:58", b"M1"), ("2026-03-04 23:59:59", b"M2")]
AFTER = [("2026-03-05 00:00:00", b"M3"), ("2026-03-05 00:00:01", b"M4")]
EVENING, MORNING = b"04-03-2026.txt", b"05-03-2026.txt"


def set_clock(path, moment):
    with open(path, "w") as f:
        f.write(moment + "\n")


def across_midnight(folder):
    if not os.path.exists(FAKETIME_LIBRARY):
        raise Skipped("faketime is not installed")
    work = work_folder(folder)
    clock = os.path.join(folder, "clock")
    set_clock(clock, BEFORE[0][0])
    env = dict(os.environ, TZ="UTC", LD_PRELOAD=FAKETIME_LIBRARY,
               FAKETIME_TIMESTAMP_FILE=clock, FAKETIME_NO_CACHE="1")
    with Session(work, env=env) as session:
        for moment, code in BEFORE + AFTER:
            set_clock(clock, moment)
            session.enter(code)
        assert session.finish() == 0
    assert_whole_screen(session.screen, [stored(code, EVENING) for _, code in BEFORE] +
                        [stored(code, MORNING) for _, code in AFTER])
    stamps = [line.split(b" ")[0] for line in session.screen.split(b"\r\n")
              if b" zapsano " in line]
    assert stamps == [moment[-8:].encode() for moment, _ in BEFORE + AFTER], stamps
    assert sorted(os.listdir(work)) == [EVENING.decode(), MORNING.decode()]
    assert read_bytes(os.path.join(work, EVENING.decode())) == lines_of(*[c for _, c in BEFORE])
    assert read_bytes(os.path.join(work, MORNING.decode())) == lines_of(*[c for _, c in AFTER])


if __name__ == "__main__":
    run_cases(across_midnight)
