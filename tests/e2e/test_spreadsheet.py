"""A day file, as scanlog writes it, imported into LibreOffice Calc with the
README's settings: Tab as the only separator, no string delimiter, UTF-8,
the column as Text. Every code must come back exact, one a row. The two
settings a user most easily leaves as they are, the string delimiter `"`
and the column type Standard, are controls that must not.

Skipped (77) where LibreOffice (soffice, Debian's libreoffice-calc-nogui)
is not installed."""
import os
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

from scanlog_session import make_folder, remove_folder, run_piped

SOFFICE = shutil.which("soffice")
CODES = ['"AB', "X1", 'CD"', 'E"F', '""', "Z9", "0012345678905", "000123", "1E5", "=1+1",
         "+420123456", "Příliš žluťoučký", "00123456789012345675", "a;b,c", "12,50", "1/2",
         "'A", "TRUE", "-0"]
# LibreOffice's CSV import options: separator, string delimiter (none),
# character set, first line, column 1's type (1 Standard, 2 Text).
README_SETTINGS = "9,,76,1,1/2"
TABLE = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
TEXT = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"


def imported_rows(day_file, options, folder):
    """The rows of the first column of the sheet Calc makes of `day_file`."""
    out = os.path.join(folder, "out-" + options.replace(",", "_").replace("/", "-"))
    profile = os.path.join(folder, "profile")
    subprocess.run([SOFFICE, "-env:UserInstallation=file://" + profile, "--headless",
                    "--norestore", "--infilter=Text - txt - csv (StarCalc):" + options,
                    "--convert-to", "ods", "--outdir", out, day_file],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=180)
    sheet = os.path.join(out, os.path.basename(day_file)[:-4] + ".ods")
    with zipfile.ZipFile(sheet) as ods:
        content = ElementTree.fromstring(ods.read("content.xml"))
    rows = []
    for row in content.iter(TABLE + "table-row"):
        cell = row.find(TABLE + "table-cell")
        shown = "\n".join("".join(p.itertext()) for p in cell.findall(TEXT + "p"))
        if shown:
            rows.append(shown)
    return rows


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
            ("string delimiter \" left in place", "9,34,76,1,1/2"),
            ("column type Standard", "9,,76,1,1/1"),
        ]
        for what, options in cases:
            with self.subTest(what):
                self.assertNotEqual(imported_rows(self.day_file, options, self.folder), CODES)


if __name__ == "__main__":
    if SOFFICE is None:
        print("skipped: soffice (libreoffice-calc-nogui) is not installed")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
