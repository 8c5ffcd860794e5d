"""SIGKILL at a random moment of a burst of entries, round after round in the
same folder: whatever was confirmed is in the file whole, no line is partial,
and the next copy appends cleanly.

Usage: test_killed.py SCANLOG
"""
import os
import random
import threading
import time

from faultlib import (SameDay, Session, assert_appends_cleanly, assert_whole_lines,
                      confirmed_codes, feed_paced, read_bytes, run_cases, work_folder)

ROUNDS = 30
BURST = 400
# A reader sends a code every millisecond or so; the burst outlasts the
# longest life, so the kill falls inside it.
PACE = 0.001
LONGEST_LIFE = 0.3


def killed_in_bursts(folder):
    seed = int(time.time() * 1000)
    print("random seed", seed)
    chance = random.Random(seed)
    work = work_folder(folder)
    with SameDay() as name:
        day_file = os.path.join(work, name.decode())
        expected_lines = []
        for round_number in range(ROUNDS):
            codes = [b"K%02d-%03d" % (round_number, i) for i in range(BURST)]
            with Session(work) as session:
                feeder = threading.Thread(target=feed_paced, args=(session, codes, PACE))
                feeder.start()
                time.sleep(chance.uniform(0, LONGEST_LIFE))
                session.kill()
                feeder.join()
            context = "round %d (seed %d)" % (round_number, seed)
            content = read_bytes(day_file) if os.path.exists(day_file) else b""
            assert_whole_lines(content)
            lines = content.split(b"\r\n")[:-1]
            assert lines[:len(expected_lines)] == expected_lines, context
            written = lines[len(expected_lines):]
            # Entries are stored in the order read; the kill may fall after
            # the fsync and before the confirmation, never the other way.
            assert written == codes[:len(written)], (context, written)
            confirmed = confirmed_codes(session.screen)
            assert confirmed == codes[:len(confirmed)], (context, confirmed)
            assert len(confirmed) <= len(written), (context, confirmed, written)
            print("round %d: %d stored, %d confirmed" % (round_number, len(written),
                                                          len(confirmed)))
            expected_lines = lines
            if content:
                restart = b"R%02d" % round_number
                assert_appends_cleanly(work, name, restart)
                expected_lines.append(restart)


if __name__ == "__main__":
    run_cases(killed_in_bursts)
