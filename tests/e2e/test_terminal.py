"""The program at a terminal: the operator's screen, the keys, the modes."""
import os
import signal
import sys
import termios
import time
import unittest

from scanlog_session import (BANNER, DEADLINE, DUPLICATE, PROGRAM, Terminal,
                             fixed_clock_environment, make_folder, read_bytes, remove_folder,
                             set_clock)

DAY = "05-03-2014.txt"
# Written on the terminal by the test itself, after everything the program
# wrote before it.
MARK = b"\x00mark\x00"


def child_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def signal_pending(pid, number):
    with open("/proc/%d/status" % pid) as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd", "ShdPnd"))]
    return any(mask >> (number - 1) & 1 for mask in masks)


def wait_until(test, what):
    end = time.monotonic() + DEADLINE
    while not test():
        if time.monotonic() > end:
            raise AssertionError("no " + what)
        time.sleep(0.01)


class TerminalCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.terminal = None

    def tearDown(self):
        if self.terminal:
            self.terminal.close()
        remove_folder(self.folder)

    def start(self, moment="2014-03-05 10:15:03", **size):
        env = fixed_clock_environment(self.folder, moment)
        env["LC_ALL"] = "C"
        self.terminal = Terminal(self.folder, env=env, **size)
        self.terminal.expect(BANNER + b"Kod: ")
        return self.terminal

    def stored(self):
        return read_bytes(os.path.join(self.folder, DAY))

    def test_example_run_shows_the_operators_screen(self):
        t = self.start()
        t.type(b"859\r")
        t.expect(b"zapsano 859 do 05-03-2014.txt\r\nKod: ")
        set_clock(self.folder, "2014-03-05 10:15:09")
        t.type(b"859\r")
        t.expect(DUPLICATE + b"\a")
        t.expect(b"Kod: ")
        set_clock(self.folder, "2014-03-05 10:15:20")
        t.type(b"\r")
        t.expect(b"10:15:20 Kod: ")
        set_clock(self.folder, "2014-03-05 10:15:25")
        t.type(b"859\r")
        t.expect(b"10:15:25 zapsano 859 do 05-03-2014.txt\r\nKod: ")
        self.assertEqual(t.screen, BANNER
                         + b"Kod: 859\r\n10:15:03 zapsano 859 do 05-03-2014.txt\r\n"
                         + b"Kod: 859\r\n10:15:09 ! Duplicitni udaj. Ignoruje se !\r\n\a"
                         + b"Kod: \r\n10:15:20 "
                         + b"Kod: 859\r\n10:15:25 zapsano 859 do 05-03-2014.txt\r\nKod: ")
        self.assertEqual(self.stored(), b"859\r\n859\r\n")

    def test_editing_keys(self):
        cases = [
            # (keys, entry stored, what the echo shows)
            (b"12x\x7f3\r", b"123", b"12x\b \b3\r\n"),
            (b"45\x08\x086\r", b"6", b"45\b \b\b \b6\r\n"),
            (b"\x7f7\r", b"7", b"7\r\n"),
            (b"1\x1b[A2\x1bOP3\x1b[15~4\x1b[1;5C5\x1b[[A6\r", b"123456", b"123456\r\n"),
            (b"4\x1a5\r", b"45", b"45\r\n"),
            (b"01\x1d21\x1e\x04\t9\r", b"01\x1d21\x1e\x04\t9", b"01^]21^^^D^I9\r\n"),
            (b"a\xc3\xa9\x7f\xc3\xa1\r", b"a\xc3\xa1", b"a\xc3\xa9\b \b\xc3\xa1\r\n"),
            # No locale set: UTF-8, where EC B9 is no character but two
            # bytes, each shown as U+FFFD, and Backspace takes back one.
            (b"\xec\xb9\x7ff\r", b"\xecf", b"\xef\xbf\xbd\xef\xbf\xbd\b \bf\r\n"),
            (b"CR\r\nLF\n", b"CR\r\nLF", b"CR\r\n"),
        ]
        t = self.start()
        expected_file = b""
        for keys, entry, echo in cases:
            t.type(keys)
            t.expect(echo)
            t.expect(b"zapsano " + entry.replace(b"\r\n", b"").replace(b"\x1d", b"^]")
                     .replace(b"\x1e", b"^^").replace(b"\x04", b"^D").replace(b"\t", b"^I")
                     .replace(b"\xec", b"\xef\xbf\xbd")
                     if b"\r\n" not in entry else b"zapsano CR do")
            expected_file += entry + b"\r\n"
        t.expect(b"zapsano LF do")
        # An LF right after a CR is the same Enter: no empty line in between.
        self.assertNotIn(b"\r\n10:15:03 Kod: ", t.screen)
        self.assertEqual(self.stored(), expected_file)
        for raw in (b"\x1d", b"\x1e", b"\x04", b"\t", b"\x1b"):
            self.assertNotIn(raw, t.screen)

    def test_lone_escape_does_not_swallow_the_scan_after_it(self):
        t = self.start()
        t.type(b"\x1b")
        time.sleep(0.3)  # the operator's pause before the next scan
        t.type(b"[859\r")
        t.expect(b"zapsano [859 do")
        self.assertEqual(self.stored(), b"[859\r\n")

    def test_at_most_254_bytes_are_kept_and_echoed(self):
        t = self.start(columns=400)  # one screen row, so the echo is one run
        t.type(b"x" * 260 + b"\r")
        t.expect(b" do 05-03-2014.txt\r\nKod: ")
        self.assertEqual(t.screen, BANNER + b"Kod: " + b"x" * 254 + b"\r\n10:15:03 zapsano "
                         + b"x" * 254 + b" do 05-03-2014.txt\r\nKod: ")
        self.assertEqual(self.stored(), b"x" * 254 + b"\r\n")

    def test_a_character_that_does_not_fit_fills_the_line(self):
        t = self.start(columns=400)  # one screen row, so the echo is one run
        t.type(b"a" * 252 + "€bc".encode() + b"\r")
        t.expect(b"a" * 252 + b"\r\n10:15:03 zapsano " + b"a" * 252 + b" do")
        self.assertEqual(self.stored(), b"a" * 252 + b"\r\n")

    def test_a_c1_control_in_a_code_cannot_drive_the_terminal(self):
        t = self.start()
        t.type(b"X\x9b2JY\r")
        t.expect(b"XM-^[2JY\r\n10:15:03 zapsano XM-^[2JY do 05-03-2014.txt\r\n")
        self.assertNotIn(b"\x9b", t.screen)
        self.assertEqual(self.stored(), b"X\x9b2JY\r\n")

    def test_keys_typed_during_the_alert_are_kept(self):
        t = self.start()
        t.type(b"859\r859\r860\r")
        t.expect(DUPLICATE + b"\a")
        t.expect(b"Kod: 860\r\n10:15:03 zapsano 860 do")
        self.assertEqual(self.stored(), b"859\r\n860\r\n")

    def test_keys_typed_before_the_start_are_kept(self):
        env = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")
        self.terminal = Terminal(self.folder, env=env)
        self.terminal.type(b"859\r")
        self.terminal.expect(b"zapsano 859 do")
        self.assertEqual(self.stored(), b"859\r\n")

    def test_rescan_after_a_failure_is_stored(self):
        day_path = os.path.join(self.folder, DAY)
        os.mkdir(day_path)  # stands in for a file the program cannot open
        t = self.start()
        t.type(b"859\r")
        t.expect(b"10:15:03 Soubor 05-03-2014.txt nalze zalozit!\r\n\a")
        t.expect(b"Kod: ")
        os.rmdir(day_path)
        t.type(b"859\r")
        t.expect(b"zapsano 859 do 05-03-2014.txt\r\nKod: ")
        self.assertEqual(self.stored(), b"859\r\n")

    # A code another station's resent write went over is written again a
    # few seconds after the last entry, also once a code typed meanwhile
    # was erased again; never while one stands half-typed.
    def test_the_quiet_look_runs_while_the_row_is_erased_back_to_empty(self):
        t = self.start()
        t.type(b"A1\r")
        t.expect(b"zapsano A1 do")
        t.type(b"A2\r")
        t.expect(b"zapsano A2 do 05-03-2014.txt\r\nKod: ")
        t.type(b"xy\x7f\x7f")
        t.expect(b"xy\b \b\b \b")
        with open(os.path.join(self.folder, DAY), "r+b") as day_file:
            day_file.write(b"B1\r\n")
        t.expect(b"\r\n10:15:03 znovu zapsano A1 do 05-03-2014.txt\r\nKod: ", deadline=15)
        t.type(b"A3\r")
        t.expect(b"zapsano A3 do")
        self.assertEqual(self.stored(), b"B1\r\nA2\r\nA1\r\nA3\r\n")

    # Ctrl+Z never suspends the station, and Ctrl+S never freezes its
    # screen (the terminal's flow control is off): it is a byte of the code.
    def test_ctrl_z_and_ctrl_s_never_stop_the_station(self):
        for name, key, stored in (("Ctrl+Z", b"\x1a", b"1"), ("Ctrl+S", b"\x13", b"^S1")):
            with self.subTest(name):
                t = self.start()
                t.type(key)
                t.type(b"1\r")
                t.expect(b"zapsano " + stored + b" do")
                self.assertIsNone(t.process.poll())
                t.close()
                self.terminal = None

    # The shell's prompt then starts a row of its own, and the shell sees
    # the signal in the exit status.
    def test_terminal_is_restored_on_every_way_out(self):
        ways = [
            # (name, keys before the end, what the screen shows by then, end, signal)
            ("Ctrl+C", b"12", b"Kod: 12", lambda t: t.type(b"\x03"), signal.SIGINT),
            ("Ctrl+\\", b"12", b"Kod: 12", lambda t: t.type(b"\x1c"), signal.SIGQUIT),
            ("SIGTERM", b"12", b"Kod: 12", lambda t: t.process.send_signal(signal.SIGTERM),
             signal.SIGTERM),
            ("SIGHUP", b"12", b"Kod: 12", lambda t: t.process.send_signal(signal.SIGHUP),
             signal.SIGHUP),
            # During the alert's second: a station that looks after its
            # lines ends its input, so the next prompt comes, its row is
            # ended, and the last look finds nothing to write again.
            ("SIGTERM in the alert", b"859\r859\r", DUPLICATE + b"\a",
             lambda t: t.process.send_signal(signal.SIGTERM), signal.SIGTERM),
        ]
        for name, keys, shown, end, how in ways:
            with self.subTest(name):
                in_row = shown.startswith(b"Kod")
                shown_then, after = self.end_after(keys, shown[-len(keys):] if in_row else shown,
                                                   end, how)
                # A station that looks after lines ends its input at the
                # signal: in the alert's second the next prompt still comes,
                # and its row is ended. A loaded machine can end the alert
                # before the signal comes, with that prompt on the screen.
                ends_row = shown_then.rstrip(b"\a").endswith(b"\n")
                self.assertEqual(after, b"Kod: \r\n" if ends_row else b"\r\n",
                                 "after %r" % shown_then[-60:])

    def end_after(self, keys, shown, end, how):
        """Ends the program once `shown` is on screen: the screen at that
        moment, and what the program wrote after."""
        t = self.start()
        before = t.saved_mode
        self.assertFalse(t.mode()[3] & termios.ICANON, "raw mode was never entered")
        t.type(keys)
        t.expect(shown)
        # Held still, so that what it has written by the end is known: all
        # of it is on the screen once a mark written after it is.
        t.process.send_signal(signal.SIGSTOP)
        wait_until(lambda: process_state(t.process.pid) == "T", "stop")
        os.write(t.slave, MARK)
        t.expect(MARK)
        t.screen = t.screen[:-len(MARK)]
        shown_then = t.screen
        t.seen = len(t.screen)
        end(t)
        # A typed Ctrl+C reaches the terminal's line discipline a moment
        # later; continued before it, the program would redraw its row.
        wait_until(lambda: signal_pending(t.process.pid, how), "pending signal")
        t.process.send_signal(signal.SIGCONT)
        self.assertEqual(t.wait_exit(), -how)
        # Everything it wrote is in the terminal's buffer by now.
        while t._read_some(0):
            pass
        self.assertEqual(t.mode(), before)
        t.close()
        self.terminal = None
        return shown_then, t.screen[t.seen:]

    def test_signals_ignored_by_the_parent_stay_ignored(self):
        ways = [
            ("INT", lambda t: t.type(b"\x03")),
            ("QUIT", lambda t: t.type(b"\x1c")),
            ("TERM", lambda t: t.process.send_signal(signal.SIGTERM)),
            ("HUP", lambda t: t.process.send_signal(signal.SIGHUP)),
        ]
        env = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")
        for name, send in ways:
            with self.subTest(name):
                # A kiosk script's way of keeping the station up.
                t = Terminal(self.folder, env=env, command=[
                    "sh", "-c", "trap '' %s; exec \"$0\"" % name, PROGRAM])
                self.terminal = t
                t.expect(BANNER + b"Kod: ")
                t.type(b"1")
                t.expect(b"1")
                send(t)
                t.type(b"2\r")
                t.expect(b"zapsano 12 do")
                self.assertIsNone(t.process.poll())
                t.close()
                self.terminal = None
        self.assertEqual(self.stored(), b"12\r\n" * len(ways))

    def test_a_stop_gives_the_terminal_back_and_continuing_takes_raw_mode_again(self):
        # The parent stays in the session but leaves the terminal alone, so
        # the mode seen while stopped is the program's doing.
        parent = ("import os, signal, sys\n"
                  "pid = os.fork()\n"
                  "if pid == 0:\n"
                  "    os.setpgid(0, 0)\n"
                  "    signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
                  "    os.tcsetpgrp(0, os.getpid())\n"
                  "    signal.signal(signal.SIGTTOU, signal.SIG_DFL)\n"
                  "    os.execv(sys.argv[1], sys.argv[1:])\n"
                  "os.waitpid(pid, 0)\n")
        env = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")
        t = Terminal(self.folder, env=env, command=[sys.executable, "-c", parent, PROGRAM])
        self.terminal = t
        t.expect(BANNER + b"Kod: ")
        t.type(b"ab")
        t.expect(b"ab")
        program = child_of(t.process.pid)
        os.kill(program, signal.SIGTSTP)
        wait_until(lambda: process_state(program) == "T", "the program to stop")
        self.assertEqual(t.mode(), t.saved_mode)
        os.kill(program, signal.SIGCONT)
        wait_until(lambda: not t.mode()[3] & termios.ICANON, "raw mode after continuing")
        # The row drawn again in its place: nothing else wrote on it.
        t.expect(b"\rKod: ab")
        t.type(b"12\x7f3\r")
        t.expect(b"12\b \b3\r\n10:15:03 zapsano ab13 do")
        self.assertEqual(self.stored(), b"ab13\r\n")

    def test_fg_in_an_interactive_shell_gives_raw_mode_back(self):
        env = fixed_clock_environment(self.folder, "2014-03-05 10:15:03")
        env.update(PS1="$ ", SCANLOG=PROGRAM)
        t = Terminal(self.folder, env=env, command=["bash", "--norc", "--noprofile", "-i"])
        self.terminal = t
        t.expect(b"$ ")
        t.type(b'"$SCANLOG"\r')
        t.expect(BANNER + b"Kod: ")
        # A half-typed code: after fg the shell's lines stand below it, and
        # the row is drawn again where the shell left the cursor.
        t.type(b"abcd")
        t.expect(b"abcd")
        os.kill(child_of(t.process.pid), signal.SIGTSTP)
        t.expect(b"Stopped")
        t.expect(b"$ ")
        t.type(b"fg\r")
        t.expect(b'"$SCANLOG"\r\n')
        after_fg = t.seen
        wait_until(lambda: not t.mode()[3] & termios.ICANON, "raw mode after fg")
        t.type(b"12\x7f3\r")
        t.expect(b"10:15:03 zapsano abcd13 do")
        # Our echo only: the terminal's own would add a row "13".
        self.assertEqual(t.screen[after_fg:t.seen],
                         b"\rKod: abcd12\b \b3\r\n10:15:03 zapsano abcd13 do")
        self.assertEqual(self.stored(), b"abcd13\r\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
