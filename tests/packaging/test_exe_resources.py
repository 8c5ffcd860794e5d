"""The resources of scanlog.exe, read back from the .exe's resource tree:
the version numbers and texts Windows shows under Properties > Details, the
application manifest the loader reads, and the icon."""
import os
import re
import struct
import unittest
import xml.etree.ElementTree as ElementTree

from packaging_check import SOURCE, VERSION, main_unless, read

PROGRAM = os.environ.get("SCANLOG_EXE", "")
FIXED_INFO_SIGNATURE = 0xFEEF04BD
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}"
SECURITY = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
# The ids Microsoft gives each Windows in a manifest's supportedOS.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "10",
}


def resources(program):
    """{(type, id): bytes} of every resource in the PE file, read the way
    the loader reads them: the resource directory of the optional header,
    then the tree of types, ids and languages."""
    image = read(program)
    header = struct.unpack_from("<I", image, 0x3C)[0]
    section_count, optional_size = struct.unpack_from("<2xH12xH", image, header + 4)
    optional = header + 24
    # PE32: 96 bytes of fields before the data directories; resources are the third.
    directory_rva = struct.unpack_from("<I", image, optional + 96 + 2 * 8)[0]
    sections = []
    for number in range(section_count):
        at = optional + optional_size + 40 * number
        size, rva, _, offset = struct.unpack_from("<4I", image, at + 8)
        sections.append((rva, size, offset))

    def at_rva(rva):
        for start, size, offset in sections:
            if start <= rva < start + size:
                return offset + rva - start
        raise AssertionError("RVA %#x is in no section" % rva)

    root = at_rva(directory_rva)

    def entries(table):
        named, numbered = struct.unpack_from("<12xHH", image, root + table)
        for number in range(named + numbered):
            name, target = struct.unpack_from("<II", image, root + table + 16 + 8 * number)
            yield name, target

    found = {}
    for kind, ids in entries(0):
        for number, languages in entries(ids & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", image, root + leaf)
                found[(kind, number)] = image[at_rva(rva):at_rva(rva) + size]
    return found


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


class ExeResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resources = resources(PROGRAM)
        cls.section = cls.resources.get((RT_VERSION, 1), b"")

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

    def test_manifest_runs_as_invoker_on_every_windows_from_vista(self):
        manifest = self.resources.get((RT_MANIFEST, 1))
        self.assertIsNotNone(manifest, sorted(self.resources))
        assembly = ElementTree.fromstring(manifest)
        identity = assembly.find(ASSEMBLY + "assemblyIdentity")
        self.assertEqual(identity.get("version"),
                         ".".join(map(str, four_numbers(VERSION))))
        self.assertEqual(identity.get("processorArchitecture"), "x86")
        levels = assembly.findall(".//%srequestedExecutionLevel" % SECURITY)
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])
        systems = [SUPPORTED_OS.get(e.get("Id"), e.get("Id"))
                   for e in assembly.findall(".//%ssupportedOS" % COMPATIBILITY)]
        self.assertEqual(systems, ["Vista", "7", "8", "8.1", "10"])

    def test_icon_has_the_sizes_explorer_asks_for_as_bitmaps(self):
        group = self.resources.get((RT_GROUP_ICON, 1))
        self.assertIsNotNone(group, sorted(self.resources))
        _, kind, count = struct.unpack_from("<3H", group)
        self.assertEqual(kind, 1)
        sizes = []
        for number in range(count):
            width, height, _, _, _, bits, size, icon = struct.unpack_from(
                "<4B2HIH", group, 6 + 14 * number)
            image = self.resources.get((RT_ICON, icon), b"")
            self.assertEqual(len(image), size)
            # A BITMAPINFOHEADER: Windows XP shows no PNG-compressed icon.
            self.assertEqual(struct.unpack_from("<I", image)[0], 40)
            sizes.append((width, height, bits))
        self.assertEqual(sorted(sizes), [(16, 16, 32), (32, 32, 32), (48, 48, 32)])


if __name__ == "__main__":
    main_unless("" if os.path.isfile(PROGRAM) else "no scanlog.exe built yet")
