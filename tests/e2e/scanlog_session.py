"""Drives the real scanlog through a pseudo-terminal or a pipe.

Waits are deadlines on expected output, never fixed sleeps; a pause between
keystrokes stands for a person's pause and is the only sleep allowed.
"""
import fcntl
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

PROGRAM = os.environ.get("SCANLOG", "")
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
BANNER = b"Zapisuje udaj+Enter do TXT souboru s dnesnim datem\r\n\r\n"
DUPLICATE = b"! Duplicitni udaj. Ignoruje se !\r\n"
DEADLINE = 20.0


def make_folder():
    return tempfile.mkdtemp(prefix="scanlog-e2e-")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def fixed_clock_environment(folder, moment):
    """A clock frozen at `moment`, which set_clock moves while the program runs."""
    clock_file = os.path.join(folder, ".clock")
    set_clock(folder, moment)
    env = dict(os.environ)
    env.update(LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME_TIMESTAMP_FILE=clock_file,
               FAKETIME_NO_CACHE="1")
    return env


def set_clock(folder, moment):
    with open(os.path.join(folder, ".clock"), "w") as f:
        f.write(moment + "\n")


def run_piped(folder, data, env=None, timeout=60):
    """Feeds `data` on standard input; returns (exit status, screen bytes)."""
    done = subprocess.run([PROGRAM], input=data, cwd=folder, env=env,
                          stdout=subprocess.PIPE, timeout=timeout)
    return done.returncode, done.stdout


class Terminal:
    """scanlog on the slave side of a fresh pseudo-terminal."""

    def __init__(self, folder, env=None, columns=80, rows=24, command=None):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.saved_mode = termios.tcgetattr(self.slave)
        self.screen = b""
        self.seen = 0
        self.folder = folder

        def become_terminal_owner():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(
            command or [PROGRAM], cwd=folder, env=env, stdin=self.slave, stdout=self.slave,
            stderr=self.slave, preexec_fn=become_terminal_owner)

    def type(self, keys):
        os.write(self.master, keys)

    def _read_some(self, wait):
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return False
        self.screen += chunk
        return bool(chunk)

    def expect(self, text, deadline=DEADLINE):
        """Waits until `text` appears after what earlier expects consumed."""
        end = time.monotonic() + deadline
        while True:
            at = self.screen.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return
            left = end - time.monotonic()
            if left <= 0 or (not self._read_some(left) and self.process.poll() is not None):
                raise AssertionError("no %r on screen; it shows %r%s" % (
                    text, self.screen[self.seen:], self.folder_state()))

    def folder_state(self):
        """What a failure says of the program's folder and clock, which a
        program that cannot open its day file may have lost."""
        clock = os.path.join(self.folder, ".clock")
        if not os.path.isdir(self.folder):
            return " (its folder is gone)"
        if os.path.exists(clock):
            with open(clock) as f:
                return " (its folder holds %s; clock %r)" % (sorted(os.listdir(self.folder)),
                                                             f.read())
        return " (its folder holds %s)" % sorted(os.listdir(self.folder))

    def wait_exit(self, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while self.process.poll() is None and time.monotonic() < end:
            self._read_some(0.05)
        return self.process.wait(timeout=1)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
