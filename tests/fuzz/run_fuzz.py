"""Builds a fuzz target with clang's libFuzzer (and AddressSanitizer and
UndefinedBehaviorSanitizer) and runs it from its seed corpus for a bounded
time. Prints the executions, the coverage reached in the program's own code
under test, and any failing input, which is kept.

Usage: run_fuzz.py [--target NAME] [--seconds N] [--corpus DIR] [--jobs N]
                   [--build DIR]
  --target  console_input (the default): the console's line input;
            day_file: the day file's write path and its own lines
  --corpus  a folder that keeps and grows the corpus between runs (by
            default a fresh temporary one, seeded from the target's seeds)
  --jobs    fuzzing processes side by side (libFuzzer's -fork)"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIPPED = 77
# Per target: the sources, of which the first `measured` are the program's
# code whose coverage is reported, the seeds, the input length and any
# further build flags.
TARGETS = {
    # The editor's own sources; the target plays the terminal. Enough for a
    # line past the 254-byte limit, with pauses and edits.
    "console_input": dict(
        sources=["src/line_input.cpp", "src/line_input_posix.cpp",
                 "tests/fuzz/console_input_fuzz.cpp"],
        measured=2, what="line input", seeds="seeds", max_length=1200, flags=[]),
    # The day file code with the recording console; the target plays the
    # clock, and its file system failures reach the day file code through
    # the wrapped calls. Some hundred steps, past the 256 kept lines.
    "day_file": dict(
        sources=["src/own_lines.cpp", "src/checked_append.cpp", "src/day_file.cpp",
                 "src/day_file_posix.cpp", "src/clock_fields.cpp", "tests/recording_console.cpp",
                 "tests/fuzz/day_file_fuzz.cpp"],
        measured=4, what="day file", seeds="day_file_seeds", max_length=2000,
        flags=["-I" + os.path.join(SOURCE, "tests"),
               "-Wl,--wrap=pwrite,--wrap=fsync,--wrap=pread,--wrap=ftruncate"]),
}


def build(folder, name, target):
    compiler = shutil.which("clang++")
    if compiler is None:
        print("skipped: clang++ is not installed")
        sys.exit(SKIPPED)
    os.makedirs(folder, exist_ok=True)
    program = os.path.join(folder, name + "_fuzz")
    command = [compiler, "-std=c++17", "-g", "-O1", "-Wall", "-Wextra",
               "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=all",
               "-I" + os.path.join(SOURCE, "src"), "-o", program] + target["flags"]
    command += [os.path.join(SOURCE, s) for s in target["sources"]]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        output = done.stdout.decode(errors="replace")
        if "libclang_rt.fuzzer" in output:
            print("skipped: clang's libFuzzer runtime (libclang-rt-14-dev) is missing")
            sys.exit(SKIPPED)
        sys.exit("building the fuzz target failed:\n" + output)
    return program


def tool(name):
    """An LLVM tool of the clang in use, by its plain or versioned name."""
    for candidate in (name, name + "-14"):
        if shutil.which(candidate):
            return candidate
    return None


def program_coverage(folder, name, target, corpus):
    """Lines and branches of the program's code under test that the corpus
    reaches, by clang's source-based coverage: one pass over the corpus with
    a build that counts. None when llvm-profdata or llvm-cov is missing."""
    profdata, cov = tool("llvm-profdata"), tool("llvm-cov")
    if profdata is None or cov is None:
        return None
    counting = os.path.join(folder, name + "_coverage")
    sources = [os.path.join(SOURCE, s) for s in target["sources"]]
    subprocess.run([shutil.which("clang++"), "-std=c++17", "-O1", "-fsanitize=fuzzer",
                    "-fprofile-instr-generate", "-fcoverage-mapping",
                    "-I" + os.path.join(SOURCE, "src"), "-o", counting]
                   + target["flags"] + sources, check=True)
    raw = os.path.join(folder, name + "_coverage.profraw")
    merged = os.path.join(folder, name + "_coverage.profdata")
    subprocess.run([counting, "-runs=0", corpus], env=dict(os.environ, LLVM_PROFILE_FILE=raw),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run([profdata, "merge", "-sparse", raw, "-o", merged], check=True)
    report = subprocess.run([cov, "report", counting, "-instr-profile=" + merged]
                            + sources[:target["measured"]],
                            stdout=subprocess.PIPE, check=True).stdout.decode()
    total = [line.split() for line in report.splitlines() if line.startswith("TOTAL")][0]
    # TOTAL, then regions, missed, cover for regions, functions, lines, branches.
    lines, lines_missed = int(total[7]), int(total[8])
    branches, branches_missed = int(total[10]), int(total[11])
    return "%d of %d lines, %d of %d branches" % (lines - lines_missed, lines,
                                                   branches - branches_missed, branches)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=sorted(TARGETS), default="console_input")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--corpus")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "fuzz"))
    options = parser.parse_args()

    target = TARGETS[options.target]
    program = build(options.build, options.target, target)
    scratch = tempfile.mkdtemp(prefix="scanlog-fuzz-")
    try:
        corpus = options.corpus or os.path.join(scratch, "corpus")
        os.makedirs(corpus, exist_ok=True)
        found = os.path.join(options.build, "found")
        os.makedirs(found, exist_ok=True)
        command = [program, corpus, os.path.join(HERE, target["seeds"]),
                   "-max_total_time=%d" % options.seconds,
                   "-max_len=%d" % target["max_length"],
                   "-timeout=10", "-print_final_stats=1", "-artifact_prefix=" + found + "/"]
        if options.jobs > 1:
            command.append("-fork=%d" % options.jobs)
        started = time.monotonic()
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=options.seconds + 600)
        seconds = time.monotonic() - started
        output = done.stdout.decode(errors="replace")

        if done.returncode != 0:
            print(output[-6000:])
            inputs = sorted(glob.glob(os.path.join(found, "*")), key=os.path.getmtime)
            if inputs:
                with open(inputs[-1], "rb") as f:
                    print("failing input %s: %s" % (inputs[-1], f.read().hex(" ")))
                print("again: %s %s" % (program, inputs[-1]))
            print("fuzz: the target failed after %.0f s" % seconds)
            return 1

        runs = re.findall(r"stat::number_of_executed_units: (\d+)", output)
        if not runs:
            # -fork reports no final stats; its last status line has the count.
            runs = re.findall(r"^#(\d+):?\s", output, re.M)
        features = re.findall(r"\bft: (\d+)", output)
        edges = re.findall(r"\bcov: (\d+)", output)
        reached = (program_coverage(options.build, options.target, target, corpus)
                   or "no llvm-cov to measure")
        print("fuzz %s: %s inputs in %.0f s, nothing found; libFuzzer's count: %s edges, "
              "%s features (sanitizer checks included); %s code reached: %s; "
              "corpus %d inputs" % (options.target, runs[-1] if runs else "?", seconds,
                                    edges[-1] if edges else "?",
                                    features[-1] if features else "?", target["what"], reached,
                                    len(os.listdir(corpus))))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
