"""What one station asks of a Samba share. A qemu guest mounts the share the
usual way (cifs, vers=3.1.1,cache=strict,actimeo=1) through a relay of ours
(smb_relay.py) that counts every SMB2 request by command and every frame the
guest sends (a compound is one frame: one round trip), and pipes codes into
scanlog, each after the last one's answer, then waits for keys for a
minute and more. The day file is there before the first code, so every
entry is one that appends.

Two shares at once, each with an smbd of its own: `oplocks = no` (the share
a station on the server needs) and Samba's defaults (leases; no station on
the server). Printed beside scanlog 1.1.0's figures: the requests and round
trips of the typical entry by command and their mean, each quiet look, and
the idle minute after the last code. Asserted, as protocol facts and not
timings: the typical entry asks at most 9 requests in at most 9 round trips
with `oplocks = no`, at most 6 with Samba's defaults, and each quiet look at
most 5 besides the path check the client sends before it opens a name it
last looked up more than a second ago (one compound, 3 requests).

A third share (`oplocks = no`) has a program on the server hold the day
file every other 0.3 s, so that the station waits: printed are its LOCK
requests by kind and answer, and the requests smbd answered first with
STATUS_PENDING (its flushes and reads may be); asserted, that each LOCK
asks to fail at once, none waits on the server, and some were refused.

--added-delay MS[,MS...] runs the `oplocks = no` share once more for each,
every answer held MS longer in the relay, and prints what an entry then
takes; that is the benchmark's line, nothing of it is asserted.

Usage: test_share_requests.py SCANLOG BUILD [--added-delay 0,5,20] [--seconds N]
  BUILD keeps the guests' cache and the last run's evidence
  (BUILD/share-requests: screens, consoles, every request the relay saw).
"""
import argparse
import collections
import fcntl
import os
import re
import sys
import tempfile
import threading

import guest
import smb_relay
import smb_share
import test_shared_folder as shared
from faultlib import SKIP

# scanlog 1.1.0 on this share (guest kernel 6.1, Samba 4.17.12, oplocks = no,
# 1,000 piped codes), and a minimal program with the same guarantees.
BASELINE = [
    ("requests / round trips an entry", "12 / 10", "9 / 9"),
    ("at 20 ms round trip, time an entry (piped)", "242.8 ms", "226.9 ms"),
    ("Enter to confirmation at 20 ms, median", "249 ms", "224 ms"),
    ("idle minute after the last code", "144 requests (12 looks x 12)", "0"),
]
# What a quiet look may ask besides the client's own path check, with
# either share: it reads the kept lines and writes nothing when they stand.
LOOK_LIMIT = 5
IDLE_MINUTE = 60.0
# The guest waits for keys a little longer than the minute that is counted,
# so that its unmount falls outside it.
IDLE_WAIT = 66
# A pause this long in the traffic ends the run of entries: the first quiet
# look comes 5 s after the last key.
ENTRIES_END_GAP = 2.0

# held: a program on the server holds the day file every other
# HELD_SPELL, so that the station's entries wait for it.
Share = collections.namedtuple("Share", "name options limit seconds idle delay timed held",
                               defaults=(False,))
HELD_SPELL = 0.3
LOCKFLAG_SHARED = 0x1
LOCKFLAG_EXCLUSIVE = 0x2
LOCKFLAG_FAIL_IMMEDIATELY = 0x10


def shares(seconds):
    return [Share("oplocks = no", shared.NO_OPLOCKS, 9, seconds, IDLE_WAIT, 0, False),
            Share("Samba's defaults", "", 6, seconds, IDLE_WAIT, 0, False),
            Share("oplocks = no, file held at times", shared.NO_OPLOCKS, 0, seconds, 0, 0, False,
                  True)]


class SpellHolder(threading.Thread):
    """A program on the server that holds the day file whole every other
    HELD_SPELL until stopped."""

    def __init__(self, path):
        super().__init__()
        self.file = open(path, "r+b")
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(HELD_SPELL):
            fcntl.lockf(self.file, fcntl.LOCK_EX)
            self.stopped.wait(HELD_SPELL)
            fcntl.lockf(self.file, fcntl.LOCK_UN)
        self.file.close()

    def stop(self):
        self.stopped.set()
        self.join()


# --- the traffic -------------------------------------------------------------

def split_at_opens(requests, day):
    """Runs of requests, each from the program's use of the day file to the
    next: its open (a CREATE alone in its frame) up to its CLOSE, and what
    follows until the next. A path check the client sends first (CREATE,
    QUERY_INFO and CLOSE of the name in one compound) goes with the open it
    was for; one while the file is open, with that open."""
    in_frame = collections.Counter(r.frame for r in requests)
    runs = []
    opened = closed = True
    for request in requests:
        alone = in_frame[request.frame] == 1
        if request.name == "CREATE" and request.path == day:
            if opened and closed:
                runs.append([])
                opened = closed = False
            opened = opened or alone
        elif request.name == "CLOSE" and alone and opened:
            closed = True
        if runs:
            runs[-1].append(request)
    return runs


def tally(run):
    """(requests, round trips, requests by command) of a run of requests."""
    return len(run), len({r.frame for r in run}), collections.Counter(r.name for r in run)


def without_path_checks(run):
    """The requests the program's own calls send: without the compound of
    CREATE, QUERY_INFO and CLOSE by which the client checks a name it last
    looked up more than actimeo ago, before it opens it."""
    in_frame = collections.Counter(r.frame for r in run)
    checks = set()
    for request in run:
        if request.name == "CREATE" and in_frame[request.frame] == 1:
            break
        if request.name == "CREATE":
            checks.add(request.frame)
    return [r for r in run if r.frame not in checks]


def by_command(counter):
    return ", ".join("%s %s" % (name, count) for name, count in sorted(
        counter.items(), key=lambda item: (-item[1], item[0])))


class Traffic:
    """What the relay saw of one station: its entries, then the idle minute."""

    def __init__(self, requests, day, sent):
        opens = split_at_opens(requests, day)
        # The entries: as many opens as codes sent, one after another.
        self.entries = opens[:sent]
        last = self.entries[-1] if self.entries else []
        end = last[-1].time if last else 0
        following = [r for r in requests if r.time > end]
        gap = next((r for r in following if r.time - end >= ENTRIES_END_GAP), None)
        if gap is not None:
            # The last entry's tail (a close that the client defers) is the
            # entry's own, the rest is idle.
            last += [r for r in following if r.time < gap.time]
            end = last[-1].time
        self.idle = [r for r in requests if end < r.time <= end + IDLE_MINUTE]
        self.looks = split_at_opens(self.idle, day)
        self.span = (last[-1].time - self.entries[0][0].time) if self.entries else 0

    def typical(self):
        """The entry most of them are, by its requests: (requests, round
        trips, by command, how many entries were so)."""
        kinds = collections.Counter()
        examples = {}
        for entry in self.entries:
            count, trips, commands = tally(entry)
            key = (count, trips, tuple(sorted(commands.items())))
            kinds[key] += 1
            examples[key] = commands
        (count, trips, key), many = kinds.most_common(1)[0]
        return count, trips, examples[(count, trips, key)], many

    def mean(self):
        count = sum(len(e) for e in self.entries)
        trips = sum(len({r.frame for r in e}) for e in self.entries)
        return count / len(self.entries), trips / len(self.entries)


# --- one share ---------------------------------------------------------------

class Result:
    def __init__(self, share, traffic, sent, confirmed, locks=(), late_answers=None):
        self.share = share
        self.traffic = traffic
        self.sent = sent
        self.confirmed = confirmed
        self.locks = list(locks)  # (flags, offset, length, status) of each
        # How long each request smbd answered first with STATUS_PENDING
        # waited, by command.
        self.late_answers = late_answers or {}


def run_share(lab, share, top):
    """One guest on the share through a counting relay; a Result."""
    folder = os.path.join(top, re.sub(r"\W+", "-", share.name).strip("-") +
                          ("-%dms" % (share.delay * 1000) if share.timed else ""))
    path = os.path.join(folder, "share")
    os.makedirs(os.path.join(path, "ctl"))
    os.chmod(path, 0o777)
    # Told to go before it mounts: the guest's wait for the word asks nothing
    # of the share once it has mounted.
    open(os.path.join(path, "ctl", "go"), "w").close()
    day = shared.utc_day_name()
    with open(os.path.join(path, day.decode()), "wb") as f:
        f.write(b"H-0\r\n")
    os.chmod(os.path.join(path, day.decode()), 0o666)
    phase = shared.Phase(share.name, 1, "scanlog", 0, share.seconds, False,
                         shared.DEFAULT_MOUNT, share.options)
    try:
        server = smb_share.Server(folder, path, share_options=share.options)
    except RuntimeError as why:
        raise shared.Skipped("smbd cannot serve here: %s" % why)
    relay = smb_relay.Relay(server.port)
    relay.added_delay = share.delay
    holder = SpellHolder(os.path.join(path, day.decode())) if share.held else None
    if holder:
        holder.start()
    vm = None
    try:
        vm, console, screen, _ = lab._start_guest(
            folder, server, phase, 1, "", guestfwd=relay.guestfwd(smb_share.GUEST_SERVER),
            idle=share.idle)
        if vm.wait(share.seconds + share.idle + 300) is None:
            raise AssertionError("guest still running:\n" + shared.tail(console))
        if not guest.wait_for_file_text(console, rb"STATION-DONE", 0):
            raise AssertionError("guest did not finish:\n" + shared.tail(console))
    finally:
        if vm:
            vm.kill()
        if holder:
            holder.stop()
        relay.close()
        server.stop()
    requests = list(relay.requests)
    with open(os.path.join(folder, "requests"), "w") as f:
        f.writelines("%.6f %d %s %s\n" % (r.time, r.frame, r.name, r.path or "")
                     for r in requests)
    text = shared.read(screen)
    sent = len(shared.ECHO.findall(text))
    confirmed = sum(1 for m in shared.OUTCOME.finditer(text) if m.group("code"))
    if shared.utc_day_name() != day:
        raise shared.Skipped("the date changed during the run")
    return Result(share, Traffic(requests, day.decode(), sent), sent, confirmed, relay.locks,
                  relay.late_answers)


def run_all(lab, wanted, top):
    """The shares side by side; {name: Result or error text}."""
    results = {}

    def one(share):
        key = (share.name, share.timed, share.delay)
        try:
            results[key] = run_share(lab, share, top)
        except (AssertionError, OSError) as why:
            results[key] = "%s: %s" % (type(why).__name__, why)
        except shared.Skipped as why:
            results[key] = why

    threads = [threading.Thread(target=one, args=(share,)) for share in wanted]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [(share, results[(share.name, share.timed, share.delay)]) for share in wanted]


# --- report ------------------------------------------------------------------

def report_counts(result):
    traffic = result.traffic
    count, trips, commands, many = traffic.typical()
    mean_count, mean_trips = traffic.mean()
    print("%s: %d codes sent, %d confirmed" % (result.share.name, result.sent, result.confirmed))
    print("  an entry: %d requests, %d round trips (%d of %d entries); mean %.2f / %.2f"
          % (count, trips, many, len(traffic.entries), mean_count, mean_trips))
    print("    by command: %s" % by_command(commands))
    idle = collections.Counter(r.name for r in traffic.idle)
    print("  idle minute after the last code: %d requests in %d round trips, %d looks"
          % (len(traffic.idle), len({r.frame for r in traffic.idle}), len(traffic.looks)))
    if traffic.idle:
        print("    by command: %s" % by_command(idle))
    kinds = collections.Counter()
    for look in traffic.looks:
        looked, look_trips, look_commands = tally(look)
        own, own_trips, _ = tally(without_path_checks(look))
        kinds[(looked, look_trips, own, own_trips, by_command(look_commands))] += 1
    for (looked, look_trips, own, own_trips, commands), many in sorted(kinds.items()):
        print("    %d looks of %d requests in %d round trips, the program's own %d in %d: %s"
              % (many, looked, look_trips, own, own_trips, commands))


def lock_kind(flags, offset, length):
    """A LOCK element as the report names it."""
    if flags & smb_relay.LOCKFLAG_UNLOCK:
        how = "unlock"
    else:
        how = "exclusive" if flags & LOCKFLAG_EXCLUSIVE else "shared"
        how += ", fail at once" if flags & LOCKFLAG_FAIL_IMMEDIATELY else ", queued"
    end = offset + length
    return "%s of [%s, %s)" % (how, offset, "2^62%+d" % (end - (1 << 62))
                                if end >= 1 << 61 else end)


def report_locks(result):
    print("%s: %d codes sent, %d confirmed; %d LOCK requests" % (
        result.share.name, result.sent, result.confirmed, len(result.locks)))
    for command, waits in sorted(result.late_answers.items()):
        print("  %d %s answered first STATUS_PENDING, then after %.0f ms at most" % (
            len(waits), command, max(waits) * 1000))
    kinds = collections.Counter((lock_kind(*lock[:3]), lock[3]) for lock in result.locks)
    for (kind, status), many in sorted(kinds.items()):
        print("  %6d  %-48s answered 0x%08x" % (many, kind, status))


def report_times(result):
    traffic = result.traffic
    count, trips, _, _ = traffic.typical()
    print("  added round trip %2d ms: %d entries, %.1f ms an entry (%d requests, %d round trips)"
          % (result.share.delay * 1000, len(traffic.entries),
             traffic.span * 1000 / max(1, len(traffic.entries)), count, trips))


def judge_locks(result):
    """A waiting station asks for no lock the server would queue: each is
    answered at once, and none is left to cancel."""
    faults = []
    queued = [lock for lock in result.locks if not lock[0] & smb_relay.LOCKFLAG_UNLOCK and
              not lock[0] & LOCKFLAG_FAIL_IMMEDIATELY]
    if queued:
        faults.append("%d lock requests the server may queue, e.g. %s" % (
            len(queued), lock_kind(*queued[0][:3])))
    held = result.late_answers.get("LOCK", [])
    if held:
        faults.append("%d lock requests waited on the server" % len(held))
    if not any(lock[3] != 0 for lock in result.locks):
        faults.append("no lock request was refused: the station never waited")
    return faults


def judge(result):
    faults = []
    if not result.traffic.entries:
        return ["no entry reached the share"]
    if result.confirmed != result.sent:
        faults.append("%d of %d codes confirmed" % (result.confirmed, result.sent))
    if result.share.held:
        return faults + judge_locks(result)
    count, trips, _, _ = result.traffic.typical()
    limit = result.share.limit
    if count > limit or trips > limit:
        faults.append("an entry asks %d requests in %d round trips (at most %d)"
                      % (count, trips, limit))
    for look in result.traffic.looks:
        own, own_trips, commands = tally(without_path_checks(look))
        if own > LOOK_LIMIT or own_trips > LOOK_LIMIT:
            faults.append("a quiet look asks %d requests in %d round trips (at most %d): %s"
                          % (own, own_trips, LOOK_LIMIT, by_command(commands)))
            break
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache and the evidence")
    parser.add_argument("--added-delay", default="",
                        help="ms more a round trip, comma-separated: the timed runs")
    parser.add_argument("--seconds", type=int, default=4, help="how long codes are sent")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    top = tempfile.mkdtemp(prefix="scanlog-share-requests-")
    os.chmod(top, 0o755)
    failed = []
    skipped = None
    try:
        lab = shared.prepare(build, top)
        print("smbd: %s; guest kernel: %s; %s (%s)" % (
            smb_share.smbd_version(), lab.kernel, guest.qemu_version(), guest.accelerator()))
        print("scanlog 1.1.0 | a minimal program with the same guarantees (oplocks = no):")
        for what, old, minimal in BASELINE:
            print("  %-44s %-30s %s" % (what, old, minimal))
        wanted = shares(args.seconds)
        delays = [int(ms) for ms in args.added_delay.split(",") if ms]
        timed = [Share("oplocks = no", shared.NO_OPLOCKS, 9, args.seconds * 4, 0, ms / 1000,
                       True) for ms in delays]
        for share, result in run_all(lab, wanted + timed, top):
            if isinstance(result, shared.Skipped):
                raise result
            if isinstance(result, str):
                failed.append("%s: %s" % (share.name, result))
                continue
            if share.timed:
                report_times(result)
            elif share.held:
                report_locks(result)
            else:
                report_counts(result)
            failed += ["%s: %s" % (share.name, fault) for fault in judge(result)]
            sys.stdout.flush()
    except shared.Skipped as why:
        skipped = why
        print("SKIP share requests:", why)
    shared.end_of_run(top, lambda: shared.evidence(build, top, "share-requests"), failed, skipped)


if __name__ == "__main__":
    main()
