"""The Windows ZIP: scanlog.exe as built (without debug sections),
README.txt (the Windows station guide) and LICENSE.txt at the top of the
archive, the texts with CR LF line ends so that Notepad shows them as
lines, in plain ASCII so that no Notepad guesses a code page wrong."""
import os
import re
import shutil
import unittest

from packaging_check import (SOURCE, VERSION, main_unless, make_package, read, run,
                             temporary_folder)

PROGRAM = os.environ.get("SCANLOG_EXE", "")
OBJDUMP = shutil.which("i686-w64-mingw32-objdump") or "objdump"


class ZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder, cls.files = make_package("ZIP")
        cls.package = os.path.join(folder, cls.files[0]) if cls.files else None
        lines = run("unzip", "-Z1", cls.package).decode().splitlines()
        cls.names = [line for line in lines if not line.endswith("/")]

    def member(self, base_name):
        name = next(n for n in self.names if os.path.basename(n) == base_name)
        return run("unzip", "-p", self.package, name)

    def test_one_package_named_with_the_version(self):
        self.assertEqual(self.files, ["scanlog-%s-win32.zip" % VERSION])

    def test_extract_all_gives_one_folder_with_the_program_and_both_texts(self):
        # Explorer's Extract All unpacks into a new folder named after the
        # ZIP, so the members must stand at the top of the archive.
        folder = os.path.join(temporary_folder("scanlog-extract-"), self.files[0][:-len(".zip")])
        run("unzip", "-q", self.package, "-d", folder)
        self.assertEqual(sorted(os.listdir(folder)), ["LICENSE.txt", "README.txt", "scanlog.exe"])
        self.assertEqual(read(os.path.join(folder, "scanlog.exe")), read(PROGRAM))

    def test_program_carries_no_debug_sections(self):
        headers = run(OBJDUMP, "-h", PROGRAM).decode()
        sections = re.findall(r"^\s*\d+\s+(\S+)", headers, re.M)
        self.assertIn(".text", sections)
        self.assertEqual([s for s in sections if s.startswith(".debug")], [])

    def test_texts_are_the_sources_with_cr_lf(self):
        for member, source in (("README.txt", "doc/windows-station.txt"),
                               ("LICENSE.txt", "LICENSE")):
            with self.subTest(member):
                text = self.member(member)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertGreater(text.count(b"\r\n"), 5)
                self.assertEqual(text.replace(b"\r\n", b"\n"), read(os.path.join(SOURCE, source)))

    def test_texts_are_plain_ascii_that_fits_a_notepad_window(self):
        for member in ("README.txt", "LICENSE.txt"):
            with self.subTest(member):
                text = self.member(member)
                odd = sorted({b for b in text if not (0x20 <= b < 0x7F or b in b"\r\n")})
                self.assertEqual(odd, [])
                long_lines = [line for line in text.split(b"\r\n") if len(line) > 78]
                self.assertEqual(long_lines, [])


if __name__ == "__main__":
    main_unless("" if os.path.isfile(PROGRAM) else "no scanlog.exe built yet")
