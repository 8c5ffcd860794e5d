"""Shared pieces of the fault cases: running scanlog, reading its screen,
replaying an strace log, and the invariants every fault must keep.

Each case is a script that takes the program's path as its argument and
exits 0 (passed), 1 (failed) or 77 (skipped, with the reason printed).
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

BANNER = b"Zapisuje udaj+Enter do TXT souboru s dnesnim datem\r\n\r\n"
PROMPT = b"Kod: "
DEADLINE = 20.0
SKIP = 77

# One entry's screen: its echo, the time stamp and what became of it.
ENTRY_ON_SCREEN = re.compile(
    rb"Kod: (?P<code>[^\r\n]*)\r\n\d\d:\d\d:\d\d "
    rb"(?:zapsano (?P<stored>[^\r\n]*) do (?P<file>[^\r\n]*)\r\n"
    rb"|Soubor (?P<failed_file>[^\r\n ]*) (?P<failure>nelze zapsat|nalze zalozit)!\r\n\a"
    rb"|(?P<duplicate>! Duplicitni udaj\. Ignoruje se !)\r\n\a)"
    # An earlier entry whose failed write turned out to stand in the file.
    rb"(?:\d\d:\d\d:\d\d zapsano (?P<late>[^\r\n]*) do (?P<late_file>[^\r\n]*)\r\n)?")


class Skipped(Exception):
    pass


def program():
    return os.path.abspath(sys.argv[1])


def run_cases(*cases):
    """Runs each case in a fresh folder; the exit status sums them up."""
    failed = skipped = 0
    for case in cases:
        folder = tempfile.mkdtemp(prefix="scanlog-fault-")
        os.chmod(folder, 0o755)  # cases that drop root must reach it
        try:
            case(folder)
            print("PASS", case.__name__)
        except Skipped as why:
            skipped += 1
            print("SKIP", case.__name__ + ":", why)
        except Exception:
            failed += 1
            print("FAIL", case.__name__)
            traceback.print_exc(file=sys.stdout)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        sys.stdout.flush()
    if failed:
        sys.exit(1)
    sys.exit(SKIP if skipped == len(cases) else 0)


def work_folder(folder, name="work"):
    path = os.path.join(folder, name)
    os.mkdir(path)
    os.chmod(path, 0o777)
    return path


def todays_name():
    return time.strftime("%d-%m-%Y.txt").encode()


class SameDay:
    """A case that crosses local midnight cannot tell which day file is meant."""

    def __enter__(self):
        self.name = todays_name()
        return self.name

    def __exit__(self, kind, value, tb):
        if todays_name() != self.name:
            raise Skipped("the local date changed during the case")
        return False


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def lines_of(*codes):
    return b"".join(code + b"\r\n" for code in codes)


# --- what the screen says -------------------------------------------------

def stored(code, name):
    return ("stored", code, name)


def cannot_write(code, name):
    return ("nelze zapsat", code, name)


def cannot_open(code, name):
    return ("nalze zalozit", code, name)


def stored_late(code, name):
    return ("stored late", code, name)


def duplicate(code):
    return ("duplicate", code, None)


def outcomes_on_screen(screen):
    """The entries the screen reports, in order, as the tuples above."""
    found = []
    for match in ENTRY_ON_SCREEN.finditer(screen):
        code = match.group("code")
        if match.group("stored") is not None:
            assert match.group("stored") == code, match.group(0)
            found.append(stored(code, match.group("file")))
        elif match.group("failure") is not None:
            found.append((match.group("failure").decode(), code, match.group("failed_file")))
        else:
            found.append(duplicate(code))
        if match.group("late") is not None:
            found.append(stored_late(match.group("late"), match.group("late_file")))
    return found


def confirmed_codes(screen):
    """Every entry the screen calls stored, even on a screen cut off mid-line."""
    return [m.group(1) for m in re.finditer(rb"zapsano ([^\r\n]*) do ", screen)]


# After the input's end: an earlier entry whose failed write was found
# standing, or could not be looked for.
SETTLED_AT_END = re.compile(
    rb"\d\d:\d\d:\d\d (?P<unsure>nejiste )?zapsano (?P<code>[^\r\n]*) do (?P<file>[^\r\n]*)\r\n$")


def assert_whole_screen(screen, outcomes):
    """The screen of a run that read all its input and ended normally."""
    assert screen.startswith(BANNER), screen
    end = SETTLED_AT_END.search(screen)
    settled = []
    if end is not None and screen[:end.start()].endswith(PROMPT + b"\r\n"):
        settled = [("unsure" if end.group("unsure") else "stored late", end.group("code"),
                    end.group("file"))]
        screen = screen[:end.start()]
    found = outcomes_on_screen(screen) + settled
    assert screen.endswith(PROMPT + b"\r\n"), screen
    assert found == outcomes, (found, outcomes)
    rebuilt = len(BANNER) + len(PROMPT) + 2 + sum(
        len(m.group(0)) for m in ENTRY_ON_SCREEN.finditer(screen))
    assert rebuilt == len(screen), "text between entries: %r" % screen


def assert_whole_lines(data):
    """No partial line: the file is CR LF terminated lines and nothing else."""
    assert data == b"" or data.endswith(b"\r\n"), data[-40:]
    for line in data.split(b"\r\n")[:-1]:
        assert b"\r" not in line and b"\n" not in line, data


# --- running it -----------------------------------------------------------

def filled_pipe(data):
    """A pipe already holding all input: one read takes it whole, so the
    program's system calls come in the same order on every run."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    return read_end


def run_piped(folder, data, command_prefix=(), env=None, preexec_fn=None):
    """All input at once; returns (exit status, screen)."""
    stdin = filled_pipe(data)
    # A group of its own: a program under strace outlives a killed strace.
    process = subprocess.Popen(list(command_prefix) + [program()], stdin=stdin, cwd=folder,
                               stdout=subprocess.PIPE, env=env, preexec_fn=preexec_fn,
                               start_new_session=True)
    os.close(stdin)
    try:
        screen, _ = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, screen


class Session:
    """scanlog fed one line at a time over a pipe, for cases that change the
    world between two entries."""

    def __init__(self, folder, command_prefix=(), executable=None, **popen_options):
        self.process = subprocess.Popen(
            list(command_prefix) + [executable or program()], cwd=folder, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, start_new_session=True, **popen_options)
        self.screen = b""
        self.seen = 0

    def read_until(self, pattern, deadline=DEADLINE):
        """Waits until `pattern` shows after what was already matched."""
        regex = re.compile(pattern)
        end = time.monotonic() + deadline
        while True:
            match = regex.search(self.screen, self.seen)
            if match:
                self.seen = match.end()
                return match
            left = end - time.monotonic()
            if left <= 0 or not self._read_some(left):
                raise AssertionError("no %r on screen: %r" % (pattern, self.screen))

    def _read_some(self, wait):
        ready, _, _ = select.select([self.process.stdout], [], [], wait)
        if not ready:
            return False
        chunk = os.read(self.process.stdout.fileno(), 65536)
        self.screen += chunk
        return bool(chunk)

    def enter(self, code):
        """Types one entry and waits until the program asks for the next."""
        self.process.stdin.write(code + b"\r\n")
        self.process.stdin.flush()
        self.read_until(re.escape(PROMPT + code + b"\r\n") + rb"[^\a]*?(?:\r\n\a?)" +
                        re.escape(PROMPT))
        self.seen -= len(PROMPT)

    def finish(self):
        """Ends the input; returns the exit status."""
        self.process.stdin.close()
        while self._read_some(DEADLINE):
            pass
        return self.process.wait(timeout=DEADLINE)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        while self._read_some(0):
            pass
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass  # input it never read
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        return False


def feed_paced(session, codes, pace):
    """Sends a code every `pace` seconds, as a reader would; stops quietly
    when the program is gone."""
    try:
        for code in codes:
            session.process.stdin.write(code + b"\n")
            session.process.stdin.flush()
            time.sleep(pace)
    except (BrokenPipeError, ValueError):
        pass


def assert_appends_cleanly(folder, name, code=b"RESTART"):
    """A fresh copy after the fault stores its entry right after what is there."""
    before = read_bytes(os.path.join(folder, name.decode()))
    status, screen = run_piped(folder, code + b"\n")
    assert status == 0, status
    assert_whole_screen(screen, [stored(code, name)])
    assert read_bytes(os.path.join(folder, name.decode())) == before + code + b"\r\n"


# --- strace ---------------------------------------------------------------

STRACE_TRACED = "openat,write,pwrite64,pread64,statx,fcntl,fsync,fdatasync,ftruncate,close"
LOG_LINE = re.compile(r"^(?:\d+ +)?(\w+)\((.*)\) += (-?\d+|\?)(.*)$")
HEX_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def strace_prefix(log, inject=None):
    command = ["strace", "-f", "-qq", "-xx", "-s", "65536", "-o", log, "-e",
               "trace=" + STRACE_TRACED]
    for one in [inject] if isinstance(inject, str) else inject or []:
        command += ["-e", "inject=" + one]
    return command


def need_strace():
    if shutil.which("strace") is None:
        raise Skipped("strace is not installed")
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        raise Skipped("strace cannot trace here: " + probe.stderr.decode(errors="replace"))


class Call:
    def __init__(self, name, args, result, rest):
        self.name = name
        self.args = args
        self.result = int(result) if result != "?" else None
        self.injected = "(INJECTED)" in rest
        self.rest = rest
        first = args.split(",", 1)[0]
        self.fd = int(first) if first.isdigit() else None
        strings = HEX_STRING.findall(args)
        self.data = bytes.fromhex(strings[0].replace("\\x", "")) if strings else None

    def __repr__(self):
        shown = self.args if self.data is None else "%s, %r" % (self.fd, self.data)
        return "%s(%s) = %s%s" % (self.name, shown, self.result,
                                   " INJECTED" if self.injected else "")


def after_banner(calls):
    """The calls of the capture loop, without the loader's."""
    for at, call in enumerate(calls):
        if call.name == "write" and call.fd == 1:
            return calls[at:]
    return calls


def read_log(path):
    calls = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.endswith("+++") or line.endswith("---"):
                continue
            match = LOG_LINE.match(line)
            assert match, "unreadable strace line: " + line
            calls.append(Call(*match.groups()))
    return calls


def assert_confirmations_follow_disk(calls, before=None):
    """Replays the log: when a confirmation reaches the screen, its entry is
    a whole line of what the last successful fsync of that file covered, and
    the file's name is in a folder fsynced since the file was created.
    `before` maps names to the bytes they held before the run. Returns what
    the last successful fsync of each file covered."""
    open_files = {}   # fd -> (name, created here?) for files and the folder
    content = dict(before or {})  # name -> bytes as the written calls left them
    synced = dict(before or {})   # name -> bytes the last successful fsync covered
    named_on_disk = set(before or {})  # names a successful folder fsync covered
    created = set()
    confirmed = {}    # (name, code) -> times confirmed
    for call in calls:
        if call.name == "openat" and call.result is not None and call.result >= 0:
            name = call.data
            if b"O_DIRECTORY" in call.args.encode():
                open_files[call.result] = (b".", False)
                continue
            if b"O_CREAT" in call.args.encode() and b"O_EXCL" in call.args.encode():
                created.add(name)
            if name not in content and name not in created:
                # Was there before the run: its bytes and name are on disk.
                named_on_disk.add(name)
            open_files[call.result] = (name, False)
        elif call.name == "close" and call.fd in open_files:
            del open_files[call.fd]
        elif call.name == "ftruncate" and call.result == 0 and call.fd in open_files:
            name = open_files[call.fd][0]
            size = int(call.args.split(",")[1])
            content[name] = content.get(name, b"")[:size]
        elif call.name in ("fsync", "fdatasync") and call.result == 0 and call.fd in open_files:
            name = open_files[call.fd][0]
            if name == b".":
                named_on_disk.update(created)
            else:
                synced[name] = content.get(name, b"")
        elif call.name == "pwrite64" and call.result is not None and call.result > 0:
            if call.fd in open_files:
                name = open_files[call.fd][0]
                offset = int(call.args.rsplit(",", 1)[1])
                before = content.get(name, b"").ljust(offset, b"\0")
                written = call.data[:call.result]
                content[name] = before[:offset] + written + before[offset + len(written):]
        elif call.name == "write" and call.result is not None and call.result > 0:
            if call.fd in open_files:
                name = open_files[call.fd][0]
                content[name] = content.get(name, b"") + call.data[:call.result]
            elif call.fd == 1:
                # An entry left unsure at the end is no confirmation.
                for code, name in re.findall(
                        rb"(?<!nejiste )zapsano ([^\r\n]*) do ([^\r\n]*)\r\n",
                        call.data[:call.result]):
                    times = confirmed.get((name, code), 0) + 1
                    confirmed[(name, code)] = times
                    assert name in named_on_disk, (
                        "%r confirmed while %r was created but no folder fsync has "
                        "succeeded since" % (code, name))
                    lines = synced.get(name, b"").split(b"\r\n")
                    assert lines.count(code) >= times, (
                        "%r confirmed before fsync covered it: %r" % (code, synced.get(name)))
    return synced
