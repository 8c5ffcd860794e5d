"""A line deleted or inserted by hand while two stations store into one local
folder's day file, saved in place as a truncating editor saves it, moves the
lines after it: no station takes its moved lines for written over, and none
is written again. A line each station has written over in place afterwards,
as a resent write leaves it, is written again all the same, once: the
control that the stations looked.

Usage: test_hand_edit.py SCANLOG
"""
import os
import re

from faultlib import SameDay, Session, assert_whole_lines, read_bytes, run_cases, work_folder

STAMP = rb"\d\d:\d\d:\d\d"


def saved_in_place(path, change):
    """Read, changed, written back over the same file and cut to its new
    length, as nano or a shell's `>` does it."""
    with open(path, "r+b") as day_file:
        lines = day_file.read().split(b"\r\n")[:-1]
        changed = b"".join(line + b"\r\n" for line in change(lines))
        day_file.seek(0)
        day_file.write(changed)
        day_file.truncate()


def without(code):
    return lambda lines: [line for line in lines if line != code]


def inserted_before(code, typed):
    return lambda lines: sum(([typed, line] if line == code else [line] for line in lines), [])


def write_over(path, code, replacement):
    content = read_bytes(path)
    at = content.index(b"\n" + code + b"\r\n") + 1 if not content.startswith(code + b"\r\n") else 0
    with open(path, "r+b") as day_file:
        day_file.seek(at)
        day_file.write(replacement)


def written_again(code, name):
    return STAMP + rb" znovu zapsano " + re.escape(code) + rb" do " + re.escape(name) + rb"\r\n"


def two_stations_and(what, change, gone):
    def case(folder):
        work = work_folder(folder)
        with SameDay() as name:
            path = os.path.join(work, name.decode())
            with Session(work) as a, Session(work) as b:
                for i in range(1, 9):
                    a.enter(b"A%d" % i)
                    b.enter(b"B%d" % i)
                    if i == 5:
                        saved_in_place(path, change)
                # The first lines, before the edit, written over in place:
                # each station's quiet look writes its own again. One after
                # the other, since a quiet look that finds the file held
                # waits for its next turn, seconds later.
                write_over(path, b"A1", b"X1")
                a.read_until(written_again(b"A1", name))
                write_over(path, b"B1", b"Y1")
                b.read_until(written_again(b"B1", name))
                assert a.finish() == 0
                assert b.finish() == 0
        for session in (a, b):
            assert session.screen.count(b"znovu zapsano") == 1, session.screen
        content = read_bytes(path)
        assert_whole_lines(content)
        for code in [b"%s%d" % (station, i) for station in (b"A", b"B") for i in range(1, 9)]:
            assert content.count(b"\n" + code + b"\r\n") == (code not in gone), (code, content)
    case.__name__ = what
    return case


CASES = [
    two_stations_and("another_stations_line_deleted", without(b"B3"), [b"B3"]),
    two_stations_and("a_line_inserted", inserted_before(b"A3", b"TYPED"), []),
    two_stations_and("this_stations_own_line_deleted", without(b"A3"), [b"A3"]),
]


if __name__ == "__main__":
    run_cases(*CASES)
