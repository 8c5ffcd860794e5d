"""An X display of a test's own: Xvfb with a window manager, keys typed as
the X server's own key events (xdotool, through XTEST), windows closed the
way a user closes them (the window manager's close), screenshots.

A test script that needs one runs through run_tests(): when no X server
can be started it prints why and exits 77, which CTest reports as skipped.
Waits are deadlines on what the server answers, never fixed sleeps.
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
DEADLINE = 30.0
TOOLS = ("Xvfb", "openbox", "xdotool", "xprop", "wmctrl", "setxkbmap")


class Unavailable(Exception):
    pass


def wait_until(test, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("no %s within %.0f s" % (what, deadline))
        time.sleep(0.05)


class Display:
    def __init__(self, width=1280, height=1024):
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if missing:
            raise Unavailable("not installed: " + ", ".join(missing))
        self.processes = []
        # Xvfb picks a display number nobody holds and tells it on the pipe,
        # so that two tests never share a server.
        number_pipe, number_end = os.pipe()
        complaints = tempfile.TemporaryFile()
        self.server = self._start(["Xvfb", "-displayfd", str(number_end), "-nolisten", "tcp",
                                   "-screen", "0", "%dx%dx24" % (width, height)],
                                  pass_fds=(number_end,), stderr=complaints)
        os.close(number_end)
        number = b""
        end = time.monotonic() + DEADLINE
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            ready = select.select([number_pipe], [], [], max(left, 0))[0]
            chunk = os.read(number_pipe, 16) if ready else b""
            if not chunk:
                os.close(number_pipe)
                self.close()
                complaints.seek(0)
                why = complaints.read().decode(errors="replace").strip().splitlines()
                raise Unavailable("Xvfb did not start: %s" % (why[-1] if why else "no answer"))
            number += chunk
        os.close(number_pipe)
        complaints.close()
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("XAUTHORITY", None)
        self.window_manager = self._start(["openbox", "--sm-disable"])
        try:
            wait_until(lambda: "window id" in self.read("xprop", "-root", "-notype",
                                                        "_NET_SUPPORTING_WM_CHECK"),
                       "window manager on " + self.name)
        except AssertionError as failure:
            self.close()
            raise Unavailable(str(failure))

    def _start(self, command, **options):
        for stream in ("stdin", "stdout", "stderr"):
            options.setdefault(stream, subprocess.DEVNULL)
        options.setdefault("env", getattr(self, "env", None))
        process = subprocess.Popen(command, start_new_session=True, **options)
        self.processes.append(process)
        return process

    def start(self, command, **options):
        """A program on this display, ended with it at the latest; an `env`
        of its own must hold DISPLAY from self.env."""
        return self._start(command, **options)

    def run(self, *command):
        subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, check=True,
                       stdout=subprocess.DEVNULL, timeout=DEADLINE * 4)

    def read(self, *command):
        done = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=DEADLINE)
        return done.stdout.decode(errors="replace") if done.returncode == 0 else ""

    def key(self, *keys, delay=None):
        """Key names as xdotool takes them: keysyms, "ctrl+c", or a number
        of two or more digits for a key code, whatever symbol it carries."""
        options = ["--delay", str(delay)] if delay is not None else []
        self.run("xdotool", "key", *options, *keys)

    def type(self, text, delay=None):
        options = ["--delay", str(delay)] if delay is not None else []
        self.run("xdotool", "type", *options, "--", text)

    def type_file_in_background(self, path):
        """Types a file's text at xdotool's zero delay; the burst goes on
        while the test watches the program."""
        return self.start(["xdotool", "type", "--delay", "0", "--file", path])

    def window(self, name=None, window_class=None):
        """The one shown window whose name (or class) matches the pattern,
        once the window manager has given it the focus."""
        search = ["--name", name] if name else ["--class", window_class]

        def found():
            ids = self.read("xdotool", "search", "--onlyvisible", *search).split()
            return ids[0] if len(ids) == 1 else None
        window = wait_until(found, "window %r" % (name or window_class))
        self.run("xdotool", "windowactivate", "--sync", window)
        wait_until(lambda: self.read("xdotool", "getactivewindow").strip() == window,
                   "focus on window %s" % window)
        return window

    def close_window(self, window):
        """The close a user asks of the window manager (the title bar's X):
        it sends the window WM_DELETE_WINDOW."""
        self.run("wmctrl", "-i", "-c", window)

    def layout(self, name):
        self.run("setxkbmap", "-layout", name)

    def screenshot(self, window, path):
        """The window with its frame, as the screen shows it."""
        self.run("import", "-window", window, "-frame", path)

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def run_tests(set_up, tear_down):
    """unittest.main for a script whose cases share one display: set_up(display)
    before the first case, tear_down() after the last. Exits 77 when no
    display can be had."""
    try:
        display = Display()
    except Unavailable as why:
        print("SKIP: no X display:", why)
        sys.exit(SKIP)
    try:
        set_up(display)
        result = unittest.main(verbosity=2, exit=False).result
    finally:
        try:
            tear_down()
        finally:
            display.close()
    sys.exit(0 if result.wasSuccessful() else 1)
