"""scanlog in xterm on an X server of the test's own: keys are the server's
key events (xdotool), the screen is xterm's own (its print action, bound
to a key the program never gets), and the bell is the one the X server
rings (xkb_bell_watch sees every XkbBellNotify)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import x_display  # noqa: E402
from scanlog_session import PROGRAM, make_folder, read_bytes, remove_folder  # noqa: E402

BELL_WATCH = os.environ.get("SCANLOG_BELL_WATCH", "")
BANNER = "Zapisuje udaj+Enter do TXT souboru s dnesnim datem"
DUPLICATE = "! Duplicitni udaj. Ignoruje se !"
STAMP = re.compile(r"\b\d\d:\d\d:\d\d ")
DAY_NAME = re.compile(r"\d\d-\d\d-\d\d\d\d\.txt")
TITLE = "scanlog-xterm-test"
PRINT_KEY = "ctrl+shift+F12"
X = None
SCRATCH = None


def set_up(display):
    global X, SCRATCH
    X = display
    SCRATCH = tempfile.mkdtemp(prefix="scanlog-xterm-")


def tear_down():
    if SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def day_file(folder):
    names = [n for n in os.listdir(folder) if DAY_NAME.fullmatch(n)]
    return os.path.join(folder, names[0]) if names else None


class Xterm:
    def __init__(self, folder, columns=80, rows=24, title=TITLE, looks=()):
        """`looks`: more xterm options, such as a font; `title` must be the
        only shown window of that name."""
        self.dump = os.path.join(SCRATCH, "screen")
        printer = "cat > {0}.new && mv {0}.new {0}".format(self.dump)
        self.process = X.start([
            "xterm", "-T", title, "-geometry", "%dx%d" % (columns, rows)] + list(looks) + [
            "-xrm", "XTerm*printerCommand: " + printer,
            "-xrm", "XTerm*printAttributes: 0",
            "-xrm", "XTerm*printerAutoClose: true",
            "-xrm", "XTerm*VT100.translations: #override Ctrl Shift <Key>F12: print()",
            "-e", PROGRAM], cwd=folder)
        self.window = X.window(name="^%s$" % title)

    def screen(self):
        """The rows xterm shows, each time stamp as "HH:MM:SS " and today's
        file name as DAY, a wide character as the one character it is."""
        if os.path.exists(self.dump):
            os.unlink(self.dump)
        X.key(PRINT_KEY)
        x_display.wait_until(lambda: os.path.exists(self.dump), "xterm's print of its screen")
        with open(self.dump, encoding="utf-8", errors="replace") as f:
            rows = f.read().split("\n")
        # xterm prints a wide character's second cell as U+FFFF.
        rows = [row.rstrip().replace("\uffff", "") for row in rows]
        return [DAY_NAME.sub("DAY", STAMP.sub("HH:MM:SS ", row)) for row in rows]

    def wait_rows(self, *rows):
        """Waits until `rows` stand one under the other on the screen."""
        rows = list(rows)

        def shown():
            screen = self.screen()
            return any(screen[i:i + len(rows)] == rows for i in range(len(screen)))
        try:
            x_display.wait_until(shown, "rows %r" % (rows,))
        except AssertionError as failure:
            raise AssertionError("%s; the screen shows %r" % (failure, self.screen()))

    def close(self):
        self.process.terminate()
        self.process.wait(x_display.DEADLINE)


class BellWatch:
    """The bells the server rings, in its order, from a watcher that
    listens before the first key is typed."""

    def __init__(self):
        self.process = X.start([BELL_WATCH], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.process.stdout.readline() == b"ready\n"
        self.rung = []

    def bells_until_now(self):
        """The names of the bells rung so far: all those the server rang
        before a mark of our own."""
        self.process.stdin.write(b"mark\n")
        self.process.stdin.flush()
        for line in self.process.stdout:
            name = line.decode().split()[1]
            if name == "scanlog_test_mark":
                return list(self.rung)
            self.rung.append(name)
        raise AssertionError("the bell watcher ended")

    def close(self):
        self.process.stdin.close()
        self.process.wait(x_display.DEADLINE)


class XtermCase(unittest.TestCase):
    def setUp(self):
        self.folder = make_folder()
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        remove_folder(self.folder)

    def enter(self, typed, *rows):
        if typed:
            X.type(typed)
        X.key("Return")
        self.term.wait_rows(*rows)

    def test_the_readme_example(self):
        self.term = Xterm(self.folder)
        self.term.wait_rows("Kod:")
        self.enter("859", "Kod: 859", "HH:MM:SS zapsano 859 do DAY", "Kod:")
        self.enter("859", "Kod: 859", "HH:MM:SS " + DUPLICATE, "Kod:")
        self.enter("", "Kod:", "HH:MM:SS Kod:")
        self.enter("859", "HH:MM:SS Kod: 859", "HH:MM:SS zapsano 859 do DAY", "Kod:")
        self.assertEqual(self.term.screen()[:9], [
            BANNER, "", "Kod: 859", "HH:MM:SS zapsano 859 do DAY",
            "Kod: 859", "HH:MM:SS " + DUPLICATE,
            "Kod:", "HH:MM:SS Kod: 859", "HH:MM:SS zapsano 859 do DAY"])
        self.assertEqual(read_bytes(day_file(self.folder)), b"859\r\n859\r\n")

    # xterm cuts rows when its window gets narrower and never joins them
    # again: the row is drawn again below at the new width, where
    # Backspace goes on.
    def test_a_window_made_narrower_mid_row(self):
        letters = "abcdefghijklmnopqrstuvwxyz" * 3
        cases = [
            # (letters typed, Backspaces after the resize, typed then, entry)
            (60, 0, "", letters[:60]),
            (70, 30, "u", letters[:40] + "u"),
        ]
        for typed, erased, then, entry in cases:
            with self.subTest(typed=typed, erased=erased):
                self.term = Xterm(self.folder)
                self.term.wait_rows("Kod:")
                X.type(letters[:typed])
                self.term.wait_rows("Kod: " + letters[:typed])
                X.run("xdotool", "windowsize", "--usehints", self.term.window, "40", "24")
                self.term.wait_rows("Kod: " + letters[:35], letters[35:typed])
                if erased:
                    X.key(*["BackSpace"] * erased)
                self.enter(then, "Kod: " + entry[:35], entry[35:], "HH:MM:SS zapsano " + entry[:23])
                self.assertEqual(read_bytes(day_file(self.folder)).split(b"\r\n")[-2],
                                 entry.encode())
                self.term.close()
                self.term = None

    # An xterm that gives East Asian ambiguous characters two cells, where
    # the locale's table gives one: erased, such a character leaves no
    # blank cell behind on the row.
    def test_a_character_of_disputed_width_erased(self):
        # A key of its own for the omega: xdotool's mapping of a character
        # the layout lacks can lose it on a loaded machine.
        X.run("xmodmap", "-e", "keycode 255 = Greek_omega")
        self.term = Xterm(self.folder, looks=["-u8", "-cjk_width"])
        self.term.wait_rows("Kod:")
        X.key("x", "255", "y")
        self.term.wait_rows("Kod: x\u03c9y")
        X.key("BackSpace", "BackSpace")
        self.enter("z", "Kod: xz", "HH:MM:SS zapsano xz do DAY")
        self.assertEqual(read_bytes(day_file(self.folder)), b"xz\r\n")

    def test_the_server_rings_the_bell_on_a_refusal_only(self):
        bells = BellWatch()
        try:
            self.term = Xterm(self.folder)
            self.term.wait_rows("Kod:")
            cases = [
                # (typed, what the row after the echo shows, bells rung by then)
                ("859", "zapsano 859 do DAY", 0),
                ("859", DUPLICATE, 1),
                ("860", "zapsano 860 do DAY", 1),
                # The day file made a folder: it cannot be opened.
                ("861", "Soubor DAY nalze zalozit!", 2),
            ]
            for typed, outcome, rung in cases:
                with self.subTest(typed=typed, outcome=outcome):
                    if typed == "861":
                        path = day_file(self.folder)
                        os.rename(path, os.path.join(self.folder, "kept"))
                        os.mkdir(path)
                    self.enter(typed, "Kod: " + typed, "HH:MM:SS " + outcome, "Kod:")
                    self.assertEqual(len(bells.bells_until_now()), rung)
        finally:
            bells.close()


if __name__ == "__main__":
    if not BELL_WATCH:
        print("SKIP: xkb_bell_watch was not built (no libX11 headers)")
        sys.exit(x_display.SKIP)
    x_display.run_tests(set_up, tear_down)
