"""The file server's power cut: a qemu guest serves the day files' folders by
NFS (the kernel's nfsd) and by Samba (smbd, copied into the guest with its
libraries) from a disk that keeps only what it was told to flush (nbdkit's
cache filter, killed with the guest); stations in client guests record
codes through NFSv4.2 and NFSv3 mounts into one folder and through cifs
mounts into the other. The server's power is cut at a random moment while
they record, and it boots again on the same disk, whose file system the
kernel recovers at mount. Before it serves again, it sends what its disk
kept: every code a station had confirmed before the cut must be there.
The stations go on recording once the server is back, and at the end the
day files hold every code they confirmed, once each.

Phases: the servers' defaults, which must lose nothing (an NFS `sync`
export, Samba's `strict sync = yes`); and as controls that must lose, or
the case could not see a server that confirms what it has not stored, an
NFS `async` export and `strict sync = no`. The measured run adds the
`async` export beside a station on the server, in the exported folder,
whose fsync of the day file writes the clients' lines out too: shown, not
judged.

The server keeps NFS's state (rpc.statd's monitored clients, nfsd's NFSv4
client records) on its disk, as a real server does, and tells its NFSv3
clients it rebooted (sm-notify): they take their locks again in its grace
period. Every guest is linked to the server as in nfs_lab.py; the links'
ports stay the same when the server boots again.

Usage: test_server_power_cut.py SCANLOG BUILD [--long] [--cuts N] [--only PHASE]
                                [--seed S] [--fs ext4|xfs]
  BUILD keeps the guests' cache and the last run's evidence (consoles,
  screens, the day files the server sent at each boot) under
  BUILD/server-power-cut; a failed phase keeps its disk image there too.
  --long is the measured run: more cuts a phase, on ext4 and on xfs, the
  cifs mounts with their default echo, and the phase with the server's
  station.
"""
import argparse
import collections
import os
import random
import shutil
import sys
import tempfile
import time
import types

import guest
import nfs_lab
import smb_share
import test_power_cut
import test_shared_folder as shared
from faultlib import SKIP, confirmed_codes

# Cuts of each phase.
CUTS = 3
LONG_CUTS = 10
# The cut falls this long after every station has confirmed a code since
# the server came back (or since the start).
CUT_DELAY = (1.0, 6.0)
# A station waits this long after its answer before the next code.
PACE_US = 20000
BOOT_DEADLINE = 600
# How long a station's client may take to find the server back; a cifs
# client waits for its echo to fail before it reconnects.
BACK_DEADLINE = 240

Station = collections.namedtuple("Station", "name fs folder options")
CIFS_MOUNT = shared.MOUNT_AUTH + "," + shared.DEFAULT_MOUNT
STATIONS = [
    Station("G1", "nfs", "nfs", "vers=4.2"),
    Station("G2", "nfs", "nfs", "vers=3"),
    Station("G3", "cifs", "smb", CIFS_MOUNT),
    Station("G4", "cifs", "smb", CIFS_MOUNT),
]
# A cifs client whose request was on its way at the cut hears nothing more
# and finds the server back only when its echo, every 60 s, meets the new
# server: up to 100 s after it serves. The test command's mounts echo every
# 5 s, the measured run keeps the default.
QUICK_ECHO = "echo_interval=5"
# A station of the server's own, in the NFS folder; each boot's codes
# start at a number of their own.
SERVER_STATION = Station("H", "server", "nfs", "")
SERVER_CODES = 100000
FOLDERS = ("nfs", "smb")
Phase = collections.namedtuple("Phase", "name export strict_sync server_station long_only")
PHASES = [
    Phase("defaults", "sync", "yes", False, False),
    Phase("controls", "async", "no", False, False),
    # Its fsync of the day file writes out the clients' lines as well:
    # shown, not judged.
    Phase("async beside a server station", "async", "yes", True, True),
]


def setting(phase, folder):
    if folder == "smb":
        return "Samba `strict sync = %s`" % phase.strict_sync
    return "NFS `%s`%s" % (phase.export, " + a station on the server"
                           if phase.server_station else "")


def expected(phase, folder):
    """'hold' where no confirmed code may be lost, 'lose' for a control
    that must lose one, 'shown' for figures only."""
    if folder == "smb":
        return "hold" if phase.strict_sync == "yes" else "lose"
    if phase.export == "sync":
        return "hold"
    return "shown" if phase.server_station else "lose"


MODULES = ["virtio_blk"] + nfs_lab.MODULES + [name for name in shared.MODULES
                                              if name not in nfs_lab.MODULES]

INIT = nfs_lab.BOOT + r"""mkdir -p /run/rpcbind /var/lib/nfs
chown _rpc /run/rpcbind
ip link set lo up
for card in /sys/class/net/eth*; do
  number=$(( 0x$(cut -d: -f6 "$card/address") ))
  ip link set "${card##*/}" up
  if [ "$ST_role" = server ]; then
    ip addr add "10.0.$number.1/24" dev "${card##*/}"
  else
    ip addr add "10.0.$number.2/24" dev "${card##*/}"
    network="10.0.$number"
  fi
done
""" + nfs_lab.SERIAL_LINK + r"""day=$(date +%d-%m-%Y).txt
# Codes NAME-FIRST, NAME-FIRST+1, ... in the working folder, one at a time,
# the next after the screen has answered and the pause, until /tmp/stop;
# every line of the screen goes to the host as it comes.
station() {
  rm -f /tmp/stop /tmp/screen.fifo
  mkfifo /tmp/screen.fifo
  awk -v name="$ST_name" -v first="${ST_first:-1}" -v pause="$ST_pace" '
  BEGIN {
    program = "/bin/scanlog > /tmp/screen.fifo"
    for (i = first; ; i++) {
      print name "-" i | program; fflush(program)
      while ((getline line < "/tmp/screen.fifo") > 0) {
        print line; fflush()
        # A line that re-writes an earlier code is no answer to this one.
        if (line ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] / && line !~ / znovu /) break
      }
      if (system("usleep " pause "; test ! -e /tmp/stop")) break
    }
    close(program)
    while ((getline line < "/tmp/screen.fifo") > 0) { print line; fflush() }
  }' >&4
}

if [ "$ST_role" = server ]; then
  mkdir -p /srv
  mount -t "$ST_fs" /dev/vda /srv || echo "STATION-FAILED mount /srv"
  if [ ! -d /srv/scan ]; then
    mkdir -p /srv/scan/nfs /srv/scan/smb /srv/nfs/sm /srv/nfs/sm.bak /srv/nfs/v4recovery
    chmod 777 /srv/scan/nfs /srv/scan/smb
    : > /srv/nfs/etab; : > /srv/nfs/rmtab
    sync
  fi
  # What the disk kept, before any client can write again.
  for folder in nfs smb; do send boot "$folder" "/srv/scan/$folder/$day"; done
  echo DUMPED
  # NFS's state lives on the disk, as in /var/lib/nfs of a real server.
  mount --bind /srv/nfs /var/lib/nfs
  rpcbind || echo "STATION-FAILED rpcbind"
  sm-notify -f
  rpc.statd --no-notify || echo "STATION-FAILED statd"
  mount -t nfsd nfsd /proc/fs/nfsd
  echo "/srv/scan/nfs *(rw,$ST_export,no_subtree_check,no_root_squash,insecure,fsid=1)" \
    > /etc/exports
  exportfs -ra || echo "STATION-FAILED exportfs"
  rpc.mountd || echo "STATION-FAILED mountd"
  echo {grace} > /proc/fs/nfsd/nfsv4gracetime
  printf {grace} > /sys/module/lockd/parameters/nlm_grace_period
  rpc.nfsd 8 || echo "STATION-FAILED nfsd"
  for name in private state lock cache run ncalrpc binddns log; do mkdir -p "/run/samba/$name"; done
  chmod 700 /run/samba/private
  mkdir -p /var/log/samba  # smbd's log before it has read its configuration
  smbd -D -s "/etc/samba/strict-sync-$ST_strictsync.conf" || echo "STATION-FAILED smbd"
  tries=0
  # Listening on port 445 (01BD).
  until grep -q ':01BD 0\+:0000 0A' /proc/net/tcp; do
    tries=$((tries + 1))
    [ $tries -gt 600 ] && { cat /run/samba/log/smbd.log; echo "STATION-FAILED smbd"; break; }
    usleep 50000
  done
  echo 7 > /proc/sys/kernel/printk
  if [ -n "$ST_name" ]; then
    (cd /srv/scan/nfs && station) &
    station=$!
  fi
  echo SERVING
  while read -r command <&3; do
    case "$command" in
    DUMP) if [ -n "$ST_name" ]; then : > /tmp/stop; wait $station; fi
          for folder in nfs smb; do send final "$folder" "/srv/scan/$folder/$day"; done
          echo DUMPED-FINAL ;;
    OFF) break ;;
    esac
  done
  poweroff -f
fi

mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak
rpcbind || echo "STATION-FAILED rpcbind"
rpc.statd --no-notify || echo "STATION-FAILED statd"
tries=0
while :; do
  if [ "$ST_fs" = nfs ]; then
    mount.nfs "$network.1:/srv/scan/$ST_folder" /mnt -o "$ST_options" 2>/dev/null && break
  else
    mount -t cifs "//$network.1/share" /mnt -o "$ST_options" 2>/dev/null && break
  fi
  tries=$((tries + 1))
  [ $tries -gt 300 ] && { echo "STATION-FAILED mount"; break; }
  sleep 1
done
grep ' /mnt ' /proc/mounts
echo 7 > /proc/sys/kernel/printk
echo READY
read -r go <&3
cd /mnt
station &
station=$!
echo GO
read -r stop <&3
: > /tmp/stop
wait $station
echo STATION-DONE
cd /
umount /mnt
read -r off <&3
poweroff -f
""".replace("{grace}", str(nfs_lab.GRACE_SECONDS))


def smb_config(strict_sync):
    return smb_share.config_text("/run/samba", "/srv/scan/smb", 445, interfaces="eth*",
                                 share_options="  strict sync = %s\n" % strict_sync)


def prepare(build, top, fs):
    reason = guest.cannot_run_qemu() or nfs_lab.missing_tools()
    if reason:
        raise shared.Skipped(reason)
    if smb_share.smbd_path() is None:
        raise shared.Skipped("smbd is not installed (Debian package samba)")
    if shutil.which(guest.NBDKIT) is None:
        raise shared.Skipped("nbdkit is not installed (Debian package nbdkit)")
    try:
        file_system = test_power_cut.FILE_SYSTEMS[fs]()
    except test_power_cut.Skipped as why:
        raise shared.Skipped(str(why))
    cache = os.path.join(build, "guest-cache")
    try:
        kernel = guest.fetch_kernel(cache)
        busybox = guest.fetch_busybox(cache)
        client = guest.program_files(os.path.abspath(sys.argv[1]), "/bin/scanlog")
        server = dict(client)
        server.update(smb_share.guest_files())
        for strict_sync in ("yes", "no"):
            server["/etc/samba/strict-sync-%s.conf" % strict_sync] = \
                smb_config(strict_sync).encode()
        # smbd's libraries would not fit a client's memory beside the rest.
        initrds = {}
        for role, files in (("server", server), ("client", client)):
            initrds[role] = os.path.join(top, "initrd-%s-%s" % (fs, role))
            guest.build_initramfs(initrds[role], kernel, busybox, INIT,
                                  nfs_lab.guest_files(files, len(STATIONS)),
                                  modules=MODULES + file_system.modules)
    except guest.Unavailable as why:
        raise shared.Skipped(str(why))
    return types.SimpleNamespace(kernel=kernel, cache=cache, initrds=initrds, fs=fs,
                                 file_system=file_system)


def lines_of(content):
    return set(content.split(b"\r\n")[:-1])


class PhaseRun:
    """One phase: a fresh disk, the server booted on it, the stations, the
    cuts."""

    def __init__(self, lab, phase, top, chance):
        self.lab = lab
        self.phase = phase
        self.chance = chance
        self.where = {role: types.SimpleNamespace(top=top, kernel=lab.kernel, initrd=initrd,
                                                  cache=lab.cache)
                      for role, initrd in lab.initrds.items()}
        self.top = top
        os.makedirs(top)
        self.image = os.path.join(top, "disk.img")
        with open(self.image, "wb") as f:
            f.truncate(lab.file_system.image_mb << 20)
        lab.file_system.make(self.image)
        self.boots = 0
        self.disk = None
        self.server = None
        self.clients = []
        self.day = shared.utc_day_name()
        self.stations = STATIONS + ([SERVER_STATION] if phase.server_station else [])
        # For each cut: (codes each station had confirmed before it,
        # {folder: those of them gone after it}).
        self.cuts = []
        self.back = []  # (station, seconds from the server's return to its next code)

    def boot(self, quick_echo):
        self.server_nics, client_nics = nfs_lab.links(len(STATIONS))
        self.boot_server()
        for station, nics in zip(STATIONS, client_nics):
            options = station.options
            if station.fs == "cifs" and quick_echo:
                options += "," + QUICK_ECHO
            append = "station.name=%s station.fs=%s station.folder=%s station.options=%s " \
                     "station.pace=%d" % (station.name, station.fs, station.folder, options,
                                          PACE_US)
            self.clients.append(nfs_lab.Machine(self.where["client"], station.name, "client",
                                                nics, "", append=append))

    def boot_server(self):
        self.boots += 1
        label = "server.boot%d" % self.boots
        self.disk = guest.VolatileDisk(self.image, self.top,
                                       log=os.path.join(self.top, label + ".nbdkit"))
        append = "station.fs=%s station.export=%s station.strictsync=%s" % (
            self.lab.fs, self.phase.export, self.phase.strict_sync)
        if self.phase.server_station:
            append += " station.name=%s station.first=%d station.pace=%d" % (
                SERVER_STATION.name, self.boots * SERVER_CODES, PACE_US)
        try:
            self.server = nfs_lab.Machine(self.where["server"], "server", "server",
                                          self.server_nics, "", disks=[self.disk], label=label,
                                          append=append, memory=512)
        except BaseException:
            self.disk.kill()
            raise
        self.server.expect("DUMPED", BOOT_DEADLINE)
        kept = {folder: self.server.result("boot", folder) for folder in FOLDERS}
        for folder, content in kept.items():
            with open(os.path.join(self.top, "%s.%s.txt" % (label, folder)), "wb") as f:
                f.write(content)
        return kept

    def screens(self):
        screens = {machine.name: shared.read(machine.results) for machine in self.clients}
        if self.phase.server_station:
            # Every boot's, the one running included.
            screens[SERVER_STATION.name] = b"".join(
                shared.read(os.path.join(self.top, "server.boot%d.results" % boot))
                for boot in range(1, self.boots + 1))
        return screens

    def confirmed(self):
        return {name: confirmed_codes(screen) for name, screen in self.screens().items()}

    def wait_for_codes(self, before, since=None):
        """Waits until every station has confirmed a code more than `before`
        counts; notes how long each took after `since`, when given."""
        waiting = {station.name for station in self.stations}
        end = time.monotonic() + BACK_DEADLINE
        while waiting:
            now = self.confirmed()
            for name in sorted(waiting):
                if len(now[name]) > len(before.get(name, ())):
                    waiting.discard(name)
                    if since is not None:
                        self.back.append((name, time.monotonic() - since))
            if waiting and time.monotonic() > end:
                raise AssertionError("%s confirmed no code in %d s after the server came back"
                                     % (", ".join(sorted(waiting)), BACK_DEADLINE))
            time.sleep(0.2)  # the screens are files qemu writes: nothing to select on

    def cut(self):
        time.sleep(self.chance.uniform(*CUT_DELAY))  # the moment of the cut is the fault
        before = self.confirmed()
        self.server.vm.kill()
        self.server.control.close()
        kept = self.boot_server()
        gone = {}
        for folder in FOLDERS:
            stored = lines_of(kept[folder])
            gone[folder] = {code for station in self.stations if station.folder == folder
                            for code in before[station.name] if code not in stored}
        self.cuts.append((before, gone))
        self.server.expect("SERVING", BOOT_DEADLINE)
        self.wait_for_codes(before, time.monotonic())
        print("    cut %d: gone %s; next code %s s after the server was back" % (
            len(self.cuts), ", ".join("%s %d" % (folder, len(codes))
                                      for folder, codes in sorted(gone.items())),
            "/".join("%.0f" % seconds for _, seconds in self.back[-len(self.stations):])))
        sys.stdout.flush()

    def run(self, cuts, quick_echo):
        self.boot(quick_echo)
        self.server.expect("SERVING", BOOT_DEADLINE)
        for machine in self.clients:
            machine.expect("READY", BOOT_DEADLINE)
        for machine in self.clients:
            machine.send("GO")
        for machine in self.clients:
            machine.expect("GO", 60)
        self.wait_for_codes({})
        for _ in range(cuts):
            self.cut()
        for machine in self.clients:
            machine.send("STOP")
        for machine in self.clients:
            machine.expect("STATION-DONE", BACK_DEADLINE)
        self.server.send("DUMP")
        self.server.expect("DUMPED-FINAL", 120)
        if shared.utc_day_name() != self.day:
            raise shared.Skipped("the date changed during the phase")
        screens = self.screens()
        return {folder: shared.Tally(self.phase, {
            station.name: screens[station.name] for station in self.stations
            if station.folder == folder}, self.server.result("final", folder), self.day)
            for folder in FOLDERS}

    def stop(self):
        machines = self.clients + ([self.server] if self.server else [])
        for machine in machines:
            try:
                machine.send("OFF")
            except OSError:
                pass
        for machine in machines:
            if machine.vm.wait(20) is None:
                machine.vm.kill()
            machine.control.close()
        if self.disk:
            self.disk.kill()


def gone_at_cuts(run, folder):
    """The codes confirmed before some cut and not on the disk after it,
    each counted at the first cut that lost it."""
    seen = set()
    for _, gone in run.cuts:
        seen.update(gone[folder])
    return seen


def report(phase, run, tallies):
    """The phase's lines and what fails it."""
    lines, faults = [], []
    for folder in FOLDERS:
        tally = tallies[folder]
        lost = gone_at_cuts(run, folder)
        stations = [s for s in run.stations if s.folder == folder]
        # A code written again stands twice on its screen.
        checked = [sum(len(set(before[s.name])) for s in stations) for before, _ in run.cuts]
        screens = run.screens()
        rewritten = sum(screens[s.name].count(b" znovu zapsano ") for s in stations)
        lines.append("  %s (%s): %d cuts, %d codes confirmed before one (%d checks after "
                     "the cuts), gone after a cut %d; in the end: sent %d, confirmed %d, "
                     "gone %d, torn %d, in the file unconfirmed %d, written again %d, "
                     "refused %d" % (
                         setting(phase, folder), ", ".join("%s %s" % (s.name, {
                             "nfs": s.options, "cifs": "cifs", "server": "on the server"}[
                                 s.fs]) for s in stations),
                         len(run.cuts), checked[-1] if checked else 0, sum(checked), len(lost),
                         tally.sent, tally.confirmed, len(tally.gone), len(tally.torn),
                         len(tally.unconfirmed), rewritten, tally.refused))
        earlier = set()
        for number, (_, gone) in enumerate(run.cuts, 1):
            new = gone[folder] - earlier
            earlier.update(new)
            if gone[folder]:
                lines.append("    cut %d: %d gone (%d of them first found gone here), e.g. %r"
                             % (number, len(gone[folder]), len(new), sorted(new)[:3]))
        if expected(phase, folder) == "shown":
            continue
        if expected(phase, folder) == "lose":
            if not lost:
                faults.append("%s lost no confirmed code in %d cuts: the case cannot see a "
                              "server that confirms what it has not stored" % (
                                  setting(phase, folder), len(run.cuts)))
            continue
        if lost:
            faults.append("%s: %d codes confirmed before a cut were gone after it, e.g. %r" % (
                setting(phase, folder), len(lost), sorted(lost)[:5]))
        faults += ["%s in the end: %s" % (setting(phase, folder), fault)
                   for fault in tally.faults()]
        if tally.torn:
            faults.append("first damage: %r" % shared.torn_example(tally.content))
    back = collections.defaultdict(list)
    for name, seconds in run.back:
        back[name].append(seconds)
    lines.append("  next code after the server was back: " + ", ".join(
        "%s %.0f-%.0f s" % (name, min(times), max(times))
        for name, times in sorted(back.items())))
    return lines, faults


def evidence(build, top):
    kept = os.path.join(build, "server-power-cut")
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(top, kept, ignore=shutil.ignore_patterns("initrd*", "*.sock", "disk.img",
                                                             "nbd*"))
    return kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache and the evidence")
    parser.add_argument("--long", action="store_true", help="the measured run")
    parser.add_argument("--cuts", type=int, help="cuts of each phase")
    parser.add_argument("--only", action="append", help="run only the phases named so")
    parser.add_argument("--fs", action="append", choices=("ext4", "xfs"),
                        help="the server's file system (ext4; --long: both)")
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    cuts = args.cuts or (LONG_CUTS if args.long else CUTS)
    systems = args.fs or (["ext4", "xfs"] if args.long else ["ext4"])
    seed = args.seed if args.seed is not None else int(time.time() * 1000)
    build = os.path.abspath(args.build)
    # The images in memory, as the power-cut case has them.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
        tempfile.tempdir = "/dev/shm"
    top = tempfile.mkdtemp(prefix="scanlog-server-cut-")
    failed = []
    skipped = None
    started = time.monotonic()
    print("random seed", seed)
    try:
        for fs in systems:
            lab = prepare(build, top, fs)
            print("server: kernel nfsd with %s and %s, on %s behind %s; guest kernel: %s; "
                  "%s (%s)" % (nfs_lab.tools_version(), smb_share.smbd_version(), fs,
                               guest.VolatileDisk.version(), lab.kernel, guest.qemu_version(),
                               guest.accelerator()))
            sys.stdout.flush()
            for phase in PHASES:
                if (args.only and phase.name not in args.only) or \
                        (phase.long_only and not args.long and not args.only):
                    continue
                chance = random.Random("%d %s %s" % (seed, fs, phase.name))
                folder = os.path.join(top, "%s-%s" % (fs, phase.name))
                began = time.monotonic()
                run = PhaseRun(lab, phase, folder, chance)
                try:
                    tallies = run.run(cuts, not args.long)
                except AssertionError as why:
                    failed.append("%s %s: %s" % (fs, phase.name, why))
                    shutil.copy(run.image, os.path.join(folder, "disk.img.kept"))
                    continue
                finally:
                    run.stop()
                lines, faults = report(phase, run, tallies)
                print("%s, %s (%.0f s):" % (fs, phase.name, time.monotonic() - began))
                print("\n".join(lines))
                sys.stdout.flush()
                failed += ["%s %s: %s" % (fs, phase.name, fault) for fault in faults]
                if faults and "hold" in (expected(phase, folder) for folder in FOLDERS):
                    shutil.copy(run.image, os.path.join(folder, "disk.img.kept"))
    except shared.Skipped as why:
        skipped = why
        print("SKIP server power cut:", why)
    print("%.0f s" % (time.monotonic() - started))
    shared.end_of_run(top, lambda: evidence(build, top), failed, skipped)


if __name__ == "__main__":
    main()
