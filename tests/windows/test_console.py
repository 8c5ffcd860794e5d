"""The program at a console: keys, echo, editing, code pages and the ways
it ends, on the screen an operator sees."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from wine_session import DEADLINE, BANNER, DUPLICATE, Console, make_folder, remove_folder, stored

INVALID = "! Neplatny znak. Ignoruje se !"

LINE_INPUT = 0x0002
ECHO_INPUT = 0x0004
QUICK_EDIT = 0x0040
EXTENDED_FLAGS = 0x0080
VT_PROCESSING = 0x0004  # of the output mode

LOCALES = None  # compiled locales, for wine's code page and the tty's UTF-8


def setUpModule():
    global LOCALES
    LOCALES = tempfile.mkdtemp(prefix="scanlog-locales-")
    for name in ("cs_CZ", "ja_JP"):
        subprocess.run(["localedef", "-i", name, "-f", "UTF-8",
                        os.path.join(LOCALES, name + ".UTF-8")], check=True)


def tearDownModule():
    shutil.rmtree(LOCALES, ignore_errors=True)


def locale_environment(name):
    env = dict(os.environ)
    for variable in [v for v in env if v.startswith("LC_")]:
        del env[variable]
    env.update(LOCPATH=LOCALES, LANG=name, LC_ALL=name)
    return env


class ConsoleCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.console = None

    def tearDown(self):
        if self.console:
            self.console.close()
        remove_folder(self.folder)

    def start(self, **options):
        if self.console:
            self.console.close()
        self.console = Console(self.folder, **options)
        self.console.wait_rows("Kod:")
        return self.console

    def fresh_start(self, **options):
        if self.console:
            self.console.close()
            self.console = None
        remove_folder(self.folder)
        self.folder = make_folder()
        return self.start(**options)

    def enter(self, shown):
        """Enter, then the confirmation of the entry that the row shows."""
        c = self.console
        c.keys("Enter")
        c.wait_rows("Kod: " + shown, "HH:MM:SS zapsano " + shown + " do DAY", "Kod:")

    def test_a_session_shows_the_operators_screen(self):
        c = self.start()
        c.type("859")
        self.enter("859")
        c.type("859")
        c.keys("Enter")
        c.wait_rows("Kod: 859", "HH:MM:SS " + DUPLICATE, "Kod:")
        c.keys("Enter")
        c.wait_rows("Kod:", "HH:MM:SS Kod:")
        c.type("860")
        c.keys("Enter")
        c.wait_rows("HH:MM:SS Kod: 860", "HH:MM:SS zapsano 860 do DAY", "Kod:")
        self.assertTrue(c.shows_rows([
            BANNER, "", "Kod: 859", "HH:MM:SS zapsano 859 do DAY",
            "Kod: 859", "HH:MM:SS " + DUPLICATE,
            "Kod:", "HH:MM:SS Kod: 860", "HH:MM:SS zapsano 860 do DAY", "Kod:"]), c.screen())
        self.assertEqual(stored(self.folder), b"859\r\n860\r\n")

    def test_editing_and_keys_without_a_character(self):
        cases = [
            # (steps, as the row shows the entry, as stored)
            ([("type", "12x"), ("keys", "BSpace")], "12", b"12"),
            ([("type", "45"), ("keys", "BSpace", "BSpace", "BSpace"), ("type", "6")], "6", b"6"),
            ([("type", "1"), ("keys", "Up", "Left", "F1", "Home", "DC", "PageUp", "Escape"),
              ("type", "2")], "12", b"12"),
            ([("bytes", b"0\x1d1\x04\t9")], "0^]1^D^I9", b"0\x1d1\x04\t9"),
            # The terminal under wine treats Ctrl+Z itself; typed alone, it
            # must leave the line as it was.
            ([("type", "7"), ("wait", "Kod: 7"), ("bytes", b"\x1a"), ("type", "8")], "78", b"78"),
        ]
        c = self.start(rows=40)
        expected = b""
        for steps, shown, entry in cases:
            with self.subTest(shown):
                for step in steps:
                    if step[0] == "wait":
                        c.wait_rows(step[1])
                    else:
                        getattr(c, step[0])(*step[1:])
                self.enter(shown)
                expected += entry + b"\r\n"
        self.assertEqual(stored(self.folder), expected)

    def test_at_most_254_bytes_are_kept_and_echoed(self):
        c = self.start(columns=300)
        c.type("x" * 260)
        self.enter("x" * 254)
        self.assertEqual(stored(self.folder), b"x" * 254 + b"\r\n")

    # On 5 rows the screen scrolls under the echo.
    def test_backspace_erases_on_the_row_above(self):
        for rows in (12, 5):
            with self.subTest(rows=rows):
                c = self.fresh_start(columns=20, rows=rows)
                c.type("abcdefghijklmno")  # fills the row exactly
                c.type("pq")
                c.wait_rows("Kod: abcdefghijklmno", "pq")
                c.keys("BSpace", "BSpace")
                c.wait_rows("Kod: abcdefghijklmno", "")
                c.keys("BSpace")
                c.wait_rows("Kod: abcdefghijklmn", "")
                c.type("XY")
                c.wait_rows("Kod: abcdefghijklmnX", "Y")
                c.keys("Enter")
                c.wait_rows("Y", "HH:MM:SS zapsano abc")

    def test_a_caret_form_split_over_two_rows_is_erased_whole(self):
        for rows in (12, 5):
            with self.subTest(rows=rows):
                c = self.fresh_start(columns=20, rows=rows)
                c.type("abcdefghijklmn")  # leaves one column on the row
                c.keys("C-]")
                c.wait_rows("Kod: abcdefghijklmn^", "]")
                c.keys("BSpace")
                c.wait_rows("Kod: abcdefghijklmn", "")
                c.type("Z")
                c.keys("Enter")
                # A full row already moved the cursor on: no empty row.
                c.wait_rows("Kod: abcdefghijklmnZ", "HH:MM:SS zapsano abc")
                self.assertEqual(stored(self.folder), b"abcdefghijklmnZ\r\n")

    def test_keys_typed_during_the_alert_are_kept(self):
        c = self.start()
        c.bytes(b"859\r859\r")
        # The refusal is on screen as the alert begins; its wait is a second.
        c.wait_rows("Kod: 859", "HH:MM:SS " + DUPLICATE)
        c.bytes(b"860\r")
        c.wait_rows("HH:MM:SS " + DUPLICATE, "Kod: 860", "HH:MM:SS zapsano 860 do DAY", "Kod:")
        self.assertEqual(stored(self.folder), b"859\r\n860\r\n")

    def test_keys_typed_before_the_program_is_ready_are_kept(self):
        c = Console(self.folder)
        self.console = c
        c.bytes(b"859\r")
        c.wait_rows("Kod: 859", "HH:MM:SS zapsano 859 do DAY", "Kod:")
        self.assertEqual(stored(self.folder), b"859\r\n")

    def test_characters_are_bytes_of_the_ansi_code_page(self):
        cases = [
            # (locale, typed, row, day file)
            ("cs_CZ.UTF-8", "ř-é", "ř-é", b"\xf8-\xe9"),
            # One byte each in the code page, though two in UTF-8: all fit.
            ("cs_CZ.UTF-8", "y" * 252 + "řéz", "y" * 252 + "řé", b"y" * 252 + b"\xf8\xe9"),
            ("ja_JP.UTF-8", "a日b", "a日b", b"a\x93\xfab"),
            # A double-byte character that does not fit is left out whole,
            # and the line is full from then on.
            ("ja_JP.UTF-8", "y" * 253 + "日z", "y" * 253, b"y" * 253),
        ]
        for name, typed, shown, entry in cases:
            with self.subTest(name=name, shown=shown[-4:]):
                self.fresh_start(columns=300, env=locale_environment(name))
                self.console.type(typed)
                self.enter(shown)
                self.assertEqual(stored(self.folder), entry + b"\r\n")

    # Never stored as the code page's default character, which would be a
    # code never typed (best fit would store a look-alike: ‹ for ←, Y for
    # ¥); and the refused line is not the line before for the duplicate
    # rule.
    def test_a_character_the_code_page_lacks_refuses_the_code(self):
        c = self.start(rows=40, env=locale_environment("cs_CZ.UTF-8"))
        steps = [
            # (typed, as the row shows it, what follows the time stamp)
            ("à1", "?1", INVALID),
            ("ø1", "?1", INVALID),
            ("?1", "?1", "zapsano ?1 do DAY"),
            ("←¥ñ", "???", INVALID),
            ("?1", "?1", DUPLICATE),
        ]
        rows = []
        for typed, shown, answer in steps:
            c.type(typed)
            c.keys("Enter")
            rows += ["Kod: " + shown, "HH:MM:SS " + answer]
        # Taken back, it is no longer in the code.
        c.type("日")
        c.keys("BSpace")
        c.type("2")
        c.keys("Enter")
        c.wait_rows(*(rows + ["Kod: 2", "HH:MM:SS zapsano 2 do DAY", "Kod:"]))
        self.assertEqual(stored(self.folder), b"?1\r\n2\r\n")

    def test_quickedit_is_off_while_the_keyboard_is_read(self):
        c = self.start()
        keys, screen = c.modes(c.program)
        # The QuickEdit bit counts only with the extended flags.
        self.assertEqual(keys & (EXTENDED_FLAGS | QUICK_EDIT), EXTENDED_FLAGS, hex(keys))
        self.assertEqual(keys & (LINE_INPUT | ECHO_INPUT), 0, hex(keys))
        self.assertEqual(screen & VT_PROCESSING, 0, hex(screen))
        # Keys still arrive in that mode.
        c.type("859")
        self.enter("859")

    def test_the_window_title_names_the_folder_of_the_day_files(self):
        c = self.start()
        title = c.probe(c.program, "title")
        self.assertEqual(title, ["title scanlog - Z:" + self.folder.replace("/", "\\")])

    # A keyboard never ends the program (Ctrl+C ends it the system's way),
    # so a normal end with the console still there is one of piped input
    # at a console left with VT processing on by a program before.
    def test_the_console_is_given_back_as_it_was_found(self):
        c = self.start_shell()
        c.probe(c.shell, "outmode=%x" % 0x7)
        found = c.modes(c.shell)
        self.assertTrue(found[1] & VT_PROCESSING, hex(found[1]))
        with open(os.path.join(self.folder, "codes.in"), "wb") as f:
            f.write(b"859\r\n")
        c.type("scanlog.exe <codes.in")
        c.keys("Enter")
        c.wait_rows("HH:MM:SS zapsano 859 do DAY", "Kod:", "", self.prompt())
        self.assertEqual(c.modes(c.shell), found)

        c.type("scanlog.exe")
        c.keys("Enter")
        c.wait_rows(self.prompt() + "scanlog.exe", BANNER, "", "Kod:")
        keys, screen = c.modes(c.program)
        self.assertEqual(screen, found[1] & ~VT_PROCESSING)
        self.assertEqual(keys & (EXTENDED_FLAGS | QUICK_EDIT), EXTENDED_FLAGS, hex(keys))

    # A shell that ignores Ctrl+C, as cmd.exe does, goes on in the same
    # console: it must get its line input, echo, QuickEdit and title back,
    # and its next output a row of its own after the half-typed code. (Wine
    # cannot send Ctrl+Break to a console: GenerateConsoleCtrlEvent fails
    # there for it, and the terminal has no key for it.)
    def test_ctrl_c_gives_the_shell_its_console_back(self):
        shutil.copy(os.environ["SCANLOG_EXE"], os.path.join(self.folder, "station.exe"))
        c = Console(self.folder, exe=os.environ["SCANLOG_CONSOLE_PROBE"],
                    arguments=["run", ".shell.out", "station.exe", "%x" % 0x7])
        self.console = c
        c.wait_rows("Kod:")
        during = c.modes(os.path.basename(self.folder) + "\\station.exe")
        c.type("45")
        c.wait_rows("Kod: 45")
        c.keys("C-c")
        self.assertEqual(c.wait_exit(), 0)
        with open(os.path.join(self.folder, ".shell.out")) as f:
            answer = [line.split() for line in f.read().split("\n")[:-1]]
        # (wine's own end by Ctrl+C has exit code 0, where Windows has
        # 0xC000013A; the program's end is in the answer either way)
        before, after, screen = answer[:3], answer[4:7], answer[7:]
        self.assertEqual(answer[3][0], "exit")
        # "cursor X Y", then the rows from row 0: the one above the cursor.
        self.assertEqual(screen[0][1], "0")
        self.assertEqual(screen[int(screen[0][2])], ["Kod:", "45"])
        self.assertEqual(stored(self.folder), b"")
        self.assertNotEqual([int(during[0]), int(during[1])],
                            [int(before[0][1], 16), int(before[1][1], 16)])
        self.assertEqual(after, before)
        self.assertEqual(before[1], ["output", "0x00000007"])

    def start_shell(self):
        self.console = Console(self.folder, shell=True)
        self.console.wait_rows(self.prompt())
        return self.console

    def prompt(self):
        """cmd.exe's prompt in the working folder, drive Z: being /."""
        return "Z:" + self.folder.replace("/", "\\") + ">"

    def test_ctrl_c_ends_the_program_and_stores_nothing(self):
        c = self.start()
        c.type("45")
        c.wait_rows("Kod: 45")
        c.keys("C-c")
        c.wait_exit()
        self.assertEqual(stored(self.folder), b"")

    # While the station looks after its lines, Ctrl+C ends its input first:
    # a line written over in place since its last look is written again
    # before it goes.
    def test_ctrl_c_mends_a_line_written_over_first(self):
        c = self.start()
        for code in ("A1", "A2", "A3"):
            c.type(code)
            self.enter(code)
        names = [n for n in os.listdir(self.folder) if n.endswith(".txt")]
        with open(os.path.join(self.folder, names[0]), "r+b") as day:
            day.seek(4)
            day.write(b"B2")
        c.keys("C-c")
        c.wait_exit()
        self.assertEqual(stored(self.folder), b"A1\r\nB2\r\nA3\r\nA2\r\n")

    def test_a_terminal_that_goes_away_ends_the_program(self):
        self.start()
        self.console.close()
        self.console = None
        end = time.monotonic() + DEADLINE
        while self.processes_in_folder():
            self.assertLess(time.monotonic(), end, "scanlog.exe still runs")
            time.sleep(0.1)

    def processes_in_folder(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/cwd" % pid) == self.folder:
                    found.append(pid)
            except OSError:
                pass
        return found


if __name__ == "__main__":
    unittest.main(verbosity=2)
