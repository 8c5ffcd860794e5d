"""The manual page renders without a warning on every device `man` uses,
and it and the guides quote the program's screen texts exactly."""
import os
import re
import subprocess
import unittest

from packaging_check import BUILD, SOURCE, read

# What the operator sees, as the program writes it; a doc that "corrects"
# nalze or drops the "!" misleads whoever compares it with the screen.
SCREEN_TEXTS = [
    "Zapisuje udaj+Enter do TXT souboru s dnesnim datem",
    "Kod: ",
    "zapsano 859 do 05-03-2014.txt",
    "! Duplicitni udaj. Ignoruje se !",
    "Soubor DD-MM-YYYY.txt nalze zalozit!",
    "Soubor DD-MM-YYYY.txt nelze zapsat!",
    "! Neplatny znak. Ignoruje se !",
    "! Zlomek zapisu mohl zustat v DD-MM-YYYY.txt jako radek !",
]

PAGES = [os.path.join(SOURCE, "doc", "scanlog.1"), os.path.join(BUILD, "scanlog.1")]


def groff(page, *options):
    done = subprocess.run(["groff", "-man", "-ww"] + list(options) + [page],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode()


class ManualTest(unittest.TestCase):
    def test_renders_without_warnings(self):
        # -z alone is groff's own device; man uses the terminal devices.
        for page in PAGES:
            for options in ([], ["-Tutf8"], ["-Tascii"], ["-Tlatin1"]):
                with self.subTest(page=page, options=options):
                    status, out, errors = groff(page, "-z", *options)
                    self.assertEqual((status, out, errors), (0, "", ""))

    def test_quotes_every_screen_text(self):
        status, out, _ = groff(PAGES[1], "-Tutf8", "-P-cbou", "-rLL=400n")
        self.assertEqual(status, 0)
        # Filling may join or widen spaces; the words and their order count.
        text = re.sub(r"[ \u00a0]+", " ", out)
        for screen_text in SCREEN_TEXTS:
            with self.subTest(screen_text):
                self.assertIn(screen_text.strip(), text)

    def test_the_guides_quote_every_screen_text(self):
        for guide in ("README.md", "doc/windows-station.txt"):
            text = read(os.path.join(SOURCE, guide)).decode()
            for screen_text in SCREEN_TEXTS:
                with self.subTest(guide=guide, text=screen_text):
                    self.assertIn(screen_text, text)


if __name__ == "__main__":
    unittest.main()
