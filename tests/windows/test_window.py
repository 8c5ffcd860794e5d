"""scanlog.exe in wine's console window, as a Windows user has it: the keys
are X key events that wine turns into key events through the window's
keyboard layout, not a terminal's bytes. The screen is read back from the
console's own buffer by console_probe.exe.

All cases share one X display and one wine prefix of this script's own:
wine's desktop process belongs to the display it was started on, so a
prefix that other tests use without a display cannot host a window.

Two things a Windows console does cannot be seen under wine 8, so they
are not checked here: Alt with digits on the numeric keypad, which Windows
composes into one character given with the release of Alt, while wine
gives each keypad digit as a character of its own and composes nothing;
and the beep, since wine's MessageBeep rings no X bell (it plays the
system sound, and the test machine has no sound device).
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import x_display  # noqa: E402
from wine_session import (BANNER, DAY_NAME, DEADLINE, DUPLICATE, EXE, STAMP_TEXT,  # noqa: E402
                          WINE_RUN, Console, make_folder, remove_folder, stored)

PROBE = os.environ.get("SCANLOG_CONSOLE_PROBE", "")
X = None         # the display
PREFIX = None    # the wine prefix
SCRATCH = None   # the probe's answers, the registry files, the locales
BURST_DEADLINE = 180.0


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(*command, env=None):
    subprocess.run([WINE_RUN, PREFIX] + list(command), env=env or X.env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=300)


def set_up(display):
    global X, PREFIX, SCRATCH
    X = display
    SCRATCH = tempfile.mkdtemp(prefix="scanlog-window-")
    PREFIX = os.path.join(SCRATCH, "prefix")
    wine("wineboot", "-i")
    subprocess.run(["localedef", "-i", "cs_CZ", "-f", "UTF-8",
                    os.path.join(SCRATCH, "cs_CZ.UTF-8")], check=True)


def tear_down():
    if PREFIX:
        env = dict(os.environ, WINEPREFIX=PREFIX)
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL, timeout=60)
    if SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def czech_environment():
    env = {k: v for k, v in X.env.items() if not k.startswith("LC_")}
    env.update(LOCPATH=SCRATCH, LANG="cs_CZ.UTF-8", LC_ALL="cs_CZ.UTF-8")
    return env


def probe(*requests):
    """The probe's answer as lines, or None while it cannot answer."""
    answer = os.path.join(SCRATCH, "probe.txt")
    if os.path.exists(answer):
        os.unlink(answer)
    done = subprocess.run([WINE_RUN, PREFIX, PROBE, "scanlog.exe", windows_path(answer)]
                          + list(requests), env=X.env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE)
    if done.returncode != 0 or not os.path.exists(answer):
        return None
    with open(answer, encoding="utf-8") as f:
        return f.read().split("\n")


class Window(Console):
    """scanlog.exe in a console window of its own, the only one running.
    Rows are the console's screen buffer; keys go to the focused window."""

    def __init__(self, folder, columns=80, rows=25, buffer_rows=None, env=None,
                 windows_folder=None):
        self.folder = folder
        # Every console of this prefix takes the defaults of HKCU\Console.
        settings = os.path.join(SCRATCH, "console.reg")
        with open(settings, "w") as f:
            f.write("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Console]\r\n"
                    '"WindowSize"=dword:%08x\r\n"ScreenBufferSize"=dword:%08x\r\n'
                    % (rows << 16 | columns, (buffer_rows or rows) << 16 | columns))
        wine("regedit", "/s", windows_path(settings))
        self.process = X.start([WINE_RUN, PREFIX, "wineconsole", EXE], cwd=folder,
                               env=env or X.env)
        # The title names the folder the codes go to, as "Start in" set it.
        self.window = X.window(name="^scanlog - %s$" % re.escape(
            windows_folder or windows_path(folder)))

    def keys(self, *keys):
        X.key(*keys)

    def type(self, text, delay=None):
        X.type(text, delay=delay)

    def screen(self):
        answer = probe("screen")
        return [row.rstrip() for row in answer[1:]] if answer else []

    def running(self):
        return probe("list") != [""]

    def close(self):
        if self.running():
            X.close_window(self.window)
        x_display.wait_until(lambda: not self.running(), "end of scanlog.exe")


def entries_on_screen(rows):
    """(echoed code, "stored" or "refused") for each Enter shown that had
    an outcome, read from rows of a screen wide enough for every code."""
    found = []
    for echo, outcome in zip(rows, rows[1:]):
        if not echo.startswith("Kod: "):
            continue
        code = echo[len("Kod: "):]
        outcome = STAMP_TEXT.sub("", outcome, count=1)
        if outcome == DUPLICATE:
            found.append((code, "refused"))
        elif DAY_NAME.sub("DAY", outcome) == "zapsano %s do DAY" % code:
            found.append((code, "stored"))
    return found


def distinct_codes(count, seed):
    """Codes of 20 to 40 characters a US keyboard types without dead keys."""
    chosen = random.Random(seed)
    symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./"
    codes = []
    while len(codes) < count:
        code = "".join(chosen.choice(symbols) for _ in range(chosen.randint(20, 40)))
        if code not in codes:
            codes.append(code)
    return codes


def day_file_lines(folder):
    return stored(folder).split(b"\r\n")


class WindowCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.console = None

    def tearDown(self):
        if self.console:
            self.console.close()
        X.layout("us")
        remove_folder(self.folder)

    def start(self, **options):
        if self.console:
            self.console.close()
            remove_folder(self.folder)
            self.folder = make_folder()
        self.console = Window(self.folder, **options)
        self.console.wait_rows("Kod:")
        return self.console

    def test_the_readme_example(self):
        c = self.start()
        for typed, rows in [
                ("859", ["Kod: 859", "HH:MM:SS zapsano 859 do DAY", "Kod:"]),
                ("859", ["Kod: 859", "HH:MM:SS " + DUPLICATE, "Kod:"]),
                ("", ["Kod:", "HH:MM:SS Kod:"]),
                ("859", ["HH:MM:SS Kod: 859", "HH:MM:SS zapsano 859 do DAY", "Kod:"])]:
            if typed:
                c.type(typed)
            c.keys("Return")
            c.wait_rows(*rows)
        shown = [DAY_NAME.sub("DAY", STAMP_TEXT.sub("HH:MM:SS ", row)) for row in c.screen()]
        self.assertEqual(shown[:9], [
            BANNER, "", "Kod: 859", "HH:MM:SS zapsano 859 do DAY",
            "Kod: 859", "HH:MM:SS " + DUPLICATE,
            "Kod:", "HH:MM:SS Kod: 859", "HH:MM:SS zapsano 859 do DAY"])
        self.assertEqual(stored(self.folder), b"859\r\n859\r\n")

    # On 5 rows the buffer scrolls under the echo.
    def test_backspace_at_the_start_of_a_wrapped_row(self):
        steps = [
            # (typed, keys, rows shown then)
            ("abcdefghijklmnopq", [], ["Kod: abcdefghijklmno", "pq"]),  # o ends the row
            ("", ["BackSpace", "BackSpace"], ["Kod: abcdefghijklmno", ""]),
            ("", ["BackSpace"], ["Kod: abcdefghijklmn", ""]),
            ("XY", [], ["Kod: abcdefghijklmnX", "Y"]),
            ("", ["Return"], ["Y", "HH:MM:SS zapsano abc"]),
        ]
        for rows in (12, 5):
            with self.subTest(rows=rows):
                c = self.start(columns=20, rows=rows)
                for typed, keys, shown in steps:
                    if typed:
                        c.type(typed)
                    if keys:
                        c.keys(*keys)
                    c.wait_rows(*shown)
                self.assertEqual(stored(self.folder), b"abcdefghijklmnXY\r\n")

    def test_keys_without_a_character_and_control_characters(self):
        c = self.start()
        c.type("1")
        # Key events with no character: none may reach the line.
        c.keys("Up", "Left", "F1", "Home", "Delete", "Prior", "Escape", "ctrl+z", "Insert",
               "End", "F12", "Right")
        c.type("2")
        # GS, RS, EOT and TAB as a reader's label carries them; Ctrl+Backspace
        # erases like Backspace.
        c.keys("ctrl+bracketright", "ctrl+shift+6", "ctrl+d", "Tab", "3", "ctrl+BackSpace", "4",
               "Return")
        c.wait_rows("Kod: 12^]^^^D^I4", "HH:MM:SS zapsano 12^]^^^D^I4 do DAY", "Kod:")
        self.assertEqual(stored(self.folder), b"12\x1d\x1e\x04\t4\r\n")

    def test_ctrl_c_ends_the_program_and_stores_nothing(self):
        c = self.start()
        c.type("45")
        c.wait_rows("Kod: 45")
        c.keys("ctrl+c")
        x_display.wait_until(lambda: not c.running(), "end of scanlog.exe")
        self.assertEqual(stored(self.folder), b"")

    def test_keys_typed_during_the_pause_are_stored_after_it(self):
        c = self.start()
        # One burst: 860 arrives while the refusal's second runs.
        c.type("859\n859\n860\n", delay=0)
        c.wait_rows("Kod: 859", "HH:MM:SS " + DUPLICATE, "Kod: 860",
                    "HH:MM:SS zapsano 860 do DAY", "Kod:")
        self.assertEqual(stored(self.folder), b"859\r\n860\r\n")

    def test_a_burst_with_repeats_at_zero_key_delay(self):
        codes = distinct_codes(300, seed=10)
        repeated = set(random.Random(11).sample(range(300), 20))
        typed = []
        for i, code in enumerate(codes):
            typed += [code, code] if i in repeated else [code]
        burst = os.path.join(SCRATCH, "burst.txt")
        with open(burst, "w") as f:
            f.write("\n".join(typed) + "\n")
        c = self.start(buffer_rows=2 * len(typed) + 10)
        X.run("xdotool", "type", "--delay", "0", "--file", burst)
        expected = [(code, "refused" if i > 0 and typed[i - 1] == code else "stored")
                    for i, code in enumerate(typed)]
        x_display.wait_until(lambda: len(entries_on_screen(c.screen())) >= len(typed),
                             "all %d entries on the screen" % len(typed), BURST_DEADLINE)
        self.assertEqual(entries_on_screen(c.screen()), expected)
        self.assertEqual(stored(self.folder), "".join(code + "\r\n" for code in codes).encode())

    def test_closing_the_window_in_the_middle_of_a_burst(self):
        codes = distinct_codes(400, seed=12)
        burst = os.path.join(SCRATCH, "burst.txt")
        with open(burst, "w") as f:
            f.write("\n".join(codes) + "\n")
        c = self.start()
        typing = X.type_file_in_background(burst)
        x_display.wait_until(lambda: len(day_file_lines(self.folder)) > 30,
                             "30 entries stored", BURST_DEADLINE)
        X.close_window(c.window)
        x_display.wait_until(lambda: not c.running(), "end of scanlog.exe")
        typing.kill()
        typing.wait()
        lines = day_file_lines(self.folder)
        self.assertEqual(lines[-1], b"", "a line without its end")
        lines = [line.decode() for line in lines[:-1]]
        self.assertEqual(lines, codes[:len(lines)])
        self.assertLess(len(lines), len(codes), "the burst ended before the close")

    def test_czech_layout_and_code_page_1250(self):
        cases = [
            # (keys, as xdotool names them, echo, bytes stored)
            (["ecaron", "scaron", "ccaron", "rcaron", "zcaron", "yacute", "aacute", "iacute",
              "eacute"], "ěščřžýáíé", b"\xec\x9a\xe8\xf8\x9e\xfd\xe1\xed\xe9"),
            (["uring", "uacute", "shift+uring", "shift+uacute"], "ůú\"/", b"\xf9\xfa\"/"),
            # AltGr (the right Alt, key code 108) with V, 3, 4, B, N.
            (["108+55", "108+12", "108+13", "108+56", "108+57"], "@#${}", b"@#${}"),
            # The dead keys right of 0: acute, and caron with Shift.
            (["21", "39", "shift+21", "40", "21", "26"], "śďé", b"\x9c\xef\xe9"),
            # The top row's key codes, as a reader set to a US layout sends
            # 1234567890, and the same with Shift, as a Czech reader does.
            (["%d" % code for code in range(10, 20)], "+ěščřžýáíé",
             b"+\xec\x9a\xe8\xf8\x9e\xfd\xe1\xed\xe9"),
            (["shift+%d" % code for code in range(10, 20)], "1234567890", b"1234567890"),
        ]
        X.layout("cz")
        c = self.start(env=czech_environment())
        for keys, shown, entry in cases:
            with self.subTest(shown=shown):
                c.keys(*keys, "Return")
                c.wait_rows("Kod: " + shown, "HH:MM:SS zapsano " + shown + " do DAY", "Kod:")
        self.assertEqual(stored(self.folder),
                         b"".join(entry + b"\r\n" for _, _, entry in cases))


if __name__ == "__main__":
    for name, value in (("SCANLOG_EXE", EXE), ("SCANLOG_WINE_RUN", WINE_RUN),
                        ("SCANLOG_CONSOLE_PROBE", PROBE)):
        if not value:
            sys.exit("%s is not set" % name)
    x_display.run_tests(set_up, tear_down)
