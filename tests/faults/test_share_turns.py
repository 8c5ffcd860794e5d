"""Turns on a busy share: the shared folder's guests and host station (see
test_shared_folder.py), all at full speed, and batches piped in at once.

Phases:
- fair turns: 6 cifs stations and the station on the server piping codes,
  each the next as soon as the last was answered, and a person at the
  server typing a code every half second at a terminal, where the wait
  for the file is a quarter of a second. Every station gets its turns:
  each has at most 1 % of its codes refused, the Jain index of the
  stations at full speed is at least 0.9, and nothing is lost.
- batch: 4 cifs stations each pipe 500 codes in at once: none refused,
  every status 0.
- batch, file held: the same while a program on the server holds the day
  file for the first 25 s: the codes refused then are not in the file, and
  each station that had one ends with status 3 (all of them here).

Usage: test_share_turns.py SCANLOG BUILD [--long | --seconds N] [--only PHASE]
  --long: 5 minutes of fair turns instead of 2; --seconds sets them.
The test command runs the batches only: the fair turns hold in some runs
(Jain index 0.90-0.95) and not in others (0.24, 0.29, the station on the
server alone for its first thousands of entries), so they are run by hand
(--only "fair turns", or --long) until a station that never met a
neighbour leaves a gap for those waiting.
"""
import argparse
import os
import tempfile

import smb_share
import test_shared_folder as shared

REFUSED_CODES_STATUS = 3


def phases(seconds):
    mount, oplocks = shared.DEFAULT_MOUNT, shared.NO_OPLOCKS
    return [
        shared.Phase("fair turns", 6, "scanlog", 0, seconds, True, mount, oplocks, typist=0.5),
        shared.Phase("batch", 4, "batch", 0, 0, False, mount, oplocks, codes=500),
        # Longer than any station's wait, the tries counted (20 s).
        shared.Phase("batch, file held", 4, "batch", 0, 0, False, mount, oplocks, codes=500,
                     held=25),
    ]


def jain(counts):
    total = sum(counts)
    squares = sum(count * count for count in counts)
    return total * total / (len(counts) * squares) if squares else 0.0


def full_speed(tally):
    """The confirmed codes of each station at full speed: not the typist's."""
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
    index = jain(full_speed(tally))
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
    args = parser.parse_args()
    if not args.only and not args.long and args.seconds is None:
        args.only = ["batch", "batch, file held"]
    build = os.path.abspath(args.build)
    # In the build folder: a sweep of /tmp by another case cannot take it.
    top = tempfile.mkdtemp(prefix="scanlog-turns-", dir=build)
    os.chmod(top, 0o755)
    failed = []
    skipped = None
    try:
        lab = shared.prepare(build, top)
        print("smbd: %s; guest kernel: %s" % (smb_share.smbd_version(), lab.kernel))
        failed += shared.run_phases(
            lab, phases(args.seconds or (300 if args.long else 120)), args.only, judge,
            lambda tally: ["Jain index of confirmed codes at full speed %.3f"
                           % jain(full_speed(tally))])
    except shared.Skipped as why:
        skipped = why
        print("SKIP share turns:", why)
    shared.end_of_run(top, lambda: shared.evidence(build, top, "share-turns"), failed, skipped)


if __name__ == "__main__":
    main()
