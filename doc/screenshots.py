#!/usr/bin/env python3
"""Makes the README's pictures: the station's screen after a stored code,
a duplicate and a failure line, in both sessions:

    doc/screen-windows.png   scanlog.exe in wine's console window
    doc/screen-linux.png     scanlog in xterm

    doc/screenshots.py [NATIVE_BUILD [WINDOWS_BUILD]]

The builds default to build/native and build/windows (cmake --build
--preset native / windows). It runs both programs on an X server of its
own (Xvfb), types with xdotool and waits for each line on the screen as
the tests do (tests/x_display.py, tests/windows/test_window.py,
tests/e2e/test_xterm.py); the tools are those scripts/test-all.sh
installs. The failure line comes from a day file that cannot be opened: a
folder of the day file's name stands in its place, which stops root too.
"""
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT = 100 * 1024
COLUMNS, ROWS = 56, 10


def session(display, console, folder):
    """Stores 859, refuses its rescan, then fails on 860."""
    for typed, outcome in (("859", "zapsano 859 do DAY"),
                           ("859", "! Duplicitni udaj. Ignoruje se !"),
                           ("860", "Soubor DAY nalze zalozit!")):
        if typed == "860":
            day = [n for n in os.listdir(folder) if n.endswith(".txt")][0]
            os.rename(os.path.join(folder, day), os.path.join(folder, "kept"))
            os.mkdir(os.path.join(folder, day))
        display.type(typed)
        display.key("Return")
        console.wait_rows("Kod: " + typed, "HH:MM:SS " + outcome, "Kod:")


def picture(display, console, folder, name):
    """The session, then the picture of its window."""
    console.wait_rows("Kod:")
    session(display, console, folder)
    path = os.path.join(ROOT, "doc", name)
    display.screenshot(console.window, "PNG8:" + path)
    console.close()
    size = os.path.getsize(path)
    if size >= LIMIT:
        sys.exit("%s is %d bytes, more than %d" % (path, size, LIMIT))
    print("made", path, size, "bytes")


def windows_picture(display, build):
    os.environ.update(SCANLOG_EXE=os.path.join(build, "scanlog.exe"),
                      SCANLOG_WINE_RUN=os.path.join(ROOT, "cmake", "wine-run.sh"),
                      SCANLOG_CONSOLE_PROBE=os.path.join(build, "tests", "windows",
                                                         "console_probe.exe"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
    import test_window
    test_window.set_up(display)
    try:
        # As a user sets it up: the program and its day files in C:\Scan.
        folder = os.path.join(test_window.PREFIX, "drive_c", "Scan")
        os.mkdir(folder)
        test_window.EXE = os.path.join(folder, "scanlog.exe")
        shutil.copy(os.environ["SCANLOG_EXE"], test_window.EXE)
        console = test_window.Window(folder, columns=COLUMNS, rows=ROWS,
                                     windows_folder="C:\\Scan")
        picture(display, console, folder, "screen-windows.png")
    finally:
        test_window.tear_down()


def linux_picture(display, build):
    os.environ["SCANLOG"] = os.path.join(build, "scanlog")
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import test_xterm
    test_xterm.set_up(display)
    folder = os.path.join(test_xterm.SCRATCH, "scan")
    os.mkdir(folder)
    try:
        term = test_xterm.Xterm(folder, columns=COLUMNS, rows=ROWS, title="scanlog",
                                looks=["-fa", "DejaVu Sans Mono", "-fs", "11",
                                       "-bg", "white", "-fg", "black"])
        picture(display, term, folder, "screen-linux.png")
    finally:
        test_xterm.tear_down()


def main():
    native = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(ROOT, "build", "native"))
    windows = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                              os.path.join(ROOT, "build", "windows"))
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import x_display
    try:
        display = x_display.Display(width=800, height=600)
    except x_display.Unavailable as why:
        sys.exit("no X display: %s" % why)
    try:
        windows_picture(display, windows)
        linux_picture(display, native)
    finally:
        display.close()


if __name__ == "__main__":
    main()
