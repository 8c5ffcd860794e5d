"""Resends that land where a station's confirmed line stands, in the shapes
that outlast a look at the newest lines: the share-fault case's smbd,
guests and relays (test_share_faults.py), two guests on the Samba share
(oplocks = no), and in all but the first a station on the server.

  flush-cut: a guest's link frozen at the WRITE it sends under a granted
    lock, cut 5 s later and down 2 s; the other guest stores one line where
    that WRITE was to go, and its next entry waits at its lock in the relay;
    the first guest's client reconnects and sends its WRITE again over that
    line, and the link is cut again at the FLUSH after it. Reconnected, the
    guest finds its own bytes at the end and cuts them back: the file ends
    before the other guest's confirmed line, which a look must not take for
    an edit. Then the waiting entry goes on, while the guest that cut back
    waits at its own next lock until it has;
  fast-station: the station on the server 3 ms apart while smbd is killed
    with a guest's WRITE held (down 3 s): the WRITE goes again over the
    server station's line of the moment smbd died, after that station has
    confirmed many hundred newer lines; the other guest's entries wait at
    their lock until the WRITE sent again is answered, since smbd refuses
    it over a range another client holds locked;
  late-reconnect: a guest's link at the WRITE sent under a granted lock
    loses smbd's side at once (smbd frees the lock, as a server that
    rebooted) while the guest's side hears nothing for 90-120 s and then
    ends, as the retransmission of a client that has not noticed the
    reboot: the others write on, and the WRITE is sent again over the
    line of 90-120 s before (the other guest waiting at its lock from the
    stall's last second until then);
  hard-stall: the late reconnect on a `hard` mount, whose client never
    gives up: a stall of 100 s with every station's clock 9 times as fast
    (libfaketime), so that to the stations the resend comes a quarter of
    an hour late, past what a station kept before it kept half an hour;
    the resender must say that its write came late over others' lines;
  edit, edit-resend: a truncating editor on the server (read, change, write
    back from the start, cut, under the lock the stations take) deletes a
    line 15 lines before the end, of each station in turn, or puts a line
    in before it: every station's newer lines shift, and none may be
    written again while it stands, moved. In edit-resend each edit comes
    while a guest's link is frozen at its WRITE (cut after 5 s, down 2 s),
    so that its resend lands at the offset it had before the edit;
  random (--long only): ten minutes of the faults above and the share-fault
    case's, at random moments on a random guest, with the station on the
    server at full speed.

Checks as the share-fault case's, and torn lines judged too: none may stand
but what a resend of a shorter line leaves of the longer one it went over.
A case whose resends never hit (none cut back, or all refused) is blind.
Each case also runs the build before (CONTROL_COMMIT, built once into
BUILD/control-build-COMMIT), which must lose a code or leave damage.

Usage: test_share_resends.py SCANLOG BUILD [--long] [--only CASE] [--no-control]
                             [--seed N]
  --seed gives a run's stall lengths and random faults again.
"""
import fcntl
import os
import random
import signal
import time

import smb_relay
import test_share_faults as faults
from test_share_faults import Case, GUESTS, SCANNING, guest_writing, wait_until

CONTROL_COMMIT = "0a2b8be"
# The stall of the late reconnect, as measured after the power cuts of a
# file server: 87-106 s from the server back to the client's reconnect.
STALL = (90, 120)
# What the faults leave a station to write after them, so that every line a
# resend went over has had entries and a quiet look since.
AFTER = 40
SEED = None
# A hard mount's client resends after however long: 100 s 9 times as fast
# is the 15 minutes a station is to outlive. The stations' looks and waits
# then run 9 times as fast too; the mount, the server and the relay do not.
HARD_STALL = 100
HARD_RATE = 9


def cases(args):
    global SEED
    SEED = args.seed if args.seed is not None else random.randrange(1 << 30)
    rounds = 7 if args.long else 2
    # Drawn here, so that the stations run just as long as the stalls need.
    lengths = random.Random(SEED)
    stalls = tuple(lengths.uniform(*STALL) for _ in range(3 if args.long else 1))
    print("seed %d; stalls of %s s" % (SEED, ", ".join("%.0f" % stall for stall in stalls)))
    found = [
        Case("flush-cut", "flush-cut", 5, 30 + 20 * rounds, SCANNING, None, rounds, True, True),
        Case("fast-station", "kill-resend", 3, 15 + 10 * rounds, SCANNING, 0.003, rounds, True, True),
        Case("late-reconnect", "stall", stalls, 10 + int(sum(stalls)) + 10 * len(stalls) + AFTER,
             SCANNING, SCANNING, len(stalls), True, True),
        Case("hard-stall", "stall", (HARD_STALL,), 20 + HARD_STALL + AFTER, SCANNING, SCANNING, 1,
             True, True, faults.shared.DEFAULT_MOUNT + ",hard", HARD_RATE, True),
        Case("edit", "edit", 0, 20 + 8 * len(EDITS), SCANNING, SCANNING, len(EDITS), True, False),
        Case("edit-resend", "edit-resend", 5, 20 + 15 * len(EDITS), SCANNING, SCANNING,
             len(EDITS), True, False),
    ]
    if args.long:
        found.append(Case("random", "random", 0, 600, SCANNING, 0, 0, True, True))
    return found


def flush_cut_once(run, first, other, seconds, alone=True):
    """The second cut at the resend's FLUSH; `alone`: with the guests' locks
    kept so that no other line comes after the other guest's first. Whether
    the resender cut its bytes back (always, when not `alone`)."""
    guest_writing(first, len(first.writes))
    cuts = first.flush_cuts
    try:
        first.arm("freeze-flush", seconds)
        wait_until(first.fired.is_set, 30, "granted lock")
        # The other guest's first line after the cut is then the file's last.
        if alone:
            other.gate(smb_relay.WRITE)
        wait_until(lambda: first.flush_cuts > cuts, seconds + 30, "cut at the resend's FLUSH")
        if not alone:
            run.faults += 1
            return True
        first.gate(smb_relay.SET_INFO)
        # A resend shorter than the line it went over leaves the end of that
        # line after it, and its bytes are not the file's end to cut back.
        try:
            wait_until(first.gate_holding.is_set, 15, "cut-back")
        except faults.Blind:
            return False
        writes = len(other.writes)
        other.open_gate()
        wait_until(lambda: len(other.writes) > writes, 30, "the other guest's next entry")
        run.faults += 1
        return True
    finally:
        other.open_gate()
        first.open_gate()


def fault_flush_cut(run, case):
    """Until `rounds` cut-backs, or no time left for one more. The guest cut
    at its resend is the one whose lines are as long as the other's or
    longer, so that its resend reaches the file's end."""
    end = time.monotonic() + case.seconds - 25
    missed = 0
    while run.faults < case.rounds and time.monotonic() < end:
        lengths = [relay.writes[-1][1] if relay.writes else 0 for relay in run.relays]
        first = lengths.index(max(lengths))
        if not flush_cut_once(run, run.relays[first], run.relays[1 - first], case.down):
            missed += 1
    print("    %s %s: %d resends cut back, %d left the end of a longer line" % (
        case.name, run.build_name, run.faults, missed))
    if not run.faults:
        raise faults.Blind("no resend was cut back")


def resent(relay, since, write):
    """The status of the first answer to `write` (offset, length) after the
    `since` first answered WRITEs, None before it came."""
    found = [status for offset, length, status in relay.writes[since:]
             if (offset, length) == write]
    return found[0] if found else None


def resend_stored(run, relay, other, strike, write):
    """strike() with the other guest's entries waiting at their lock until
    the WRITE sent again, write() (offset, length), has its answer: smbd
    refuses a WRITE over a range another client holds locked, as the other
    guest does for a good part of each of its entries. Whether it was
    stored."""
    other.gate()
    try:
        writes = len(relay.writes)
        strike()
        wait_until(lambda: resent(relay, writes, write()) is not None, 60,
                   "the WRITE sent again")
    finally:
        other.open_gate()
    run.faults += 1
    return resent(relay, writes, write()) == 0


def kill_once(run, relay, other, down):
    """smbd killed while the guest's WRITE is held, back after `down` s."""
    guest_writing(relay, len(relay.writes))
    relay.arm("hold")
    wait_until(relay.fired.is_set, 30, "held WRITE")

    def strike():
        run.server.kill(signal.SIGKILL)
        time.sleep(down)  # the time smbd is down is the fault itself
        run.server.start()
        relay.release()
    return resend_stored(run, relay, other, strike, lambda: relay.held_write)


def stall_once(run, relay, other, seconds):
    guest_writing(relay, len(relay.writes))
    stalls = relay.stalls
    relay.arm("stall", seconds)
    wait_until(relay.fired.is_set, 30, "granted lock")
    # The other guest writes on until the last second of the stall.
    time.sleep(max(0, relay.fired_at + seconds - 1 - time.monotonic()))
    return resend_stored(run, relay, other,
                         lambda: wait_until(lambda: relay.stalls > stalls, 30, "end of the stall"),
                         lambda: relay.stalled_write)


def stored_report(run, case, stored):
    run.stored = stored
    print("    %s %s: %d of %d WRITEs sent again were stored" % (
        case.name, run.build_name, stored, run.faults))
    if not stored:
        raise faults.Blind("every WRITE sent again was refused")


def fault_kill(run, case):
    stored_report(run, case, sum(
        kill_once(run, run.relays[number % GUESTS], run.relays[1 - number % GUESTS], case.down)
        for number in range(case.rounds)))


def fault_stall(run, case):
    stored_report(run, case, sum(
        stall_once(run, run.relays[number % GUESTS], run.relays[1 - number % GUESTS], seconds)
        for number, seconds in enumerate(case.down)))


def fault_random(run, case):
    """Faults at random moments until AFTER s before the stations end; a
    stall only while there is time left for it."""
    choice = random.Random("%d %s" % (SEED, case.name))
    end = time.monotonic() + case.seconds - AFTER
    kinds = ["kill-1s", "kill-10s", "stop", "freeze", "flush-cut", "stall"]
    struck = []
    while True:
        time.sleep(choice.uniform(2, 15))
        kind = choice.choice(kinds)
        stall = choice.uniform(*STALL)
        number = choice.randrange(GUESTS)
        relay, other = run.relays[number], run.relays[1 - number]
        left = end - time.monotonic()
        if left < 20 or (kind == "stall" and left < stall + 20):
            break
        if kind.startswith("kill"):
            faults.down_once(run, relay, "kill", 1 if kind == "kill-1s" else 10)
        elif kind == "stop":
            faults.down_once(run, relay, "stop", 3)
        elif kind == "freeze":
            faults.freeze_once(run, relay, 5)
        elif kind == "flush-cut":
            flush_cut_once(run, relay, other, 5, alone=False)
        else:
            stall_once(run, relay, other, stall)
        struck.append("%s:G%d" % (kind, number + 1))
    print("    %s %s: %s" % (case.name, run.build_name, " ".join(struck)))


# Each edit: taken out or put in, before a line of which station.
EDITS = [("delete", b"G1"), ("delete", b"H"), ("insert", b"G2"), ("insert", b"H"),
         ("delete", b"G2"), ("insert", b"G1")]
# Lines from the end, so that every station has newer lines after it.
EDIT_DEPTH = 15


def edit_in_place(run, how, station, number):
    """The edit, as an editor that saves in place: the same file, its lines
    after the change moved. True when the file had such a line."""
    path = os.path.join(run.share, run.day.decode())
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        content = os.pread(fd, os.fstat(fd).st_size, 0)
        lines = content.split(b"\n")
        found = [at for at in range(max(0, len(lines) - 1 - EDIT_DEPTH), len(lines) - 1)
                 if lines[at].startswith(station + b"-")]
        if not found:
            return False
        at = found[0]
        if how == "delete":
            run.edited.add(lines[at][:-1])
            del lines[at]
        else:
            put = b"%s-0%d" % (station, number)
            run.edited.add(put)
            lines.insert(at, put + b"\r")
        changed = b"\n".join(lines)
        os.pwrite(fd, changed, 0)
        os.ftruncate(fd, len(changed))
        os.fsync(fd)
        return True
    finally:
        os.close(fd)


def fault_edit(run, case):
    for number, (how, station) in enumerate(EDITS):
        guest_writing(run.relays[number % GUESTS], len(run.relays[number % GUESTS].writes))
        if case.down:
            relay = run.relays[number % GUESTS]
            relay.arm("freeze", case.down)
            wait_until(relay.fired.is_set, 30, "granted lock")
        # Under a frozen guest's lock the edit waits for its cut, and comes
        # before its resend.
        if edit_in_place(run, how, station, number):
            run.faults += 1
        time.sleep(3 if not case.down else 8)
    print("    %s %s: %d edits" % (case.name, run.build_name, run.faults))
    if not run.faults:
        raise faults.Blind("no line to edit")


faults.FAULTS.update(
    {"flush-cut": fault_flush_cut, "kill-resend": fault_kill, "stall": fault_stall,
     "random": fault_random, "edit": fault_edit, "edit-resend": fault_edit})

SUITE = faults.Suite(cases, CONTROL_COMMIT, "share-resends",
                     [(["--seed"], {"type": int, "help": "the stalls' and random faults' seed"})])

if __name__ == "__main__":
    faults.main(SUITE)
