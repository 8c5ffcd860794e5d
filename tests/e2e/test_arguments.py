"""Arguments: a question about the program is answered and nothing is
recorded; an argument that is not understood is refused, and the words the
user types next never become codes."""
import os
import subprocess
import sys
import unittest

from scanlog_session import BANNER, PROGRAM, make_folder, remove_folder

VERSION = os.environ.get("SCANLOG_VERSION", "")
USAGE = b"usage: scanlog [--help | -h | --version]\n"
TYPED_NEXT = b"q\nexit\n:q\n"


class ArgumentsCase(unittest.TestCase):
    def run_program(self, arguments):
        folder = make_folder()
        self.addCleanup(remove_folder, folder)
        done = subprocess.run([PROGRAM] + arguments, input=TYPED_NEXT, cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return done, os.listdir(folder)

    def test_answers_and_refusals_record_nothing(self):
        refused = b"usage: "  # the usage follows the error on stderr
        cases = [
            # (arguments, status, stdout starts with, stderr starts with)
            (["--help"], 0, USAGE, b""),
            (["-h"], 0, USAGE, b""),
            (["--version"], 0, b"scanlog %s\n" % VERSION.encode(), b""),
            # Windows' own spelling is just an unknown word here.
            (["/?"], 2, b"", b"scanlog: unknown argument: /?\n" + refused),
            (["23-12-2026.txt"], 2, b"", b"scanlog: unknown argument: 23-12-2026.txt\n" + refused),
            (["--verbose"], 2, b"", b"scanlog: unknown argument: --verbose\n" + refused),
            (["-"], 2, b"", b"scanlog: unknown argument: -\n" + refused),
            ([""], 2, b"", b"scanlog: unknown argument: \n" + refused),
            (["--help", "extra"], 2, b"", b"scanlog: unexpected argument: extra\n" + refused),
            (["--version", "--help"], 2, b"", b"scanlog: unexpected argument: --help\n" + refused),
        ]
        for arguments, status, out, errors in cases:
            with self.subTest(arguments):
                done, files = self.run_program(arguments)
                self.assertEqual(done.returncode, status)
                self.assertTrue(done.stdout.startswith(out), done.stdout)
                self.assertTrue(done.stderr.startswith(errors), done.stderr)
                if status == 0:
                    self.assertEqual(done.stderr, b"")
                else:
                    self.assertEqual(done.stdout, b"")
                    self.assertIn(USAGE, done.stderr)
                self.assertNotIn(BANNER.strip(), done.stdout + done.stderr)
                self.assertEqual(files, [])

    def test_an_answer_that_cannot_be_written_fails(self):
        for arguments in (["--help"], ["--version"]):
            with self.subTest(arguments), open("/dev/full", "wb") as full:
                done = subprocess.run([PROGRAM] + arguments, stdout=full,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, b"scanlog: cannot write to standard output\n")

    def test_usage_is_short_and_plain(self):
        done, _ = self.run_program(["--help"])
        lines = done.stdout.decode("ascii").splitlines()
        self.assertLessEqual(len(lines), 12)
        self.assertTrue(all(len(line) <= 79 for line in lines), lines)
        for option in ("--help", "-h", "--version"):
            self.assertIn(option, lines[0])

    def test_without_arguments_it_records_as_before(self):
        done, files = self.run_program([])
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(BANNER), done.stdout)
        self.assertEqual(len(files), 1, files)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
