"""Every call an entry makes, failing at each of its occurrences with each
error, once, from then on, or followed by a second fault on the way back;
calls that claim what they did not do; five day files to start from. Each
run is judged by what must hold whatever failed, not by one expected
screen:

- every code the screen confirms is a whole line of the file, and was
  covered by a successful fsync before it was confirmed;
- no code stands in the file more often than the screen confirmed it (a
  failure line over a stored code, or a rescan stored twice), nor in what
  the last successful fsync covered, which a power cut would leave;
- the file is the starting file, at most with its last line ended and its
  zeros after the last line dropped, then whole lines of scanned codes: no
  NUL, no fragment. An entry the end of input left unsure ("nejiste
  zapsano") may stand once or not at all, and its bytes, which could not
  be taken back, may make one line of anything;
- the run ends (a finite fault never hangs it), and with status 1 when a
  read of its input failed or screen output was lost, else 3 when a code
  was never confirmed, else 0;
- a second run without faults, of the same codes, leaves every code in the
  file exactly as often as the two screens confirmed it.

Usage: test_error_sweep.py SCANLOG [--long] [--seed N] [--cases N] [--jobs N]
                          [--case ID]...

fstat is newfstatat here, as the C library calls it. A lie that claims
every byte it was asked for is as invisible as a flush that claims success,
and is not judged. By default a sample of the cases, drawn with the seed,
plus the cases that once found a fault; --long runs them all (about 7,200,
a minute on six cores; --cases 0 runs those cases alone). A failure
names its case, and --case ID runs it again alone (IDs are
fixture|fault[|second fault], each fault in strace's inject syntax).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from faultlib import (SKIP, Skipped, assert_confirmations_follow_disk, confirmed_codes,
                      filled_pipe, need_strace, read_log, todays_name)

CALLS = ["openat", "newfstatat", "fcntl", "statx", "pread64", "pwrite64", "fsync", "ftruncate",
         "close", "read", "write", "poll", "clock_nanosleep"]
ERRORS = ["EIO", "ENOSPC", "EINTR", "EAGAIN", "EACCES", "ENOLCK", "EDQUOT", "ENOSYS", "EINVAL"]
# Answers that claim what did not happen: the call is not made at all.
LIES = [("pread64", "retval=0"), ("pread64", "retval=1"), ("pwrite64", "retval=1"),
        ("pwrite64", "retval=2")]
# A failed entry takes its bytes back: the calls of that way, failing too.
SECOND_CALLS = ["statx", "pread64", "pwrite64", "ftruncate", "fsync"]
FIRST_OF_PAIR = ["pwrite64", "fsync", "pread64", "statx"]
PAIR_ERRORS = ["EIO", "ENOSPC"]

# A rescan of A2, which is a duplicate unless its first scan failed.
INPUT = b"A1\nA2\nA2\nA3\n"
CODES = [b"A1", b"A2", b"A3"]
FIXTURES = {
    "none": None,
    "lines": b"X0\r\nX1\r\n",
    "half-line": b"X0\r\nX1",
    "lone-cr": b"X0\r\nX1\r",
    # What a power cut on FAT leaves of an entry never confirmed.
    "zeros": b"X0\r\nX1\r\n" + b"\0" * 6,
}

def after_write(nth):
    """The first such call after the nth write: its flush, its read-back."""
    def chosen(call, before):
        return sum(c.name == "pwrite64" for c in before) == nth
    return chosen


def input_read(last):
    def chosen(call, before):
        return call.fd == 0 and (not last or call.result == 0)
    return chosen


# Faults that found a fault of the program once: always run. Each names its
# call by what it does, found in a run without faults: (fixture, call,
# answer, which of its calls, a fault on the way back or None).
ANCHORS = [
    # A read-back shorter than the write: its rescan must not be stored twice.
    ("none", "pread64", "retval=0", after_write(2), None),
    ("lines", "pread64", "retval=0", after_write(2), None),
    # A write that claims a byte it never wrote leaves a hole of NUL.
    ("none", "pwrite64", "retval=1", lambda call, before: True, None),
    ("half-line", "pwrite64", "retval=1", lambda call, before: True, None),
    # The flush and then the cut-back fail on the last entry: its line stays
    # in the file, and the next run must not store it twice.
    ("none", "fsync", "error=EIO", after_write(3), ("ftruncate", "error=EIO", 1, True)),
    ("lines", "fsync", "error=EIO", after_write(3), ("ftruncate", "error=EIO", 1, True)),
    # A failed read of the input is no end of it.
    ("none", "read", "error=EIO", input_read(False), None),
    ("lines", "read", "error=EAGAIN", input_read(True), None),
    # A harmless fault before the lock leaves errno at EINTR.
    ("none", "fcntl", "error=EINTR", lambda call, before: "F_SETLK" in call.args, None),
    # The read of the zeros before they are cut.
    ("zeros", "pread64", "error=EIO", lambda call, before: call.data and b"\0\0" in call.data,
     None),
]
TRACED = ",".join(CALLS + ["fstatfs"])
# The alert's second and the lock's waits, skipped: the sweep judges what
# is stored and shown, not when.
NO_SLEEP = "clock_nanosleep:retval=0"
RUN_DEADLINE = 20
HANGS_TOLD = 3
SAMPLE = 3000


def strace_fault(call, answer, when, persistent):
    return "%s:%s:when=%d%s" % (call, answer, when, "+" if persistent else "")


def case_id(fixture, faults):
    return "|".join([fixture] + faults)


def parse_case(text):
    fixture, *faults = text.split("|")
    if fixture not in FIXTURES or not 1 <= len(faults) <= 2:
        raise SystemExit("not a case: %s" % text)
    return fixture, faults


class Run:
    def __init__(self, status, screen, errors, calls, content):
        self.status, self.screen, self.errors = status, screen, errors
        self.calls, self.content = calls, content


def run_program(program, work, name, data, faults, log):
    """One run; None when it did not end by the deadline."""
    command = ["strace", "-f", "-qq", "-xx", "-s", "65536", "-o", log,
               "-e", "trace=" + TRACED] + sum((["-e", "inject=" + f] for f in faults), [])
    if not any(f.startswith("clock_nanosleep:") for f in faults):
        command += ["-e", "inject=" + NO_SLEEP]
    command += [program]
    stdin = filled_pipe(data)
    # A group of its own: killing strace alone would leave the program
    # running, detached.
    process = subprocess.Popen(command, stdin=stdin, cwd=work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    os.close(stdin)
    try:
        screen, errors = process.communicate(timeout=RUN_DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return None
    calls = read_log(log)
    path = os.path.join(work, name)
    content = open(path, "rb").read() if os.path.exists(path) else None
    return Run(process.returncode, screen, errors, calls, content)


def intended_screen(calls):
    """What the program wrote or tried to write to the screen: output lost to
    a fault still tells what it decided."""
    writes = [call for call in calls if call.name == "write" and call.fd == 1]
    shown = b""
    for at, call in enumerate(writes):
        if call.result is not None and call.result >= 0:
            shown += call.data[:call.result]
        # Unless the same bytes are tried again, as after EINTR.
        elif at + 1 == len(writes) or writes[at + 1].data != call.data:
            shown += call.data
    return shown


def program_calls(calls):
    """From the banner on: the loader's calls before it are not the program's."""
    for at, call in enumerate(calls):
        if call.name == "write" and call.fd == 1:
            return calls[at:], at
    return calls, len(calls)


def own_lines(fixture, content, unsure=0):
    """The lines after the starting file, or a reason why the file is not
    the starting file followed by whole lines of scanned codes. The bytes
    of an entry left unsure at the end (`unsure` of them) may be anything,
    since they could not be taken back: they stand in at most one line
    each."""
    content = content or b""
    kept = b"" if fixture is None else fixture.rstrip(b"\0")
    whole = kept + (b"\n" if kept.endswith(b"\r") else
                    b"" if kept.endswith(b"\n") or not kept else b"\r\n")
    if fixture is not None and content in (fixture, kept, whole):
        return []
    head = kept if unsure else whole
    if not content.startswith(head):
        return "the starting file is changed: %r" % content
    rest = content[len(head):]
    if unsure:
        rest = rest[len(whole) - len(kept):] if content.startswith(whole) else rest
        rest += b"" if rest.endswith(b"\r\n") else b"\r\n"
    elif rest and not rest.endswith(b"\r\n"):
        return "a torn line at the end: %r" % rest[-20:]
    lines = rest.split(b"\r\n")[:-1] if rest else []
    junk = [line for line in lines if line not in CODES]
    if len(junk) > unsure:
        return "a line nobody scanned: %r in %r" % (junk[0], rest)
    return [line for line in lines if line in CODES]


# The end of input could not settle an entry whose bytes may stand: it is
# in the file once, or not at all.
UNSURE_AT_END = re.compile(rb"nejiste zapsano ([^\r\n]*) do ")


def screen_outcomes(screen):
    """The codes confirmed, and those left unsure at the end."""
    unsure = collections.Counter(UNSURE_AT_END.findall(screen))
    return collections.Counter(confirmed_codes(screen)) - unsure, unsure


def exceeds(stored, confirmed, unsure):
    return {code: (stored[code], confirmed[code]) for code in stored
            if stored[code] > confirmed[code] + unsure[code]}


def folder_not_flushable(call, calls):
    """A folder's fsync failing with EINVAL says the file system cannot
    flush folders: the name is as safe as it makes it, and counts as
    flushed."""
    folders = {one.result for one in calls if one.name == "openat" and "O_DIRECTORY" in one.args}
    if call.name != "fsync" or call.fd not in folders or "EINVAL" not in call.rest:
        return False
    call.result = 0
    return True


def injected_failure(calls, faults, call_name, fd):
    """A fault of the case made a call on `fd` fail, other than by EINTR."""
    failing = any(f.startswith(call_name + ":error=") and ":error=EINTR:" not in f
                  for f in faults)
    return failing and any(call.injected and call.name == call_name and call.fd == fd
                           for call in calls)


def claims_only_what_was_asked(faults, calls):
    """A lie that claims every byte asked for cannot be seen by anyone, as a
    flush that claims success cannot: nothing to judge."""
    lies = [f for f in faults if ":retval=" in f]
    for call in calls:
        if call.injected and any(f.startswith(call.name + ":") for f in lies):
            asked = int(call.args.rsplit(",", 2)[1])
            if call.result < asked:
                return False
    return bool(lies)


def check(fixture, faults, name, first, second):
    """The invariants; a list of what was broken."""
    if first is None:
        return ["no end within %d s" % RUN_DEADLINE]
    if claims_only_what_was_asked(faults, first.calls):
        return []
    broken, outcomes = check_faulty_run(fixture, faults, name, first)
    if second is None:
        return broken + ["the run after the fault did not end"]
    return broken + check_next_run(fixture, outcomes, second, not broken)


def check_faulty_run(fixture, faults, name, first):
    """What was broken, and the codes the screen confirmed."""
    broken = []
    calls, _ = program_calls(first.calls)
    done = [call for call in calls if not call.injected or folder_not_flushable(call, calls)]
    before = {} if FIXTURES[fixture] is None else {name.encode(): FIXTURES[fixture]}
    flushed = None
    try:
        flushed = assert_confirmations_follow_disk(done, before).get(name.encode())
    except AssertionError as why:
        broken.append("confirmed before its flush: %s" % why)
    confirmed, unsure = screen_outcomes(intended_screen(calls))
    lines = own_lines(FIXTURES[fixture], first.content, sum(unsure.values()))
    # A power cut right at the end leaves what the last flush covered.
    on_disk = own_lines(FIXTURES[fixture], flushed, sum(unsure.values()))
    if flushed is not None and not isinstance(on_disk, str):
        extra = exceeds(collections.Counter(on_disk), confirmed, unsure)
        if extra:
            broken.append("flushed more often than confirmed (flushed, confirmed): %r" % extra)
    if isinstance(lines, str):
        broken.append(lines)
    else:
        stored = collections.Counter(lines)
        lost = {code: (stored[code], confirmed[code]) for code in confirmed
                if stored[code] < confirmed[code]}
        if lost:
            broken.append("confirmed but not in the file (in file, confirmed): %r" % lost)
        extra = exceeds(stored, confirmed, unsure)
        if extra:
            broken.append("in the file more often than confirmed (in file, confirmed): %r" % extra)
    input_lost = injected_failure(calls, faults, "read", 0)
    screen_lost = injected_failure(calls, faults, "write", 1)
    # Each code is scanned once, the A2 after A2 its rescan or duplicate:
    # one the screen never confirmed must be sent again.
    refused = any(confirmed[code] == 0 for code in CODES)
    wanted = 1 if input_lost or screen_lost else 3 if refused else 0
    if first.status != wanted:
        broken.append("exit status %d, not %d%s" % (first.status, wanted,
                                                     " (a read of the input failed)"
                                                     if input_lost else ""))
    if input_lost and not first.errors:
        broken.append("a failed read of the input not said on standard error")
    return broken, (confirmed, unsure)


def check_next_run(fixture, first_outcomes, second, first_whole):
    broken = []
    lines = own_lines(FIXTURES[fixture], second.content, sum(first_outcomes[1].values()))
    if isinstance(lines, str):
        # A file the first run left so was told already.
        return ["after the next run: " + lines] if first_whole else []
    confirmed, unsure = first_outcomes
    next_confirmed, next_unsure = screen_outcomes(second.screen)
    extra = exceeds(collections.Counter(lines), confirmed + next_confirmed, unsure + next_unsure)
    if extra:
        broken.append("stored twice across the next run (in file, confirmed): %r" % extra)
    if second.status != 0 or set(lines) != set(CODES):
        broken.append("the next run: status %d, file %r" % (second.status, second.content))
    return broken


class Sweep:
    def __init__(self, program, folder):
        self.program = program
        self.folder = folder
        self.name = todays_name().decode()
        self.hangs = 0

    def work(self, fixture):
        work = tempfile.mkdtemp(prefix="case", dir=self.folder)
        if FIXTURES[fixture] is not None:
            with open(os.path.join(work, self.name), "wb") as f:
                f.write(FIXTURES[fixture])
        return work

    def run_case(self, fixture, faults):
        # A program that hangs hangs in many cases: a few tell it.
        if self.hangs >= HANGS_TOLD:
            return ["not run: %d cases hung already" % HANGS_TOLD], ""
        work = self.work(fixture)
        log = os.path.join(work, "strace.log")
        first = run_program(self.program, work, self.name, INPUT, faults, log)
        second = None
        if first is not None:
            second = run_program(self.program, work, self.name, INPUT, [], log + ".next")
        self.hangs += first is None or second is None
        broken = check(fixture, faults, self.name, first, second)
        details = ""
        if broken and first is not None:
            details = "screen: %r\nfile: %r" % (first.screen, first.content)
        shutil.rmtree(work, ignore_errors=True)
        return broken, details

    def trace(self, fixture, faults):
        work = self.work(fixture)
        log = os.path.join(work, "strace.log")
        run = run_program(self.program, work, self.name, INPUT, faults, log)
        shutil.rmtree(work, ignore_errors=True)
        return run

    def anchor(self, fixture, call, answer, chosen, second):
        """The case of an anchor: the first of its calls that `chosen` takes."""
        run = self.trace(fixture, [])
        calls, start = program_calls(run.calls)
        count = sum(one.name == call for one in run.calls[:start])
        for at, one in enumerate(calls):
            if one.name == call:
                count += 1
                if chosen(one, calls[:at]):
                    return fixture, strace_fault(call, answer, count, False), second
        raise AssertionError("no %s call for the anchor on the %s file" % (call, fixture))

    def occurrences(self, fixture):
        """call -> the numbers (from 1) of its calls from the banner on, in a
        run without faults."""
        run = self.trace(fixture, [])
        counts = collections.Counter()
        found = collections.defaultdict(list)
        _, start = program_calls(run.calls)
        for at, call in enumerate(run.calls):
            counts[call.name] += 1
            if at >= start:
                found[call.name].append(counts[call.name])
        return found

    def second_fault(self, fixture, first, call, answer, nth, persistent):
        """The fault on the nth `call` after the first fault, as strace counts."""
        run = self.trace(fixture, [first])
        if run is None:
            return None
        count, after, seen = 0, False, 0
        for one in run.calls:
            if one.name == call:
                count += 1
                if after:
                    seen += 1
                    if seen == nth:
                        return strace_fault(call, answer, count, persistent)
            after = after or one.injected and not one.name == "clock_nanosleep"
        return None


def all_cases(sweep):
    """Every case: (fixture, first fault, second fault or None), the second
    as (call, answer, nth call after the first, persistent)."""
    cases = []
    for fixture in FIXTURES:
        found = sweep.occurrences(fixture)
        for call in CALLS:
            for when in found[call]:
                for error in ERRORS:
                    for persistent in (False, True):
                        # Retried for ever by design: no finite fault.
                        if persistent and error == "EINTR":
                            continue
                        cases.append((fixture, strace_fault(call, "error=" + error, when,
                                                          persistent), None))
        for call, lie in LIES:
            for when in found[call]:
                cases.append((fixture, strace_fault(call, lie, when, False), None))
        firsts = [strace_fault(call, "error=" + error, when, False)
                  for call in FIRST_OF_PAIR for when in found[call] for error in PAIR_ERRORS]
        firsts += [strace_fault(call, lie, when, False) for call, lie in LIES for when in found[call]]
        for first in firsts:
            for call in SECOND_CALLS:
                for nth in (1, 2):
                    for persistent in (False, True):
                        cases.append((fixture, first, (call, "error=EIO", nth, persistent)))
    return cases


def resolve(sweep, case):
    fixture, first, second = case
    if second is None:
        return fixture, [first]
    second_fault = sweep.second_fault(fixture, first, *second)
    return (fixture, [first, second_fault]) if second_fault is not None else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--long", action="store_true", help="every case, not a sample")
    parser.add_argument("--seed", type=int, default=26)
    parser.add_argument("--cases", type=int, default=SAMPLE, help="the sample's size")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--case", action="append", default=[], help="run only this case")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    try:
        need_strace()
    except Skipped as why:
        print("SKIP:", why)
        sys.exit(SKIP)
    folder = tempfile.mkdtemp(prefix="scanlog-sweep-")
    try:
        sys.exit(sweep_cases(program, folder, options))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def sweep_cases(program, folder, options):
    sweep = Sweep(program, folder)
    name = sweep.name
    if options.case:
        resolved = [parse_case(text) for text in options.case]
    else:
        space = all_cases(sweep)
        chosen = space if options.long else random.Random(options.seed).sample(
            space, min(options.cases, len(space)))
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            resolved = [r for r in pool.map(lambda c: resolve(sweep, c), chosen) if r]
        resolved += [r for r in (resolve(sweep, sweep.anchor(*a)) for a in ANCHORS) if r]
        print("%d cases of %d%s" % (len(resolved), len(space),
                                    "" if options.long else ", seed %d" % options.seed))
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = list(pool.map(lambda r: sweep.run_case(*r), resolved))
    if todays_name().decode() != name:
        print("SKIP: the local date changed during the sweep")
        return SKIP
    failed = collections.defaultdict(list)
    for (fixture, faults), (broken, details) in zip(resolved, results):
        for what in broken:
            failed[re.sub(r"[:(].*", "", what)].append((case_id(fixture, faults), what, details))
    for kind, found in sorted(failed.items()):
        print("\n%d cases: %s" % (len(found), kind))
        for case, what, details in found[:5]:
            print("  --case '%s'\n    %s\n    %s" % (case, what, details.replace("\n", "\n    ")))
    print("\n%d of %d cases broke an invariant" % (
        len({c for found in failed.values() for c, _, _ in found}), len(resolved)))
    return 1 if failed else 0


if __name__ == "__main__":
    main()
