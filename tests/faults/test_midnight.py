"""Local midnight in the middle of a session, on a fake clock that starts at
23:59:58 and runs: entries before 00:00 go to that day's file, entries after
it to the next day's, each whole and once.

Usage: test_midnight.py SCANLOG
"""
import os
import shutil
import time

from faultlib import (Session, Skipped, assert_whole_screen, lines_of, read_bytes, run_cases,
                      stored, work_folder)

START = "2026-03-04 23:59:58"
# Seconds after the program is up; midnight falls at 2.0, each code far
# enough from it that a busy machine cannot move it across.
BEFORE = [(0.1, b"M1"), (0.6, b"M2"), (1.1, b"M3"), (1.6, b"M4")]
AFTER = [(2.4, b"M5"), (2.9, b"M6"), (3.4, b"M7")]
EVENING, MORNING = b"04-03-2026.txt", b"05-03-2026.txt"


def across_midnight(folder):
    if shutil.which("faketime") is None:
        raise Skipped("faketime is not installed")
    work = work_folder(folder)
    env = dict(os.environ, TZ="UTC")
    with Session(work, ["faketime", "-f", "@" + START], env=env) as session:
        # The fake clock starts with the program, so time is counted from
        # its first prompt, not from the launch.
        session.read_until(rb"Kod: $")
        session.seen -= len(b"Kod: ")
        started = time.monotonic()
        for at, code in BEFORE + AFTER:
            time.sleep(max(0.0, started + at - time.monotonic()))
            session.enter(code)
        assert session.finish() == 0
    assert_whole_screen(session.screen, [stored(code, EVENING) for _, code in BEFORE] +
                        [stored(code, MORNING) for _, code in AFTER])
    stamps = [line.split(b" ")[0] for line in session.screen.split(b"\r\n")
              if b" zapsano " in line]
    assert [stamp[:5] for stamp in stamps] == [b"23:59"] * len(BEFORE) + [b"00:00"] * len(AFTER), \
        stamps
    assert sorted(os.listdir(work)) == [EVENING.decode(), MORNING.decode()]
    assert read_bytes(os.path.join(work, EVENING.decode())) == lines_of(*[c for _, c in BEFORE])
    assert read_bytes(os.path.join(work, MORNING.decode())) == lines_of(*[c for _, c in AFTER])


if __name__ == "__main__":
    run_cases(across_midnight)
