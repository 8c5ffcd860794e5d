"""`cmake --install` into a fresh prefix: the files land where a user and
`man` look for them, and the installed program stores an entry."""
import os
import re
import stat
import unittest

from packaging_check import (BUILD, SOURCE, VERSION, check_piped_entry, read, run,
                             temporary_folder)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = temporary_folder("scanlog-prefix-")
        run("cmake", "--install", BUILD, "--prefix", cls.prefix)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_installs_the_documents_as_in_the_source(self):
        cases = [
            ("share/doc/scanlog/README.md", "README.md"),
            ("share/doc/scanlog/copyright", "LICENSE"),
        ]
        for installed, source in cases:
            with self.subTest(installed):
                self.assertEqual(read(self.path(installed)), read(os.path.join(SOURCE, source)))

    def test_installs_the_manual_page_with_the_version_filled_in(self):
        page = read(self.path("share/man/man1/scanlog.1")).decode()
        first_line = page.splitlines()[0]
        self.assertIn('"scanlog %s"' % VERSION, first_line)
        self.assertNotIn("@", page)

    def test_installs_nothing_else(self):
        found = set()
        for folder, _, files in os.walk(self.prefix):
            found.update(os.path.relpath(os.path.join(folder, f), self.prefix) for f in files)
        self.assertEqual(found, {"bin/scanlog", "share/man/man1/scanlog.1",
                                 "share/doc/scanlog/README.md", "share/doc/scanlog/copyright",
                                 "share/doc/scanlog/doc/screen-linux.png",
                                 "share/doc/scanlog/doc/screen-windows.png",
                                 "share/doc/scanlog/doc/measurements.md",
                                 "share/doc/scanlog/examples/getty-autologin.conf",
                                 "share/doc/scanlog/examples/profile-kiosk",
                                 "share/doc/scanlog/examples/scanlog.desktop"})

    def test_every_file_the_readme_links_is_installed_beside_it(self):
        readme = read(self.path("share/doc/scanlog/README.md")).decode()
        targets = re.findall(r"\]\(([^)#:]+)\)", readme)
        self.assertTrue(targets)
        for target in targets:
            with self.subTest(target):
                self.assertTrue(os.path.isfile(self.path("share/doc/scanlog/" + target)))

    def test_every_example_the_readme_copies_is_installed(self):
        readme = read(self.path("share/doc/scanlog/README.md")).decode()
        examples = set(re.findall(r"/usr/share/doc/scanlog/examples/([\w.-]+)", readme))
        self.assertEqual(examples, set(os.listdir(self.path("share/doc/scanlog/examples"))))

    def test_installed_program_is_executable_and_stores_a_piped_entry(self):
        program = self.path("bin/scanlog")
        self.assertTrue(os.stat(program).st_mode & stat.S_IXOTH)
        check_piped_entry(self, program)


if __name__ == "__main__":
    unittest.main()
