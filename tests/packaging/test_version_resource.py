"""The version resource of scanlog.exe, read back from the .exe: the
numbers and texts Windows shows under Properties > Details."""
import os
import re
import struct
import unittest

from packaging_check import SOURCE, VERSION, main_unless, read, run

PROGRAM = os.environ.get("SCANLOG_EXE", "")
FIXED_INFO_SIGNATURE = 0xFEEF04BD


def resource_section(program):
    """The bytes of the .rsrc section, from objdump's hex dump."""
    dump = run("i686-w64-mingw32-objdump", "-s", "-j", ".rsrc", program).decode()
    data = bytearray()
    for line in dump.splitlines():
        if not re.match(r"^ [0-9a-f]+ [0-9a-f]", line):
            continue
        # Address, up to four groups of hex, two spaces, the ASCII column.
        groups = line.strip().split("  ")[0].split()[1:]
        data += bytes.fromhex("".join(groups))
    return bytes(data)


def string_values(section):
    """Key -> value of every StringFileInfo entry; the texts are UTF-16."""
    values = {}
    for start in (0, 1):
        text = section[start:len(section) - (len(section) - start) % 2].decode("utf-16-le")
        for key, value in re.findall(r"([A-Za-z]+)\x00+([^\x00]+)\x00", text):
            values.setdefault(key, value)
    return values


def four_numbers(version):
    numbers = [int(part) for part in version.split(".")]
    return numbers + [0] * (4 - len(numbers))


class VersionResourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.section = resource_section(PROGRAM)

    def test_fixed_file_info_carries_the_version(self):
        at = self.section.find(struct.pack("<I", FIXED_INFO_SIGNATURE))
        self.assertGreaterEqual(at, 0, "no VS_FIXEDFILEINFO")
        fields = struct.unpack_from("<6I", self.section, at)
        major, minor, patch, tweak = four_numbers(VERSION)
        for name, most, least in (("file", fields[2], fields[3]),
                                  ("product", fields[4], fields[5])):
            with self.subTest(name):
                self.assertEqual((most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF),
                                 (major, minor, patch, tweak))

    def test_texts(self):
        values = string_values(self.section)
        license_text = read(os.path.join(SOURCE, "LICENSE")).decode()
        copyright_line = next(line for line in license_text.splitlines()
                              if line.startswith("Copyright"))
        cases = [
            ("FileVersion", VERSION),
            ("ProductVersion", VERSION),
            ("ProductName", "scanlog"),
            ("OriginalFilename", "scanlog.exe"),
            ("LegalCopyright", copyright_line),
        ]
        for key, expected in cases:
            with self.subTest(key):
                self.assertEqual(values.get(key), expected)
        self.assertRegex(values.get("FileDescription", ""), r"\w+ \w+")


if __name__ == "__main__":
    main_unless("" if os.path.isfile(PROGRAM) else "no scanlog.exe built yet")
