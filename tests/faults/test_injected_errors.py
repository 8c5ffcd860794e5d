"""A failing write or fsync at the 1st, 2nd, ... call, until a run meets no
fault: each run is checked byte for byte against what that fault allows.

Usage: test_injected_errors.py SCANLOG {pwrite64|fsync|write} {new|unterminated}

pwrite64 writes the day file; write reaches only the screen, whose lost
output must never touch the day file.
"""
import os
import sys

from faultlib import (SameDay, assert_appends_cleanly, assert_confirmations_follow_disk,
                      assert_whole_screen, after_banner, cannot_write, duplicate,
                      lines_of, need_strace, read_bytes, read_log, run_cases, run_piped, stored,
                      strace_prefix, work_folder, write_bytes)

# The rescan of A2 is refused as a duplicate, unless A2 itself just failed.
INPUT = b"A1\nA2\nA2\nA3\nA4\n"

INJECTED = {"pwrite64": "pwrite64:error=ENOSPC", "write": "write:error=ENOSPC",
            "fsync": "fsync:error=EIO"}

# A day file left by a copy that died in the middle of its line end.
FIXTURES = {"new": None, "unterminated": b"X0\r\nX1"}


def expected(failed_attempt, name):
    """Screen and stored codes when the n-th attempt to store failed."""
    a1, a2, a3, a4 = stored(b"A1", name), stored(b"A2", name), stored(b"A3", name), stored(b"A4", name)
    table = {
        None: ([a1, a2, duplicate(b"A2"), a3, a4], [b"A1", b"A2", b"A3", b"A4"]),
        1: ([cannot_write(b"A1", name), a2, duplicate(b"A2"), a3, a4], [b"A2", b"A3", b"A4"]),
        2: ([a1, cannot_write(b"A2", name), a2, a3, a4], [b"A1", b"A2", b"A3", b"A4"]),
        3: ([a1, a2, duplicate(b"A2"), cannot_write(b"A3", name), a4], [b"A1", b"A2", b"A4"]),
        4: ([a1, a2, duplicate(b"A2"), a3, cannot_write(b"A4", name)], [b"A1", b"A2", b"A3"]),
    }
    return table[failed_attempt]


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
        if call.injected:
            return None if call.fd == 1 else attempt
    raise AssertionError("no injected call in the log")


def sweep(folder, syscall, fixture_name):
    need_strace()
    fixture = FIXTURES[fixture_name]
    faults_on_file = set()
    failures = []
    with SameDay() as name:
        for when in range(1, 40):
            work = work_folder(folder, "run%d" % when)
            day_file = os.path.join(work, name.decode())
            if fixture is not None:
                write_bytes(day_file, fixture)
            log = os.path.join(folder, "strace%d.log" % when)
            status, screen = run_piped(
                work, INPUT, strace_prefix(log, "%s:when=%d" % (INJECTED[syscall], when)))
            calls = read_log(log)
            context = "fault at %s call %d" % (syscall, when)
            # A screen that lost output is told by the exit status alone.
            screen_failed = any(call.injected and call.fd == 1 for call in calls)
            assert status == (1 if screen_failed else 0), (when, status, screen)
            try:
                content = read_bytes(day_file)
                assert_confirmations_follow_disk(calls)
                if not any(call.injected for call in calls):
                    outcomes, codes = expected(None, name)
                    assert_whole_screen(screen, outcomes)
                    assert content == file_after(fixture, codes)
                    break
                attempt = attempt_of_fault(calls, name)
                if attempt is None:
                    # Lost screen output must not touch the day file.
                    assert content == file_after(fixture, expected(None, name)[1])
                else:
                    faults_on_file.add(attempt)
                    outcomes, codes = expected(attempt, name)
                    assert_whole_screen(screen, outcomes)
                    assert content == file_after(fixture, codes), content
                assert_appends_cleanly(work, name)
            except AssertionError as failure:
                # The other fault points still run: one fault seldom hides another.
                failures.append("%s: %s\nscreen: %r\ncalls: %r" % (context, failure, screen, after_banner(calls)))
        else:
            failures.append("the sweep never reached a run without a fault")
    assert not failures, "\n\n".join(failures)
    # Every attempt to store met the fault at least once.
    assert faults_on_file == (set() if syscall == "write" else {1, 2, 3, 4}), faults_on_file


def main():
    syscall, fixture_name = sys.argv[2], sys.argv[3]

    def case(folder):
        sweep(folder, syscall, fixture_name)

    case.__name__ = "%s_fails_on_%s_file" % (syscall, fixture_name)
    run_cases(case)


if __name__ == "__main__":
    main()
