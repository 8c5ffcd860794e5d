"""What the operator reads is what is stored: the `Kod: ` row as a terminal
emulator keeps it (tmux, whose screen is what an operator's terminal shows)
against the line the day file got, for each character set a station's
locale can name, at 80 columns and at 40 with wrapped rows.

An 8-bit terminal is tmux behind luit, which turns its UTF-8 into Latin-2
both ways, as a station's luit pane does. The locales are compiled into a
folder of the test's own (localedef, from the `locales` package), so the
machine needs none installed.
"""
import codecs
import glob
import os
import re
import string
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

from scanlog_session import DEADLINE, PROGRAM, make_folder, read_bytes, remove_folder

# The program runs on the machine's own clock: a clock preloaded under it
# (libfaketime) can print on the pane before the program does, as it does
# beside the sanitizers' own early calls to the clock. No case here depends
# on the date or the time.
STAMP = re.compile(r"\d\d:\d\d:\d\d ")
LOCALES = None
# The columns of "Kod: " and one more: a wide character then starts on the
# last column of the row.
PAD = "pad"


def setUpModule():
    global LOCALES
    LOCALES = tempfile.mkdtemp(prefix="scanlog-locales-")
    for charmap in ("UTF-8", "ISO-8859-2"):
        subprocess.run(["localedef", "-i", "cs_CZ", "-f", charmap,
                        os.path.join(LOCALES, "cs_CZ." + charmap)], check=True)


def tearDownModule():
    if LOCALES:
        shutil.rmtree(LOCALES, ignore_errors=True)


# A byte that is no UTF-8 is shown as U+FFFD, a C1 control as M-^X.
def _one_byte_each(error):
    byte = error.object[error.start]
    return ("M-^" + chr(byte - 0x40) if byte <= 0x9F else "\ufffd", error.start + 1)


codecs.register_error("scanlog-shown", _one_byte_each)

# Characters no terminal draws, shown as <U+XXXX>; a variation selector
# right after a character drawn as it is goes with it.
IGNORABLE = [(0xAD, 0xAD), (0x34F, 0x34F), (0x61C, 0x61C), (0x115F, 0x1160), (0x17B4, 0x17B5),
             (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F),
             (0x3164, 0x3164), (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0),
             (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF)]
SELECTORS = [(0xFE00, 0xFE0F), (0xE0100, 0xE01EF), (0x180B, 0x180D), (0x180F, 0x180F)]


def _within(code, ranges):
    return any(low <= code <= high for low, high in ranges)


def utf8_row(stored):
    shown, after_base = "", False
    for character in stored.decode("utf-8", "scanlog-shown"):
        code = ord(character)
        if _within(code, IGNORABLE) and not (after_base and _within(code, SELECTORS)):
            shown += "<U+%04X>" % code
            after_base = False
            continue
        shown += character
        after_base = code > 0x7F and not unicodedata.category(character).startswith("M")
    return shown


# charset: (environment of the program, command in front of it, how the
# terminal reads the stored bytes)
CHARACTER_SETS = {
    "UTF-8": ({"LC_ALL": "cs_CZ.UTF-8"}, [], utf8_row),
    "ISO-8859-2": ({"LC_ALL": "cs_CZ.ISO-8859-2"}, ["luit", "-encoding", "ISO8859-2", "--"],
                   lambda stored: stored.decode("iso-8859-2")),
    # No locale: UTF-8 rules, as such a terminal most often is.
    "C": ({"LC_ALL": "C"}, [], utf8_row),
}

BS = "BSpace"
KAN, JI = "\u6f22", "\u5b57"
ACUTE = "\u0301"
WOMAN, LAPTOP, ZWJ, THUMB, HEART, VS16, ZWSP = ("\U0001f469", "\U0001f4bb", "\u200d",
                                                "\U0001f44d", "\u2764", "\ufe0f", "\u200b")

# Keys: text typed as it stands, BS, or ("hex", "ec b9") for bytes no key
# of this character set sends. Each case ends with Enter.
CASES = {
    "UTF-8": [
        ([KAN + JI + KAN + JI, BS, BS, "Z"], (KAN + JI + "Z").encode()),
        (["e" + ACUTE + "x", BS, BS, "Q"], b"Q"),
        (["a" + ACUTE + "b", BS], ("a" + ACUTE).encode()),
        ([("hex", "ec b9"), BS, "f"], b"\xecf"),
        ([("hex", "e2 82"), BS, ("hex", "82 ac")], "\u20ac".encode()),
        ([PAD, KAN, BS, "Z"], PAD.encode() + b"Z"),
        ([PAD, KAN + JI], (PAD + KAN + JI).encode()),
        ([PAD + "\u00e9" + ACUTE, BS, "y"], (PAD + "y").encode()),
        # Cells terminals count differently, and characters none draws.
        (["q" + WOMAN + ZWJ + LAPTOP, BS, "z"], ("q" + WOMAN + ZWJ + "z").encode()),
        (["ae" + ACUTE, BS, "b"], b"ab"),
        (["x" + THUMB, BS, "y"], b"xy"),
        (["h" + HEART + VS16, BS, "z"], b"hz"),
        (["A" + ZWSP + "BC"], ("A" + ZWSP + "BC").encode()),
        ([PAD, THUMB, BS, "Z"], PAD.encode() + b"Z"),
    ],
    "ISO-8859-2": [
        (["X"], b"X"),
        (["ěšť", BS, "X"], "ěšX".encode("iso-8859-2")),
        (["VÝŠ", BS, "X"], "VÝX".encode("iso-8859-2")),
        (["TĚŠÍN", BS], "TĚŠÍ".encode("iso-8859-2")),
        (["ěšť" * 12 + "ABCD"] + [BS] * 6, ("ěšť" * 11 + "ě").encode("iso-8859-2")),
        ([PAD + "ěš", BS, BS, "ž"], (PAD + "ž").encode("iso-8859-2")),
    ],
    "C": [
        ([KAN + JI + KAN + JI, BS, BS, "Z"], (KAN + JI + "Z").encode()),
        (["ěšť", BS, "X"], "ěšX".encode()),
        (["e" + ACUTE + "x", BS, BS, "Q"], b"Q"),
        ([PAD, KAN, BS, "Z"], PAD.encode() + b"Z"),
    ],
}


class Pane:
    """The program on a tmux pane of `columns` columns."""

    def __init__(self, folder, columns, charset):
        self.socket = "scanlog-chars-%d-%s" % (os.getpid(), os.path.basename(folder))
        self.columns = columns
        environment, front, _ = CHARACTER_SETS[charset]
        program_env = ["LOCPATH=" + LOCALES] + ["%s=%s" % item for item in environment.items()]
        # tmux itself reads and writes UTF-8 whatever the program's locale.
        self.tmux_env = dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8")
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-s", "scan", "-x", str(columns), "-y", "50", "-c", folder,
                        "env"] + program_env + front + [PROGRAM], env=self.tmux_env, check=True)

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.socket] + list(arguments), env=self.tmux_env,
                              stdout=subprocess.PIPE, check=True).stdout

    def prompt_rows(self):
        return sum(row.startswith("Kod:") for row in self.rows())

    def resize(self, columns):
        """The window to `columns`; waits for the row drawn again below."""
        prompts = self.prompt_rows()
        self.tmux("resize-window", "-t", "scan", "-x", str(columns))
        self.columns = columns
        self.wait_for_rows(lambda rows: sum(r.startswith("Kod:") for r in rows) > prompts,
                           "row drawn again at %d columns" % columns)

    def keys(self, *keys):
        for key in keys:
            if key == BS:
                self.tmux("send-keys", "-t", "scan", "BSpace")
            elif isinstance(key, tuple) and key[0] == "resize":
                self.resize(key[1])
            elif isinstance(key, tuple):
                self.tmux("send-keys", "-t", "scan", "-H", *key[1].split())
            else:
                text = key.replace(PAD, "a" * (self.columns - len("Kod: ") - 1))
                self.tmux("send-keys", "-t", "scan", "-l", text)
        self.tmux("send-keys", "-t", "scan", "Enter")

    def rows(self):
        shown = self.tmux("capture-pane", "-p", "-t", "scan", "-S", "-").decode()
        return [row.rstrip() for row in shown.split("\n")]

    def wait_for_rows(self, test, what):
        end = time.monotonic() + DEADLINE
        while not test(self.rows()):
            if time.monotonic() > end:
                raise AssertionError("no %s; the pane shows %r" % (what, self.rows()))
            time.sleep(0.05)

    def last_code_row(self):
        """The rows from the last prompt to the answer after it, as one."""
        rows = self.rows()
        answer = max(i for i, row in enumerate(rows) if STAMP.match(row))
        prompt = max(i for i in range(answer) if rows[i].startswith("Kod:"))
        return "".join(rows[prompt:answer])

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)


def last_day_file(folder):
    """The day file written last: a case that runs past midnight has two."""
    return max(glob.glob(os.path.join(folder, "??-??-????.txt")), key=os.path.getmtime)


class CharacterCase(unittest.TestCase):
    def check(self, charset):
        decode = CHARACTER_SETS[charset][2]
        for columns in (80, 40):
            folder = make_folder()
            pane = Pane(folder, columns, charset)
            try:
                pane.wait_for_rows(lambda rows: any(r.startswith("Kod:") for r in rows),
                                   "prompt")
                for number, (keys, stored) in enumerate(CASES[charset], 1):
                    with self.subTest(columns=columns, keys=keys):
                        pane.keys(*keys)
                        pane.wait_for_rows(
                            lambda rows: sum(bool(STAMP.match(r)) for r in rows) >= number,
                            "answer to %r" % (keys,))
                        lines = read_bytes(last_day_file(folder)).split(b"\r\n")
                        expected = stored.replace(PAD.encode(), b"a" * (columns - 6))
                        self.assertEqual(pane.last_code_row(), "Kod: " + decode(lines[-2]))
                        self.assertEqual(lines[-2], expected)
            finally:
                pane.close()
                remove_folder(folder)

    # A window made narrower or wider mid-row: the row is drawn again below,
    # and Backspace goes on by the new width.
    def test_a_resize_mid_row(self):
        letters = (string.ascii_lowercase * 4)[:100]
        cases = [
            ([letters, ("resize", 50)] + [BS] * 30 + ["u"], letters[:70] + "u"),
            ([letters, ("resize", 50)] + [BS] * 100 + ["v"], "v"),
            ([letters[:60], ("resize", 40)], letters[:60]),
            ([letters[:60], ("resize", 40), ("resize", 80)] + [BS] * 5 + ["z"],
             letters[:55] + "z"),
            (["ab" + KAN + "c" + ACUTE + "d" * 70, ("resize", 40), BS, BS, "e"],
             "ab" + KAN + "c" + ACUTE + "d" * 68 + "e"),
        ]
        # A pane each: a terminal that joins rows again on a resize also
        # joins the rows of earlier cases.
        for keys, stored in cases:
            with self.subTest(keys=keys[:3]):
                folder = make_folder()
                pane = Pane(folder, 80, "UTF-8")
                try:
                    pane.wait_for_rows(lambda rows: any(r.startswith("Kod:") for r in rows),
                                       "prompt")
                    pane.keys(*keys)
                    pane.wait_for_rows(lambda rows: any(STAMP.match(r) for r in rows), "answer")
                    lines = read_bytes(last_day_file(folder)).split(b"\r\n")
                    self.assertEqual(pane.last_code_row(), "Kod: " + utf8_row(lines[-2]))
                    self.assertEqual(lines[-2], stored.encode())
                finally:
                    pane.close()
                    remove_folder(folder)

    def test_utf8_wide_combining_and_invalid(self):
        self.check("UTF-8")

    def test_latin2_bytes_that_would_form_utf8(self):
        self.check("ISO-8859-2")

    def test_c_locale_with_utf8_input(self):
        self.check("C")


if __name__ == "__main__":
    for tool in ("tmux", "luit", "localedef"):
        if shutil.which(tool) is None:
            print("no %s on this machine (scripts/packages.txt names its package)" % tool)
            sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
