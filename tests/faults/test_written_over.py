"""A confirmed code that another station's resent write went over (its lock
lost in a network fault) is written again: at the next entry, or a few
seconds after the last one while the station waits. Played here by writing
over the line in place, as the resent write does.

Usage: test_written_over.py SCANLOG
"""
import contextlib
import os
import re

from faultlib import (SameDay, Session, assert_whole_lines, read_bytes, run_cases, work_folder,
                      write_bytes)

STAMP = rb"\d\d:\d\d:\d\d"


def write_over(path, offset, data):
    with open(path, "r+b") as day_file:
        day_file.seek(offset)
        day_file.write(data)


def written_again(code, name):
    return STAMP + rb" znovu zapsano " + re.escape(code) + rb" do " + re.escape(name) + rb"\r\n"


@contextlib.contextmanager
def station_with_two_codes(folder):
    work = work_folder(folder)
    with SameDay() as name:
        with Session(work) as session:
            session.enter(b"A1")
            session.enter(b"A2")
            yield name, os.path.join(work, name.decode()), session


def quiet_station_writes_again(folder):
    with station_with_two_codes(folder) as (name, day_file, session):
        write_over(day_file, 0, b"B1\r\n")
        # The prompt's row stays; the line comes on a row of its own,
        # and the prompt again after it.
        session.read_until(rb"Kod: \r\n" + written_again(b"A1", name), deadline=15)
        assert read_bytes(day_file) == b"B1\r\nA2\r\nA1\r\n"
        session.enter(b"A3")
        assert session.finish() == 0
    assert read_bytes(day_file) == b"B1\r\nA2\r\nA1\r\nA3\r\n"
    assert session.screen.count(b"znovu zapsano") == 1, session.screen


def next_entry_writes_again(folder):
    """Before the new entry and in one write with it; a torn line of the
    other station stays, the code it hit comes back whole."""
    with station_with_two_codes(folder) as (name, day_file, session):
        write_over(day_file, 4, b"B1\r\nB")
        session.enter(b"A3")
        assert session.finish() == 0
    content = read_bytes(day_file)
    assert content == b"A1\r\nB1\r\nB\r\nA2\r\nA3\r\n", content
    assert re.search(rb"zapsano A3 do [^\r]*\r\n" + written_again(b"A2", name), session.screen)
    assert_whole_lines(content)


if __name__ == "__main__":
    run_cases(quiet_station_writes_again, next_entry_writes_again)
