"""Faults on a shared folder while stations write: two qemu guests on the
Samba share (oplocks = no) and a station on the server, as in
test_shared_folder.py, with a relay of ours (smb_relay.py) between each
guest and smbd that picks the moment:

  smbd killed while a guest's WRITE is held in the relay, back after 1 s
    and after 10 s, as a server machine that crashed and restarted: the
    guest learns of it only when its WRITE goes out again, and its client
    sends the WRITE again after it reconnects, at the offset it had under a
    lock it no longer holds;
  a guest's link frozen at the WRITE it sends under a granted lock, then
    cut 5 s later and down 2 s more: the server frees the lock, the others
    write on, and the client sends the WRITE again after it reconnects;
  smbd stopped (SIGTERM) right after a guest's lock was granted and
    started 3 s later: the guests see their connections end at once;
  a full share: a small tmpfs whose last free page the day file fills, a
    page freed at a time, so that writes that cross a page end fail
    partway.

After the fault each station makes further entries and then waits for keys
a few seconds, so that what it confirmed has had its next entry. Then, in
the server's folder: no confirmed code is gone (a re-written one counts, it
is in the file), no code refused with a failure line is in the file, no
code is there twice, none was written again though its line stood, no NUL
byte is there, and on the full share no half line stands. Torn lines are
counted and shown: a fragment cannot be mended.

The same faults are run against the build before the day file learnt to
mend, built from CONTROL_COMMIT into BUILD/control-build; it must lose a
confirmed code or leave a half line, or the case could not see the fault.
Only the stopped smbd is shown against it and not judged: its clients see
their connections end at once and seldom have a write to send again, and
the build before lost one code in ten such stops.

Usage: test_share_faults.py SCANLOG BUILD [--long] [--only CASE] [--no-control]
  BUILD keeps the guests' cache, the control build and the last run's
  evidence (BUILD/share-faults). --long: longer runs, each fault repeated.
"""
import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import guest
import smb_relay
import smb_share
import test_shared_folder as shared
from faultlib import SKIP

CONTROL_COMMIT = "614ac2e"
# A station waits this long for keys after its last code: the check a
# quiet station makes of its last entries must have happened.
IDLE = 8
GUESTS = 2
PAGE = 4096

# One screen in order: a code's echo, its outcome, a re-written code.
SCREEN = re.compile(
    rb"Kod: (?P<echo>(?!\d\d:\d\d:\d\d )[^\r\n]*)\r\n"
    rb"|\d\d:\d\d:\d\d (?:(?P<again>znovu )?zapsano (?P<code>[^\r\n]*) do [^\r\n]*"
    rb"|Soubor [^\r\n]* (?P<failure>nalze zalozit|nelze zapsat)!)\r\n")
# What a station says of its own write that came late over others' lines.
LATE_WRITE = re.compile(rb"\d\d:\d\d:\d\d ! Pozdni zapis do [^\r\n]* mohl prepsat cizi radky !\r\n")

# pause: between a station's codes (guests, host; no station on the server
# when host_pause is None). rounds: how often the fault strikes, each time
# the other guest.
# judged: the control must lose in this case. tails_only: a torn line that
# is not what a resend left of a longer line fails the case. mount: the
# guests' mount options, if not the default. rate: how many times as fast
# the stations' clocks run (0: as they do). says_late: every resend stored
# must be said on a screen as a late write that may have gone over lines.
Case = collections.namedtuple(
    "Case", "name fault down seconds pause host_pause rounds judged tails_only mount rate "
    "says_late", defaults=(False, None, 0, False))
# A station looks after its last few dozen lines only, so the stations scan
# at a pace a person could keep up; at full speed the lines a fault hits
# would be long forgotten by the time their owner looks.
SCANNING = 0.25


def cases(long_run):
    """Short runs for the test command, or the measured ones (--long)."""
    rounds, extra = (5, 40) if long_run else (2, 0)
    return [
        Case("killed-1s", "kill", 1, 24 + extra, SCANNING, SCANNING, rounds, True),
        Case("killed-10s", "kill", 10, 36 + extra * 2, SCANNING, SCANNING, rounds, True),
        Case("link-cut", "freeze", 5, 26 + extra, SCANNING, SCANNING, rounds, True),
        Case("stopped", "stop", 3, 32 + extra * 2, SCANNING, SCANNING, 2 * rounds, False),
        # The station on the server paced, or it would be the one to meet
        # every page end; the guests' writes are the ones that fail partway.
        Case("full-share", "full", 0, 30 + extra, 0, 0.02, rounds, True),
    ]


class Blind(Exception):
    """The fault never came about (a guest did not get there)."""


def wait_until(condition, deadline, what):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise Blind("no %s within %d s" % (what, deadline))
        time.sleep(0.02)


# --- the faults ------------------------------------------------------------

def guest_writing(relay, since, count=8):
    """Waits until the guest has had `count` more writes answered."""
    wait_until(lambda: len(relay.writes) >= since + count, 60, "writes of the guest")


# How smbd goes down: at the moment the relay picks, as a crash (its
# clients see nothing until the held WRITE goes out again) or as a service
# stop (they see their connections end at once).
GOING_DOWN = {"kill": ("hold", signal.SIGKILL), "stop": ("lock", signal.SIGTERM)}


def down_once(run, relay, fault, down):
    """smbd down at the guest's WRITE or lock, started again after `down` s."""
    moment, signal_number = GOING_DOWN[fault]
    guest_writing(relay, len(relay.writes))
    relay.arm(moment)
    wait_until(relay.fired.is_set, 30, "moment to strike")
    run.server.kill(signal_number)
    time.sleep(down)  # the time smbd is down is the fault itself
    run.server.start()
    relay.release()
    run.faults += 1


def fault_down(run, case):
    for number in range(case.rounds):
        down_once(run, run.relays[number % GUESTS], case.fault, case.down)


def freeze_once(run, relay, seconds):
    guest_writing(relay, len(relay.writes))
    cuts = relay.cuts
    relay.arm("freeze", seconds)
    wait_until(relay.fired.is_set, 30, "granted lock")
    wait_until(lambda: relay.cuts > cuts, seconds + 10, "cut")
    run.faults += 1


def fault_freeze(run, case):
    for number in range(case.rounds):
        freeze_once(run, run.relays[number % GUESTS], case.down)


def crossed_page(write):
    """A failed WRITE that began inside a page and ran past its end: the
    server stored its first part."""
    offset, length, status = write
    return status != 0 and offset % PAGE != 0 and offset % PAGE + length > PAGE


def uncut_writes(answers):
    """The writes that failed across a page end and were not cut back to
    where they began (an answered SET_INFO of the file's end) before their
    station's lock was freed: what a torn line is made of."""
    uncut = []
    waiting = None
    for name, detail, status in answers:
        if name == "WRITE" and waiting is None and crossed_page(detail + (status,)):
            waiting = detail
        elif name == "SET_INFO" and waiting is not None and status == 0 and detail <= waiting[0]:
            waiting = None
        elif name == "LOCK (unlock)" and waiting is not None:
            uncut.append(waiting)
            waiting = None
    return uncut + ([waiting] if waiting else [])


def fault_full(run, case):
    """Frees one page at a time once the day file has filled the share,
    until guests' writes have failed partway `rounds` times or the filler
    is used up."""
    day = os.path.join(run.share, run.day.decode())

    def size():
        try:
            return os.stat(day).st_size
        except FileNotFoundError:
            return 0

    def settled():
        # Full, and no entry got in for half a second: the last page is
        # used as far as the lines go.
        if os.statvfs(run.share).f_bfree:
            return False
        before = size()
        time.sleep(0.5)
        return size() == before

    while run.filler_pages > 0:
        wait_until(settled, 60, "full share")
        run.faults += 1
        crossed = sum(1 for relay in run.relays for w in relay.writes if crossed_page(w))
        if crossed >= case.rounds:
            break
        run.filler_pages -= 1
        os.truncate(run.filler, run.filler_pages * PAGE)


FAULTS = {"kill": fault_down, "stop": fault_down, "freeze": fault_freeze, "full": fault_full}


# --- one run -----------------------------------------------------------------

class Run:
    """One case against one build: smbd, a relay per guest, the stations."""

    def __init__(self, lab, case, build_name, program, initrd):
        self.lab = lab
        self.case = case
        self.build_name = build_name
        self.program = program
        self.initrd = initrd
        self.folder = os.path.join(lab.top, "%s-%s" % (case.name, build_name))
        self.share = os.path.join(self.folder, "share")
        self.faults = 0
        self.stored = 0  # resends the server stored
        # A hand edit's lines: those it took out, those it put in.
        self.edited = set()
        self.mounted = False
        self.relays = []

    def _full_share(self):
        """A tmpfs with room for the day file's first page, the rest
        taken by a filler that gives back a page at a time."""
        pages = 2 + self.case.rounds * 4
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0777" % (pages * 4),
                        "scanlog-full", self.share], check=True)
        self.mounted = True
        self.filler = os.path.join(self.share, ".filler")
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * PAGE) == PAGE:
                pass
        except OSError:
            pass
        os.close(fd)
        self.filler_pages = os.stat(self.filler).st_size // PAGE - 1
        os.truncate(self.filler, self.filler_pages * PAGE)

    def execute(self):
        os.makedirs(self.share)
        if self.case.fault == "full":
            self._full_share()
        os.makedirs(os.path.join(self.share, "ctl"))
        os.chmod(self.share, 0o777)
        self.day = shared.utc_day_name()
        phase = shared.Phase(self.case.name, GUESTS, "scanlog", self.case.pause,
                             self.case.seconds, True,
                             self.case.mount or shared.DEFAULT_MOUNT, shared.NO_OPLOCKS)
        try:
            self.server = smb_share.Server(self.folder, self.share,
                                           share_options=shared.NO_OPLOCKS)
        except RuntimeError as why:
            raise shared.Skipped("smbd cannot serve here: %s" % why)
        guests = []
        host = None
        try:
            for number in range(1, GUESTS + 1):
                relay = smb_relay.Relay(self.server.port)
                self.relays.append(relay)
                guests.append(self.lab._start_guest(
                    self.folder, self.server, phase, number,
                    os.environ.get("SCANLOG_SHARED_STRACE", ""),
                    guestfwd=relay.guestfwd(smb_share.GUEST_SERVER), initrd=self.initrd,
                    idle=IDLE, rate=self.case.rate))
            for vm, console, _, _ in guests:
                if not guest.wait_for_file_text(console, rb"READY|STATION-FAILED", 300, vm) \
                        or guest.wait_for_file_text(console, rb"STATION-FAILED", 0):
                    raise AssertionError("guest did not get to the share:\n" +
                                         shared.tail(console))
            if self.case.host_pause is not None:
                host = shared.HostStation(self.share, self.case.seconds, self.case.host_pause,
                                          self.program, IDLE, self.case.rate)
            open(os.path.join(self.share, "ctl", "go"), "w").close()
            if host:
                host.start()
            blind = None
            try:
                FAULTS[self.case.fault](self, self.case)
            except Blind as why:
                blind = str(why)
            for vm, console, _, _ in guests:
                if vm.wait(self.case.seconds + IDLE + 300) is None:
                    raise AssertionError("guest still running:\n" + shared.tail(console))
            host_status = host.finish() if host else 0
            station, host = host, None
        finally:
            if host:
                host.process.kill()
                host.thread.join()
            for vm, _, _, _ in guests:
                vm.kill()
            for relay in self.relays:
                relay.close()
            self.server.stop()
        screens = {}
        for number, (_, console, screen, _) in enumerate(guests, 1):
            if not guest.wait_for_file_text(console, rb"STATION-DONE", 0):
                raise AssertionError("guest %d did not finish:\n%s" % (
                    number, shared.tail(console)))
            screens["G%d" % number] = shared.read(screen)
        # This build tells a code never confirmed by the status; the
        # control, older, does not.
        told = self.build_name == "new" and station is not None
        assert host_status == (shared.status_of(station.screen) if told else 0), host_status
        # For reading after a failure: the host's screen, and the writes
        # each relay saw answered.
        if station:
            screens["H"] = station.screen
            with open(os.path.join(self.folder, "H.screen"), "wb") as f:
                f.write(station.screen)
        for number, relay in enumerate(self.relays, 1):
            with open(os.path.join(self.folder, "G%d.writes" % number), "w") as f:
                f.writelines("%d %d %08x\n" % write for write in relay.writes)
            with open(os.path.join(self.folder, "G%d.answers" % number), "w") as f:
                f.writelines("%s %r %08x\n" % answer for answer in relay.answers)
        path = os.path.join(self.share, self.day.decode())
        content = shared.read(path) if os.path.exists(path) else b""
        if shared.utc_day_name() != self.day:
            raise shared.Skipped("the date changed during the run")
        return FaultTally(self, screens, content, blind)

    def unmount(self):
        if self.mounted:
            kept = self.share + ".kept"
            shutil.copytree(self.share, kept, ignore=shutil.ignore_patterns(".filler"))
            subprocess.run(["umount", self.share])
            self.mounted = False


# What a client's resend of a shorter line leaves of the longer one it went
# over: the end of a code and its line end (read up to the LF).
RESEND_TAIL = re.compile(rb"(?:(?:(?:G\d+|H|\d+)?-\d+|\d*)\r)?")


class FaultTally:
    """What the screens said against what the server's file holds."""

    def __init__(self, run, screens, content, blind):
        self.run = run
        self.blind = blind
        self.content = content
        # Lines as a reader splits them, at each LF: the stray LF left of an
        # overwritten line end is a fragment, not part of the next line.
        lines = content.split(b"\n")
        whole = [line[:-1] for line in lines[:-1] if line.endswith(b"\r")]
        self.torn = [line for line in whole if not shared.LINE.match(line)]
        self.torn += [line for line in lines[:-1] if not line.endswith(b"\r")]
        if lines[-1]:
            self.torn.append(lines[-1])
        present = collections.Counter(whole)
        self.sent = 0
        self.confirmed = set()
        self.mended = []
        self.late = []
        self.refused = []
        self.answered = set()
        self.per_station = {}
        self.said_late = 0
        for station, screen in sorted(screens.items()):
            sent = confirmed = refused = 0
            current = None
            for match in SCREEN.finditer(screen):
                if match.group("echo") is not None:
                    current = match.group("echo")
                    sent += 1
                elif match.group("failure"):
                    refused += 1
                    self.refused.append(current)
                    self.answered.add(current)
                elif match.group("again"):
                    self.mended.append(match.group("code"))
                else:
                    # A code other than the echo's: an earlier one refused
                    # while the server was away, found standing after all.
                    if match.group("code") != current:
                        self.late.append(match.group("code"))
                    else:
                        confirmed += 1
                    self.confirmed.add(match.group("code"))
                    self.answered.add(match.group("code"))
            self.per_station[station] = (sent, confirmed, refused)
            self.said_late += len(LATE_WRITE.findall(screen))
            self.sent += sent
        self.confirmed.update(self.mended)
        self.gone = sorted(code for code in self.confirmed if present[code] == 0)
        self.twice = sorted(code for code in self.confirmed if present[code] > 1)
        # Said so, a refused code that turned out stored is told truly.
        self.refused_stored = sorted(code for code in self.refused
                                     if present[code] and code not in self.confirmed)
        self.unanswered = sorted(line for line in present
                                 if shared.LINE.match(line) and line not in self.answered)
        self.nul = content.count(b"\0")
        # A line that stood and was written again anyway is there twice.
        self.false_mends = sorted(code for code in set(self.mended) if present[code] > 1)
        self.twice = [code for code in self.twice if code not in self.false_mends]
        self.stray = [line for line in lines[:-1] if not RESEND_TAIL.fullmatch(line)]
        if lines[-1]:
            self.stray.append(lines[-1])
        self.crossed = sum(1 for relay in run.relays for w in relay.writes if crossed_page(w))
        self.half = self._half_lines(present) if run.case.fault == "full" else []
        # Whether a half line is left depends on the timing; a write not
        # cut under its own lock is what leaves one, every run.
        self.uncut = [write for relay in run.relays for write in uncut_writes(relay.answers)
                      ] if run.case.fault == "full" else []
        self.twice = [code for code in self.twice if code not in self.half]
        # What a hand edit took out may be gone, or written again once; what
        # it put in is nobody's.
        self.gone = [code for code in self.gone if code not in run.edited]
        self.unanswered = [line for line in self.unanswered if line not in run.edited]

    def _half_lines(self, present):
        """Lines that are the first part of a refused code's line: the
        bytes a write that failed partway left. One may look like a code
        of its own, and is then there once more than confirmed."""
        found = []
        for code in self.refused:
            for part in [code[:k] for k in range(1, len(code))]:
                extra = present[part] - (1 if part in self.confirmed else 0)
                if extra > 0 and part not in found:
                    found.append(part)
        return found + [line for line in self.torn if line not in found]

    def row(self):
        return ("%-11s %-7s sent %6d  confirmed %6d  gone %3d  torn %3d  refused %5d"
                "  refused but stored %3d  mended %3d  stored late %d  said late writes %d"
                "  faults %d%s" % (
                    self.run.case.name, self.run.build_name, self.sent, len(self.confirmed),
                    len(self.gone), len(self.torn), len(self.refused),
                    len(self.refused_stored), len(self.mended), len(self.late), self.said_late,
                    self.run.faults,
                    ("  writes failed partway %d, not cut %d, half lines %d" % (
                        self.crossed, len(self.uncut), len(self.half)))
                    if self.run.case.fault == "full" else ""))

    def losses(self):
        """What the fault cost that a station should have prevented or mended."""
        found = []
        stray = self.stray if self.run.case.tails_only else []
        for what, items in (("confirmed but gone", self.gone),
                            ("confirmed codes there twice", self.twice),
                            ("written again though their line stood", self.false_mends),
                            ("torn lines no resend left", stray),
                            ("NUL bytes", [b"\0"] * self.nul),
                            ("refused with a failure line but in the file", self.refused_stored),
                            ("in the file, never answered", self.unanswered),
                            ("half lines after a failed write", self.half)):
            if items:
                found.append("%d %s, e.g. %r" % (len(items), what, items[:5]))
        return found

    def judge(self, control):
        if self.blind:
            return ["the fault did not come about: " + self.blind]
        if self.run.case.fault == "full" and not self.crossed:
            return ["no guest's write failed partway: the case is blind"]
        losses = self.losses()
        if control:
            if not self.run.case.judged:
                return []
            return [] if losses else ["the build before the fix lost nothing: the case is blind"]
        if self.uncut:
            losses.append("%d writes that failed across a page end were not cut under their "
                          "own lock, e.g. %r" % (len(self.uncut), self.uncut[:5]))
        for station, (sent, confirmed, _) in sorted(self.per_station.items()):
            if not confirmed:
                losses.append("%s confirmed none of its %d codes" % (station, sent))
        if self.run.case.says_late and self.said_late < self.run.stored:
            losses.append("%d resends stored, %d said as late writes" % (
                self.run.stored, self.said_late))
        return losses


# --- the control build ---------------------------------------------------------

def control_program(build, commit=CONTROL_COMMIT):
    """scanlog as it was at `commit`, before the fix, built once into
    BUILD/control-build (BUILD/control-build-COMMIT for another commit);
    (None, reason) when the history or the tools are not there."""
    out = os.path.join(build, "control-build" if commit == CONTROL_COMMIT
                       else "control-build-" + commit)
    program = os.path.join(out, "scanlog")
    if os.access(program, os.X_OK):
        return program, None
    if shutil.which("git") is None:
        return None, "git is not installed"
    here = os.path.dirname(os.path.abspath(__file__))
    top = subprocess.run(["git", "-C", here, "rev-parse", "--show-toplevel"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if top.returncode != 0:
        return None, "the source is not in a git repository"
    source = top.stdout.decode().strip()
    found = subprocess.run(["git", "-C", source, "rev-parse", "--verify", "-q",
                            commit + "^{commit}"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    if found.returncode != 0:
        return None, "git history holds no commit %s" % commit
    tree = os.path.join(build, "control-source" if commit == CONTROL_COMMIT
                        else "control-source-" + commit)
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    archive = subprocess.Popen(["git", "-C", source, "archive", commit],
                               stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        return None, "git archive %s failed" % commit
    for command in (["cmake", "-S", tree, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF"],
                    ["cmake", "--build", out, "--target", "scanlog", "-j8"]):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            return None, "the control build failed: %s" % done.stdout.decode()[-2000:]
    return program, None


# --- main ------------------------------------------------------------------------

def run_pair(lab, case, builds):
    """The case against each build at once; {build name: tally or error}."""
    results = {}

    def one(name, program, initrd):
        run = Run(lab, case, name, program, initrd)
        try:
            results[name] = run.execute()
        except (AssertionError, OSError, subprocess.CalledProcessError) as why:
            results[name] = "%s: %s" % (type(why).__name__, why)
        except shared.Skipped as why:
            results[name] = why
        finally:
            run.unmount()

    threads = [threading.Thread(target=one, args=build) for build in builds]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


# A set of cases run by main(): cases(args) lists them; their control is
# built from control_commit; the last run's evidence goes to BUILD/evidence;
# options are argparse's (flags, keywords) of the set's own.
Suite = collections.namedtuple("Suite", "cases control_commit evidence options")
SHARE_FAULTS = Suite(lambda args: cases(args.long), CONTROL_COMMIT, "share-faults", [])


def main(suite=SHARE_FAULTS):
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache, the control and evidence")
    parser.add_argument("--long", action="store_true", help="the measured runs")
    parser.add_argument("--only", action="append", help="run only the cases named so")
    parser.add_argument("--no-control", action="store_true")
    for flags, keywords in suite.options:
        parser.add_argument(*flags, **keywords)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    top = tempfile.mkdtemp(prefix="scanlog-%s-" % suite.evidence)
    os.chmod(top, 0o755)
    failed = []
    skipped = None
    try:
        lab = shared.prepare(build, top)
        builds = [("new", os.path.abspath(args.scanlog), lab.initrd)]
        if not args.no_control:
            control, why = control_program(build, suite.control_commit)
            if control:
                builds.append(("control", control, lab.initramfs(control, "initrd-control")))
            else:
                print("SKIP the control: %s" % why)
        print("smbd: %s; guest kernel: %s; %s (%s)" % (
            smb_share.smbd_version(), lab.kernel, guest.qemu_version(), guest.accelerator()))
        for case in suite.cases(args):
            if args.only and case.name not in args.only:
                continue
            results = sorted(run_pair(lab, case, builds).items(), reverse=True)
            # A fault that strikes a few times may miss the moment that
            # costs the build before the fix a code; its control is tried
            # again, up to twice, before the case calls itself blind.
            for attempt in range(3):
                blind = False
                for name, result in results:
                    if isinstance(result, shared.Skipped):
                        raise result
                    if isinstance(result, str):
                        failed.append("%s %s: %s" % (case.name, name, result))
                        continue
                    print(result.row())
                    if result.torn:
                        print("    first torn line: %r" % shared.torn_example(result.content))
                    faults = result.judge(name == "control")
                    blind = name == "control" and any("blind" in fault for fault in faults)
                    if blind and attempt < 2:
                        print("    the control missed the fault; once more")
                        continue
                    failed += ["%s %s: %s" % (case.name, name, fault) for fault in faults]
                    sys.stdout.flush()
                if not blind:
                    break
                shutil.rmtree(os.path.join(lab.top, "%s-control" % case.name), ignore_errors=True)
                results = sorted(run_pair(lab, case, builds[1:]).items())
    except shared.Skipped as why:
        skipped = why
        print("SKIP %s:" % suite.evidence, why)
    shared.end_of_run(top, lambda: shared.evidence(build, top, suite.evidence), failed, skipped)


if __name__ == "__main__":
    main()
