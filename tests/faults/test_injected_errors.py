"""A failing system call at the 1st, 2nd, ... call, until a run meets no
fault: each run is checked byte for byte against what that fault allows.

Usage: test_injected_errors.py SCANLOG {pwrite64|fsync|write|pread64|statx|fcntl|ftruncate}
                               {new|unterminated}
       test_injected_errors.py SCANLOG harmless

pwrite64 writes the day file and pread64 reads it (its end, the station's
own lines, the read-back); statx asks its size and fcntl locks it; write
reaches only the screen, whose lost output must never touch the day file.
ftruncate is the cut-back after a failed flush: when it fails too, the
entry's bytes stay where they are, a whole line, shown as not stored; the
next entry, or the end of the input, finds them and says they are stored
after all (a rescan is not written twice). The harmless faults (a kernel
without statx, calls cut short by a signal, a lock held for a moment)
leave the run as it would be without them.
"""
import os
import select
import signal
import subprocess
import sys
import time

from faultlib import (DEADLINE, PROMPT, SameDay, assert_appends_cleanly,
                      assert_confirmations_follow_disk, assert_whole_lines, assert_whole_screen,
                      after_banner, cannot_open,
                      cannot_write, duplicate, lines_of, need_strace, program, read_bytes,
                      read_log, run_cases, run_piped, stored, stored_late, strace_prefix,
                      work_folder, write_bytes)

# The rescan of A2 is refused as a duplicate, unless A2 itself just failed.
INPUT = b"A1\nA2\nA2\nA3\nA4\n"

# What to inject, how the attempt that meets it ends, and whether that
# attempt's line stays in the file.
INJECTED = {
    "pwrite64": ("pwrite64:error=ENOSPC", cannot_write, False),
    "write": ("write:error=ENOSPC", cannot_write, False),
    "fsync": ("fsync:error=EIO", cannot_write, False),
    "pread64": ("pread64:error=EIO", cannot_write, False),
    "statx": ("statx:error=EIO", cannot_write, False),
    "fcntl": ("fcntl:error=ENOLCK", cannot_open, False),
    "ftruncate": ("fsync:error=EIO", cannot_write, True),
}
# With the cut-back always failing; the sweep counts the fsync calls.
ALWAYS = {"ftruncate": "ftruncate:error=EIO"}

# A day file left by a copy that died in the middle of its line end.
FIXTURES = {"new": None, "unterminated": b"X0\r\nX1"}


def expected(failed_attempt, name, failure, stays):
    """Screen outcomes and the codes in the file when the n-th attempt to
    store failed. A failed line that stays in the file is found there by
    the next attempt: its rescan is confirmed without a second line, any
    other code is followed by word that the failed one is stored."""
    outcomes, codes = [], []
    attempt = 0
    previous = None
    standing = None
    for code in INPUT.split(b"\n")[:-1]:
        if code == previous and previous_stored:
            outcomes.append(duplicate(code))
            continue
        attempt += 1
        previous = code
        previous_stored = attempt != failed_attempt
        outcomes.append(stored(code, name) if previous_stored else failure(code, name))
        if standing is not None and code == standing:
            previous_stored, standing = True, None
            continue
        if previous_stored or stays:
            codes.append(code)
        if standing is not None:
            outcomes.append(stored_late(standing, name))
            standing = None
        if not previous_stored and stays:
            standing = code
    # Settled before the program ends, so that a restart's rescan is refused.
    if standing is not None:
        outcomes.append(stored_late(standing, name))
    return outcomes, codes


def file_after(fixture, codes):
    if fixture is None:
        return lines_of(*codes)
    if not codes:
        return fixture
    return fixture + (b"" if fixture.endswith(b"\n") else b"\r\n") + lines_of(*codes)


def attempt_of_fault(calls, name):
    """Which attempt to store (counted by opens of the day file) the injected
    call fell into; None when it hit the screen."""
    attempt = 0
    for call in calls:
        if call.name == "openat" and call.data == name and call.result >= 0:
            attempt += 1
        if call.injected and call.name == injected_name(INJECTED[SYSCALL][0]):
            return None if call.fd == 1 else attempt
    raise AssertionError("no injected call in the log")


def injected_before_start(calls):
    """The loader's own reads come before the banner: a fault there is not
    the program's to handle."""
    started = False
    for call in calls:
        started = started or (call.name == "write" and call.fd == 1)
        if call.injected and not started:
            return True
    return False


SYSCALL = None


def injected_name(inject):
    return inject.split(":")[0]


def sweep(folder, syscall, fixture_name):
    need_strace()
    fixture = FIXTURES[fixture_name]
    inject, failure, stays = INJECTED[syscall]
    faults_on_file = set()
    failures = []
    with SameDay() as name:
        for when in range(1, 60):
            work = work_folder(folder, "run%d" % when)
            day_file = os.path.join(work, name.decode())
            if fixture is not None:
                write_bytes(day_file, fixture)
            log = os.path.join(folder, "strace%d.log" % when)
            injections = ["%s:when=%d" % (inject, when)] + ([ALWAYS[syscall]] if syscall in ALWAYS else [])
            status, screen = run_piped(work, INPUT, strace_prefix(log, injections))
            calls = read_log(log)
            if injected_before_start(calls):
                continue
            # A screen that lost lines is told by the status, and so is a code
            # that in the end is not in the file.
            lost_screen = any(call.injected and call.name == "write" and call.fd == 1 for call in calls)
            hit = any(call.injected and call.name == injected_name(inject) for call in calls)
            kept = expected(attempt_of_fault(calls, name) if hit else None, name, failure, stays)[1]
            refused = any(code not in kept for code in INPUT.split(b"\n")[:-1])
            assert status == (1 if lost_screen else 3 if refused else 0), (when, status, screen)
            context = "fault at %s call %d" % (inject, when)
            try:
                content = read_bytes(day_file)
                assert_confirmations_follow_disk(calls)
                if not any(call.injected and call.name == injected_name(inject) for call in calls):
                    outcomes, codes = expected(None, name, failure, stays)
                    assert_whole_screen(screen, outcomes)
                    assert content == file_after(fixture, codes)
                    break
                attempt = attempt_of_fault(calls, name)
                if attempt is None:
                    # Lost screen output must not touch the day file.
                    assert content == file_after(fixture, expected(None, name, failure, stays)[1])
                else:
                    faults_on_file.add(attempt)
                    outcomes, codes = expected(attempt, name, failure, stays)
                    assert_whole_screen(screen, outcomes)
                    assert content == file_after(fixture, codes), content
                assert_whole_lines(content[len(fixture or b""):].lstrip(b"\r\n"))
                assert_appends_cleanly(work, name)
            except AssertionError as failure_found:
                # The other fault points still run: one fault seldom hides another.
                failures.append("%s: %s\nscreen: %r\ncalls: %r" % (context, failure_found, screen,
                                                                    after_banner(calls)))
        else:
            failures.append("the sweep never reached a run without a fault")
    assert not failures, "\n\n".join(failures)
    # Every attempt to store met the fault at least once, and the last look
    # at the end of input, which only reads, met a read's.
    reached = {1, 2, 3, 4} | ({5} if syscall == "pread64" else set())
    assert faults_on_file == (set() if syscall == "write" else reached), faults_on_file


# Faults that are no failure: the run must be as without them.
HARMLESS = [
    # A kernel without statx.
    ("statx:error=ENOSYS", "new"),
    ("statx:error=ENOSYS", "unterminated"),
    # Calls cut short by a signal, many times over.
    ("fcntl:error=EINTR:when=2", "new"),
    ("pread64:error=EINTR:when=3..12", "unterminated"),
    ("pwrite64:error=EINTR:when=1..6", "new"),
    ("read:error=EINTR:when=2..6", "new"),
    ("write:error=EINTR:when=1..6", "new"),
    ("clock_nanosleep:error=EINTR:when=1", "new"),
    # Another station held the lock for a moment.
    ("fcntl:error=EAGAIN:when=2", "new"),
    ("fcntl:error=EACCES:when=4", "unterminated"),
    # A file system that cannot flush a folder says EINVAL.
    ("fsync:error=EINVAL:when=2", "new"),
]


def reads_before_start(folder):
    """How many reads the loader makes before the program's own: a sanitized
    build reads more libraries than the plain one."""
    log = os.path.join(folder, "loader.log")
    command = [part + ",read" if part.startswith("trace=") else part
               for part in strace_prefix(log)]
    run_piped(folder, b"", command)
    count = 0
    for call in read_log(log):
        if call.name == "write" and call.fd == 1:
            break
        count += call.name == "read"
    return count


def after_loader(inject, skipped):
    """A read's `when` counted from the program's first own read."""
    if not inject.startswith("read:") or skipped == 0:
        return inject
    head, when = inject.rsplit(":when=", 1)
    return head + ":when=" + "..".join(str(int(n) + skipped) for n in when.split(".."))


def harmless_faults(folder):
    need_strace()
    failures = []
    with SameDay() as name:
        outcomes, codes = expected(None, name, cannot_write, False)
        skipped = reads_before_start(work_folder(folder, "loader"))
        for at, (inject, fixture_name) in enumerate(HARMLESS):
            inject = after_loader(inject, skipped)
            work = work_folder(folder, "run%d" % at)
            fixture = FIXTURES[fixture_name]
            if fixture is not None:
                write_bytes(os.path.join(work, name.decode()), fixture)
            log = os.path.join(folder, "strace%d.log" % at)
            # The alert's second skipped, unless its sleep is the one cut short.
            injections = [inject] + ([] if inject.startswith("clock_nanosleep:") else
                                     ["clock_nanosleep:retval=0"])
            command = [part + ",read,poll,clock_nanosleep" if part.startswith("trace=") else part
                       for part in strace_prefix(log, injections)]
            status, screen = run_piped(work, INPUT, command)
            try:
                assert any(call.injected and call.name == injected_name(inject)
                           for call in after_banner(read_log(log))), "not injected"
                assert status == 0, status
                assert_whole_screen(screen, outcomes)
                assert read_bytes(os.path.join(work, name.decode())) == file_after(fixture, codes)
            except AssertionError as failure_found:
                failures.append("%s on the %s file: %s\nscreen: %r" % (
                    inject, fixture_name, failure_found, screen))
    assert not failures, "\n\n".join(failures)


def read_terminal_until(master, text, screen):
    end = time.monotonic() + DEADLINE
    while text not in screen:
        ready, _, _ = select.select([master], [], [], max(0, end - time.monotonic()))
        assert ready, "no %r on the terminal: %r" % (text, screen)
        screen += os.read(master, 65536)
    return screen


def terminal_waits_out_eagain(folder):
    """A terminal that another program made non-blocking says EAGAIN while
    no key waits: the keys are waited for, and no input is lost."""
    need_strace()
    work = work_folder(folder)
    with SameDay() as name:
        master, slave = os.openpty()
        log = os.path.join(folder, "strace.log")
        inject = after_loader("read:error=EAGAIN:when=2..4",
                              reads_before_start(work_folder(folder, "loader")))
        command = [part + ",read" if part.startswith("trace=") else part
                   for part in strace_prefix(log, inject)]
        process = subprocess.Popen(command + [program()], cwd=work, stdin=slave, stdout=slave,
                                   stderr=slave, start_new_session=True)
        try:
            screen = read_terminal_until(master, PROMPT, b"")
            os.write(master, b"12\r")
            screen = read_terminal_until(master, b"zapsano 12 do", screen)
            assert process.poll() is None, "the program ended"
            # Killed, strace can end inside a line of its log, as it did on
            # two loaded cores: the program is ended instead, and strace
            # ends after it with its log whole. Each line begins with the pid.
            with open(log) as f:
                os.kill(int(f.readline().split()[0]), signal.SIGTERM)
            process.wait(timeout=DEADLINE)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
            os.close(master)
            os.close(slave)
        assert read_bytes(os.path.join(work, name.decode())) == b"12\r\n"
        assert any(call.injected for call in read_log(log)), "not injected"


def main():
    global SYSCALL
    if sys.argv[2] == "harmless":
        run_cases(harmless_faults, terminal_waits_out_eagain)
        return
    syscall, fixture_name = sys.argv[2], sys.argv[3]
    SYSCALL = syscall

    def case(folder):
        sweep(folder, syscall, fixture_name)

    case.__name__ = "%s_fails_on_%s_file" % (syscall, fixture_name)
    run_cases(case)


if __name__ == "__main__":
    main()
