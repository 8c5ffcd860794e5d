"""Arguments of scanlog.exe: --help, -h and Windows' own /? answer with the
usage, --version with the version; anything else is refused, and nothing
is recorded either way."""
import os
import subprocess
import unittest

from wine_session import (BANNER, DEADLINE, command, error_file, make_folder,  # noqa: E402
                          read_error_file, remove_folder)

VERSION = os.environ.get("SCANLOG_VERSION", "")
USAGE = b"usage: scanlog [--help | -h | /? | --version]\n"


class ArgumentsCase(unittest.TestCase):
    def test_answers_and_refusals_record_nothing(self):
        cases = [
            # (arguments, status, stdout starts with, first line on stderr)
            (["/?"], 0, USAGE, b""),
            (["--help"], 0, USAGE, b""),
            (["-h"], 0, USAGE, b""),
            (["--version"], 0, b"scanlog %s\n" % VERSION.encode(), b""),
            (["/h"], 2, b"", b"scanlog: unknown argument: /h\n"),
            (["C:\\Scan\\a.txt"], 2, b"", b"scanlog: unknown argument: C:\\Scan\\a.txt\n"),
            (["/?", "/?"], 2, b"", b"scanlog: unexpected argument: /?\n"),
        ]
        for arguments, status, out, error in cases:
            with self.subTest(arguments):
                folder = make_folder()
                self.addCleanup(remove_folder, folder)
                errors = error_file()
                done = subprocess.run(command() + arguments, input=b"q\nexit\n", cwd=folder,
                                      stdout=subprocess.PIPE, stderr=errors, timeout=DEADLINE)
                # The C runtime's text mode writes CR LF.
                stdout = done.stdout.replace(b"\r\n", b"\n")
                stderr = read_error_file(errors).replace(b"\r\n", b"\n")
                self.assertEqual(done.returncode, status)
                self.assertTrue(stdout.startswith(out), stdout)
                self.assertTrue(stderr.startswith(error), stderr)
                if arguments != ["--version"]:
                    self.assertIn(USAGE, stdout + stderr)
                    # Windows' own spelling stands in the option list too.
                    self.assertIn(b"\n  --help, -h, /?   show this text", stdout + stderr)
                self.assertNotIn(BANNER.encode(), stdout + stderr)
                self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
