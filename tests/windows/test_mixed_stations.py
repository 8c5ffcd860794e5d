"""scanlog.exe under wine and the Linux scanlog writing one day file in one
local folder: at full speed, with one of them held by strace at the worst
system call while the other writes, and with scanlog.exe's write failing on
a full disk after the Linux station appended. No confirmed code may be gone
or stored twice, no refused code may be in the file, and no half line may
remain.

Every case also runs against the build before the day file's shared lock
(commit BEFORE_FIX, built once under SCANLOG_MIXED_DIR) and must find its
fault there: a case that cannot see the fault proves nothing.

Environment: SCANLOG_EXE, SCANLOG_NATIVE (the Linux build), SCANLOG_SOURCE
(the git tree, for the control build), SCANLOG_MIXED_DIR (the case's own wine
prefix and the control build). Exits 77 when the Linux build or strace is
missing.
"""
import ast
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
from faultlib import DEADLINE, SKIP, SameDay, Session, Skipped, need_strace  # noqa: E402

# The last commit before the shared lock and the look after own lines.
BEFORE_FIX = "614ac2e3ec786be5af5af12c6e60e5db3e35d572"
EXE = os.environ.get("SCANLOG_EXE", "")
NATIVE = os.environ.get("SCANLOG_NATIVE", "")
SOURCE = os.environ.get("SCANLOG_SOURCE", "")
MIXED_DIR = os.environ.get("SCANLOG_MIXED_DIR", "")
WINEPREFIX = os.path.join(MIXED_DIR, "wineprefix")
WINE_ENV = dict(os.environ, WINEPREFIX=WINEPREFIX, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=")


def never_confirmed(screen):
    """Codes a station was sent that its screen never confirmed."""
    sent = set(re.findall(rb"Kod: ([^\r\n]+)\r\n", screen))
    return sent - set(re.findall(rb"zapsano ([^\r\n]*) do ", screen))


# Long against an entry (a few ms) and against the other station's patience
# with a held lock (a quarter of a second), so the other one's entry falls
# wholly inside the hold.
HOLD_US = 2000000
# A few seconds give some tens of thousands of codes; a longer measured run:
# SCANLOG_MIXED_SECONDS=60.
FULL_SPEED_SECONDS = float(os.environ.get("SCANLOG_MIXED_SECONDS", "4"))
# The fault at full speed is a race the old build loses a few times a
# second; on a busy machine a run may miss it, and the control is tried again.
CONTROL_TRIES = 3
PAGE = 4096

# System call numbers by name, x86-64 and i386 (wine runs the 32-bit exe).
SYSCALL_NUMBERS = {"statx": {332, 383}, "read": {0, 3}, "pread64": {17, 180},
                   "write": {1, 4}, "pwrite64": {18, 181}}
TRACED = "trace=" + ",".join(SYSCALL_NUMBERS)
LOG_LINE = re.compile(r"^\d+ +(\w+)\((\d+)")
REFUSED = re.compile(rb"Kod: ([^\r\n]*)\r\n(?:[^\r\n]*znovu zapsano [^\r\n]*\r\n)*"
                     rb"\d\d:\d\d:\d\d Soubor [^\r\n ]* (nelze zapsat|nalze zalozit)!")


# --- builds ----------------------------------------------------------------

def git(*arguments, **options):
    return subprocess.run(["git", "-C", SOURCE] + list(arguments), **options)


def cmake_build(source, folder, *options):
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DBUILD_TESTING=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"] + list(options),
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", "scanlog", "-j", "4"],
                   check=True, stdout=subprocess.DEVNULL)


def control_build():
    """(Linux program, exe) of the commit before the fix, built once; or
    the reason there is none."""
    home = os.path.join(MIXED_DIR, "before-fix-" + BEFORE_FIX[:7])
    programs = (os.path.join(home, "native", "scanlog"),
                os.path.join(home, "windows", "scanlog.exe"))
    if all(os.path.exists(p) for p in programs):
        return programs, None
    if shutil.which("git") is None or not SOURCE:
        return None, "git or the source tree is missing"
    if git("cat-file", "-e", BEFORE_FIX + "^{commit}", stderr=subprocess.DEVNULL).returncode:
        return None, "commit %s is not in this clone's history" % BEFORE_FIX[:7]
    shutil.rmtree(home, ignore_errors=True)
    source = os.path.join(home, "source")
    os.makedirs(source)
    archive = git("archive", BEFORE_FIX, stdout=subprocess.PIPE, check=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    cmake_build(source, os.path.join(home, "native"))
    cmake_build(source, os.path.join(home, "windows"),
                "--toolchain", os.path.join(source, "cmake", "mingw-w64-i686.cmake"))
    return programs, None


# --- wine --------------------------------------------------------------------

def start_wine():
    """A wine server of the case's own prefix that stays up, with the
    prefix's services already running: a traced scanlog.exe then starts no
    children that would outlive it."""
    os.makedirs(WINEPREFIX, exist_ok=True)
    # A server left by a killed run would end on its own before long.
    stop_wine()
    subprocess.run(["wineserver", "-p"], env=WINE_ENV, check=True)
    if not os.path.exists(os.path.join(WINEPREFIX, "system.reg")):
        subprocess.run(["wineboot", "-i"], env=WINE_ENV, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=WINE_ENV, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_wine():
    subprocess.run(["wineserver", "-k"], env=WINE_ENV, stderr=subprocess.DEVNULL)


def station(work, build, which):
    """The Linux program ("L") or scanlog.exe under wine ("W") of `build`
    in `work`, fed line by line."""
    native, exe = build
    if which == "L":
        return Session(work, executable=native)
    return Session(work, ["wine"], executable=exe, env=WINE_ENV)


# --- what the file and the screens say --------------------------------------

def figures(sent, screens, content):
    """Counts of the damage: confirmed codes gone or stored twice, refused
    codes in the file anyway, lines no station scanned, a half line."""
    lines = content.split(b"\r\n")
    tail = lines.pop()
    count = {}
    for line in lines:
        count[line] = count.get(line, 0) + 1
    confirmed, refused, refusals = set(), set(), {b"nelze zapsat": 0, b"nalze zalozit": 0}
    for screen in screens:
        # A code written again after another station wrote over it counts
        # as confirmed: it is expected in the file exactly once.
        confirmed.update(re.findall(rb"zapsano ([^\r\n]*) do ", screen))
        for code, failure in REFUSED.findall(screen):
            refusals[failure] += 1
            refused.add(code)
    # A code refused and then stored on its rescan is the rescan's line.
    refused -= confirmed
    every_code = set(sent)
    return {
        "sent": len(sent),
        "sent by scanlog.exe": sum(1 for code in sent if code.startswith(b"W")),
        "confirmed": len(confirmed),
        "refusals": refusals,
        "rewritten": sum(len(re.findall(rb"znovu zapsano ", s)) for s in screens),
        "confirmed but gone": sorted(c for c in confirmed if c not in count),
        "stored twice": sorted(c for c in confirmed if count.get(c, 0) > 1),
        "refused but stored": sorted(c for c in refused if c in count),
        "lines nobody scanned": [line for line in count if line not in every_code],
        "half line": [tail] if tail else [],
        "switches": sum(1 for a, b in zip(lines, lines[1:]) if a[:1] != b[:1]),
    }


DAMAGE = ("confirmed but gone", "stored twice", "refused but stored", "lines nobody scanned",
          "half line")


def damage(found):
    return sum(len(found[kind]) for kind in DAMAGE)


def read_day_file(work, name):
    path = os.path.join(work, name.decode())
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as f:
        return f.read()


# --- unforced, at full speed --------------------------------------------------

def drain(process, into):
    while True:
        chunk = process.stdout.read1(65536)
        if not chunk:
            return
        into.append(chunk)


def feed_for(process, prefix, seconds, sent):
    """Codes as fast as the program takes them, until the time is up."""
    end = time.monotonic() + seconds
    number = 0
    try:
        while time.monotonic() < end:
            chunk = [b"%s-%06d" % (prefix, number + i + 1) for i in range(50)]
            process.stdin.write(b"".join(code + b"\n" for code in chunk))
            process.stdin.flush()
            number += len(chunk)
            sent.extend(chunk)
    finally:
        process.stdin.close()


def full_speed(work, build):
    with SameDay() as name:
        sent, screens, workers = [], {}, []
        processes = {}
        for which in ("L", "W"):
            session = station(work, build, which)
            processes[which] = session.process
            screens[which] = []
            workers += [threading.Thread(target=drain, args=(session.process, screens[which])),
                        threading.Thread(target=feed_for, args=(session.process, which.encode(),
                                                                FULL_SPEED_SECONDS, sent))]
        for worker in workers:
            worker.start()
        try:
            for worker in workers:
                worker.join(timeout=FULL_SPEED_SECONDS + 120)
                assert not worker.is_alive(), "a station did not take its codes in time"
            for which, process in processes.items():
                assert process.wait(timeout=DEADLINE) == 0, which
        finally:
            for process in processes.values():
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        found = figures(sent, [b"".join(s) for s in screens.values()], read_day_file(work, name))
        # The Linux station takes the lock again as soon as it let it go and
        # the exe gets it in the gaps: some hundred hand-overs in 4 s here.
        # Without a few of them the stations did not write side by side.
        assert found["switches"] >= 10, "the stations hardly took turns: %r" % found
        return found


# --- one station held at a system call ----------------------------------------

def strace_attach(pid, day_file, log, inject=None):
    """strace on a running station, its calls on the day file only: the
    count of `when=` starts at the attach and sees no other file."""
    command = ["strace", "-f", "-qq", "-xx", "-o", log, "-P", day_file, "-e", TRACED]
    if inject:
        command += ["-e", "inject=" + inject]
    tracer = subprocess.Popen(command + ["-p", str(pid)], stderr=subprocess.DEVNULL)
    end = time.monotonic() + DEADLINE
    while "TracerPid:\t0\n" in open("/proc/%d/status" % pid).read():
        assert time.monotonic() < end, "strace did not attach"
        assert tracer.poll() is None, "strace ended at once"
        time.sleep(0.01)
    return tracer


def strace_detach(tracer):
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=DEADLINE)


def calls_of(log):
    """(name, fd) of each traced call on the day file, in order."""
    calls = []
    with open(log) as f:
        for line in f:
            match = LOG_LINE.match(line)
            if match:
                calls.append((match.group(1), int(match.group(2))))
    return calls


SHORT_WRITE = re.compile(r'(?:pwrite64|write)\(\d+, "[^"]*", (\d+)(?:, \d+)?\) += (\d+)')


def short_writes(log):
    """Writes on the day file that the disk took only in part."""
    with open(log) as f:
        return sum(1 for asked, took in SHORT_WRITE.findall(f.read()) if 0 < int(took) < int(asked))


def ordinal(calls, pick):
    """`name:when=N` for the call that `pick` chooses from one entry's calls."""
    at = pick(calls)
    assert at is not None, "no such call in one entry: %r" % calls
    name = calls[at][0]
    return "%s:when=%d" % (name, 1 + sum(1 for c in calls[:at] if c[0] == name)), name


def size_found(calls):
    """The last look at the size before the line is written."""
    first_write = next(i for i, c in enumerate(calls) if c[0] in ("write", "pwrite64"))
    looks = [i for i, c in enumerate(calls[:first_write]) if c[0] == "statx"]
    return looks[-1] if looks else None


def read_after_size(calls):
    start = size_found(calls)
    return next((i for i in range(start + 1, len(calls)) if calls[i][0] in ("read", "pread64")),
                None)


def write_of_line(calls):
    return next((i for i, c in enumerate(calls) if c[0] in ("write", "pwrite64")), None)


def held_in(pid, names, day_file, failing):
    """True while a thread of `pid` stands in one of the calls on the day
    file; in a call strace is to fail, the kernel shows no number nor fd."""
    numbers = set().union(*(SYSCALL_NUMBERS[n] for n in names))
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                fields = f.read().split()
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                stopped = f.read().rsplit(")", 1)[1].split()[0] == "t"
            if failing:
                if stopped and fields[0] == "-1":
                    return True
                continue
            if len(fields) < 2 or not fields[0].isdigit() or int(fields[0]) not in numbers:
                continue
            fd = int(fields[1], 16)
            if os.path.realpath("/proc/%d/fd/%d" % (pid, fd)) == day_file:
                return True
        except (OSError, ValueError, IndexError):
            continue
    return False


def wait_until(test, what):
    end = time.monotonic() + DEADLINE
    while not test():
        assert time.monotonic() < end, "no " + what
        time.sleep(0.005)


def outcome(session, code):
    """Waits for the entry's own result line; True when it was stored."""
    match = session.read_until(rb"Kod: " + re.escape(code) + rb"\r\n(?:[^\r\n]*znovu[^\r\n]*"
                               rb"\r\n)*\d\d:\d\d:\d\d (zapsano|Soubor)")
    return match.group(1) == b"zapsano"


def numbered(which, number):
    return b"%s-%06d" % (which.encode(), number)


def send(session, code, sent):
    sent.append(code)
    session.process.stdin.write(code + b"\n")
    session.process.stdin.flush()


def held_case(work, build, held, pick, error=None, code=numbered, fixture=b""):
    """Station `held` stops 2 s at the call `pick` chooses, in its third
    entry, while the other station enters a code; every refused code is
    scanned again once the hold is over, and each station makes one more
    entry. `fixture` is the day file before."""
    other = "W" if held == "L" else "L"
    with SameDay() as name:
        day_file = os.path.realpath(os.path.join(work, name.decode()))
        if fixture:
            with open(day_file, "wb") as f:
                f.write(fixture)
        sessions = {which: station(work, build, which) for which in ("L", "W")}
        sent = []
        try:
            for which in ("W", "L"):
                sessions[which].enter(code(which, 1))
                sent.append(code(which, 1))
            pid = sessions[held].process.pid
            # One entry traced plainly shows which call of an entry this
            # build finds the end with, or writes with.
            log = os.path.join(work, "..", "strace.log")
            tracer = strace_attach(pid, day_file, log)
            sessions[held].enter(code(held, 2))
            sent.append(code(held, 2))
            strace_detach(tracer)
            when, call = ordinal(calls_of(log), pick)
            delay = "delay_enter" if call in ("write", "pwrite64") else "delay_exit"
            inject = "%s:%s=%d" % (when, delay, HOLD_US) + (":error=" + error if error else "")
            tracer = strace_attach(pid, day_file, log, inject)
            send(sessions[held], code(held, 3), sent)
            wait_until(lambda: held_in(pid, [call], day_file, error is not None),
                       "hold at " + call)
            send(sessions[other], code(other, 2), sent)
            refused = [(which, number) for which, number in ((other, 2), (held, 3))
                       if not outcome(sessions[which], code(which, number))]
            strace_detach(tracer)
            for which, number in refused:
                sessions[which].enter(code(which, number))
            # A line another station wrote over is mended at the next entry.
            for which in ("L", "W"):
                sessions[which].enter(code(which, 4))
                sent.append(code(which, 4))
            # A code never confirmed is told by the status too, by this
            # build's programs.
            ours = {"L": build[0] == NATIVE, "W": build[1] == EXE}
            for which, session in sessions.items():
                wanted = 3 if ours[which] and never_confirmed(session.screen) else 0
                assert session.finish() == wanted, (which, wanted)
        finally:
            for session in sessions.values():
                session.__exit__()
        content = read_day_file(work, name)
        found = figures(sent, [s.screen for s in sessions.values()], content[len(fixture):])
        found["hold"] = inject
        found["short writes"] = short_writes(log)
        if not content.startswith(fixture):
            found["lines nobody scanned"].append(b"(the lines before the case changed)")
        return found


def linux_held_after_size(work, build):
    return held_case(work, build, "L", size_found)


def linux_held_after_reading_the_end(work, build):
    return held_case(work, build, "L", read_after_size)


def exe_held_before_its_write(work, build):
    return held_case(work, build, "W", write_of_line)


def exe_write_fails_with_enospc(work, build):
    return held_case(work, build, "W", write_of_line, error="ENOSPC")


# --- a real full disk ---------------------------------------------------------

def short_linux_codes(which, number):
    return b"L%d" % number if which == "L" else numbered(which, number)


# The file ends 8 bytes short of a page when scanlog.exe is held: the Linux
# station's 4-byte line fits there, the exe's 10-byte line does not.
TMPFS_FIXTURE = b"P" * (PAGE - 34) + b"\r\n"


def exe_write_cut_short_on_a_full_tmpfs(work, build):
    """scanlog.exe held before its write on a tmpfs with no free page left;
    its line then runs past the last page and is cut short by the disk."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        raise Skipped("a tmpfs mount needs root and unshare")
    # A mount namespace, and a wine server inside it, since the server
    # opens the files; a killed run leaves no mount behind.
    stop_wine()
    inner = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__), "tmpfs", work] + list(build),
                           stdout=subprocess.PIPE)
    start_wine()
    said = inner.stdout.decode().strip().splitlines() or [""]
    if inner.returncode == SKIP:
        raise Skipped(said[-1])
    assert inner.returncode == 0, "the case inside the mount namespace failed"
    return ast.literal_eval(said[-1])


def in_the_mount_namespace(work, build):
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0777" % (4 * PAGE),
                              "tmpfs", disk], stderr=subprocess.DEVNULL)
    if mounted.returncode != 0:
        print("no tmpfs mount in a private namespace here")
        sys.exit(SKIP)
    try:
        start_wine()
        with open(os.path.join(disk, "filler"), "wb") as f:
            # Everything but the day file's one page.
            try:
                for _ in range(3):
                    f.write(b"F" * PAGE)
                    f.flush()
            except OSError:
                pass
        try:
            found = held_case(disk, build, "W", write_of_line, code=short_linux_codes,
                              fixture=TMPFS_FIXTURE)
        except Skipped as why:
            print(why)
            sys.exit(SKIP)
        # Else the disk did not cut the line, and the case shows nothing.
        assert found["short writes"] > 0, found
        print(repr(found))
    finally:
        stop_wine()
        subprocess.run(["umount", "-l", disk])


# --- the run ------------------------------------------------------------------

# Which programs each case runs: both of one build, or this build's Linux
# program beside the old scanlog.exe, which takes no lock, so that only the
# Linux station's own look after its lines can save them.
SAME_BUILD, OLD_EXE = "same build", "old exe"
CASES = [
    ("both at full speed for %d s" % FULL_SPEED_SECONDS, full_speed, SAME_BUILD),
    ("the Linux one held 2 s after it found the size", linux_held_after_size, SAME_BUILD),
    ("the Linux one held 2 s after it read at the end", linux_held_after_reading_the_end,
     SAME_BUILD),
    ("scanlog.exe held 2 s before its write", exe_held_before_its_write, SAME_BUILD),
    ("scanlog.exe's write held 2 s, then ENOSPC", exe_write_fails_with_enospc, SAME_BUILD),
    ("scanlog.exe held 2 s, then its write cut short on a full tmpfs",
     exe_write_cut_short_on_a_full_tmpfs, SAME_BUILD),
    ("an old scanlog.exe (no lock) held 2 s before its write", exe_held_before_its_write,
     OLD_EXE),
]


def builds_for(mix, control):
    """(name, (Linux program, exe), must be clean) of each run of a case."""
    if control is None:
        return [] if mix == OLD_EXE else [("this build", (NATIVE, EXE), True)]
    this = (NATIVE, EXE) if mix == SAME_BUILD else (NATIVE, control[1])
    name = "this build" if mix == SAME_BUILD else "this Linux build, old exe"
    return [(name, this, True), ("before the fix (%s)" % BEFORE_FIX[:7], control, False)]


def shown(found):
    return ", ".join("%s %d %r" % (kind, len(found[kind]), found[kind][:3])
                     for kind in DAMAGE if kind != "confirmed but gone" and found[kind]) or "-"


def run_one(case, build):
    folder = tempfile.mkdtemp(prefix="scanlog-mixed-")
    try:
        work = os.path.join(folder, "work")
        os.mkdir(work)
        return case(work, build)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def judge(title, build_name, found, must_be_clean):
    """Prints the case's row; True when it failed."""
    print("| %s | %s | %d, %d by the exe (%d nelze zapsat!, %d nalze zalozit!, %d written "
          "again) | %d %r | %s |" % (
              title, build_name, found["sent"], found["sent by scanlog.exe"],
              found["refusals"][b"nelze zapsat"], found["refusals"][b"nalze zalozit"],
              found["rewritten"], len(found["confirmed but gone"]),
              found["confirmed but gone"][:3], shown(found)))
    if "hold" not in found:
        print("|   | the file switches between the stations %d times |" % found["switches"])
    if "hold" in found:
        print("|   | strace inject=%s |" % found["hold"])
    if must_be_clean and damage(found):
        print("FAIL %s: damage with %s" % (title, build_name))
        return True
    if not must_be_clean and not damage(found):
        print("FAIL %s: the build before the fix shows no damage, so the case cannot see "
              "the fault" % title)
        return True
    return False


def main():
    if not (os.path.exists(NATIVE) and os.path.exists(EXE)):
        print("SKIP: needs both builds, the Linux one at %r (build it first)" % NATIVE)
        sys.exit(SKIP)
    try:
        need_strace()
    except Skipped as why:
        print("SKIP:", why)
        sys.exit(SKIP)
    os.makedirs(MIXED_DIR, exist_ok=True)
    control, why_none = control_build()
    if control is None:
        print("SKIP every control, and the case with the old exe: " + why_none)
    failed = 0
    print("| case | build | sent | confirmed but gone | other damage |")
    start_wine()
    try:
        for title, case, mix in CASES:
            for build_name, build, must_be_clean in builds_for(mix, control):
                try:
                    found = run_one(case, build)
                    for _ in range(CONTROL_TRIES - 1):
                        if must_be_clean or damage(found):
                            break
                        found = run_one(case, build)
                    failed += judge(title, build_name, found, must_be_clean)
                except Skipped as why:
                    print("SKIP %s, %s: %s" % (title, build_name, why))
                except Exception:
                    print("FAIL %s, %s" % (title, build_name))
                    traceback.print_exc(file=sys.stdout)
                    failed += 1
                sys.stdout.flush()
    finally:
        stop_wine()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    if sys.argv[1:2] == ["tmpfs"]:
        in_the_mount_namespace(sys.argv[2], tuple(sys.argv[3:5]))
    else:
        main()
