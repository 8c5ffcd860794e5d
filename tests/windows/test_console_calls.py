"""Console calls the capture loop does not show alone, through the real
console under wine: console_driver.exe runs them in the order of its
arguments."""
import os
import subprocess
import sys
import unittest

from wine_session import DEADLINE, Console, make_folder, remove_folder, WINE_RUN, WINEPREFIX

DRIVER = os.environ.get("SCANLOG_CONSOLE_DRIVER", "")
QUIET_MS = 400


class WaitForInputCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.console = None

    def tearDown(self):
        if self.console:
            self.console.close()
        remove_folder(self.folder)

    def test_at_a_console_only_a_character_ends_the_wait_and_it_stays_for_the_line(self):
        c = Console(self.folder, exe=DRIVER, arguments=[
            "wait:%d" % QUIET_MS, "wait:60000", "line", "wait:%d" % QUIET_MS, "wait:60000",
            "line"])
        self.console = c
        c.wait_rows("waiting nothing", "waiting")
        c.type("7")
        c.wait_rows("waiting nothing", "waiting input")
        # The 7 was neither echoed nor taken: the line gets it, with its echo.
        c.keys("Enter")
        # The key-up events of 7 and Enter are no input.
        c.wait_rows("7", "line [7]", "waiting nothing", "waiting")
        c.keys("Left")
        c.type("8")
        c.wait_rows("line [7]", "waiting nothing", "waiting input")
        c.keys("Enter")
        c.wait_rows("waiting input", "8", "line [8]")
        self.assertEqual(c.wait_exit(), 0)

    # Wine cannot peek into a pipe from a Linux parent, so there a piped
    # wait always answers at once; what it must never do is take a byte.
    def test_piped_input_and_its_end_are_input(self):
        done = subprocess.run([WINE_RUN, WINEPREFIX, DRIVER, "wait:60000", "line",
                               "wait:60000", "line"], input=b"ab\n", stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=DEADLINE)
        self.assertEqual(done.stdout, b"waiting input\r\nab\r\nline [ab]\r\n"
                         b"waiting input\r\nended line []\r\n")
        self.assertEqual(done.returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
