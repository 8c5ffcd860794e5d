"""Turns on a busy share: the shared folder's guests and host station (see
test_shared_folder.py), all at full speed, and batches piped in at once.

Phases:
- fair turns: 6 cifs stations and the station on the server piping codes
  (with --exe, scanlog.exe under wine on the server too), each the next
  as soon as the last was answered, and a person at the
  server typing a code every half second at a terminal, where the wait
  for the file is a quarter of a second. Every station gets its turns:
  each has at most 1 % of its codes refused, the Jain index of the
  stations at full speed is at least 0.9, and nothing is lost.
- batch: 4 cifs stations each pipe 500 codes in at once: none refused,
  every status 0.
- batch, file held: the same while a program on the server holds the day
  file for the first 25 s: the codes refused then are not in the file, and
  each station that had one ends with status 3 (all of them here).

Usage: test_share_turns.py SCANLOG BUILD [--long | --seconds N] [--only PHASE] [--exe EXE]
  --long: 5 minutes of fair turns instead of 2; --seconds sets them.
  --exe: scanlog.exe under wine is one more station on the server in the
  fair turns (SCANLOG_WINE_RUN and SCANLOG_WINEPREFIX as for the Windows
  tests, or plain wine).
The guests see the go and start their program up to a second or more after
the station on the server, which stores thousands of codes alone in that
time and stops as much before the last guest: the Jain index counts the
codes stored while every station at full speed was at work.
"""
import argparse
import collections
import os
import tempfile

import smb_share
import test_shared_folder as shared

REFUSED_CODES_STATUS = 3


def phases(seconds, windows=None):
    mount, oplocks = shared.DEFAULT_MOUNT, shared.NO_OPLOCKS
    return [
        shared.Phase("fair turns", 6, "scanlog", 0, seconds, True, mount, oplocks, typist=0.5,
                     windows=windows),
        shared.Phase("batch", 4, "batch", 0, 0, False, mount, oplocks, codes=500),
        # Longer than any station's wait, the tries counted (20 s).
        shared.Phase("batch, file held", 4, "batch", 0, 0, False, mount, oplocks, codes=500,
                     held=25),
    ]


def jain(counts):
    total = sum(counts)
    squares = sum(count * count for count in counts)
    return total * total / (len(counts) * squares) if squares else 0.0


def station_of(line):
    return line.split(b"-")[0].decode()


def lines_at_work(tally):
    """The lines of each station at full speed (not the typist) in the part
    of the day file written while all of them were at work: after the last
    one's first line, before the first one's last line."""
    lines = [line for line in tally.content.split(b"\r\n")[:-1] if shared.LINE.match(line)]
    stations = sorted(station for station in tally.per_station if station != "T")
    first, last = {}, {}
    for at, line in enumerate(lines):
        first.setdefault(station_of(line), at)
        last[station_of(line)] = at
    if any(station not in first for station in stations):
        return [0 for _ in stations]
    span = lines[max(first[s] for s in stations):min(last[s] for s in stations) + 1]
    counts = collections.Counter(station_of(line) for line in span)
    return [counts[station] for station in stations]


def figures(tally):
    counts = lines_at_work(tally)
    return ["Jain index of confirmed codes at full speed %.3f while all were at work "
            "(%d lines: %s), %.3f over the whole run" % (
                jain(counts), sum(counts), " ".join(str(count) for count in counts),
                jain(whole_run(tally)))]


def whole_run(tally):
    return [confirmed for station, (_, confirmed, _) in sorted(tally.per_station.items())
            if station != "T"]


def judge(phase, tally):
    """What fails the phase; empty when it holds."""
    faults = tally.faults()
    per_station = sorted(tally.per_station.items())
    if phase.mode == "batch":
        for station, (sent, confirmed, refused) in per_station:
            status = tally.statuses.get(station)
            wanted = REFUSED_CODES_STATUS if refused else 0
            if status != wanted:
                faults.append("%s: status %s after %d refused" % (station, status, refused))
            if sent != phase.codes:
                faults.append("%s: %d of its %d codes read" % (station, sent, phase.codes))
        if phase.held and not all(refused for _, (_, _, refused) in per_station):
            faults.append("a station had no code refused while the file was held")
        if not phase.held and tally.refused:
            faults.append("%d codes refused" % tally.refused)
        return faults
    for station, (sent, confirmed, refused) in per_station:
        if refused * 100 > sent:
            faults.append("%s: %d of its %d codes refused" % (station, refused, sent))
    # A guest kept from the file at its start cannot hide by starting the
    # count late: its first code waits at most its wait and is then
    # refused, which the 1 % above counts.
    index = jain(lines_at_work(tally))
    if index < 0.9:
        faults.append("Jain index of confirmed codes %.3f" % index)
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache and the evidence")
    parser.add_argument("--long", action="store_true", help="5 minutes of fair turns")
    parser.add_argument("--seconds", type=int, help="how long the fair turns last")
    parser.add_argument("--only", action="append", help="run only the phases named so")
    parser.add_argument("--exe", help="scanlog.exe, a station under wine in the fair turns")
    args = parser.parse_args()
    windows = None
    if args.exe:
        wine_run, prefix = os.environ.get("SCANLOG_WINE_RUN"), os.environ.get("SCANLOG_WINEPREFIX")
        windows = [wine_run, prefix, args.exe] if wine_run and prefix else ["wine", args.exe]
    build = os.path.abspath(args.build)
    # In the build folder: a sweep of /tmp by another case cannot take it.
    top = tempfile.mkdtemp(prefix="scanlog-turns-", dir=build)
    os.chmod(top, 0o755)
    failed = []
    skipped = None
    try:
        if not os.path.exists(args.scanlog):
            raise shared.Skipped("%s is not built (the native preset)" % args.scanlog)
        lab = shared.prepare(build, top)
        print("smbd: %s; guest kernel: %s" % (smb_share.smbd_version(), lab.kernel))
        failed += shared.run_phases(
            lab, phases(args.seconds or (300 if args.long else 120), windows), args.only, judge,
            lambda tally: figures(tally) if tally.phase.mode != "batch" else [])
    except shared.Skipped as why:
        skipped = why
        print("SKIP share turns:", why)
    # The Windows tests' run keeps its evidence apart from the native one's.
    kept = "share-turns-wine" if args.exe else "share-turns"
    shared.end_of_run(top, lambda: shared.evidence(build, top, kept), failed, skipped)


if __name__ == "__main__":
    main()
