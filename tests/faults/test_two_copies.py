"""Two copies store distinct codes into the same day file at once, and a rival
holds its lock: no line is lost or mixed, and a code reported as not stored
is not in the file.

Usage: test_two_copies.py SCANLOG
"""
import fcntl
import os
import threading
import time

from faultlib import (DEADLINE, SameDay, Session, assert_appends_cleanly, assert_whole_lines,
                      assert_whole_screen, cannot_open, cannot_write, feed_paced, need_strace,
                      outcomes_on_screen, read_bytes, run_cases, stored, strace_prefix,
                      work_folder, write_bytes)

ENTRIES = 300
# Each copy idles between codes as at a real station, so the lock changes
# hands often instead of one copy running through all its codes first.
PACE = 0.002
# Each copy's last codes wait until the other confirmed one: however the
# machine schedules them, their lines overlap in the file.
TAIL = 10


def feed_side_by_side(sessions, codes):
    feeders = [threading.Thread(target=feed_paced, args=(sessions[copy], codes[copy], PACE))
               for copy in codes]
    for feeder in feeders:
        feeder.start()
    for feeder in feeders:
        feeder.join()


def copies_side_by_side(folder):
    work = work_folder(folder)
    with SameDay() as name:
        codes = {copy: [b"%s%03d" % (copy, i) for i in range(ENTRIES)] for copy in (b"A", b"B")}
        sessions = {copy: Session(work) for copy in codes}
        try:
            feed_side_by_side(sessions, {copy: codes[copy][:-TAIL] for copy in codes})
            for copy, session in sessions.items():
                session.read_until(rb"zapsano " + copy + rb"\d+ do ")
            feed_side_by_side(sessions, {copy: codes[copy][-TAIL:] for copy in codes})
            statuses = {copy: session.finish() for copy, session in sessions.items()}
        finally:
            for session in sessions.values():
                session.__exit__()
        content = read_bytes(os.path.join(work, name.decode()))
        assert_whole_lines(content)
        lines = content.split(b"\r\n")[:-1]
        for copy, session in sessions.items():
            assert statuses[copy] == 0, (copy, statuses[copy])
            outcomes = outcomes_on_screen(session.screen)
            # Held past its patience, a copy says so and goes on.
            assert all(kind in ("stored", "nalze zalozit") and shown_name == name
                       for kind, _, shown_name in outcomes), outcomes
            assert [code for _, code, _ in outcomes] == codes[copy]
            assert_whole_screen(session.screen, outcomes)
            confirmed = [code for kind, code, _ in outcomes if kind == "stored"]
            assert [line for line in lines if line.startswith(copy)] == confirmed, copy
            print("copy %s: %d of %d stored" % (copy.decode(), len(confirmed), ENTRIES))
            # A quarter second of patience outlasts the other copy's entry
            # by far: a refusal is a loaded machine's, and they stay rare.
            assert len(confirmed) >= ENTRIES * 0.98, (copy, len(confirmed))
        assert all(line[:1] in codes for line in lines), "mixed lines"
        switches = sum(1 for a, b in zip(lines, lines[1:]) if a[:1] != b[:1])
        print("the file switches between the copies %d times" % switches)
        # Each copy wrote while the other did: neither ran through its
        # codes before the other began.
        order = [line[:1] for line in lines]
        for copy in codes:
            other = next(c for c in codes if c != copy)
            assert order.index(other) < len(order) - 1 - order[::-1].index(copy), (
                "every line of %s comes before the first of %s" % (copy, other))
        assert_appends_cleanly(work, name)


def lock_held_by_another_writer(folder):
    """A brief hold is waited out; a long one is reported and its entry is
    not in the file, and the rescan is stored once the lock is free."""
    work = work_folder(folder)
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        write_bytes(day_file, b"H0\r\n")
        with open(day_file, "rb+") as rival, Session(work) as session:
            fcntl.lockf(rival, fcntl.LOCK_EX)
            # Well inside the program's patience of 25 retries of 10 ms.
            release = threading.Timer(0.05, fcntl.lockf, (rival, fcntl.LOCK_UN))
            release.start()
            session.enter(b"H1")
            release.join()
            fcntl.lockf(rival, fcntl.LOCK_EX)
            session.enter(b"H2")
            assert read_bytes(day_file) == b"H0\r\nH1\r\n"
            fcntl.lockf(rival, fcntl.LOCK_UN)
            session.enter(b"H2")
            assert session.finish() == 0
        assert_whole_screen(session.screen, [stored(b"H1", name), cannot_open(b"H2", name),
                                             stored(b"H2", name)])
        assert read_bytes(day_file) == b"H0\r\nH1\r\nH2\r\n"


def failed_entry_spares_a_writer_the_lock_missed(folder):
    """A writer the lock did not keep out (a share whose locks failed, a
    program that takes none) appends while our entry's fsync fails: cutting
    our entry back must not cut theirs. Our line then stands in the file
    after all, so its rescan is confirmed without being written twice."""
    need_strace()
    work = work_folder(folder)
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        log = os.path.join(folder, "strace.log")
        # The first fsync waits a second before it fails: time to append.
        slow_failure = "fsync:error=EIO:delay_enter=1000000:when=1"
        with Session(work, strace_prefix(log, slow_failure)) as session:
            session.process.stdin.write(b"A1\n")
            session.process.stdin.flush()
            deadline = time.monotonic() + DEADLINE
            while not (os.path.exists(day_file) and read_bytes(day_file) == b"A1\r\n"):
                assert time.monotonic() < deadline, "the entry never reached the file"
                time.sleep(0.01)
            with open(day_file, "ab") as other:
                other.write(b"OTHER\r\n")
            session.read_until(rb"nelze zapsat!")
            session.enter(b"A1")
            assert session.finish() == 0
        assert_whole_screen(session.screen, [cannot_write(b"A1", name), stored(b"A1", name)])
        assert read_bytes(day_file) == b"A1\r\nOTHER\r\n"


if __name__ == "__main__":
    run_cases(copies_side_by_side, lock_held_by_another_writer,
              failed_entry_spares_a_writer_the_lock_missed)
