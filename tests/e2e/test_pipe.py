"""Piped input: the same decisions, and the transcript an operator would see."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from alert_wait import time_the_alert  # noqa: E402
from scanlog_session import (BANNER, DUPLICATE, PROGRAM, fixed_clock_environment, make_folder,
                             read_bytes, remove_folder, run_piped)  # noqa: E402

DAY = "05-03-2014.txt"
STAMP = b"10:15:03 "


def stored_line(entry):
    return b"Kod: " + entry + b"\r\n" + STAMP + b"zapsano " + entry + b" do " + DAY.encode() + b"\r\n"


def refused_line(entry):
    return b"Kod: " + entry + b"\r\n" + STAMP + DUPLICATE + b"\a"


def dropped_line():
    return b"Kod: \r\n" + STAMP


class PipeCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.env = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")

    def tearDown(self):
        remove_folder(self.folder)

    def run_lines(self, data):
        status, screen = run_piped(self.folder, data, env=self.env)
        self.assertEqual(status, 0)
        day_path = os.path.join(self.folder, DAY)
        stored = read_bytes(day_path) if os.path.exists(day_path) else b""
        return screen, stored

    def test_each_line_is_compared_with_the_one_before_only(self):
        screen, stored = self.run_lines(
            b"\n" b"A\n" b"A\n" b"A\n" b"\n" b"A\n" b"B\n" b"A\n" b"a\n" b" a\n" b"a \n" b"\n" b"\n")
        self.assertEqual(screen, BANNER
                         + refused_line(b"")       # the very first line, empty
                         + stored_line(b"A")
                         + refused_line(b"A") + refused_line(b"A")
                         + dropped_line()          # empty after a stored entry
                         + stored_line(b"A")       # the previous entry is now empty
                         + stored_line(b"B") + stored_line(b"A")
                         + stored_line(b"a") + stored_line(b" a") + stored_line(b"a ")
                         + dropped_line() + refused_line(b"")
                         + b"Kod: \r\n")
        self.assertEqual(stored, b"A\r\nA\r\nB\r\nA\r\na\r\n a\r\na \r\n")

    def test_line_ends_and_the_end_of_input(self):
        cases = [
            (b"1\r\n2\n3", b"1\r\n2\r\n3\r\n"),     # a last line without line end counts
            (b"4\r5\n", b"4\r\n5\r\n"),             # CR alone ends a line, as Enter does
            (b"A1\rB2\rC3\r", b"A1\r\nB2\r\nC3\r\n"),  # a serial reader's CR suffix
            (b"x" * 300 + b"\n6\n", b"x" * 254 + b"\r\n6\r\n"),
            (b"", b""),
        ]
        for data, expected in cases:
            with self.subTest(data[:12]):
                for name in os.listdir(self.folder):
                    if name.endswith(".txt"):
                        os.remove(os.path.join(self.folder, name))
                screen, stored = self.run_lines(data)
                self.assertEqual(stored, expected)
                self.assertTrue(screen.endswith(b"Kod: \r\n"), screen[-40:])

    def test_control_bytes_are_stored_raw_and_shown_in_caret_form(self):
        screen, stored = self.run_lines(b"01\x1d21\x04\t\n" b"X\x9b2JY\n" b"\xc2\x85Z\n")
        self.assertEqual(stored, b"01\x1d21\x04\t\r\n" b"X\x9b2JY\r\n" b"\xc2\x85Z\r\n")
        self.assertEqual(screen, BANNER + stored_line(b"01^]21^D^I") + stored_line(b"XM-^[2JY")
                         + stored_line(b"M-^EZ") + b"Kod: \r\n")

    def test_a_viewer_that_goes_away_does_not_stop_the_recording(self):
        codes = b"".join(b"59%011d\n" % n for n in range(1, 20001))
        viewer = subprocess.Popen(["head", "-c", "100"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        status = subprocess.run([PROGRAM], input=codes, cwd=self.folder, env=self.env,
                                stdout=viewer.stdin, timeout=120).returncode
        viewer.stdin.close()
        viewer.wait()
        self.assertEqual(status, 0)
        self.assertEqual(read_bytes(os.path.join(self.folder, DAY)), codes.replace(b"\n", b"\r\n"))


    def test_a_screen_that_cannot_be_written_is_told_by_the_exit_status(self):
        with open("/dev/full", "wb") as full:
            status = subprocess.run([PROGRAM], input=b"A1\nA2\n", cwd=self.folder, env=self.env,
                                    stdout=full, timeout=60).returncode
        self.assertEqual(status, 1)
        self.assertEqual(read_bytes(os.path.join(self.folder, DAY)), b"A1\r\nA2\r\n")

    # A script that pipes codes in learns from the status whether any is
    # not stored; duplicates and empty lines are rules, not failures, and a
    # screen that lost lines, which cannot tell which codes, is told first.
    def test_the_exit_status_tells_whether_every_code_was_stored(self):
        cases = [
            ("duplicates and empty lines", b"A\nA\n\nB\n\n\n", False, None, 0),
            ("a folder in the day file's place", b"859\n859\n860\n", True, None, 3),
            ("and the screen lost", b"859\n", True, "/dev/full", 1),
        ]
        for what, data, blocked, output, wanted in cases:
            with self.subTest(what):
                folder = make_folder()
                try:
                    if blocked:
                        os.mkdir(os.path.join(folder, DAY))
                    with open(output or os.devnull, "wb") as screen:
                        status = subprocess.run(
                            [PROGRAM], input=data, cwd=folder,
                            env=fixed_clock_environment(folder, "2014-03-05 10:15:03"),
                            stdout=screen, timeout=60).returncode
                    self.assertEqual(status, wanted)
                finally:
                    remove_folder(folder)

    # The alert's wait is part of what an operator meets; bytes that come
    # meanwhile are read after it.
    def test_the_alert_waits_a_second_and_keeps_what_comes_meanwhile(self):
        waited, rest, status = time_the_alert([PROGRAM], self.folder, self.env,
                                              DUPLICATE + b"\a")
        self.assertEqual(status, 0)
        self.assertGreaterEqual(waited, 0.95)
        self.assertEqual(rest, stored_line(b"A2") + b"Kod: \r\n")
        self.assertEqual(read_bytes(os.path.join(self.folder, DAY)), b"A1\r\nA2\r\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
