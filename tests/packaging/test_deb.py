"""The Debian package: its name, control fields and contents, and that dpkg
installs it into a root of its own, where the program then works."""
import gzip
import os
import re
import subprocess
import unittest

from packaging_check import (BUILD, VERSION, check_piped_entry, make_package, run,
                             temporary_folder)


def listing(package):
    """Path -> mode string of every entry in the package's data."""
    entries = {}
    for line in run("dpkg-deb", "-c", package).decode().splitlines():
        fields = line.split(None, 5)
        entries[fields[5].split(" -> ")[0]] = fields[0]
    return entries


def path_without(tool):
    """A PATH of links to every program on this one but `tool`, as on a
    machine where its package is not installed."""
    shadow = temporary_folder("scanlog-path-")
    for folder in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            link = os.path.join(shadow, name)
            if name != tool and not os.path.lexists(link):
                os.symlink(os.path.join(folder, name), link)
    return shadow


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.arch = run("dpkg", "--print-architecture").decode().strip()
        folder, cls.files = make_package("DEB")
        cls.package = os.path.join(folder, cls.files[0]) if cls.files else None

    def test_one_package_named_for_debian(self):
        self.assertEqual(self.files, ["scanlog_%s_%s.deb" % (VERSION, self.arch)])

    def test_control_fields(self):
        cases = [
            ("Package", "^scanlog$"),
            ("Version", "^%s$" % re.escape(VERSION)),
            ("Architecture", "^%s$" % self.arch),
            # Found by dpkg-shlibdeps: a Depends without libc6 means the
            # binary's libraries were never looked at.
            ("Depends", r"\blibc6 \(>= [0-9.]+\)"),
            ("Maintainer", r"\S+ <\S+@\S+>"),
            ("Description", r"\S"),
        ]
        for field, pattern in cases:
            with self.subTest(field):
                value = run("dpkg-deb", "-f", self.package, field).decode().strip()
                self.assertRegex(value, pattern)

    def test_contents(self):
        entries = listing(self.package)
        self.assertEqual(entries.get("./usr/bin/scanlog"), "-rwxr-xr-x")
        pages = {"./usr/share/man/man1/scanlog.1", "./usr/share/man/man1/scanlog.1.gz"}
        self.assertEqual(len(pages & set(entries)), 1, sorted(entries))
        for document in ("README.md", "copyright", "examples/getty-autologin.conf",
                         "examples/profile-kiosk", "examples/scanlog.desktop"):
            with self.subTest(document):
                self.assertEqual(entries.get("./usr/share/doc/scanlog/" + document), "-rw-r--r--")
        outside = [p for p in entries if p not in ("./", "./usr/") and not p.startswith("./usr/")]
        self.assertEqual(outside, [])

    def test_without_the_tools_for_depends_there_is_no_package_and_a_clear_reason(self):
        # (tool hidden, the Debian package the message must name)
        for tool, package in (("dpkg-shlibdeps", "dpkg-dev"), ("file", "file")):
            with self.subTest(tool):
                out = temporary_folder("scanlog-cpack-")
                done = subprocess.run(
                    ["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                     "-G", "DEB", "-B", out],
                    env=dict(os.environ, PATH=path_without(tool)),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
                said = re.sub(r"\s+", " ", done.stdout.decode(errors="replace"))
                self.assertNotEqual(done.returncode, 0, said)
                self.assertIn("%s is not installed" % tool, said)
                self.assertIn("apt-get install dpkg-dev file", said)
                self.assertIn(package, said)
                self.assertEqual([f for f in os.listdir(out) if f.endswith(".deb")], [])

    def test_dpkg_installs_it_and_the_program_works(self):
        root = temporary_folder("scanlog-root-")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The fresh root holds no libc6 package; the machine's libc serves.
        # dpkg looks for ldconfig and start-stop-daemon on the PATH, which
        # for a user other than root lacks the sbin folders they are in.
        path = os.pathsep.join([os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin", "/sbin"])
        run("dpkg", "--root=" + root, "--force-depends", "--force-not-root",
            "--force-script-chrootless", "-i", self.package, env=dict(os.environ, PATH=path))
        status = run("dpkg", "--root=" + root, "-s", "scanlog").decode()
        self.assertIn("Status: install ok installed", status)
        self.assertIn("Version: " + VERSION, status)
        check_piped_entry(self, os.path.join(root, "usr/bin/scanlog"))

        man1 = os.path.join(root, "usr/share/man/man1")
        name = os.listdir(man1)[0]
        with open(os.path.join(man1, name), "rb") as f:
            page = gzip.decompress(f.read()) if name.endswith(".gz") else f.read()
        rendered = subprocess.run(["groff", "-man", "-ww", "-z"], input=page,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(rendered.stdout.decode(), "")


if __name__ == "__main__":
    unittest.main()
