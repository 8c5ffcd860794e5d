"""What the packaging tests share: where the build is, how to run a tool,
and one piped entry through an installed copy of the program."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ["SCANLOG_BUILD"]
SOURCE = os.environ["SCANLOG_SOURCE"]
VERSION = os.environ["SCANLOG_VERSION"]
SKIPPED = 77

ENTRY = b"PKG-4711\x1d01"
SCREEN_ENTRY = b"PKG-4711^]01"


def run(*command, cwd=None, env=None):
    """Runs a tool that must succeed; returns its standard output."""
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=240)
    if done.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s" % (
            " ".join(command), done.returncode, done.stderr.decode(errors="replace")))
    return done.stdout


def temporary_folder(prefix):
    """A fresh folder, removed when the test module is done."""
    folder = tempfile.mkdtemp(prefix=prefix)
    unittest.addModuleCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def make_package(generator):
    """Runs CPack on the build into a fresh folder; returns the folder and
    the package files in it."""
    out = temporary_folder("scanlog-cpack-")
    run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
        "-G", generator, "-B", out)
    return out, sorted(f for f in os.listdir(out) if os.path.isfile(os.path.join(out, f)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_piped_entry(case, program):
    """The program at `program` stores one piped entry and confirms it."""
    folder = temporary_folder("scanlog-run-")
    # The day may turn while the program runs; either name is right then.
    before = time.strftime("%d-%m-%Y")
    done = subprocess.run([program], input=ENTRY + b"\n", cwd=folder,
                          stdout=subprocess.PIPE, timeout=60)
    after = time.strftime("%d-%m-%Y")
    case.assertEqual(done.returncode, 0)
    names = os.listdir(folder)
    case.assertEqual(len(names), 1, names)
    case.assertIn(names[0], {before + ".txt", after + ".txt"})
    case.assertEqual(read(os.path.join(folder, names[0])), ENTRY + b"\r\n")
    confirmation = b"zapsano " + SCREEN_ENTRY + b" do " + names[0].encode() + b"\r\n"
    case.assertIn(b"Kod: " + SCREEN_ENTRY + b"\r\n", done.stdout)
    case.assertIn(confirmation, done.stdout)


def main_unless(missing):
    """unittest.main, or the skip status when `missing` names what is absent."""
    if missing:
        print("skipped: " + missing)
        sys.exit(SKIPPED)
    unittest.main()
