"""Several stations, one shared folder: qemu guests mount a Samba share of the
case's own with the kernel's cifs client and pipe numbered codes into scanlog
in it, while a scanlog on the host works in the shared folder directly. In
the server's folder afterwards, every code a station confirmed is there
exactly once and the day file holds only whole CODE CR LF lines; refusals
are counted. A control of shell `>>` loops, which take no lock, must lose or
tear lines, or the case could not see a loss.

The guests reach smbd only through QEMU's user network with restrict=on and
one guestfwd rule (socat to smbd's loopback port).

Phases: the control; guests alone on a share with Samba's defaults, so
that they hold leases on the day file; guests and the host station, full
speed and 3 ms apart, on a share that grants no oplocks (see NO_OPLOCKS);
a nobrl mount, on which nothing may be confirmed.

Usage: test_shared_folder.py SCANLOG BUILD [--long] [--only PHASE]
  BUILD keeps the guests' cache and the last run's evidence (screens, smbd's
  log, the day file) under BUILD/shared-folder.
  --long (or SCANLOG_SHARED_LONG=1) is the measured run: 4 guests, 60 s a
  phase, and refusals must stay under 1 % of the codes sent (5 % in the
  short run).
  SCANLOG_SHARED_STRACE=flock,fcntl,... runs the guests' scanlog under
  strace (log in the evidence); SCANLOG_SHARED_SMB_LOG sets smbd's log level.
"""
import argparse
import collections
import fcntl
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import guest
import smb_share
from faultlib import SKIP

DEFAULT_MOUNT = "vers=3.1.1,cache=strict,actimeo=1"
# Guest access: the share needs no account, and the test none of the host's.
MOUNT_AUTH = "sec=none"
# cifs asks for its ciphers and hashes by name when it negotiates; with no
# modprobe in the guest they must be loaded before the mount.
MODULES = ["virtio_pci", "virtio_net", "gcm", "ccm", "cmac", "ecb", "ctr", "ghash_generic",
           "sha512_generic", "cifs"]
LINE = re.compile(rb"^(?:G\d+|H|T|W|C\d+)-\d+$")
OUTCOME = re.compile(rb"\d\d:\d\d:\d\d (?:zapsano (?P<code>[^\r\n]*) do (?P<file>[^\r\n]*)"
                     rb"|Soubor [^\r\n]* (?P<failure>nalze zalozit|nelze zapsat)!)\r\n")
ECHO = re.compile(rb"Kod: ([^\r\n]+)\r\n")

# libfaketime, for the cases whose stalls are too long to wait for: the
# stations' clocks (the monotonic one too) and their sleeps run `rate`
# times as fast, so that a stall of a minute and a half is a quarter of
# an hour to them. The kernel's and the server's time run as they do.
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
GUEST_FAKETIME = "/lib/libfaketime.so.1"


def morning_shift():
    """Seconds from now to 08:00 UTC today, where a sped-up clock starts: one
    started at the machine's time in the evening passes midnight within
    the case, and the lines after it go to the next day's file."""
    now = int(time.time())
    return now - now % 86400 + 8 * 3600 - now


def sped_up(command, rate):
    """`command` (a list) with its clocks `rate` times as fast."""
    if not rate:
        return command
    if not os.path.exists(FAKETIME_LIBRARY):
        raise Skipped("libfaketime is not installed (Debian package libfaketime)")
    return ["env", "LD_PRELOAD=" + FAKETIME_LIBRARY,
            "FAKETIME=%+d x%d" % (morning_shift(), rate)] + command


INIT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
for word in $(cat /proc/cmdline); do
  case "$word" in station.*=*) key=${word#station.}; eval "export ST_${key%%=*}='${word#*=}'";; esac
done
/sbin/load-modules || echo "STATION-FAILED modules"
ip link set lo up
ip link set eth0 up
ip addr add {address}/24 dev eth0
if mount -t cifs //{server}/{share} /mnt -o "$ST_options"; then
  grep ' /mnt ' /proc/mounts
  cd /mnt
  echo READY
  while [ ! -e ctl/go ]; do usleep 20000; done
  echo GO
  sh /station
  # Raw, or the serial line would turn each LF into CR LF.
  stty -F /dev/ttyS1 raw -echo && cat /tmp/screen > /dev/ttyS1
  stty -F /dev/ttyS2 raw -echo
  [ -f /tmp/strace ] && cat /tmp/strace > /dev/ttyS2
  echo STATION-DONE
  cd /
  umount /mnt
else
  echo "STATION-FAILED mount"
fi
poweroff -f
""".replace("{address}", smb_share.GUEST_ADDRESS).replace(
    "{server}", smb_share.GUEST_SERVER).replace("{share}", smb_share.SHARE)

# What one guest station does in the shared folder (its working folder)
# once told to go: its screen goes to /tmp/screen, an strace log (when asked
# for) to /tmp/strace.
STATION = r"""day=$(date +%d-%m-%Y).txt
if [ "$ST_mode" = batch ]; then
  # An offline reader's memory piped in at once; the status is the case's.
  i=1
  while [ $i -le "$ST_codes" ]; do echo "$ST_name-$i"; i=$((i + 1)); done > /tmp/codes
  /bin/scanlog < /tmp/codes > /tmp/screen
  echo "STATION-STATUS $?"
elif [ "$ST_mode" = control ]; then
  # The control: a plain append per code, no lock, no fsync.
  end=$(( $(date +%s) + ST_seconds )); i=0
  while :; do
    i=$((i + 1))
    code="$ST_name-$i"
    printf 'Kod: %s\r\n' "$code" >> /tmp/screen
    if printf '%s\r\n' "$code" >> "$day"; then
      printf '00:00:00 zapsano %s do %s\r\n' "$code" "$day" >> /tmp/screen
    fi
    [ $((i % 10)) -eq 0 ] && [ $(date +%s) -ge $end ] && break
  done
else
  mkfifo /tmp/screen.fifo
  program=/bin/scanlog
  [ -n "$ST_rate" ] && program="env LD_PRELOAD=/lib/libfaketime.so.1 FAKETIME='$ST_shift x$ST_rate' $program"
  [ -n "$ST_strace" ] && program="strace -f -tt -o /tmp/strace -e trace=$ST_strace $program"
  # One code at a time, the next after the screen has answered, like a
  # reader that does not scan faster than the station confirms.
  awk -v name="$ST_name" -v seconds="$ST_seconds" -v pause="$ST_pause" \
      -v idle="${ST_idle:-0}" -v program="$program >/tmp/screen.fifo" '
  BEGIN {
    srand(); start = srand()
    for (i = 1; srand() - start < seconds; i++) {
      print name "-" i | program; fflush(program)
      while ((getline line < "/tmp/screen.fifo") > 0) {
        print line > "/tmp/screen"
        # A line that re-writes an earlier code, or says what a late write
        # went over, is no answer to this one.
        if (line ~ /^[0-9][0-9]:[0-9][0-9]:[0-9][0-9] / && line !~ / znovu | ! Pozdni /) break
      }
      if (pause > 0) system("usleep " pause)
    }
    # Still waiting for keys, as a station after its last scan.
    if (idle > 0) system("sleep " idle)
    close(program)
    while ((getline line < "/tmp/screen.fifo") > 0) print line > "/tmp/screen"
    close("/tmp/screen")
  }'
fi
"""


class Skipped(Exception):
    pass


# codes: how many each guest pipes in at once (mode batch); held: seconds
# the server's day file is held by a program on the server during a
# batch; typist: seconds between the codes a person types at a terminal on
# the server beside the host station (0: nobody); windows: the command of
# scanlog.exe under wine, one more station on the server beside it (W).
Phase = collections.namedtuple(
    "Phase", "name guests mode pause seconds host options server codes held typist windows",
    defaults=(0, 0, 0, None))

# A client that holds a lease (or an oplock) on the day file keeps its locks
# and writes to itself until the server breaks the lease, and Samba breaks it
# only for its own clients: a program on the server itself is never seen.
# With a station on the server, the share must grant no oplocks.
NO_OPLOCKS = "oplocks = no"


def phases(long_run):
    """The test command's bounded run, or the measured one."""
    guests, seconds = (4, 60) if long_run else (3, 20)
    return [
        Phase("control", 2, "control", 0, seconds // 2 + 5, False, DEFAULT_MOUNT, ""),
        Phase("leases", guests, "scanlog", 0, seconds, False, DEFAULT_MOUNT, ""),
        Phase("full speed", guests, "scanlog", 0, seconds, True, DEFAULT_MOUNT, NO_OPLOCKS),
        Phase("3 ms apart", guests, "scanlog", 0.003, seconds, True, DEFAULT_MOUNT, NO_OPLOCKS),
        Phase("nobrl", 1, "scanlog", 0, 3, False, DEFAULT_MOUNT + ",nobrl", ""),
    ]


def utc_day_name():
    return time.strftime("%d-%m-%Y.txt", time.gmtime()).encode()


# --- the host station ------------------------------------------------------

class HostStation:
    """scanlog on the server itself, in the shared folder, fed like a guest:
    one code, its answer, then the pause."""

    def __init__(self, folder, seconds, pause, program=None, idle=0, rate=0, typed=False,
                 name=b"H", command=None):
        env = dict(os.environ, TZ="UTC")  # the guests' clocks are UTC
        command = command or sped_up([os.path.abspath(program or sys.argv[1])], rate)
        self.typed = typed
        self.name = name
        if typed:
            # Codes typed at a terminal: Enter, and the wait a person meets.
            master, slave = pty.openpty()
            self.process = subprocess.Popen(command, cwd=folder, env=env, stdin=slave,
                                            stdout=slave, stderr=slave, start_new_session=True)
            os.close(slave)
            self.input = self.output = master
        else:
            self.process = subprocess.Popen(command, cwd=folder, env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            start_new_session=True)
            self.input = self.process.stdin.fileno()
            self.output = self.process.stdout.fileno()
        self.seconds = seconds
        self.pause = pause
        self.idle = idle
        self.screen = b""
        self.error = None
        self.thread = threading.Thread(target=self._run)

    def start(self):
        self.thread.start()

    def _answer(self, since):
        while True:
            match = OUTCOME.search(self.screen, since)
            if match:
                return match.end()
            try:
                chunk = os.read(self.output, 65536)
            except OSError:  # the terminal's other end is gone
                chunk = b""
            if not chunk:
                raise AssertionError("host station ended: %r" % self.screen[-300:])
            self.screen += chunk

    def _run(self):
        end = time.monotonic() + self.seconds
        seen = 0
        number = 0
        try:
            while time.monotonic() < end:
                number += 1
                os.write(self.input, b"%s-%d%s" % (self.name, number,
                                                   b"\r" if self.typed else b"\n"))
                seen = self._answer(seen)
                if self.pause:
                    time.sleep(self.pause)
            time.sleep(self.idle)  # waiting for keys after the last scan
            if self.typed:
                # A terminal's input never ends: the station is stopped.
                os.killpg(self.process.pid, signal.SIGTERM)
            else:
                self.process.stdin.close()
            self._read_to_end()
            self.process.wait(timeout=60)
        except Exception as why:  # reported by finish(), in the test's thread
            self.error = why

    def _read_to_end(self):
        while True:
            try:
                chunk = os.read(self.output, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.screen += chunk

    def finish(self):
        """The exit status once the station has read all its codes."""
        self.thread.join()
        if self.process.poll() is None:
            self.process.kill()
        status = self.process.wait()
        if self.error:
            raise AssertionError("host station: %r" % self.error)
        # Stopped at its terminal, it ends as the signal ends it.
        return 0 if self.typed and status == -signal.SIGTERM else status


class FileHolder(threading.Thread):
    """A program on the server that holds the day file whole from before
    the stations start until `seconds` later, as a stuck program would."""

    def __init__(self, path, seconds):
        super().__init__()
        self.seconds = seconds
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        os.fchmod(descriptor, 0o666)  # the share's guests write as nobody
        self.file = os.fdopen(descriptor, "r+b")
        fcntl.lockf(self.file, fcntl.LOCK_EX)

    def run(self):
        time.sleep(self.seconds)
        self.file.close()


# --- one phase -------------------------------------------------------------

class Lab:
    def __init__(self, build, initrd, kernel, cache, top):
        self.build = build
        self.initrd = initrd
        self.kernel = kernel
        self.cache = cache
        self.top = top

    def initramfs(self, program, name):
        """A guest's initramfs with `program` as its scanlog."""
        files = guest.program_files(os.path.abspath(program), "/bin/scanlog")
        if os.path.exists(FAKETIME_LIBRARY):
            files.update(guest.program_files(FAKETIME_LIBRARY, GUEST_FAKETIME))
        if os.environ.get("SCANLOG_SHARED_STRACE") and shutil.which("strace"):
            files.update(guest.program_files(shutil.which("strace"), "/bin/strace"))
        files["/station"] = STATION.encode()
        path = os.path.join(self.top, name)
        guest.build_initramfs(path, self.kernel, self.busybox, INIT, files, modules=MODULES)
        return path

    def run(self, phase):
        folder = os.path.join(self.top, re.sub(r"\W+", "-", phase.name))
        share = os.path.join(folder, "share")
        os.makedirs(os.path.join(share, "ctl"))
        os.chmod(share, 0o777)
        day = utc_day_name()
        strace = os.environ.get("SCANLOG_SHARED_STRACE", "")
        try:
            server = smb_share.Server(folder, share,
                                      log_level=os.environ.get("SCANLOG_SHARED_SMB_LOG", "1"),
                                      share_options=phase.server)
        except RuntimeError as why:
            raise Skipped("smbd cannot serve here: %s" % why)
        with server:
            guests = []
            try:
                for number in range(1, phase.guests + 1):
                    guests.append(self._start_guest(folder, server, phase, number, strace))
                for vm, console, _, _ in guests:
                    if not guest.wait_for_file_text(console, rb"READY|STATION-FAILED", 300, vm) \
                            or guest.wait_for_file_text(console, rb"STATION-FAILED", 0):
                        raise AssertionError("guest did not get to the share:\n" +
                                             tail(console))
                host = HostStation(share, phase.seconds, phase.pause) if phase.host else None
                typist = HostStation(share, phase.seconds, phase.typist, typed=True,
                                     name=b"T") if phase.typist else None
                windows = HostStation(share, phase.seconds, phase.pause, name=b"W",
                                      command=phase.windows) if phase.windows else None
                holder = FileHolder(os.path.join(share, day.decode()), phase.held) \
                    if phase.held else None
                open(os.path.join(share, "ctl", "go"), "w").close()
                if host:
                    host.start()
                if typist:
                    typist.start()
                if windows:
                    windows.start()
                if holder:
                    holder.start()
                for vm, console, _, _ in guests:
                    if vm.wait(phase.seconds + 300) is None:
                        raise AssertionError("guest still running:\n" + tail(console))
                host_status = host.finish() if host else 0
                typist_status = typist.finish() if typist else 0
                windows_status = windows.finish() if windows else 0
                if holder:
                    holder.join()
            finally:
                for vm, _, _, _ in guests:
                    vm.kill()
            screens = {}
            statuses = {}
            for number, (_, console, screen, _) in enumerate(guests, 1):
                if not guest.wait_for_file_text(console, rb"STATION-DONE", 0):
                    raise AssertionError("guest %d did not finish:\n%s" % (number, tail(console)))
                name = "G%d" % number if phase.mode != "control" else "C%d" % number
                screens[name] = read(screen)
                status = re.search(rb"STATION-STATUS (\d+)", read(console))
                if status:
                    statuses[name] = int(status.group(1))
            if host:
                assert host_status == status_of(host.screen), host_status
                screens["H"] = host.screen
            if windows:
                assert windows_status == status_of(windows.screen), windows_status
                screens["W"] = windows.screen
            if typist:
                # Stopped at its terminal, it ends by the signal whatever it stored.
                assert typist_status == 0, typist_status
                screens["T"] = typist.screen
        if utc_day_name() != day:
            raise Skipped("the date changed during the phase")
        content = read(os.path.join(share, day.decode())) \
            if os.path.exists(os.path.join(share, day.decode())) else b""
        tally = Tally(phase, screens, content, day)
        tally.statuses = statuses
        return tally

    def _start_guest(self, folder, server, phase, number, strace, guestfwd=None, initrd=None,
                     idle=0, rate=0):
        name = ("C%d" if phase.mode == "control" else "G%d") % number
        console = os.path.join(folder, name + ".console")
        screen = os.path.join(folder, name + ".screen")
        trace = os.path.join(folder, name + ".strace")
        append = ("quiet station.name=%s station.mode=%s station.seconds=%d "
                  "station.pause=%d station.options=%s,%s" % (
                      name, phase.mode, phase.seconds, int(phase.pause * 1e6),
                      MOUNT_AUTH, phase.options))
        if strace:
            append += " station.strace=" + strace
        if idle:
            append += " station.idle=%d" % idle
        if rate:
            append += " station.rate=%d station.shift=%+d" % (rate, morning_shift())
        if phase.codes:
            append += " station.codes=%d" % phase.codes
        net = ["-netdev", "user,id=net0,restrict=on," + (guestfwd or server.guestfwd()),
               "-device", "virtio-net-pci,netdev=net0"]
        vm = guest.Guest(self.kernel, initrd or self.initrd, cache=self.cache,
                         serials=[console, screen, trace], append=append, net=net,
                         log=os.path.join(folder, name + ".qemu"))
        return vm, console, screen, trace


def status_of(screen):
    """The exit status a station's screen calls for: 3 when a code it was
    sent was never confirmed, 0 when every one was."""
    sent = set(ECHO.findall(screen))
    confirmed = {match.group("code") for match in OUTCOME.finditer(screen)}
    return 3 if sent - confirmed else 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tail(path, count=3000):
    try:
        return read(path)[-count:].decode(errors="replace")
    except OSError as why:
        return str(why)


class Tally:
    """What the screens confirmed against what the server's file holds."""

    def __init__(self, phase, screens, content, day):
        self.phase = phase
        self.content = content
        lines = content.split(b"\r\n")
        self.torn = [line for line in lines[:-1] if not LINE.match(line)]
        if lines[-1]:
            self.torn.append(lines[-1])  # bytes after the last CR LF
        present = collections.Counter(lines[:-1])
        self.sent = self.confirmed = self.refused = 0
        self.gone = []
        self.twice = []
        self.elsewhere = []
        self.per_station = {}
        all_confirmed = set()
        for station, screen in sorted(screens.items()):
            sent = len(ECHO.findall(screen))
            confirmed = []
            refused = 0
            for match in OUTCOME.finditer(screen):
                if match.group("code") is not None:
                    confirmed.append(match.group("code"))
                    if match.group("file") != day:
                        self.elsewhere.append(match.group(0))
                else:
                    refused += 1
            self.per_station[station] = (sent, len(confirmed), refused)
            self.sent += sent
            self.confirmed += len(confirmed)
            self.refused += refused
            all_confirmed.update(confirmed)
            self.gone += [code for code in confirmed if present[code] == 0]
            self.twice += [code for code in confirmed if present[code] > 1]
        # A code in the file that no screen confirmed was reported as not
        # stored, or came from nowhere.
        self.unconfirmed = [line for line in present
                            if LINE.match(line) and line not in all_confirmed]

    def row(self):
        p = self.phase
        share = 100.0 * self.refused / self.sent if self.sent else 0.0
        return ("%-11s %d guests%s, %2d s, mount %s, share %s:\n    sent %7d  confirmed %7d"
                "  gone %5d  torn %4d  refused %5d (%.2f %%)" % (
                    p.name, p.guests, " + host" if p.host else "", p.seconds, p.options,
                    p.server or "defaults",
                    self.sent, self.confirmed, len(self.gone), len(self.torn),
                    self.refused, share))

    def faults(self):
        """What makes a scanlog phase fail; empty when it holds."""
        found = []
        for what, items in (("confirmed but gone", self.gone), ("torn lines", self.torn),
                            ("confirmed codes there twice", self.twice),
                            ("codes in the file no screen confirmed", self.unconfirmed),
                            ("confirmed into another day file", self.elsewhere)):
            if items:
                found.append("%d %s, e.g. %r" % (len(items), what, items[:5]))
        return found


def evidence(build, top, name="shared-folder"):
    """The last run's folders, for reading after a failure."""
    kept = os.path.join(build, name)
    shutil.rmtree(kept, ignore_errors=True)
    shutil.copytree(top, kept, symlinks=True, ignore=shutil.ignore_patterns(
        "private", "state", "lock", "cache", "run", "ncalrpc", "binddns", "initrd*"))
    return kept


def end_of_run(top, keep_evidence, failed, skipped):
    """What a guest case does last: its run's folder kept when it holds more
    than the guests' initrd (`keep_evidence()` copies it and says where),
    then removed, each failure told, and the case's exit status."""
    if any(not name.startswith("initrd") for name in os.listdir(top)):
        print("evidence in", keep_evidence())
    shutil.rmtree(top, ignore_errors=True)
    for fault in failed:
        print("FAIL", fault)
    sys.exit(1 if failed else SKIP if skipped else 0)


def torn_example(content):
    """The bytes around the first damaged line, as the report shows them."""
    for match in re.finditer(rb"(?:^|\r\n)([^\r\n]*)(?=\r\n)", content):
        if not LINE.match(match.group(1)):
            return content[max(0, match.start() - 30):match.end() + 30]
    return content[-60:]


def prepare(build, top):
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        raise Skipped("smbd and the share's files need root")
    for tool, package in (("socat", "socat"), ("ldd", "libc-bin")):
        if shutil.which(tool) is None:
            raise Skipped("%s is not installed (Debian package %s)" % (tool, package))
    if smb_share.smbd_path() is None:
        raise Skipped("smbd is not installed (Debian package samba)")
    reason = guest.cannot_run_qemu()
    if reason:
        raise Skipped(reason)
    cache = os.path.join(build, "guest-cache")
    try:
        kernel = guest.fetch_kernel(cache)
        busybox = guest.fetch_busybox(cache)
        lab = Lab(build, None, kernel, cache, top)
        lab.busybox = busybox
        lab.initrd = lab.initramfs(sys.argv[1], "initrd")
    except guest.Unavailable as why:
        raise Skipped(str(why))
    return lab


def judge(phase, tally, long_run):
    """What fails the phase; empty when it holds."""
    if phase.mode == "control":
        return [] if tally.gone or tally.torn else [
            "control lost and tore nothing: the case is blind"]
    if phase.options.endswith("nobrl"):
        # Locks kept on the client exclude no other station: nothing may be
        # confirmed there, and nothing may reach the file.
        if tally.confirmed or tally.content:
            return ["%d confirmed where locks stay on the client" % tally.confirmed]
        return []
    faults = tally.faults()
    if tally.torn:
        faults.append("first damage: %r" % torn_example(tally.content))
    for station, (sent, confirmed, _) in sorted(tally.per_station.items()):
        if not confirmed:
            faults.append("%s confirmed none of its %d codes" % (station, sent))
    # The short run has too few codes for the measured figure, but a wait
    # that gives up far too soon still shows.
    limit = 1 if long_run else 5
    if tally.refused * 100 >= limit * tally.sent:
        faults.append("refusals reach %d %% of the codes sent" % limit)
    return faults


def run_phases(lab, wanted, only, judge_phase, more=lambda tally: []):
    """Runs each phase of `wanted` that `only` names (all without it) and
    prints its tally, each station's line and the lines `more` gives; the
    failures that `judge_phase` finds, each named by its phase."""
    failed = []
    for phase in wanted:
        if only and phase.name not in only:
            continue
        try:
            tally = lab.run(phase)
        except AssertionError as why:
            failed.append("%s: %s" % (phase.name, why))
            continue
        print(tally.row())
        for station, (sent, confirmed, refused) in sorted(tally.per_station.items()):
            status = tally.statuses.get(station)
            print("    %-3s sent %7d  confirmed %7d  refused %5d%s" % (
                station, sent, confirmed, refused, "" if status is None else "  status %d" % status))
        for line in more(tally):
            print("    " + line)
        sys.stdout.flush()
        failed += ["%s: %s" % (phase.name, fault) for fault in judge_phase(phase, tally)]
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guests' cache and the evidence")
    parser.add_argument("--long", action="store_true", help="the measured run")
    parser.add_argument("--only", action="append", help="run only the phases named so")
    args = parser.parse_args()
    long_run = args.long or os.environ.get("SCANLOG_SHARED_LONG") == "1"
    build = os.path.abspath(args.build)
    top = tempfile.mkdtemp(prefix="scanlog-share-")
    os.chmod(top, 0o755)
    failed = []
    skipped = None
    try:
        lab = prepare(build, top)
        print("smbd: %s; guest kernel: %s; %s (%s)" % (
            smb_share.smbd_version(), lab.kernel, guest.qemu_version(), guest.accelerator()))
        failed += run_phases(lab, phases(long_run), args.only,
                             lambda phase, tally: judge(phase, tally, long_run))
    except Skipped as why:
        skipped = why
        print("SKIP shared folder:", why)
    end_of_run(top, lambda: evidence(build, top), failed, skipped)


if __name__ == "__main__":
    main()
