"""Builds the console's input fuzz target with clang's libFuzzer (and
AddressSanitizer and UndefinedBehaviorSanitizer) and runs it from the seed
corpus for a bounded time. Prints the executions, the coverage reached in
the program's own line input code, and any failing input, which is kept.

Usage: run_fuzz.py [--seconds N] [--corpus DIR] [--jobs N] [--build DIR]
  --corpus  a folder that keeps and grows the corpus between runs (by
            default a fresh temporary one, seeded from tests/fuzz/seeds)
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
# The editor's own sources; the target plays the terminal.
SOURCES = ["src/line_input.cpp", "src/line_input_posix.cpp", "tests/fuzz/console_input_fuzz.cpp"]
# Enough for a line past the 254-byte limit, with pauses and edits.
MAX_LENGTH = 1200


def build(folder):
    compiler = shutil.which("clang++")
    if compiler is None:
        print("skipped: clang++ is not installed")
        sys.exit(SKIPPED)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "console_input_fuzz")
    command = [compiler, "-std=c++17", "-g", "-O1", "-Wall", "-Wextra",
               "-fsanitize=fuzzer,address,undefined", "-fno-sanitize-recover=all",
               "-I" + os.path.join(SOURCE, "src"), "-o", target]
    command += [os.path.join(SOURCE, s) for s in SOURCES]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        output = done.stdout.decode(errors="replace")
        if "libclang_rt.fuzzer" in output:
            print("skipped: clang's libFuzzer runtime (libclang-rt-14-dev) is missing")
            sys.exit(SKIPPED)
        sys.exit("building the fuzz target failed:\n" + output)
    return target


def tool(name):
    """An LLVM tool of the clang in use, by its plain or versioned name."""
    for candidate in (name, name + "-14"):
        if shutil.which(candidate):
            return candidate
    return None


def program_coverage(folder, corpus):
    """Lines and branches of the program's line input code that the corpus
    reaches, by clang's source-based coverage: one pass over the corpus with
    a build that counts. None when llvm-profdata or llvm-cov is missing."""
    profdata, cov = tool("llvm-profdata"), tool("llvm-cov")
    if profdata is None or cov is None:
        return None
    counting = os.path.join(folder, "console_input_coverage")
    subprocess.run([shutil.which("clang++"), "-std=c++17", "-O1", "-fsanitize=fuzzer",
                    "-fprofile-instr-generate", "-fcoverage-mapping",
                    "-I" + os.path.join(SOURCE, "src"), "-o", counting]
                   + [os.path.join(SOURCE, s) for s in SOURCES], check=True)
    raw = os.path.join(folder, "coverage.profraw")
    merged = os.path.join(folder, "coverage.profdata")
    subprocess.run([counting, "-runs=0", corpus], env=dict(os.environ, LLVM_PROFILE_FILE=raw),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run([profdata, "merge", "-sparse", raw, "-o", merged], check=True)
    report = subprocess.run([cov, "report", counting, "-instr-profile=" + merged]
                            + [os.path.join(SOURCE, s) for s in SOURCES[:2]],
                            stdout=subprocess.PIPE, check=True).stdout.decode()
    total = [line.split() for line in report.splitlines() if line.startswith("TOTAL")][0]
    # TOTAL, then regions, missed, cover for regions, functions, lines, branches.
    lines, lines_missed = int(total[7]), int(total[8])
    branches, branches_missed = int(total[10]), int(total[11])
    return "%d of %d lines, %d of %d branches" % (lines - lines_missed, lines,
                                                   branches - branches_missed, branches)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--corpus")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "fuzz"))
    options = parser.parse_args()

    target = build(options.build)
    scratch = tempfile.mkdtemp(prefix="scanlog-fuzz-")
    try:
        corpus = options.corpus or os.path.join(scratch, "corpus")
        os.makedirs(corpus, exist_ok=True)
        found = os.path.join(options.build, "found")
        os.makedirs(found, exist_ok=True)
        command = [target, corpus, os.path.join(HERE, "seeds"),
                   "-max_total_time=%d" % options.seconds, "-max_len=%d" % MAX_LENGTH,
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
                print("again: %s %s" % (target, inputs[-1]))
            print("fuzz: the target failed after %.0f s" % seconds)
            return 1

        runs = re.findall(r"stat::number_of_executed_units: (\d+)", output)
        if not runs:
            # -fork reports no final stats; its last status line has the count.
            runs = re.findall(r"^#(\d+):?\s", output, re.M)
        features = re.findall(r"\bft: (\d+)", output)
        edges = re.findall(r"\bcov: (\d+)", output)
        reached = program_coverage(options.build, corpus) or "no llvm-cov to measure"
        print("fuzz: %s inputs in %.0f s, nothing found; libFuzzer's count: %s edges, "
              "%s features (sanitizer checks included); line input code reached: %s; "
              "corpus %d inputs" % (runs[-1] if runs else "?", seconds,
                                    edges[-1] if edges else "?",
                                    features[-1] if features else "?", reached,
                                    len(os.listdir(corpus))))
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
