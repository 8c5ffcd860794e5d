"""Drives scanlog.exe under wine: through a pipe or a file, and at a console
that wine draws on a tmux pane, whose screen is what an operator sees.

Waits are deadlines on expected output, never fixed sleeps. Wine's console
is slow to start, so the deadlines are generous.
"""
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import time

EXE = os.environ.get("SCANLOG_EXE", "")
WINE_RUN = os.environ.get("SCANLOG_WINE_RUN", "")
WINEPREFIX = os.environ.get("SCANLOG_WINEPREFIX", "")
PROBE = os.environ.get("SCANLOG_CONSOLE_PROBE", "")
BANNER = "Zapisuje udaj+Enter do TXT souboru s dnesnim datem"
DUPLICATE = "! Duplicitni udaj. Ignoruje se !"
DEADLINE = 60.0
STAMP = re.compile(rb"\b\d\d:\d\d:\d\d ")
STAMP_TEXT = re.compile(r"\b\d\d:\d\d:\d\d ")
DAY_NAME = re.compile(r"\d\d-\d\d-\d\d\d\d\.txt")


def command():
    return [WINE_RUN, WINEPREFIX, EXE]


def error_file():
    """Where a wine program's standard error goes when a case reads it: a
    file, not a pipe. The wineserver a program starts keeps the error
    stream it was given until the last program in the prefix ends, so a
    pipe would stay open while another case's station runs (minutes)."""
    return tempfile.TemporaryFile()


def read_error_file(errors):
    errors.seek(0)
    text = errors.read()
    errors.close()
    return text


def make_folder():
    return tempfile.mkdtemp(prefix="scanlog-wine-")


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)


def stored(folder):
    """The bytes of the one day file in `folder`, or b"" when there is none."""
    names = [n for n in os.listdir(folder) if n.endswith(".txt")]
    if not names:
        return b""
    with open(os.path.join(folder, names[0]), "rb") as f:
        return f.read()


def run_with_input(folder, data, from_file=False, env=None):
    """Standard input from a pipe or a file; returns (status, screen bytes)
    with each time stamp as "HH:MM:SS " and today's file name as DAY."""
    if from_file:
        path = os.path.join(folder, "input.bin")
        with open(path, "wb") as f:
            f.write(data)
        with open(path, "rb") as source:
            done = subprocess.run(command(), stdin=source, cwd=folder, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  timeout=DEADLINE)
    else:
        done = subprocess.run(command(), input=data, cwd=folder, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=DEADLINE)
    screen = STAMP.sub(b"HH:MM:SS ", done.stdout)
    return done.returncode, re.sub(DAY_NAME.pattern.encode(), b"DAY", screen)


CONSOLE_NUMBERS = itertools.count()


class Console:
    """scanlog.exe on a tmux pane of its own: keys go in as a terminal's
    bytes, the screen comes back as rows of text."""

    def __init__(self, folder, columns=80, rows=24, env=None, shell=False, exe=None,
                 arguments=()):
        """With `shell`, the pane runs wine's cmd.exe, which keeps the
        console after scanlog.exe ends; type "scanlog.exe" to start it.
        `exe` runs another program in its place, with `arguments`."""
        self.folder = folder
        # A copy of its own, whose path names this console's process for
        # the probe among the other tests' wine processes.
        shutil.copy(exe or EXE, os.path.join(folder, "scanlog.exe"))
        self.program = os.path.basename(folder) + "\\scanlog.exe"
        self.shell = os.path.basename(folder) + "\\cmd.exe"
        if shell:
            shutil.copy(os.path.join(WINEPREFIX, "drive_c", "windows", "system32", "cmd.exe"),
                        folder)
        # A server of each console's own: one just killed must never be the
        # one a later console talks to, which a reused id() could cause.
        self.socket = "scanlog-wine-%d-%d" % (os.getpid(), next(CONSOLE_NUMBERS))
        self.status_path = os.path.join(folder, ".status")
        env = dict(env or os.environ)
        env["TERM"] = "xterm"
        # The shell keeps the exit status, which the closing pane would lose.
        program = os.path.join(folder, "cmd.exe" if shell else "scanlog.exe")
        run = " ".join("'%s'" % part for part in [WINE_RUN, WINEPREFIX, program] + list(arguments))
        script = "trap : INT; %s; echo $? > .status" % run
        # The pane stays when the program ends, and with it the server and
        # the last screen: a program that ended too soon shows why, where a
        # gone server would only say it has no target.
        config = os.path.join(folder, ".tmux.conf")
        with open(config, "w") as f:
            f.write("set-option -g remain-on-exit on\n")
        subprocess.run(["tmux", "-L", self.socket, "-f", config, "new-session", "-d",
                        "-x", str(columns), "-y", str(rows), "-c", folder, "sh", "-c", script],
                       env=env, check=True)

    def tmux(self, *arguments, **options):
        return subprocess.run(["tmux", "-L", self.socket] + list(arguments), check=True,
                              **options)

    def keys(self, *keys):
        """tmux key names, as send-keys takes them."""
        self.tmux("send-keys", *keys)

    def type(self, text):
        self.tmux("send-keys", "-l", text)

    def bytes(self, data):
        self.tmux("send-keys", "-H", *("%02x" % b for b in data))

    def screen(self):
        shown = self.tmux("capture-pane", "-p", stdout=subprocess.PIPE).stdout
        return [row.rstrip() for row in shown.decode("utf-8", "replace").split("\n")]

    def wait_for(self, test, what):
        end = time.monotonic() + DEADLINE
        while not test():
            if time.monotonic() > end:
                raise AssertionError("no %s; the screen shows %r" % (what, self.screen()))
            time.sleep(0.05)

    def shows_rows(self, rows):
        shown = [DAY_NAME.sub("DAY", STAMP_TEXT.sub("HH:MM:SS ", row)) for row in self.screen()]
        return any(shown[i:i + len(rows)] == rows for i in range(len(shown)))

    def wait_rows(self, *rows):
        """Waits until `rows` stand one under the other on the screen, with
        each time stamp read as "HH:MM:SS " and today's file name as DAY."""
        self.wait_for(lambda: self.shows_rows(list(rows)), "rows %r" % (rows,))

    def wait_text(self, text):
        self.wait_for(lambda: text in "\n".join(self.screen()), repr(text))

    def wait_exit(self):
        """The program's exit status, once it has ended."""
        self.wait_for(lambda: os.path.exists(self.status_path), "end of the program")
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            with open(self.status_path) as f:
                status = f.read().strip()
            if status:
                return int(status)
            time.sleep(0.05)
        raise AssertionError("no exit status")

    def probe(self, target, *requests):
        """The console_probe's answer lines about the console of `target`
        (self.program or self.shell), once it can attach to it."""
        output = os.path.join(self.folder, ".probe.out")
        end = time.monotonic() + DEADLINE
        while True:
            if os.path.exists(output):
                os.remove(output)
            errors = error_file()
            done = subprocess.run([WINE_RUN, WINEPREFIX, PROBE, target, ".probe.out"]
                                  + list(requests), cwd=self.folder, stderr=errors)
            said = read_error_file(errors)
            if done.returncode == 0:
                with open(output, encoding="utf-8") as f:
                    return f.read().split("\n")[:-1]
            if time.monotonic() > end:
                raise AssertionError("the probe cannot read %s: %s"
                                     % (target, said.decode(errors="replace")))
            time.sleep(0.1)

    def modes(self, target):
        """(input mode, output mode) of the console `target` is attached to."""
        answer = dict(line.split() for line in self.probe(target, "mode", "outmode"))
        return int(answer["input"], 16), int(answer["output"], 16)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
