"""scanlog.exe is a 32-bit console program that starts on a bare Windows:
every DLL it imports comes with the system."""
import os
import re
import subprocess
import sys
import unittest

EXE = os.environ.get("SCANLOG_EXE", "")
OBJDUMP = os.environ.get("OBJDUMP", "i686-w64-mingw32-objdump")
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll",
               "ole32.dll", "ws2_32.dll", "gdi32.dll"}


def objdump(*options):
    return subprocess.run([OBJDUMP] + list(options) + [EXE], stdout=subprocess.PIPE,
                          check=True).stdout.decode()


class ExeFileCase(unittest.TestCase):
    def test_is_a_32_bit_intel_console_program(self):
        headers = objdump("-f")
        self.assertIn("file format pei-i386", headers)
        self.assertIn("architecture: i386,", headers)
        private = objdump("-p")
        self.assertIn("(PE32)", private)
        self.assertRegex(private, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        # Windows XP's version or older: nothing asks for a newer system.
        major = int(re.search(r"MajorSubsystemVersion\s+(\d+)", private).group(1))
        self.assertLessEqual(major, 5)

    def test_imports_only_system_dlls(self):
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", objdump("-p"))}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(imported - SYSTEM_DLLS, set())
        for runtime in ("libstdc++", "libgcc", "winpthread"):
            self.assertFalse([name for name in imported if runtime in name], runtime)


if __name__ == "__main__":
    unittest.main(verbosity=2)
