"""Two copies store distinct codes into the same day file at once: no line is
lost or mixed, and a code reported as not stored is not in the file.

Usage: test_two_copies.py SCANLOG
"""
import os
import threading

from faultlib import (SameDay, Session, assert_appends_cleanly, assert_whole_lines,
                      assert_whole_screen, feed_paced, outcomes_on_screen, read_bytes, run_cases,
                      work_folder)

ENTRIES = 300
# Each copy idles between codes as at a real station, so the lock changes
# hands often instead of one copy running through all its codes first.
PACE = 0.002


def copies_side_by_side(folder):
    work = work_folder(folder)
    with SameDay() as name:
        codes = {copy: [b"%s%03d" % (copy, i) for i in range(ENTRIES)] for copy in (b"A", b"B")}
        sessions = {copy: Session(work) for copy in codes}
        try:
            feeders = [threading.Thread(target=feed_paced, args=(sessions[copy], codes[copy], PACE))
                       for copy in codes]
            for feeder in feeders:
                feeder.start()
            for feeder in feeders:
                feeder.join()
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
        assert all(line[:1] in codes for line in lines), "mixed lines"
        switches = sum(1 for a, b in zip(lines, lines[1:]) if a[:1] != b[:1])
        print("the file switches between the copies %d times" % switches)
        assert_appends_cleanly(work, name)


if __name__ == "__main__":
    run_cases(copies_side_by_side)
