"""Power cuts: a confirmed code survives the loss of the page cache, and
of the disk's own cache where the disk has one.

scanlog runs in qemu guests of the test's own (Debian's kernel, a busybox
initramfs) on persistent images of ext4 and FAT32 (and xfs in the long run),
each image on a lane of its own; the lanes run side by side. The power cut
is SIGKILL of qemu at a random moment after the first confirmation, under
one of two disk models:

  written: virtio-blk with cache=writeback; what the guest handed to its
    disk is in the host's page cache and outlives qemu, flushed or not.
  flushed: the disk is nbdkit's cache filter on a unix socket, killed with
    qemu; a write that no flush followed is lost with it.

Then, as the next boot would, the file system is recovered (e2fsck -p;
fsck.vfat -a after fsck.vfat -n has named only the notices a crash leaves;
xfs: a guest mounts it and so replays its log), must be clean by its
checker, and the day file read from the image must hold every confirmed
code, in order, after what it held before the round, in whole CR LF lines; only on FAT, zeros may follow them, no longer than the
entry that was in flight (its size reached the disk, its bytes did not),
and the next round's first entry must go in their place.

Rounds alternate between a new day file and the one the round before
left; codes are piped at full speed or a few ms apart, or typed from the
host into the guest's serial port, which is scanlog's terminal. Controls
must lose confirmed codes, or the case cannot see the fault they stand
for: two writers that confirm before their data is flushed, on the written
model; scanlog itself on ext4 mounted barrier=0, where no flush ever
reaches the disk, on the flushed model.

Usage: test_power_cut.py SCANLOG BUILD_DIR [--rounds N] [--controls N] [--long]
                         [--lanes NAME,...] [--seed S]
  --rounds and --controls count the rounds of each lane; --long adds the
  xfs lanes. Evidence of a failed round is kept under
  BUILD_DIR/power-cut-evidence/.
"""
import argparse
import collections
import datetime
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import guest
from faultlib import Skipped, confirmed_codes, run_cases

# Rounds of scanlog on each lane.
ROUNDS = 20
# Rounds of each control: it must have lost a confirmed code by then.
CONTROL_ROUNDS = 3
# The cut falls this long (at most) after the first confirmation.
LONGEST_CUT_DELAY = 3.0
PACE_US = 3000
# Codes typed ahead of the confirmations: a reader waits for nothing, but a
# serial port without flow control drops what the guest's tty cannot take.
TYPED_AHEAD = 4
BOOT_DEADLINE = 240.0
# What the recovery boot copies the day file to; larger than any round's.
OUT_DISK_MB = 16

FEEDS = ("piped", "terminal", "paced", "terminal-paced")
# The shell writers read piped codes only.
SHELL_FEEDS = ("piped", "paced")

# Writeback as the kernel has it by default, written out so that another
# kernel's defaults cannot change the case: a page dirtied less than 30 s
# ago stays in memory (every write of a round is younger at the cut), and
# the flusher still wakes every 5 s as on a real machine.
INIT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 3000 > /proc/sys/vm/dirty_expire_centisecs
echo 500 > /proc/sys/vm/dirty_writeback_centisecs
say() { echo "power-cut: $*"; }
/sbin/load-modules || say "a module did not load"
mount -t "$pc_fs" -o "$pc_options" /dev/vda /mnt || { say "mount failed"; poweroff -f; }
day=$(date +%d-%m-%Y.txt)
if [ "$pc_mode" = recover ]; then
  # This mount was the next boot's: it replayed the log. The host reads the
  # day file from the second disk.
  dmesg | grep -q "Starting recovery" && say "log replayed"
  f="/mnt/$pc_folder/$day"
  if [ -f "$f" ]; then
    dd if="$f" of=/dev/vdb conv=fsync 2>/dev/null && say "day file of $(wc -c < "$f") bytes"
  else
    say "no day file"
  fi
  umount /mnt && say "unmounted"
  poweroff -f
fi
mkdir -p "/mnt/$pc_folder"
# The folder itself is not the writer's to flush. sync(2) leaves the disk's
# cache unflushed where the file system has no sync_fs (vfat); the fsync of
# the folder flushes it.
sync
sync "/mnt/$pc_folder"
cd "/mnt/$pc_folder" || poweroff -f
say "ready $pc_writer $pc_feed $day"

full_speed() { awk -v p="$pc_prefix" 'BEGIN { for (i = 1; ; i++) printf "%s-%07d\n", p, i }'; }
paced() {
  i=0
  while :; do i=$((i + 1)); printf '%s-%07d\n' "$pc_prefix" "$i"; usleep "$pc_pace"; done
}
# Controls: the confirmation comes before any flush, or before the flush.
no_fsync() {
  while read -r c; do
    printf '%s\r\n' "$c" >> "$day"
    printf 'zapsano %s do %s\r\n' "$c" "$day"
  done
}
fsync_after() {
  while read -r c; do
    printf '%s\r\n' "$c" >> "$day"
    printf 'zapsano %s do %s\r\n' "$c" "$day"
    sync "$day"
  done
}
writer() {
  case "$pc_writer" in
    scanlog) scanlog ;;
    no-fsync) no_fsync ;;
    fsync-after) fsync_after ;;
  esac
}

case "$pc_feed" in
  terminal*) scanlog < /dev/ttyS1 > /dev/ttyS1 2>&1 ;;
  piped) stty -F /dev/ttyS1 raw -echo; full_speed | writer > /dev/ttyS1 ;;
  paced) stty -F /dev/ttyS1 raw -echo; paced | writer > /dev/ttyS1 ;;
esac
say "writer ended"
poweroff -f
"""


def tool(name, package):
    for folder in (None, "/sbin", "/usr/sbin"):
        found = shutil.which(name, path=folder) if folder else shutil.which(name)
        if found:
            return found
    raise Skipped("%s is not installed (Debian package %s)" % (name, package))


def run_tool(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log = b"$ %s (exit %d)\n" % (" ".join(command).encode(), done.returncode) + done.stdout
    return done, log


def copied_out(command, out, env=None):
    """What a host tool copied from the image to `out`; None when it says the
    file is not there."""
    if os.path.exists(out):
        os.remove(out)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if not os.path.exists(out):
        if b"not found" in done.stdout:
            return None
        raise AssertionError("%s cannot read the day file: %r" % (command, done.stdout))
    with open(out, "rb") as f:
        return f.read()


# --- the file systems -----------------------------------------------------
# Each makes its image, recovers it after a cut as the next boot would,
# checks it and reads a day file from it. recover() returns the problems,
# the notices the recovery gave (a journal replayed: expected after a cut)
# and its log.

class Ext4:
    modules = ["ext4"]
    # Whether a file's new size can reach the disk without its bytes.
    size_apart = False
    image_mb = 64

    def __init__(self):
        self.e2fsck = tool("e2fsck", "e2fsprogs")
        self.debugfs = tool("debugfs", "e2fsprogs")
        self.mkfs = tool("mkfs.ext4", "e2fsprogs")

    def make(self, image):
        subprocess.run([self.mkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        image], check=True)

    def recover(self, machine, round_):
        problems, notices = [], []
        replay, log = run_tool([self.e2fsck, "-p", machine.image])
        full, more = run_tool([self.e2fsck, "-fn", machine.image])
        if b"recovering journal" in replay.stdout:
            notices.append("journal replayed")
        # 1: orphans released or the like, as at any boot after a crash;
        # more than that is damage.
        if replay.returncode == 1:
            notices.append("e2fsck -p fixed")
        elif replay.returncode != 0:
            problems.append("e2fsck -p exited %d" % replay.returncode)
        if full.returncode != 0:
            problems.append("e2fsck -fn exited %d: the file system is not clean"
                            % full.returncode)
        return problems, notices, log + more

    def read(self, machine, round_):
        out = machine.path("day-file")
        target = "/%s/%s" % (round_.folder, machine.host.day.decode())
        return copied_out([self.debugfs, "-R", "dump %s %s" % (target, out), machine.image], out)


# What fsck.vfat -n reports on the image a cut left, whatever the writer
# did: Linux sets the dirty bit (byte 65 of the boot sector, not of its
# backup) at mount and clears it at unmount, and writes the free cluster
# count only at unmount. Any other report is damage.
VFAT_AFTER_CUT = {
    "dirty bit": rb"Dirty bit is set\. Fs was not properly unmounted and some data may be "
                 rb"corrupt\.\n Automatically removing dirty bit\.\n",
    "free cluster summary": rb"Free cluster summary wrong \(\d+ vs\. really \d+\)\n"
                            rb"  Auto-correcting\.\n",
    "backup boot sector's dirty flag": rb"There are differences between boot sector and its "
                                       rb"backup\.\nThis is mostly harmless\. Differences: "
                                       rb"\(offset:original/backup\)\n  65:01/00\n"
                                       rb"  Not automatically fixing this\.\n",
}
VFAT_FRAME = (rb"fsck\.fat [^\n]*\n", rb"\nLeaving filesystem unchanged\.\n",
              rb"[^\n]*: \d+ files, \d+/\d+ clusters\n")


class Vfat:
    """FAT32 with 4 KiB clusters, as on a USB stick."""
    modules = ["vfat", "nls_cp437", "nls_ascii"]
    size_apart = True
    image_mb = 320
    # mtools would refuse an image whose geometry no floppy has.
    mtools_env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

    def __init__(self):
        self.fsck = tool("fsck.vfat", "dosfstools")
        self.mkfs = tool("mkfs.vfat", "dosfstools")
        self.mcopy = tool("mcopy", "mtools")

    def make(self, image):
        subprocess.run([self.mkfs, "-F", "32", "-s", "8", image], check=True,
                       stdout=subprocess.DEVNULL)

    def recover(self, machine, round_):
        problems, notices = [], []
        first, log = run_tool([self.fsck, "-n", machine.image])
        rest = first.stdout
        for notice, pattern in VFAT_AFTER_CUT.items():
            rest, found = re.subn(pattern, b"", rest)
            if found:
                notices.append(notice)
        for pattern in VFAT_FRAME:
            rest = re.sub(pattern, b"", rest)
        if rest.strip():
            problems.append("fsck.vfat -n reports %r" % rest.strip()[:300])
        # A boot's fsck -a repairs what a cut leaves; after it the checker
        # must find nothing at all.
        repair, more = run_tool([self.fsck, "-a", machine.image])
        again, last = run_tool([self.fsck, "-n", machine.image])
        if again.returncode != 0:
            problems.append("fsck.vfat -n exited %d after fsck.vfat -a" % again.returncode)
        return problems, notices, log + more + last

    def read(self, machine, round_):
        out = machine.path("day-file")
        target = "::/%s/%s" % (round_.folder, machine.host.day.decode())
        return copied_out([self.mcopy, "-n", "-i", machine.image, target, out], out,
                          env=self.mtools_env)


class Xfs:
    """xfs_repair cannot replay a log: a guest's mount does, as the next
    boot would, and copies the day file out for the host."""
    modules = ["xfs"]
    size_apart = False
    # mkfs.xfs makes no smaller file system.
    image_mb = 320

    def __init__(self):
        self.repair = tool("xfs_repair", "xfsprogs")
        self.mkfs = tool("mkfs.xfs", "xfsprogs")
        self.day_file = None

    def make(self, image):
        subprocess.run([self.mkfs, "-q", "-f", image], check=True)

    def recover(self, machine, round_):
        problems, notices = [], []
        out = machine.path("out.img")
        with open(out, "wb") as f:
            f.truncate(OUT_DISK_MB << 20)
        console = machine.path("recover.log")
        vm = machine.boot([machine.image, out], [console],
                          "pc_mode=recover pc_folder=%s" % round_.folder)
        with vm:
            vm.wait(BOOT_DEADLINE)
        with open(console, "rb") as f:
            said = f.read()
        self.day_file = None
        size = re.search(rb"power-cut: day file of (\d+) bytes", said)
        if size:
            with open(out, "rb") as f:
                self.day_file = f.read(int(size.group(1)))
        if b"log replayed" in said:
            notices.append("log replayed")
        if b"power-cut: unmounted" not in said or not (size or b"no day file" in said):
            problems.append("the recovery boot did not end well: see recover.log")
        repair, log = run_tool([self.repair, "-n", machine.image])
        if repair.returncode != 0:
            problems.append("xfs_repair -n exited %d: the file system is not clean"
                            % repair.returncode)
        return problems, notices, b"$ recovery boot\n" + said + log

    def read(self, machine, round_):
        return self.day_file


FILE_SYSTEMS = {"ext4": Ext4, "vfat": Vfat, "xfs": Xfs}


# --- what runs where -------------------------------------------------------

class Kind:
    """What a lane runs: `writer` in the guest; `unseen` names, for a
    control, the fault the case could not see if it lost nothing."""

    def __init__(self, name, writer, unseen=None):
        self.name = name
        self.writer = writer
        self.unseen = unseen
        self.feeds = FEEDS if writer == "scanlog" else SHELL_FEEDS


PROGRAM = Kind("scanlog", "scanlog")
FSYNC_CONTROLS = (Kind("no-fsync", "no-fsync", "a confirmation that comes before any flush"),
                  Kind("fsync-after", "fsync-after", "a confirmation that comes before the flush"))
BARRIER_CONTROL = Kind("scanlog-barrier0", "scanlog", "a disk that was never told to flush")


class Lane:
    def __init__(self, name, fs, model, kinds, options="defaults", long_only=False):
        self.name = name
        self.fs = fs
        self.model = model
        self.kinds = kinds
        self.options = options
        self.long_only = long_only


LANES = (
    Lane("ext4", "ext4", "written", (PROGRAM,) + FSYNC_CONTROLS),
    Lane("ext4-flushed", "ext4", "flushed", (PROGRAM,)),
    Lane("ext4-barrier0-flushed", "ext4", "flushed", (BARRIER_CONTROL,), options="barrier=0"),
    Lane("vfat", "vfat", "written", (PROGRAM,)),
    Lane("vfat-flushed", "vfat", "flushed", (PROGRAM,)),
    Lane("xfs", "xfs", "written", (PROGRAM,), long_only=True),
    Lane("xfs-flushed", "xfs", "flushed", (PROGRAM,), long_only=True),
)


def no_figures():
    return {"confirmed": 0, "lost": 0, "bad": 0, "stored": 0}


class Round:
    def __init__(self, number, kind, feed, folder, new_file):
        self.number = number
        self.kind = kind
        self.writer = kind.writer
        self.feed = feed
        self.folder = folder
        self.new_file = new_file
        self.prefix = b"R%04d" % number

    def code(self, index):
        return b"%s-%07d" % (self.prefix, index)

    def __str__(self):
        return "round %d (%s, %s, %s day file in /%s)" % (
            self.number, self.kind.name, self.feed, "new" if self.new_file else "existing",
            self.folder)


def schedule(kinds, rounds, controls, totals):
    """The rounds, made as the run goes: pairs in one folder, first its new
    day file, then the same file appended to, the feeds taking turns pair by
    pair. A control that has lost nothing after its rounds goes on, up to
    three times as many: a loss needs the cut between its confirmation and
    its flush, which a round misses now and then."""
    number = 0
    pair = 0
    for kind in kinds:
        least, most = (controls, 3 * controls) if kind.unseen else (rounds, rounds)
        done = 0

        def wanted():
            return done < least or (done < most and not totals[kind.name]["lost"])

        while wanted():
            folder = "%s-%03d" % (kind.name, pair)
            feed = kind.feeds[done // 2 % len(kind.feeds)]
            for new_file in (True, False):
                if not wanted():
                    break
                number += 1
                done += 1
                yield Round(number, kind, feed, folder, new_file)
            pair += 1


class Host:
    """What the lanes share: the guest's kernel and busybox, and the clock."""

    def __init__(self, build):
        reason = guest.cannot_run_qemu()
        if reason:
            raise Skipped(reason)
        self.cache = os.path.join(build, "guest-cache")
        self.evidence = os.path.join(build, "power-cut-evidence")
        try:
            self.kernel = guest.fetch_kernel(self.cache)
            self.busybox = guest.fetch_busybox(self.cache)
        except guest.Unavailable as why:
            raise Skipped(str(why))
        self.files = guest.program_files(os.path.abspath(sys.argv[1]), "/bin/scanlog")
        # The guest's clock starts at the same moment each boot, so that all
        # rounds write one day file and no round crosses midnight; a day in
        # the past, so that no time stamp on the image is in the future.
        yesterday = datetime.datetime.utcnow() - datetime.timedelta(days=1)
        self.rtc = yesterday.strftime("%Y-%m-%dT12:00:00")
        self.day = yesterday.strftime("%d-%m-%Y.txt").encode()
        self.boot = "?"

    def describe(self, lanes):
        said = "kernel %s, %s, %s boot, %s" % (self.kernel, guest.qemu_version(), self.boot,
                                               guest.accelerator())
        if any(lane.model == "flushed" for lane in lanes):
            said += ", " + guest.VolatileDisk.version()
        return said


class Machine:
    """One lane's guest files and the image its rounds share."""

    def __init__(self, host, lane, folder):
        self.host = host
        self.lane = lane
        self.folder = folder
        self.fs = FILE_SYSTEMS[lane.fs]()
        if lane.model == "flushed":
            tool("nbdkit", "nbdkit")
        os.makedirs(folder)
        self.initrd = self.path("initrd")
        try:
            guest.build_initramfs(self.initrd, host.kernel, host.busybox, INIT, host.files,
                                  modules=self.fs.modules + ["virtio_blk", "virtio_pci"])
        except guest.Unavailable as why:
            raise Skipped(str(why))
        self.image = self.path("disk.img")
        with open(self.image, "wb") as f:
            f.truncate(self.fs.image_mb << 20)
        self.fs.make(self.image)
        self.cut_image = self.path("cut.img")
        self.contents = {}  # folder -> the day file as the last round left it

    def path(self, name):
        return os.path.join(self.folder, name)

    def boot(self, disks, serials, append, log=None):
        append = "quiet pc_fs=%s pc_options=%s %s" % (self.lane.fs, self.lane.options, append)
        vm = guest.Guest(self.host.kernel, self.initrd, cache=self.host.cache, disks=disks,
                         serials=serials, append=append, extra=["-rtc", "base=" + self.host.rtc],
                         log=log)
        self.host.boot = vm.boot
        return vm

    # --- one round --------------------------------------------------------

    def run(self, chance, round_):
        files = {name: self.path(name)
                 for name in ("console.log", "screen.log", "qemu.log", "nbdkit.log")}
        for path in files.values():
            if os.path.exists(path):
                os.remove(path)
        append = "pc_folder=%s pc_writer=%s pc_feed=%s pc_prefix=%s pc_pace=%d" % (
            round_.folder, round_.writer, round_.feed, round_.prefix.decode(), PACE_US)
        terminal = round_.feed.startswith("terminal")
        screen_port = (guest.SerialSocket(self.path("ttyS1.sock"), files["screen.log"])
                       if terminal else files["screen.log"])
        delay = chance.uniform(0, LONGEST_CUT_DELAY)
        disk = self.image
        if self.lane.model == "flushed":
            disk = guest.VolatileDisk(self.image, self.folder, log=files["nbdkit.log"])
        try:
            vm = self.boot([disk], [files["console.log"], screen_port], append,
                           log=files["qemu.log"])
        except BaseException:
            if disk is not self.image:
                disk.kill()
            raise
        with vm:
            if terminal:
                screen = type_codes(vm, screen_port, round_, delay,
                                    PACE_US / 1e6 if round_.feed.endswith("paced") else 0)
            elif guest.wait_for_file_text(files["screen.log"], rb"zapsano ", BOOT_DEADLINE, vm):
                time.sleep(delay)  # the moment of the cut is the fault itself
                vm.kill()
                with open(files["screen.log"], "rb") as f:
                    screen = f.read()
            else:
                screen = None
        if screen is None:
            return no_figures(), [], ["no confirmation before the deadline or the guest's end"]
        if not vm.cut:
            # The writer ended before the cut: its input never ends.
            return no_figures(), [], ["the guest powered off before the cut: see console.log"]
        if terminal:
            with open(files["screen.log"] + ".host", "wb") as f:
                f.write(screen)
        subprocess.run(["cp", "--sparse=always", self.image, self.cut_image], check=True)
        return self.check(round_, screen)

    def check(self, round_, screen):
        problems, notices, log = self.fs.recover(self, round_)
        with open(self.path("fsck.log"), "wb") as f:
            f.write(log)
        content = self.fs.read(self, round_)
        before = self.contents.get(round_.folder, b"") if not round_.new_file else b""
        if round_.new_file:
            assert round_.folder not in self.contents, round_
        confirmed = confirmed_codes(screen)
        named = set(re.findall(rb"zapsano [^\r\n]* do ([^\r\n]*)\r\n", screen))
        if named - {self.host.day}:
            problems.append("confirmations name %r, not %r" % (named, self.host.day))
        if content is None:
            content = b""
            if before:
                problems.append("the day file is gone")
        figures = no_figures()
        figures["confirmed"] = len(confirmed)
        if not content.startswith(before):
            problems.append("what the day file held before the round changed")
            added = content
        else:
            added = content[len(before):]
        lines = added.split(b"\r\n")
        tail = lines.pop()
        on_disk = set(lines)
        figures["stored"] = len(lines)
        figures["lost"] = sum(1 for code in confirmed if code not in on_disk)
        # FAT can keep the new size of the entry in flight without its bytes:
        # zeros after the last line, no longer than that entry. The next
        # round on this file must find them gone, its first code in their place.
        if self.fs.size_apart and tail and not tail.strip(b"\0") and \
                len(tail) <= len(round_.code(len(lines) + 1)) + 2 and not round_.kind.unseen:
            notices.append("zeros of an unconfirmed entry")
            content = content[:-len(tail)]
            tail = b""
        self.contents[round_.folder] = content
        if round_.kind.unseen:
            return figures, notices, problems
        # Codes hold no CR, LF or zero byte: anything else than the round's
        # codes in order, a torn line or a repeat among them, shows here.
        expected = [round_.code(i + 1) for i in range(len(lines))]
        bad = [line for line, code in zip(lines, expected) if line != code]
        if tail:
            bad.append(tail)
        if bad:
            problems.append("%d bad lines, the first %r; the file ends %r"
                            % (len(bad), bad[0], added[-60:]))
        if confirmed != [round_.code(i + 1) for i in range(len(confirmed))]:
            problems.append("confirmations out of order: %r" % confirmed[:5])
        if figures["lost"]:
            missing = [code for code in confirmed if code not in on_disk]
            problems.append("%d confirmed codes lost, the first %r" % (len(missing), missing[0]))
        figures["bad"] = len(bad)
        return figures, notices, problems

    def keep_evidence(self, round_):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        kept = os.path.join(self.host.evidence, "%s-%s-round-%03d-%s-%s" % (
            stamp, self.lane.name, round_.number, round_.kind.name, round_.feed))
        os.makedirs(kept, exist_ok=True)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if name in ("initrd", "disk.img", "out.img") or name.endswith(".sock") \
                    or not os.path.isfile(path):
                continue
            subprocess.run(["cp", "--sparse=always", path, os.path.join(kept, name)],
                           check=True)
        # cut.img is the image as the cut left it, before its recovery.
        return kept


def receive(conn):
    """What the guest's terminal sent; b"" once qemu is gone, which resets
    the socket when keys it never read were still queued."""
    try:
        return conn.recv(65536)
    except ConnectionResetError:
        return b""


def type_codes(vm, port, round_, delay, pace):
    """Types codes into scanlog's terminal until the cut, which falls
    `delay` seconds after the first confirmation; returns what the terminal
    showed, or None when nothing was confirmed before the deadline."""
    conn = port.connect()
    screen = b""
    end = time.monotonic() + BOOT_DEADLINE
    cut_at = None
    sent = 0
    next_send = None  # typing starts at the first prompt
    try:
        while True:
            now = time.monotonic()
            if cut_at is not None and now >= cut_at:
                vm.kill()
                break
            if cut_at is None and (now > end or not vm.running()):
                return None
            if next_send is None and b"Kod: " in screen:
                next_send = now
            if (next_send is not None and now >= next_send and
                    sent - len(confirmed_codes(screen)) < TYPED_AHEAD):
                sent += 1
                try:
                    conn.sendall(round_.code(sent) + b"\r")
                except OSError:
                    return screen  # the guest is gone: the round says so
                next_send = now + pace
            waits = [0.05]
            if cut_at is not None:
                waits.append(cut_at - now)
            if next_send is not None and next_send > now:
                waits.append(next_send - now)
            ready, _, _ = select.select([conn], [], [], max(0, min(waits)))
            if ready:
                chunk = receive(conn)
                if not chunk:
                    return screen if cut_at is not None else None
                screen += chunk
                if cut_at is None and b"zapsano " in screen:
                    cut_at = time.monotonic() + delay
        # What qemu sent before it died was on the screen: the guest had
        # confirmed it.
        while select.select([conn], [], [], 0)[0]:
            chunk = receive(conn)
            if not chunk:
                break
            screen += chunk
        return screen
    finally:
        conn.close()


PRINTING = threading.Lock()


def say(*words):
    with PRINTING:
        print(*words)
        sys.stdout.flush()


class LaneRun:
    """One lane's rounds, one after another, in a thread of their own."""

    def __init__(self, host, lane, folder, seed, options):
        self.lane = lane
        self.seed = seed
        self.options = options
        self.totals = {kind.name: {"rounds": 0, "confirmed": 0, "lost": 0, "bad": 0,
                                   "stored": 0, "losing_rounds": 0} for kind in lane.kinds}
        self.notices = collections.Counter()
        self.failures = []
        self.elapsed = 0.0
        # Made here, not in the thread: a lane the machine cannot host skips.
        self.machine = Machine(host, lane, folder)
        self.thread = threading.Thread(target=self.rounds)

    def rounds(self):
        # One stream of delays a lane, so that --seed gives each lane's again.
        chance = random.Random("%d %s" % (self.seed, self.lane.name))
        started = time.monotonic()
        for round_ in schedule(self.lane.kinds, self.options.rounds, self.options.controls,
                               self.totals):
            began = time.monotonic()
            try:
                figures, notices, problems = self.machine.run(chance, round_)
            except Exception:
                # A round that broke the harness keeps its evidence too.
                figures, notices, problems = no_figures(), [], [traceback.format_exc()]
            total = self.totals[round_.kind.name]
            total["rounds"] += 1
            for key in ("confirmed", "lost", "bad", "stored"):
                total[key] += figures[key]
            if figures["lost"]:
                total["losing_rounds"] += 1
            self.notices.update(notices)
            say("%s %s: %d confirmed, %d stored, %d lost, %d bad; %s; %.1f s" % (
                self.lane.name, round_, figures["confirmed"], figures["stored"],
                figures["lost"], figures["bad"], ", ".join(notices) or "clean",
                time.monotonic() - began))
            if problems:
                kept = self.machine.keep_evidence(round_)
                self.failures.append("%s %s (seed %d): %s; evidence in %s" % (
                    self.lane.name, round_, self.seed, "; ".join(problems), kept))
                say("FAILED", self.failures[-1])
                break  # the image is no longer what the next round expects
        self.elapsed = time.monotonic() - started

    def report(self):
        lane = self.lane
        count = sum(total["rounds"] for total in self.totals.values())
        lines = ["%s (%s, %s model, mount %s): %d rounds in %.0f s; checker notices: %s" % (
            lane.name, lane.fs, lane.model, lane.options, count, self.elapsed,
            ", ".join("%s %d" % item for item in sorted(self.notices.items())) or "none")]
        for name, total in self.totals.items():
            lines.append("  %s: %d rounds, %d confirmed, %d stored, %d lost (in %d rounds), "
                         "%d bad lines" % (name, total["rounds"], total["confirmed"],
                                           total["stored"], total["lost"],
                                           total["losing_rounds"], total["bad"]))
        return "\n".join(lines)

    def blind_controls(self):
        return ["on %s the %s control lost no confirmed code in %d rounds: the case cannot "
                "see %s (seed %d)" % (self.lane.name, kind.name, self.totals[kind.name]["rounds"],
                                      kind.unseen, self.seed)
                for kind in self.lane.kinds
                if kind.unseen and self.totals[kind.name]["rounds"]
                and not self.totals[kind.name]["lost"]]


def chosen_lanes(options):
    lanes = [lane for lane in LANES if options.long or not lane.long_only]
    if options.lanes:
        names = options.lanes.split(",")
        unknown = set(names) - {lane.name for lane in LANES}
        if unknown:
            raise SystemExit("no lane %s; the lanes: %s" % (
                ", ".join(sorted(unknown)), ", ".join(lane.name for lane in LANES)))
        lanes = [lane for lane in LANES if lane.name in names]
    return lanes


def power_cuts(folder):
    options = OPTIONS
    seed = options.seed if options.seed is not None else int(time.time() * 1000)
    print("random seed", seed)
    host = Host(options.build)
    runs = [LaneRun(host, lane, os.path.join(folder, lane.name), seed, options)
            for lane in chosen_lanes(options)]
    started = time.monotonic()
    for run in runs:
        run.thread.start()
    for run in runs:
        run.thread.join()
    elapsed = time.monotonic() - started
    print(host.describe([run.lane for run in runs]))
    count = sum(total["rounds"] for run in runs for total in run.totals.values())
    print("%d rounds on %d lanes in %.0f s" % (count, len(runs), elapsed))
    for run in runs:
        print(run.report())
    failures = [failure for run in runs for failure in run.failures]
    assert not failures, failures
    blind = [complaint for run in runs for complaint in run.blind_controls()]
    if blind:
        raise AssertionError("; ".join(blind))


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guest's cache and the evidence")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="scanlog rounds of a lane")
    parser.add_argument("--controls", type=int, default=CONTROL_ROUNDS,
                        help="rounds of each control")
    parser.add_argument("--long", action="store_true", help="the xfs lanes too")
    parser.add_argument("--lanes", help="only these lanes, by name: " +
                        ", ".join(lane.name for lane in LANES))
    parser.add_argument("--seed", type=int)
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    return options


if __name__ == "__main__":
    OPTIONS = parse_options()
    # The images in memory: the host's flush of them then costs nothing, and
    # a round's time goes to the guest. What a cut keeps is the same on any
    # host folder, for the host's page cache outlives qemu either way.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
        tempfile.tempdir = "/dev/shm"
    run_cases(power_cuts)
