"""Several stations on one NFS export: a qemu guest runs the kernel's NFS
server (nfsd, with rpcbind, mountd and statd for NFSv3's locks) exporting a
folder in which a scanlog of the server's own works directly, and qemu
guests mount that export with the kernel's NFS client and pipe numbered
codes into scanlog in it. In the server's folder afterwards, every code a
station confirmed is there exactly once and the day file holds only whole
CODE CR LF lines; refusals are counted. A control of shell `>>` loops, which
take no lock, must lose or tear lines, or the case could not see a loss.

Mounts whose locks stay on the client (NFSv3 `nolock`, `local_lock=all`,
`local_lock=posix`) exclude no other station: there every code must be
refused and none confirmed, and the stations mounted correctly beside such
a one lose nothing.

With --ganesha, the last phases serve the same export with nfs-ganesha
(Debian's package, unpacked into the guests' cache, never installed on the
host) in place of nfsd: with `Attr_Expiration_Time = 0` on the export it
must lose nothing; its defaults, which lose codes written by the server
station, are shown and not judged.

The guests are joined by qemu socket netdevs, one per client to a network
card of the server's, each a pair of UDP ports on 127.0.0.1: no packet
leaves the host's loopback.

The guests boot once; each phase is a folder of its own in the export,
mounted afresh with the phase's options. The host drives every guest through
a serial port of its own (see nfs_lab.py).

Usage: test_nfs.py SCANLOG BUILD [--long] [--ganesha] [--only PHASE]
  BUILD keeps the guests' cache and the last run's evidence (consoles,
  screens, the day files) under BUILD/nfs.
  --long (or SCANLOG_NFS_LONG=1) is the measured run: 60 s a phase, and
  refusals must stay under 1 % of the codes sent (5 % in the short run).
  SCANLOG_NFS_STRACE=fcntl,openat,... runs the stations' scanlog under
  strace; the logs come with the screens in the evidence.
  SCANLOG_NFS_CAPTURE=1 keeps the frames of the server's cards in the
  evidence, one wireN.pcap for each client (tshark reads them).
"""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import time

import guest
import nfs_lab
import test_shared_folder as shared
from faultlib import SKIP

GUESTS = 3
# The server station's codes are H-n, the others' Gn-n, as on the share.
SERVER_STATION = "H"

# server: "nfsd" or one of nfs_lab.GANESHA_EXPORTS; judged False for a
# server's fault that is measured and shown but is not the program's.
Phase = collections.namedtuple("Phase", "name mounts mode pause seconds host server judged")
Phase.__new__.__defaults__ = ("nfsd", True)

DAY_FILE_REFUSED = re.compile(rb"Soubor \d\d-\d\d-\d{4}\.txt nalze zalozit!")
# The locks of these mounts are granted by the client alone.
CLIENT_LOCKS = ("nolock", "local_lock=all", "local_lock=posix")


def locks_stay_on_client(options):
    return any(option in CLIENT_LOCKS for option in options.split(","))


def phases(long_run, ganesha=False):
    """The test command's bounded run, or the measured one; nfs-ganesha's
    phases only when asked for."""
    seconds = 60 if long_run else 15
    phases = [
        Phase("control v4.2", ["vers=4.2"] * GUESTS, "control", 0, seconds // 2 + 5, False),
        Phase("control v3", ["vers=3"] * GUESTS, "control", 0, seconds // 2 + 5, False),
    ]
    for version in ("4.2", "3"):
        for name, pause in (("full speed", 0), ("3 ms apart", 0.003)):
            phases.append(Phase("v%s %s" % (version, name), ["vers=" + version] * GUESTS,
                                "scanlog", pause, seconds, True))
    phases += [
        # One station on each way of keeping the locks on the client.
        Phase("client locks", ["vers=3," + option for option in CLIENT_LOCKS], "scanlog", 0, 3,
              False),
        Phase("one nolock", ["vers=3", "vers=3", "vers=3,nolock"], "scanlog", 0, seconds, False),
    ]
    if not ganesha:
        return phases
    # nfs-ganesha answers a client's forced size check from its attribute
    # cache, which does not see what the server station wrote: an export
    # that caches no attributes loses nothing, its defaults lose codes.
    # Not in the test command: now and then every client stops getting
    # answers from it, and no phase after that can run.
    for server, judged in (("ganesha-attr0", True), ("ganesha-defaults", False)):
        for version in ("4.2", "3"):
            phases.append(Phase("%s v%s" % (server, version), ["vers=" + version] * GUESTS,
                                "scanlog", 0, seconds, True, server, judged))
    return phases


def station_name(phase, number):
    return ("C%d" if phase.mode == "control" else "G%d") % number


def judge(phase, tally, screens, long_run):
    """What fails the phase; empty when it holds."""
    if phase.mode == "control":
        return [] if tally.gone or tally.torn else [
            "control lost and tore nothing: the case is blind"]
    faults = []
    safe = {SERVER_STATION} if phase.host else set()
    for number, options in enumerate(phase.mounts, 1):
        name = station_name(phase, number)
        sent, confirmed, _ = tally.per_station[name]
        if locks_stay_on_client(options):
            if confirmed:
                faults.append("%s (%s) confirmed %d of %d codes where locks stay on the client"
                              % (name, options, confirmed, sent))
            refused = len(DAY_FILE_REFUSED.findall(screens[name]))
            if refused != sent:
                faults.append("%s (%s) refused %d of %d codes as a file it cannot open"
                              % (name, options, refused, sent))
        else:
            safe.add(name)
    if not safe:
        if tally.content:
            faults.append("%d bytes reached the day file" % len(tally.content))
        return faults
    faults += tally.faults()
    if tally.torn:
        faults.append("first damage: %r" % shared.torn_example(tally.content))
    sent = refused = 0
    for name in sorted(safe):
        station_sent, confirmed, station_refused = tally.per_station[name]
        if not confirmed:
            faults.append("%s confirmed none of its %d codes" % (name, station_sent))
        sent += station_sent
        refused += station_refused
    # The short run has too few codes for the measured figure, but a wait
    # that gives up far too soon still shows.
    limit = 1 if long_run else 5
    if refused * 100 >= limit * sent:
        faults.append("refusals reach %d %% of the codes the stations sent" % limit)
    return faults


def row(phase, tally):
    share = 100.0 * tally.refused / tally.sent if tally.sent else 0.0
    mounts = collections.Counter(phase.mounts)
    return ("%-13s %s%s, %2d s, %s:\n    sent %7d  confirmed %7d  gone %5d  torn %4d"
            "  refused %5d (%.2f %%)" % (
                phase.name, ", ".join("%d x %s" % (count, options)
                                      for options, count in mounts.items()),
                " + server station" if phase.host else "", phase.seconds, phase.server,
                tally.sent, tally.confirmed, len(tally.gone), len(tally.torn),
                tally.refused, share))


def run_phase(lab, phase, folder):
    day = shared.utc_day_name()
    stations = {}
    for number, options in enumerate(phase.mounts, 1):
        stations[lab.clients[number - 1]] = nfs_lab.Work(
            station_name(phase, number), phase.mode, phase.seconds, phase.pause, options)
    if phase.host:
        stations[lab.server] = nfs_lab.Work(SERVER_STATION, phase.mode, phase.seconds,
                                            phase.pause, None)
    screens, content = lab.run(folder, stations, day.decode(), phase.seconds + 180,
                               phase.server)
    if shared.utc_day_name() != day:
        raise shared.Skipped("the date changed during the phase")
    return shared.Tally(phase, screens, content, day), screens


def prepare(build, top, with_ganesha):
    reason = guest.cannot_run_qemu()
    if reason:
        raise shared.Skipped(reason)
    missing = nfs_lab.missing_tools()
    if missing:
        raise shared.Skipped(missing)
    cache = os.path.join(build, "guest-cache")
    try:
        kernel = guest.fetch_kernel(cache)
        busybox = guest.fetch_busybox(cache)
        station = {"/station": shared.STATION.encode()}
        station.update(guest.program_files(os.path.abspath(sys.argv[1]), "/bin/scanlog"))
        strace = os.environ.get("SCANLOG_NFS_STRACE", "") if shutil.which("strace") else ""
    except guest.Unavailable as why:
        raise shared.Skipped(str(why))
    ganesha = None
    try:
        if with_ganesha:
            station.update(nfs_lab.ganesha_files(cache))
            ganesha = nfs_lab.ganesha_version(cache)
    except guest.Unavailable as why:
        print("SKIP the nfs-ganesha phases:", why)
    try:
        lab = nfs_lab.Lab(kernel, busybox, cache, top, station, GUESTS, strace,
                          os.environ.get("SCANLOG_NFS_CAPTURE") == "1")
    except guest.Unavailable as why:
        raise shared.Skipped(str(why))
    return lab, ganesha


def evidence(build, top):
    kept = os.path.join(build, "nfs")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(top, kept, ignore=shutil.ignore_patterns("initrd", "*.sock"))
    return kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache and the evidence")
    parser.add_argument("--long", action="store_true", help="the measured run")
    parser.add_argument("--only", action="append", help="run only the phases named so")
    parser.add_argument("--ganesha", action="store_true",
                        help="also the phases served by nfs-ganesha")
    args = parser.parse_args()
    long_run = args.long or os.environ.get("SCANLOG_NFS_LONG") == "1"
    build = os.path.abspath(args.build)
    top = tempfile.mkdtemp(prefix="scanlog-nfs-")
    failed = []
    skipped = None
    started = time.monotonic()
    try:
        todo = [(number, phase) for number, phase in enumerate(phases(long_run, args.ganesha), 1)
                if not (args.only and phase.name not in args.only)]
        # Now and then a station blocks in the guest's kernel for minutes on
        # a v4.2 mount (a hung task notice on its console; not understood,
        # never a lost code). That phase is run once more in guests booted
        # afresh, and the case fails only when it blocks again.
        retried = set()
        while todo:
            lab, ganesha = prepare(build, top, args.ganesha)
            with lab:
                print("servers: kernel nfsd with %s, %s; guest kernel: %s; %s (%s)" % (
                    nfs_lab.tools_version(), ganesha or "no nfs-ganesha", lab.kernel,
                    guest.qemu_version(), guest.accelerator()))
                sys.stdout.flush()
                todo = [(n, p) for n, p in todo if p.server == "nfsd" or ganesha]
                while todo:
                    number, phase = todo[0]
                    try:
                        tally, screens = run_phase(lab, phase, "phase%d" % number)
                    except AssertionError as why:
                        if phase.judged and number not in retried and "did not get to" in str(why):
                            print("%s: a station stalled; once more in fresh guests: %s" % (
                                phase.name, str(why).splitlines()[0]))
                            retried.add(number)
                            break
                        if phase.judged:
                            failed.append("%s: %s" % (phase.name, why))
                        else:
                            print("%s: the server's fault, shown and not judged: %s" % (
                                phase.name, why))
                        # The guests' state is unknown: no later phase can be trusted.
                        todo = []
                        break
                    todo.pop(0)
                    print(row(phase, tally))
                    for station, (sent, confirmed, refused) in sorted(tally.per_station.items()):
                        print("    %-3s sent %7d  confirmed %7d  refused %5d" % (
                            station, sent, confirmed, refused))
                    sys.stdout.flush()
                    faults = judge(phase, tally, screens, long_run)
                    if phase.judged:
                        failed += ["%s: %s" % (phase.name, fault) for fault in faults]
                    else:
                        print("    the server's fault, shown and not judged: %s" % (
                            "; ".join(faults) or "none seen"))
    except shared.Skipped as why:
        skipped = why
        print("SKIP nfs:", why)
    except AssertionError as why:  # the guests did not come up
        failed.append(str(why))
    print("%.0f s" % (time.monotonic() - started))
    shared.end_of_run(top, lambda: evidence(build, top), failed, skipped)


if __name__ == "__main__":
    main()
