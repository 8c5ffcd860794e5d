"""The lines an administrator finds in the Application event log: each
refusal and each write of the station's lines again is one ReportEventW
call of source scanlog, an error or a warning, with the system's words for
the cause. Wine writes each event's text to its eventlog debug channel,
which is read here."""
import os
import re
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from wine_session import (DEADLINE, EXE, WINEPREFIX, error_file, make_folder,  # noqa: E402
                          read_error_file, remove_folder)

# Wine's line for an event: its type's debug class, then the text.
EVENT = re.compile(rb'(err|warn):eventlog:ReportEventW L"([^"]*)"')


class Station:
    """scanlog.exe fed one line at a time, its events on wine's error
    stream."""

    def __init__(self, folder):
        env = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all,+eventlog",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        self.errors = error_file()
        self.process = subprocess.Popen(["wine", EXE], cwd=folder, env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors)
        self.screen = b""

    def enter(self, code, outcome):
        """Types a line and waits for what became of it on the screen."""
        self.process.stdin.write(code + b"\n")
        self.process.stdin.flush()
        end = time.monotonic() + DEADLINE
        while outcome not in self.screen:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            self.assertion(ready, "no %r on screen: %r" % (outcome, self.screen))
            chunk = os.read(self.process.stdout.fileno(), 65536)
            self.assertion(chunk, "the screen ended: %r" % self.screen)
            self.screen += chunk

    def assertion(self, holds, what):
        if not holds:
            self.process.kill()
            raise AssertionError(what)

    def events(self):
        """Ends the input; the events, as (type, text)."""
        self.process.stdin.close()
        self.process.wait(timeout=DEADLINE)
        self.process.stdout.close()
        errors = read_error_file(self.errors)
        return [(kind.decode(), text.decode()) for kind, text in EVENT.findall(errors)]


class SystemLogCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.name = time.strftime("%d-%m-%Y.txt")

    def tearDown(self):
        remove_folder(self.folder)

    def test_a_refusal_is_an_error_with_the_systems_words(self):
        os.mkdir(os.path.join(self.folder, self.name))
        station = Station(self.folder)
        station.enter(b"P1", b"nalze zalozit!")
        events = station.events()
        self.assertEqual(len(events), 1, events)
        self.assertEqual(events[0][0], "err")
        self.assertRegex(events[0][1], r"^open %s: Access (is )?denied\.$" % re.escape(self.name))

    def test_lines_written_again_are_a_warning(self):
        station = Station(self.folder)
        station.enter(b"A1", b"zapsano A1")
        with open(os.path.join(self.folder, self.name), "r+b") as day_file:
            day_file.write(b"B1\r\n")
        station.enter(b"A2", b"znovu zapsano A1")
        self.assertEqual(station.events(), [
            ("warn", "write again %s: another station wrote over or cut off 1 of its lines"
             % self.name)])


if __name__ == "__main__":
    unittest.main()
