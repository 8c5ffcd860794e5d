"""Builds the fuzz targets with clang's libFuzzer (and AddressSanitizer and
UndefinedBehaviorSanitizer) in the fuzz preset's folder and runs one from
its seed corpus for a bounded time. Prints the executions, the coverage
reached in the program's own code under test, and any failing input, which
is kept.

Usage: run_fuzz.py [--target NAME] [--seconds N] [--corpus DIR] [--jobs N]
                   [--build DIR] [--preset NAME] [--build-only]
  --target      console_input (the default): the console's line input;
                day_file: the day file's write path and its own lines
  --corpus      a folder that keeps and grows the corpus between runs (by
                default a fresh temporary one, seeded from the target's seeds)
  --jobs        fuzzing processes side by side (libFuzzer's -fork)
  --build       the fuzz build's folder (build/fuzz); the coverage build is
                the folder of the same name with -coverage
  --preset      configure the fuzz build with this preset (fuzz, ci-fuzz)
                first; by default a folder is configured only when new
  --build-only  build both targets, in both builds, and run nothing"""
import argparse
import glob
import json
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
# Per target: what its coverage figure is of, the seeds, the input length
# and the program's files it links but does not test (their coverage is
# left out of the figure). CMake builds the targets (tests/fuzz/CMakeLists.txt).
TARGETS = {
    # The editor's own sources; the target plays the terminal. Enough for a
    # line past the 254-byte limit, with pauses and edits.
    "console_input": dict(what="line input", seeds="seeds", max_length=1200, untested=[]),
    # The day file code with the recording console; the target plays the
    # clock. Some hundred steps, past the 256 kept lines.
    "day_file": dict(what="day file", seeds="day_file_seeds", max_length=2000,
                     untested=["src/clock_fields.cpp"]),
}


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIPPED)


def build(folder, preset, configure):
    """Configures `folder` with `preset` when asked or when it is new, and
    builds both targets there. Skips when clang or its libFuzzer runtime is
    missing; any other failure ends the run."""
    if shutil.which("clang++") is None:
        skip("clang++ is not installed")
    if configure or not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        done = subprocess.run(["cmake", "--preset", preset, "-B", folder], cwd=SOURCE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = done.stdout.decode(errors="replace")
        if done.returncode != 0:
            if "libFuzzer runtime is missing" in output:
                skip("clang's libFuzzer runtime (libclang-rt-14-dev) is missing")
            sys.exit("configuring the fuzz build failed:\n" + output)
    done = subprocess.run(["cmake", "--build", folder, "-j", str(os.cpu_count() or 1),
                           "--target"] + [name + "_fuzz" for name in sorted(TARGETS)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit("building the fuzz targets failed:\n" + done.stdout.decode(errors="replace"))


def tool(name):
    """An LLVM tool of the clang in use, by its plain or versioned name."""
    for candidate in (name, name + "-14"):
        if shutil.which(candidate):
            return candidate
    return None


def program_coverage(folder, name, target, corpus):
    """Lines and branches of the program's code under test that the corpus
    reaches, by clang's source-based coverage: one pass over the corpus with
    the coverage build's target. None when llvm-profdata or llvm-cov is
    missing."""
    profdata, cov = tool("llvm-profdata"), tool("llvm-cov")
    if profdata is None or cov is None:
        return None
    counting = os.path.join(folder, name + "_fuzz")
    raw = os.path.join(folder, name + "_coverage.profraw")
    merged = os.path.join(folder, name + "_coverage.profdata")
    subprocess.run([counting, "-runs=0", corpus], env=dict(os.environ, LLVM_PROFILE_FILE=raw),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run([profdata, "merge", "-sparse", raw, "-o", merged], check=True)
    report = json.loads(subprocess.run([cov, "export", "-summary-only", counting,
                                        "-instr-profile=" + merged],
                                       stdout=subprocess.PIPE, check=True).stdout)
    # The program's own source files the target links, but for those it
    # only borrows; headers and the harness are not counted. clang names a
    # file by the path it was compiled by, so only the name is compared.
    files = {}
    for entry in report["data"][0]["files"]:
        folder, name = os.path.split(os.path.normpath(entry["filename"]))
        source = "src/" + name
        if (os.path.basename(folder) == "src" and name.endswith(".cpp")
                and os.path.exists(os.path.join(SOURCE, source))
                and source not in target["untested"]):
            files.setdefault(source, entry["summary"])
    lines = sum(summary["lines"]["count"] for summary in files.values())
    lines_reached = sum(summary["lines"]["covered"] for summary in files.values())
    branches = sum(summary["branches"]["count"] for summary in files.values())
    branches_reached = sum(summary["branches"]["covered"] for summary in files.values())
    return "%d of %d lines, %d of %d branches" % (lines_reached, lines, branches_reached,
                                                   branches)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=sorted(TARGETS), default="console_input")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--corpus")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "fuzz"))
    parser.add_argument("--preset")
    parser.add_argument("--build-only", action="store_true")
    options = parser.parse_args()

    coverage_build = options.build.rstrip("/") + "-coverage"
    build(options.build, options.preset or "fuzz", options.preset is not None)
    measured = tool("llvm-profdata") and tool("llvm-cov")
    if measured or options.build_only:
        build(coverage_build, "fuzz-coverage", False)
    if options.build_only:
        return 0

    target = TARGETS[options.target]
    program = os.path.join(options.build, options.target + "_fuzz")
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
        reached = (program_coverage(coverage_build, options.target, target, corpus)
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
