"""Standard input from a pipe or a file: the decisions of the keyboard, and
the transcript, written as the bytes are."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from alert_wait import time_the_alert  # noqa: E402
from wine_session import (BANNER, DEADLINE, DUPLICATE, command, make_folder, remove_folder,
                          run_with_input, stored)  # noqa: E402

HEAD = BANNER.encode() + b"\r\n\r\n"
END = b"Kod: \r\n"


def stored_line(shown):
    return b"Kod: " + shown + b"\r\nHH:MM:SS zapsano " + shown + b" do DAY\r\n"


class PipeCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()

    def tearDown(self):
        remove_folder(self.folder)

    def fresh_folder(self):
        remove_folder(self.folder)
        self.folder = make_folder()

    def test_a_session_through_a_pipe_and_through_a_file(self):
        data = b"859\n859\n\n860\r\n"
        expected = (HEAD + stored_line(b"859")
                    + b"Kod: 859\r\nHH:MM:SS " + DUPLICATE.encode() + b"\r\n"
                    + b"Kod: \r\nHH:MM:SS "
                    + stored_line(b"860") + END)
        for from_file in (False, True):
            with self.subTest(from_file=from_file):
                self.fresh_folder()
                status, screen = run_with_input(self.folder, data, from_file)
                self.assertEqual(status, 0)
                self.assertEqual(screen, expected)
                self.assertEqual(stored(self.folder), b"859\r\n860\r\n")

    def test_lines_are_cut_and_shown_as_at_the_keyboard(self):
        cases = [
            # (input, day file, entries as shown)
            (b"1\r\n2\n3", b"1\r\n2\r\n3\r\n", [b"1", b"2", b"3"]),
            (b"4\r5\n", b"4\r\n5\r\n", [b"4", b"5"]),
            (b"x" * 300 + b"\n6\n", b"x" * 254 + b"\r\n6\r\n", [b"x" * 254, b"6"]),
            (b"0\x1d1\x04\t\x1a9\n", b"0\x1d1\x04\t9\r\n", [b"0^]1^D^I9"]),
            # Bytes of the ANSI code page go through unconverted.
            (b"\xe9\xf8\x93\xfa\n", b"\xe9\xf8\x93\xfa\r\n", [b"\xe9\xf8\x93\xfa"]),
            (b"", b"", []),
        ]
        for data, day_file, shown in cases:
            with self.subTest(data[:12]):
                self.fresh_folder()
                status, screen = run_with_input(self.folder, data)
                self.assertEqual(status, 0)
                self.assertEqual(screen, HEAD + b"".join(map(stored_line, shown)) + END)
                self.assertEqual(stored(self.folder), day_file)

    def test_a_day_file_that_cannot_be_opened_refuses_no_rescan(self):
        cases = [
            ("a folder", os.mkdir),
            # Would take entries and keep none; the FIFO is never read here,
            # since reading it would wait for a writer.
            ("a FIFO", os.mkfifo),
            ("a link to a device", lambda path: os.symlink("/dev/null", path)),
            # "Not found" to open, "exists" to create: no endless retry.
            ("a link to nowhere", lambda path: os.symlink("missing.bin", path)),
        ]
        failure = b"Kod: 859\r\nHH:MM:SS Soubor DAY nalze zalozit!\r\n"
        for what, make in cases:
            with self.subTest(what):
                self.fresh_folder()
                make(os.path.join(self.folder, time.strftime("%d-%m-%Y.txt")))
                status, screen = run_with_input(self.folder, b"859\n859\n")
                # A code refused: the batch must send it again.
                self.assertEqual(status, 3)
                self.assertEqual(screen, HEAD + failure + failure + END)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 [time.strftime("%d-%m-%Y.txt")])


    def test_a_screen_that_cannot_be_written_is_told_by_the_exit_status(self):
        with open("/dev/full", "wb") as full:
            status = subprocess.run(command(), input=b"A1\nA2\n", cwd=self.folder, stdout=full,
                                    stderr=subprocess.DEVNULL, timeout=DEADLINE).returncode
        self.assertEqual(status, 1)
        self.assertEqual(stored(self.folder), b"A1\r\nA2\r\n")

    def test_a_viewer_that_goes_away_does_not_stop_the_recording(self):
        codes = b"".join(b"59%011d\n" % n for n in range(1, 3001))
        viewer = subprocess.Popen(["head", "-c", "100"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        status = subprocess.run(command(), input=codes, cwd=self.folder, stdout=viewer.stdin,
                                stderr=subprocess.DEVNULL, timeout=DEADLINE).returncode
        viewer.stdin.close()
        viewer.wait()
        self.assertEqual(status, 0)
        self.assertEqual(stored(self.folder), codes.replace(b"\n", b"\r\n"))

    # Bytes that come during the alert's second are read after it.
    def test_the_alert_waits_a_second_and_keeps_what_comes_meanwhile(self):
        waited, rest, status = time_the_alert(command(), self.folder, None,
                                              DUPLICATE.encode() + b"\r\n")
        self.assertEqual(status, 0)
        self.assertGreaterEqual(waited, 0.95)
        self.assertTrue(rest.endswith(b"zapsano A2 do " + time.strftime("%d-%m-%Y.txt").encode()
                                      + b"\r\n" + END), rest)
        self.assertEqual(stored(self.folder), b"A1\r\nA2\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
