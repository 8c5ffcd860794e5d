"""Backspace at the start of a wrapped row, seen on a real terminal emulator
(tmux), which keeps its own screen the way an operator's terminal does."""
import os
import subprocess
import sys
import time
import unittest

from scanlog_session import (DEADLINE, PROGRAM, fixed_clock_environment, make_folder, read_bytes,
                             remove_folder)

WIDTH = 20


class WrapCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        # A server of each test's own: a server being killed by the test
        # before must not be the one this test talks to.
        self.socket = "scanlog-e2e-%d-%s" % (os.getpid(), os.path.basename(self.folder))
        clock = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")
        # Only the program runs on the fake clock, not tmux itself.
        program_env = ["%s=%s" % (name, clock[name]) for name in
                       ("LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE")]
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-s", "scan", "-x", str(WIDTH), "-y", "12", "-c", self.folder,
                        "env"] + program_env + [PROGRAM],
                       env=dict(os.environ, TERM="xterm"), check=True)
        self.screen_shows("Kod:")

    def tearDown(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        remove_folder(self.folder)

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "scan"] + list(keys),
                       check=True)

    def screen(self):
        shown = subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p", "-t", "scan"],
                               stdout=subprocess.PIPE, check=True).stdout.decode()
        return [row.rstrip() for row in shown.split("\n")]

    def screen_shows(self, *rows):
        """Waits until the rows from the first prompt on are `rows`."""
        end = time.monotonic() + DEADLINE
        while True:
            shown = self.screen()
            first = next((i for i, row in enumerate(shown) if row.startswith("Kod:")), 0)
            shown = shown[first:first + len(rows)]
            if shown == list(rows):
                return
            if time.monotonic() > end:
                self.fail("screen shows %r, not %r" % (self.screen(), rows))
            time.sleep(0.05)

    def test_backspace_erases_on_the_row_above(self):
        self.keys("-l", "abcdefghijklmno")  # fills the first row exactly
        self.keys("-l", "pq")
        self.screen_shows("Kod: abcdefghijklmno", "pq")
        self.keys("BSpace", "BSpace")
        self.screen_shows("Kod: abcdefghijklmno", "")
        self.keys("BSpace")
        self.screen_shows("Kod: abcdefghijklmn", "")
        self.keys("-l", "XY")
        self.screen_shows("Kod: abcdefghijklmnX", "Y")
        self.keys("Enter")
        self.screen_shows("Kod: abcdefghijklmnX", "Y", "10:15:03 zapsano abc")

    def test_caret_form_split_over_two_rows_is_erased_whole(self):
        self.keys("-l", "abcdefghijklmn")  # leaves one column on the first row
        self.keys("C-]")
        self.screen_shows("Kod: abcdefghijklmn^", "]")
        self.keys("BSpace")
        self.screen_shows("Kod: abcdefghijklmn", "")
        self.keys("-l", "Z")
        self.keys("Enter")
        self.screen_shows("Kod: abcdefghijklmnZ", "10:15:03 zapsano abc")
        self.assertEqual(read_bytes(os.path.join(self.folder, "05-03-2014.txt")),
                         b"abcdefghijklmnZ\r\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
