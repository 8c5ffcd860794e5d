"""A day file, as scanlog writes it, imported into LibreOffice Calc with the
README's settings: no separator at all (Tab unticked too), no string
delimiter, UTF-8, the column as Text. Every code must come back exact, one
a row, a TAB, spaces and the control characters of GS1 labels included.
The settings a user most easily leaves as they are, Tab ticked, the string
delimiter `"` and the column type Standard, are controls that must not.

The sheet is read back through Calc's own text export of its cells (one
column, so no separator and no quotes in it): an .ods cannot hold control
characters, which would hide a GS that the import kept or lost.

Skipped (77) where LibreOffice (soffice, Debian's libreoffice-calc-nogui)
is not installed."""
import os
import shutil
import subprocess
import sys
import unittest

from scanlog_session import make_folder, remove_folder, run_piped

SOFFICE = shutil.which("soffice")
CODES = ['"AB', "X1", 'CD"', 'E"F', '""', "Z9", "0012345678905", "000123", "1E5", "=1+1",
         "+420123456", "Příliš žluťoučký", "00123456789012345675", "a;b,c", "12,50", "1/2",
         "'A", "TRUE", "-0", "LOT\t0042", "  7 ", "]C1010123\x1d17250101", "A\x1eB\x04"]
# LibreOffice's CSV import options: separators (none), string delimiter
# (none), character set, first line, column 1's type (1 Standard, 2 Text).
README_SETTINGS = ",,76,1,1/2"
# The cells written out again: UTF-8, "|" between columns, no quotes.
EXPORT = "csv:Text - txt - csv (StarCalc):124,,76,1"


def imported_rows(day_file, options, folder):
    """The rows Calc makes of `day_file` with the import `options`."""
    out = os.path.join(folder, "out-" + options.replace(",", "_").replace("/", "-"))
    profile = os.path.join(folder, "profile")
    subprocess.run([SOFFICE, "-env:UserInstallation=file://" + profile, "--headless",
                    "--norestore", "--infilter=Text - txt - csv (StarCalc):" + options,
                    "--convert-to", EXPORT, "--outdir", out, day_file],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=180)
    with open(os.path.join(out, os.path.basename(day_file)[:-4] + ".csv"), "rb") as f:
        return f.read().decode("utf-8").split("\n")[:-1]


class SpreadsheetImportCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = make_folder()
        data = "".join(code + "\n" for code in CODES).encode()
        status, _ = run_piped(cls.folder, data)
        assert status == 0, status
        names = [n for n in os.listdir(cls.folder) if n.endswith(".txt")]
        assert len(names) == 1, names
        cls.day_file = os.path.join(cls.folder, names[0])

    @classmethod
    def tearDownClass(cls):
        remove_folder(cls.folder)

    def test_the_readme_settings_keep_every_code_exact(self):
        self.assertEqual(imported_rows(self.day_file, README_SETTINGS, self.folder), CODES)

    def test_the_settings_left_as_they_were_change_codes(self):
        cases = [
            ("Tab left ticked", "9,,76,1,1/2"),
            ("string delimiter \" left in place", ",34,76,1,1/2"),
            ("column type Standard", ",,76,1,1/1"),
        ]
        for what, options in cases:
            with self.subTest(what):
                self.assertNotEqual(imported_rows(self.day_file, options, self.folder), CODES)


if __name__ == "__main__":
    if SOFFICE is None:
        print("skipped: soffice (libreoffice-calc-nogui) is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
