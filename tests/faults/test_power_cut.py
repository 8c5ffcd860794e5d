"""Power cuts: a confirmed code survives the loss of the page cache.

scanlog runs in a qemu guest of the test's own (Debian's kernel, a busybox
initramfs) on a persistent ext4 image, on virtio-blk with cache=writeback:
what the guest has written to its disk is in the host's page cache and
outlives qemu, what the guest holds in its own page cache dies with it. The
power cut is SIGKILL of qemu at a random moment after the first
confirmation. Then, as the next boot would, `e2fsck -p` replays the
journal, `e2fsck -fn` must find the file system clean, and the day file,
read from the image with debugfs, must hold every confirmed code, in order,
after what it held before the round, in whole CR LF lines.

Rounds alternate between a new day file and the one the round before
left; codes are piped at full speed or a few ms apart, or typed from the
host into the guest's serial port, which is scanlog's terminal. Two
writers that confirm before their data is flushed run the same rounds and
must lose confirmed codes, or the case cannot see a fault.

Usage: test_power_cut.py SCANLOG BUILD_DIR [--rounds N] [--controls N] [--seed S]
Evidence of a failed round is kept under BUILD_DIR/power-cut-evidence/.
"""
import argparse
import datetime
import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import guest
from faultlib import Skipped, confirmed_codes, run_cases

ROUNDS = 20
# Rounds of each control writer: it must have lost a confirmed code by then.
CONTROL_ROUNDS = 3
# The cut falls this long (at most) after the first confirmation.
LONGEST_CUT_DELAY = 3.0
PACE_US = 3000
# Codes typed ahead of the confirmations: a reader waits for nothing, but a
# serial port without flow control drops what the guest's tty cannot take.
TYPED_AHEAD = 4
BOOT_DEADLINE = 240.0
IMAGE_MB = 64

WRITERS = ("scanlog", "no-fsync", "fsync-after")
FEEDS = ("piped", "terminal", "paced", "terminal-paced")
# The controls are shell loops: they read piped codes only.
CONTROL_FEEDS = ("piped", "paced")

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
mount -t ext4 /dev/vda /mnt || { say "mount failed"; poweroff -f; }
mkdir -p "/mnt/$pc_folder"
# The folder itself is not the writer's to flush.
sync
cd "/mnt/$pc_folder" || poweroff -f
day=$(date +%d-%m-%Y.txt)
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


def no_figures():
    return {"confirmed": 0, "lost": 0, "bad": 0, "stored": 0}


class Round:
    def __init__(self, number, writer, feed, folder, new_file):
        self.number = number
        self.writer = writer
        self.feed = feed
        self.folder = folder
        self.new_file = new_file
        self.prefix = b"R%04d" % number

    def code(self, index):
        return b"%s-%07d" % (self.prefix, index)

    def __str__(self):
        return "round %d (%s, %s, %s day file in /%s)" % (
            self.number, self.writer, self.feed, "new" if self.new_file else "existing",
            self.folder)


def schedule(rounds, controls, totals):
    """The rounds, made as the run goes: pairs in one folder, first its new
    day file, then the same file appended to, the feeds taking turns pair by
    pair. A control that has lost nothing after its rounds goes on, up to
    three times as many: a loss needs the cut between its confirmation and
    its flush, which a round misses now and then."""
    number = 0
    pair = 0
    kinds = [("scanlog", FEEDS, rounds, rounds)]
    kinds += [(control, CONTROL_FEEDS, controls, 3 * controls) for control in WRITERS[1:]]
    for writer, feeds, least, most in kinds:
        done = 0

        def wanted():
            return done < least or (done < most and not totals[writer]["lost"])

        while wanted():
            folder = "%s-%03d" % (writer, pair)
            feed = feeds[done // 2 % len(feeds)]
            for new_file in (True, False):
                if not wanted():
                    break
                number += 1
                done += 1
                yield Round(number, writer, feed, folder, new_file)
            pair += 1


def tool(name):
    for folder in (None, "/sbin", "/usr/sbin"):
        found = shutil.which(name, path=folder) if folder else shutil.which(name)
        if found:
            return found
    raise Skipped("%s is not installed (Debian package e2fsprogs)" % name)


class Machine:
    """The guest's files and the image the rounds share."""

    def __init__(self, folder, build):
        reason = guest.cannot_run_qemu()
        if reason:
            raise Skipped(reason)
        self.e2fsck = tool("e2fsck")
        self.debugfs = tool("debugfs")
        mkfs = tool("mkfs.ext4")
        self.cache = os.path.join(build, "guest-cache")
        self.evidence = os.path.join(build, "power-cut-evidence")
        self.folder = folder
        try:
            self.kernel = guest.fetch_kernel(self.cache)
            busybox = guest.fetch_busybox(self.cache)
        except guest.Unavailable as why:
            raise Skipped(str(why))
        self.initrd = os.path.join(folder, "initrd")
        files = guest.program_files(os.path.abspath(sys.argv[1]), "/bin/scanlog")
        guest.build_initramfs(self.initrd, self.kernel, busybox, INIT, files,
                              modules=["ext4", "virtio_blk", "virtio_pci"])
        self.image = os.path.join(folder, "disk.img")
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_MB << 20)
        subprocess.run([mkfs, "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        self.image], check=True)
        self.cut_image = os.path.join(folder, "cut.img")
        # The guest's clock starts at the same moment each boot, so that all
        # rounds write one day file and no round crosses midnight; a day in
        # the past, so that no time stamp on the image is in the future.
        yesterday = datetime.datetime.utcnow() - datetime.timedelta(days=1)
        self.rtc = yesterday.strftime("%Y-%m-%dT12:00:00")
        self.day = yesterday.strftime("%d-%m-%Y.txt").encode()
        self.contents = {}  # folder -> the day file as the last round left it
        self.boot = "?"

    def describe(self):
        return "kernel %s, %s, %s boot, %s" % (self.kernel, guest.qemu_version(), self.boot,
                                               guest.accelerator())

    # --- one round --------------------------------------------------------

    def run(self, chance, round_):
        files = {name: os.path.join(self.folder, name)
                 for name in ("console.log", "screen.log", "qemu.log")}
        for path in files.values():
            if os.path.exists(path):
                os.remove(path)
        append = "quiet pc_folder=%s pc_writer=%s pc_feed=%s pc_prefix=%s pc_pace=%d" % (
            round_.folder, round_.writer, round_.feed, round_.prefix.decode(), PACE_US)
        terminal = round_.feed.startswith("terminal")
        screen_port = (guest.SerialSocket(os.path.join(self.folder, "ttyS1.sock"),
                                          files["screen.log"])
                       if terminal else files["screen.log"])
        delay = chance.uniform(0, LONGEST_CUT_DELAY)
        vm = guest.Guest(self.kernel, self.initrd, cache=self.cache, disks=[self.image],
                         serials=[files["console.log"], screen_port], append=append,
                         extra=["-rtc", "base=" + self.rtc], log=files["qemu.log"])
        self.boot = vm.boot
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
            return no_figures(), ["no confirmation before the deadline or the guest's end"]
        if not vm.cut:
            # The writer ended before the cut: its input never ends.
            return no_figures(), ["the guest powered off before the cut: see console.log"]
        if terminal:
            with open(files["screen.log"] + ".host", "wb") as f:
                f.write(screen)
        shutil.copyfile(self.image, self.cut_image)
        return self.check(round_, files, screen)

    def check(self, round_, files, screen):
        problems = []
        replay = subprocess.run([self.e2fsck, "-p", self.image], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        full = subprocess.run([self.e2fsck, "-fn", self.image], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        with open(os.path.join(self.folder, "e2fsck.log"), "wb") as f:
            f.write(b"$ e2fsck -p (exit %d)\n" % replay.returncode + replay.stdout +
                    b"$ e2fsck -fn (exit %d)\n" % full.returncode + full.stdout)
        # 1: the journal was replayed or orphans released, as at any boot
        # after a crash; more than that is damage.
        if replay.returncode not in (0, 1):
            problems.append("e2fsck -p exited %d" % replay.returncode)
        if full.returncode != 0:
            problems.append("e2fsck -fn exited %d: the file system is not clean"
                            % full.returncode)
        content = self.read_day_file(round_)
        before = self.contents.get(round_.folder, b"") if not round_.new_file else b""
        if round_.new_file:
            assert round_.folder not in self.contents, round_
        confirmed = confirmed_codes(screen)
        named = set(re.findall(rb"zapsano [^\r\n]* do ([^\r\n]*)\r\n", screen))
        if named - {self.day}:
            problems.append("confirmations name %r, not %r" % (named, self.day))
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
        if round_.writer != "scanlog":
            self.contents[round_.folder] = content
            return figures, problems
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
        self.contents[round_.folder] = content
        return figures, problems

    def read_day_file(self, round_):
        out = os.path.join(self.folder, "day-file")
        if os.path.exists(out):
            os.remove(out)
        target = "/%s/%s" % (round_.folder, self.day.decode())
        done = subprocess.run([self.debugfs, "-R", "dump %s %s" % (target, out), self.image],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if not os.path.exists(out):
            if b"not found" in done.stdout:
                return None
            raise AssertionError("debugfs cannot read %s: %r" % (target, done.stdout))
        with open(out, "rb") as f:
            return f.read()

    def keep_evidence(self, round_):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        kept = os.path.join(self.evidence, "%s-round-%03d-%s-%s" % (
            stamp, round_.number, round_.writer, round_.feed))
        os.makedirs(kept, exist_ok=True)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if name in ("initrd", "disk.img", "ttyS1.sock") or not os.path.isfile(path):
                continue
            shutil.copyfile(path, os.path.join(kept, name))
        # cut.img is the image as the cut left it, before e2fsck touched it.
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


def power_cuts(folder):
    options = OPTIONS
    seed = options.seed if options.seed is not None else int(time.time() * 1000)
    print("random seed", seed)
    chance = random.Random(seed)
    machine = Machine(folder, options.build)
    totals = {writer: {"rounds": 0, "confirmed": 0, "lost": 0, "bad": 0, "stored": 0,
                       "losing_rounds": 0} for writer in WRITERS}
    started = time.monotonic()
    failures = []
    for round_ in schedule(options.rounds, options.controls, totals):
        began = time.monotonic()
        try:
            figures, problems = machine.run(chance, round_)
        except Exception:
            # A round that broke the harness keeps its evidence too.
            figures, problems = no_figures(), [traceback.format_exc()]
        total = totals[round_.writer]
        total["rounds"] += 1
        for key in ("confirmed", "lost", "bad", "stored"):
            total[key] += figures[key]
        if figures["lost"]:
            total["losing_rounds"] += 1
        print("%s: %d confirmed, %d stored, %d lost, %d bad; %.1f s" % (
            round_, figures["confirmed"], figures["stored"], figures["lost"], figures["bad"],
            time.monotonic() - began))
        if problems:
            kept = machine.keep_evidence(round_)
            failures.append("%s (seed %d): %s; evidence in %s" % (
                round_, seed, "; ".join(problems), kept))
            print("FAILED", failures[-1])
            break  # the image is no longer what the next round expects
        sys.stdout.flush()
    elapsed = time.monotonic() - started
    print(machine.describe())
    count = sum(total["rounds"] for total in totals.values())
    print("%d rounds in %.0f s, %.1f s a round" % (count, elapsed, elapsed / max(1, count)))
    for writer, total in totals.items():
        print("%s: %d rounds, %d confirmed, %d stored, %d lost (in %d rounds), %d bad lines"
              % (writer, total["rounds"], total["confirmed"], total["stored"], total["lost"],
                 total["losing_rounds"], total["bad"]))
    assert not failures, failures
    for control in WRITERS[1:]:
        if totals[control]["rounds"] and not totals[control]["lost"]:
            raise AssertionError(
                "the %s control lost no confirmed code in %d rounds: the case cannot see a "
                "confirmation that comes before the flush (seed %d)"
                % (control, totals[control]["rounds"], seed))


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("scanlog")
    parser.add_argument("build", help="folder for the guest's cache and the evidence")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="scanlog rounds")
    parser.add_argument("--controls", type=int, default=CONTROL_ROUNDS,
                        help="rounds of each control writer")
    parser.add_argument("--seed", type=int)
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    return options


if __name__ == "__main__":
    OPTIONS = parse_options()
    # The image in memory: the host's flush of it then costs nothing, and a
    # round's time goes to the guest. What a cut keeps is the same on any
    # host folder, for the host's page cache outlives qemu either way.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
        tempfile.tempdir = "/dev/shm"
    run_cases(power_cuts)
