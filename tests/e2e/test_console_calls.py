"""Console calls the capture loop does not show alone, through the real
console: the program console_driver runs them in the order of its
arguments."""
import os
import subprocess
import sys
import time
import unittest

from scanlog_session import Terminal, make_folder, remove_folder

DRIVER = os.environ.get("SCANLOG_CONSOLE_DRIVER", "")
QUIET_MS = 400


class WaitForInputCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.terminal = None

    def tearDown(self):
        if self.terminal:
            self.terminal.close()
        remove_folder(self.folder)

    def test_at_a_terminal_only_a_key_ends_the_wait_and_the_key_stays_for_the_line(self):
        t = Terminal(self.folder, command=[
            DRIVER, "wait:%d" % QUIET_MS, "wait:20000", "line", "wait:3000", "line"])
        self.terminal = t
        t.expect(b"waiting ")
        began = time.monotonic()
        t.expect(b"nothing\r\n")
        self.assertGreaterEqual(time.monotonic() - began, QUIET_MS / 1000 * 0.95)
        t.expect(b"waiting ")
        t.type(b"7")
        # Neither echoed nor taken: the line gets it, with its echo.
        t.expect(b"input\r\n")
        t.type(b"\r8\r")
        t.expect(b"7\r\nline [7]\r\n")
        # The "8" came in the same read as the line end before it.
        t.expect(b"waiting input\r\n")
        t.expect(b"8\r\nline [8]\r\n")
        self.assertEqual(t.wait_exit(), 0)

    def test_piped_input_and_its_end_are_input(self):
        driver = subprocess.Popen([DRIVER, "wait:%d" % QUIET_MS, "wait:20000", "line",
                                   "wait:20000", "line"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            began = time.monotonic()
            shown = driver.stdout.read(len(b"waiting nothing\r\n"))
            self.assertEqual(shown, b"waiting nothing\r\n")
            self.assertGreaterEqual(time.monotonic() - began, QUIET_MS / 1000 * 0.95)
            driver.stdin.write(b"ab\n")
            driver.stdin.flush()
            driver.stdin.close()
            self.assertEqual(driver.stdout.read(),
                             b"waiting input\r\nab\r\nline [ab]\r\n"
                             b"waiting input\r\nended line []\r\n")
            self.assertEqual(driver.wait(timeout=20), 0)
        finally:
            driver.kill()
            driver.wait()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
