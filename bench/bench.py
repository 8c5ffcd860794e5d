"""Measures scanlog against the C baseline and a shell loop in one run.

Run through bench/run, which builds both programs first. Every figure is a
median over repeated runs, each in a fresh folder, with the programs taking
turns so that drift on the machine hits both alike.
"""
import argparse
import fcntl
import math
import os
import resource
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time

TMPFS_ENTRIES = 20000
SHELL_ENTRIES = 1000
DISK_ENTRIES = 2000
LATENCY_ENTRIES = 500
LATENCY_WARMUP = 20
TARGET_VS_BASELINE = 1.10
TARGET_VS_SHELL = 100.0
# User instructions an entry: the difference of two runs, so that start-up
# and the end drop out. Counted, not timed, so load on the machine does not
# move them.
INSTRUCTION_ENTRIES = (1000, 3000)
TARGET_INSTRUCTIONS_VS_BASELINE = 1.5
# A quiet look at this many kept lines, counted in reads by strace.
QUIET_LOOK_LINES = 20000
TARGET_QUIET_LOOK_READS = 2

# What a user would write instead: one `date` per entry for the time and the
# day, an append, a confirmation. It never fsyncs; that only flatters it.
SHELL_LOOP = r'''
while IFS= read -r line; do
  set -- $(date '+%H:%M:%S %d-%m-%Y')
  printf '%s\r\n' "$line" >> "$2.txt"
  echo "$1 zapsano $line do $2.txt"
done
'''


def codes(count):
    # EAN-13-shaped and all distinct, so none is refused as a repeat scan.
    return [b"%013d" % (5901234000000 + i) for i in range(count)]


def piped_input(folder, count):
    path = os.path.join(folder, "input-%d.txt" % count)
    with open(path, "wb") as f:
        f.write(b"".join(code + b"\n" for code in codes(count)))
    return path


def stored_lines(folder):
    total = 0
    for name in os.listdir(folder):
        if name.endswith(".txt"):
            with open(os.path.join(folder, name), "rb") as f:
                total += f.read().count(b"\r\n")
    return total


def timed_run(command, input_path, parent, count):
    """(wall, user CPU, system CPU) seconds of one run in a fresh folder."""
    folder = tempfile.mkdtemp(dir=parent)
    try:
        with open(input_path, "rb") as source:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            done = subprocess.run(command, stdin=source, stdout=subprocess.DEVNULL, cwd=folder)
            elapsed = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.exit("%s exited %d" % (command[0], done.returncode))
        # A fast run that lost entries would be no result at all.
        if stored_lines(folder) != count:
            sys.exit("%s stored %d of %d entries" % (command[0], stored_lines(folder), count))
        return elapsed, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
    finally:
        shutil.rmtree(folder)


def measure(programs, input_path, parent, count, repeats):
    """{name: [(wall, user, sys), ...]}, the programs taking turns run by run."""
    times = {name: [] for name in programs}
    for _ in range(repeats):
        for name, command in programs.items():
            times[name].append(timed_run(command, input_path, parent, count))
    return times


# --- where it runs ----------------------------------------------------------

def filesystem_of(path):
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            mount = fields[1].replace("\\040", " ")
            inside = path == mount or path.startswith(mount.rstrip("/") + "/")
            if inside and len(mount) >= len(best):
                best, kind = mount, fields[2]
    return kind


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def nproc():
    return subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True).stdout.strip()


class Tmpfs:
    """A small tmpfs of our own when root may mount one, else /dev/shm."""

    def __init__(self):
        self.mounted = False
        self.path = tempfile.mkdtemp(prefix="scanlog-bench-")
        if os.geteuid() == 0:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700",
                                   "tmpfs", self.path], stderr=subprocess.DEVNULL)
            self.mounted = done.returncode == 0
        if not self.mounted:
            os.rmdir(self.path)
            self.path = tempfile.mkdtemp(prefix="scanlog-bench-", dir="/dev/shm")

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.path])
            os.rmdir(self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


# --- latency through a terminal ---------------------------------------------

class Terminal:
    def __init__(self, program, folder):
        self.master, slave = os.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([program], cwd=folder, stdin=slave, stdout=slave,
                                        stderr=slave, preexec_fn=own_terminal)
        os.close(slave)
        self.screen = b""

    def wait_for(self, text, start, deadline=10.0):
        """Position just past `text` at or after `start`; time it was seen."""
        limit = time.perf_counter() + deadline
        while True:
            at = self.screen.find(text, start)
            if at >= 0:
                return at + len(text), time.perf_counter()
            wait = limit - time.perf_counter()
            if wait <= 0 or not select.select([self.master], [], [], wait)[0]:
                sys.exit("no %r from scanlog on the terminal" % text)
            self.screen += os.read(self.master, 65536)

    def close(self):
        os.close(self.master)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def latencies(program, parent, count, warmup):
    """Seconds from Enter to the end of each confirmation line."""
    folder = tempfile.mkdtemp(dir=parent)
    terminal = Terminal(program, folder)
    try:
        seen, _ = terminal.wait_for(b"Kod: ", 0)
        result = []
        for i, code in enumerate(codes(warmup + count)):
            # A reader types the code and Enter in one burst; only the Enter
            # waits on the program, so the clock starts with the burst.
            start = time.perf_counter()
            os.write(terminal.master, code + b"\r")
            seen, end = terminal.wait_for(b"zapsano " + code + b" do ", seen)
            seen, end = terminal.wait_for(b"\r\n", seen)
            if i >= warmup:
                result.append(end - start)
            seen, _ = terminal.wait_for(b"Kod: ", seen)
        return result
    finally:
        terminal.close()
        shutil.rmtree(folder)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


# --- instructions -------------------------------------------------------------

def instruction_counter():
    """perf where the machine counts user instructions (`perf stat -e
    instructions:u true` tells), else callgrind; None when neither is there."""
    if shutil.which("perf"):
        done = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u", "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        first = done.stderr.strip().split(",")[0] if done.stderr.strip() else ""
        if done.returncode == 0 and first.isdigit():
            return "perf"
    return "callgrind" if shutil.which("valgrind") else None


def instructions_of_run(counter, command, input_path, parent, count):
    folder = tempfile.mkdtemp(dir=parent)
    try:
        if counter == "perf":
            wrapped = ["perf", "stat", "-x,", "-e", "instructions:u", "--"] + command
        else:
            wrapped = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command
        with open(input_path, "rb") as source:
            done = subprocess.run(wrapped, stdin=source, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, cwd=folder)
        if stored_lines(folder) != count:
            sys.exit("%s stored %d of %d entries under %s" % (command[0], stored_lines(folder),
                                                             count, counter))
        if counter == "perf":
            for line in done.stderr.splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                    return int(fields[0])
        else:
            for line in done.stderr.splitlines():
                if "Collected :" in line:
                    return int(line.rsplit(":", 1)[1])
        sys.exit("no instruction count from %s: %s" % (counter, done.stderr[-500:]))
    finally:
        shutil.rmtree(folder)


def instructions_per_entry(counter, command, parent):
    small, large = INSTRUCTION_ENTRIES
    few = instructions_of_run(counter, command, piped_input(parent, small), parent, small)
    many = instructions_of_run(counter, command, piped_input(parent, large), parent, large)
    return (many - few) / (large - small)


# --- the reads of a quiet look ----------------------------------------------------

def quiet_look_reads(program, parent, count):
    """The reads of the first quiet look after `count` entries piped in, the
    input left open: strace's preads between the look's open to read and its
    close. None without strace."""
    if not shutil.which("strace"):
        return None
    folder = tempfile.mkdtemp(dir=parent)
    log = os.path.join(folder, "trace")
    process = subprocess.Popen(["strace", "-qq", "-e", "trace=openat,pread64,pwrite64,close",
                                "-o", log, program], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, cwd=folder)
    try:
        process.stdin.write(b"".join(code + b"\n" for code in codes(count)))
        process.stdin.flush()
        # The look comes 5 s after the last entry; strace's log says when.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            reads = reads_of_quiet_look(log)
            if reads is not None:
                return reads
            time.sleep(0.2)
        sys.exit("no quiet look within 120 s")
    finally:
        process.stdin.close()
        process.wait()
        shutil.rmtree(folder)


def reads_of_quiet_look(log):
    with open(log) as f:
        calls = f.read().splitlines()
    writes = [i for i, call in enumerate(calls) if call.startswith("pwrite64(")]
    if not writes:
        return None
    after = calls[writes[-1] + 1:]
    opened = [i for i, call in enumerate(after)
              if call.startswith("openat(") and "O_RDONLY" in call and ".txt" in call]
    if not opened:
        return None
    reads = 0
    for call in after[opened[0] + 1:]:
        if call.startswith("close("):
            return reads
        reads += call.startswith("pread64(")
    return None


# --- memory -------------------------------------------------------------------

def peak_memory_kib(command, input_path, parent):
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    folder = tempfile.mkdtemp(dir=parent)
    report = os.path.join(parent, "time-report.txt")
    try:
        with open(input_path, "rb") as source:
            subprocess.run(["/usr/bin/time", "-v", "-o", report] + command, stdin=source,
                           stdout=subprocess.DEVNULL, cwd=folder, check=True)
        with open(report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.rsplit(":", 1)[1])
        return None
    finally:
        shutil.rmtree(folder)
        os.remove(report)


# --- a station on a share -------------------------------------------------------

FAULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults")
SHARE_CASE = os.path.join(FAULTS, "test_share_requests.py")
TURNS_CASE = os.path.join(FAULTS, "test_share_turns.py")
# Round trips longer by this much (ms), in the share case's relay; 0 is the
# loopback's own.
SHARE_DELAYS = "0,5,20"


def case_lines(command):
    """A share case's report, as it prints it; it needs root, smbd and qemu,
    and says why when it cannot run."""
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=1200)
    except subprocess.TimeoutExpired:
        return ["the share case did not end within 20 minutes"]
    lines = [line for line in done.stdout.splitlines() if not line.startswith("evidence in")]
    if done.returncode not in (0, 77):
        lines.append("(the share case failed, status %d)" % done.returncode)
    return lines


def share_figures(scanlog, build, quick):
    """The share case's counts and its timed runs."""
    command = [sys.executable, SHARE_CASE, scanlog, build, "--added-delay", SHARE_DELAYS]
    return case_lines(command + (["--seconds", "2"] if quick else []))


def turns_figures(scanlog, build, quick):
    """Turns and batches of several stations on one share."""
    command = [sys.executable, TURNS_CASE, scanlog, build]
    return case_lines(command + (["--seconds", "30"] if quick else []))


# --- report -------------------------------------------------------------------

def row(where, count, name, runs, per_entry_base, note=""):
    """Prints one program's figures; returns its median wall time per entry."""
    wall = [run[0] for run in runs]
    median = statistics.median(wall)
    per_entry = median / count
    ratio = per_entry / per_entry_base if per_entry_base else 1.0
    user = statistics.median(run[1] for run in runs) / count
    system = statistics.median(run[2] for run in runs) / count
    spread = "%.3f-%.3f" % (min(wall), max(wall))
    print("  %-6s %7d  %-10s %8.3f  %-13s %8.2f  %7.2f %7.2f  %7.2f  %s"
          % (where, count, name, median, spread, per_entry * 1e6,
             user * 1e6, system * 1e6, ratio, note))
    return per_entry


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--scanlog", required=True)
    options.add_argument("--baseline", required=True)
    options.add_argument("--work", required=True)
    options.add_argument("--quick", action="store_true")
    options.add_argument("--share-build", help="build folder for the share case's guests; "
                         "without it the share figures are left out")
    args = options.parse_args()
    scanlog = os.path.abspath(args.scanlog)
    baseline = os.path.abspath(args.baseline)
    programs = {"baseline": [baseline], "scanlog": [scanlog]}
    repeats, disk_repeats, shell_repeats = (2, 1, 1) if args.quick else (21, 5, 3)

    tmpfs = Tmpfs()
    disk = tempfile.mkdtemp(prefix="disk-", dir=os.path.abspath(args.work))
    try:
        print("machine: nproc %s, %s, kernel %s" % (nproc(), cpu_model(), os.uname().release))
        print("tmpfs folder: %s (%s%s)" % (tmpfs.path, filesystem_of(tmpfs.path),
                                           ", mounted for this run" if tmpfs.mounted else ""))
        print("disk folder:  %s (%s)" % (disk, filesystem_of(disk)))
        print()
        print("throughput: codes piped in, stdout to /dev/null; median of %d runs (min-max)"
              % repeats)
        print("  (us/entry: wall; user and sys: CPU, median per entry; vs base: wall)")
        print("  %-6s %7s  %-10s %8s  %-13s %8s  %7s %7s  %7s"
              % ("where", "entries", "program", "wall s", "min-max s", "us/entry", "user",
                 "sys", "vs base"))

        big = piped_input(tmpfs.path, TMPFS_ENTRIES)
        tm = measure(programs, big, tmpfs.path, TMPFS_ENTRIES, repeats)
        base = row("tmpfs", TMPFS_ENTRIES, "baseline", tm["baseline"], 0)
        fast = row("tmpfs", TMPFS_ENTRIES, "scanlog", tm["scanlog"], base)

        small = piped_input(tmpfs.path, SHELL_ENTRIES)
        sh = measure({"shell": ["bash", "-c", SHELL_LOOP]}, small, tmpfs.path, SHELL_ENTRIES,
                     shell_repeats)
        shell = row("tmpfs", SHELL_ENTRIES, "shell loop", sh["shell"], base,
                    "(%d runs; per entry, so comparable with 20000)" % shell_repeats)

        few = piped_input(tmpfs.path, DISK_ENTRIES)
        dk = measure(programs, few, disk, DISK_ENTRIES, disk_repeats)
        disk_base = row("disk", DISK_ENTRIES, "baseline", dk["baseline"], 0,
                        "(%d runs)" % disk_repeats)
        disk_fast = row("disk", DISK_ENTRIES, "scanlog", dk["scanlog"], disk_base)

        print()
        counter = instruction_counter()
        ratio_instructions = None
        if counter is None:
            print("instructions: neither perf's user instruction count nor valgrind here")
        else:
            print("user instructions an entry (%s; %d entries less %d, over the difference)"
                  % (counter, INSTRUCTION_ENTRIES[1], INSTRUCTION_ENTRIES[0]))
            counted = {name: instructions_per_entry(counter, command, tmpfs.path)
                       for name, command in programs.items()}
            ratio_instructions = counted["scanlog"] / counted["baseline"]
            for name in programs:
                print("  %-10s %9.0f" % (name, counted[name]))

        print()
        look_reads = quiet_look_reads(scanlog, tmpfs.path, QUIET_LOOK_LINES)
        print("a quiet look at %d kept lines: %s" % (
            QUIET_LOOK_LINES, "%d reads" % look_reads if look_reads is not None else "n/a (no strace)"))

        print()
        print("latency: Enter to the end of the confirmation line, scanlog on a pty, "
              "%d entries after %d warm-up" % (LATENCY_ENTRIES, LATENCY_WARMUP))
        for where, folder in (("tmpfs", tmpfs.path), ("disk", disk)):
            lat = latencies(scanlog, folder, LATENCY_ENTRIES, LATENCY_WARMUP)
            print("  %-6s median %8.1f us   p99 %8.1f us   max %8.1f us"
                  % (where, statistics.median(lat) * 1e6, percentile(lat, 0.99) * 1e6,
                     max(lat) * 1e6))

        print()
        print("peak memory (max RSS, /usr/bin/time -v), %d entries on tmpfs" % TMPFS_ENTRIES)
        for name, command in programs.items():
            kib = peak_memory_kib(command, big, tmpfs.path)
            print("  %-10s %s" % (name, "%d KiB" % kib if kib else "n/a (no /usr/bin/time)"))

        print()
        print("goals")
        vs_base = fast / base
        vs_shell = shell / fast
        print("  scanlog / baseline on tmpfs   %6.2f  (at most %.2f)    %s"
              % (vs_base, TARGET_VS_BASELINE, "MET" if vs_base <= TARGET_VS_BASELINE else "NOT MET"))
        print("  shell loop / scanlog          %6.0f  (at least %.0f)   %s"
              % (vs_shell, TARGET_VS_SHELL, "MET" if vs_shell >= TARGET_VS_SHELL else "NOT MET"))
        if ratio_instructions is not None:
            print("  instructions / baseline's     %6.2f  (at most %.2f)    %s"
                  % (ratio_instructions, TARGET_INSTRUCTIONS_VS_BASELINE,
                     "MET" if ratio_instructions <= TARGET_INSTRUCTIONS_VS_BASELINE else "NOT MET"))
        if look_reads is not None:
            print("  reads of a quiet look         %6d  (at most %d)       %s"
                  % (look_reads, TARGET_QUIET_LOOK_READS,
                     "MET" if look_reads <= TARGET_QUIET_LOOK_READS else "NOT MET"))
        print("  scanlog / baseline on disk    %6.2f  (no goal; fsync dominates)"
              % (disk_fast / disk_base))

        if args.share_build:
            print()
            print("share: one cifs station through a counting relay, added round trip %s ms "
                  "(tests/faults/test_share_requests.py)" % SHARE_DELAYS)
            for line in share_figures(scanlog, os.path.abspath(args.share_build), args.quick):
                print("  " + line)
            print()
            print("share: turns of 6 cifs stations, one on the server and a typist, and "
                  "batches (tests/faults/test_share_turns.py)")
            for line in turns_figures(scanlog, os.path.abspath(args.share_build), args.quick):
                print("  " + line)
    finally:
        tmpfs.close()
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
