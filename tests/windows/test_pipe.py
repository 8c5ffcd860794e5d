"""Standard input from a pipe or a file: the decisions of the keyboard, and
the transcript, written as the bytes are."""
import os
import sys
import time
import unittest

from wine_session import BANNER, DUPLICATE, make_folder, remove_folder, run_with_input, stored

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
                self.assertEqual(status, 0)
                self.assertEqual(screen, HEAD + failure + failure + END)
                self.assertEqual(sorted(os.listdir(self.folder)),
                                 [time.strftime("%d-%m-%Y.txt")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
