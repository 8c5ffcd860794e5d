"""Runs clang-tidy with the checks of .clang-tidy over the program's own
sources (src/ and tests/, GoogleTest left out) in the compile commands of
each build, every file once, and prints each finding once.

Usage: check-tidy.py [BUILD_FOLDER...]
  by default build/native, build/windows and build/fuzz, those that were
  configured. Exits 1 on a finding, 77 when clang-tidy is not installed."""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OWN = re.compile(re.escape(SOURCE) + r"/(src|tests)/")
FINDING = re.compile(r"^(/\S+:\d+:\d+: (warning|error): .*)$", re.M)


def clang_tidy():
    for name in ("clang-tidy", "clang-tidy-14"):
        if shutil.which(name):
            return name
    return None


def cross_arguments(compiler):
    """What clang needs to read a mingw-w64 build: its target, and the C++
    headers of the cross compiler, which clang does not find on Debian by
    itself. Nothing for the machine's own compiler."""
    name = os.path.basename(compiler)
    if "mingw32" not in name:
        return []
    arguments = ["--extra-arg-before=--target=" + name.split("-g++")[0].split("-gcc")[0]]
    probe = subprocess.run([compiler, "-E", "-x", "c++", "-", "-v"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for line in probe.stderr.decode(errors="replace").splitlines():
        folder = line.strip()
        if "/c++" in folder and os.path.isdir(folder):
            arguments.append("--extra-arg=-isystem" + os.path.normpath(folder))
    return arguments


def own_files(folder):
    """(source file, extra arguments) for the build's own files."""
    with open(os.path.join(folder, "compile_commands.json")) as f:
        commands = json.load(f)
    files = []
    for command in commands:
        if OWN.match(command["file"]):
            compiler = (command.get("arguments") or command["command"].split())[0]
            files.append((command["file"], cross_arguments(compiler)))
    return files


def check(tool, folder, file, extra):
    # The build's own -Werror would turn the compiler's warnings into
    # findings; the compilers report those themselves.
    done = subprocess.run([tool, "-p", folder, "--quiet", "--extra-arg=-Wno-error",
                           "--warnings-as-errors=*", "--header-filter=" + OWN.pattern]
                          + extra + [file],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.stdout.decode(errors="replace")


def main():
    tool = clang_tidy()
    if tool is None:
        print("skipped: clang-tidy is not installed (Debian's clang-tidy)")
        return 77
    folders = sys.argv[1:] or [os.path.join(SOURCE, "build", name)
                               for name in ("native", "windows", "fuzz")]
    work = {}
    for folder in folders:
        if not os.path.exists(os.path.join(folder, "compile_commands.json")):
            if sys.argv[1:]:
                sys.exit("no compile_commands.json in %s: configure it first" % folder)
            continue
        for file, extra in own_files(folder):
            work.setdefault(file, (folder, extra))
    if not work:
        sys.exit("no build is configured: cmake --preset native first")

    findings = {}
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        outputs = pool.map(lambda item: check(tool, item[1][0], item[0], item[1][1]),
                           sorted(work.items()))
        for output in outputs:
            for finding in FINDING.findall(output):
                findings.setdefault(finding[0], output)
    for finding in sorted(findings):
        print(finding)
    files = {finding.split(":")[0] for finding in findings}
    if findings:
        print("tidy: %d findings in %d files (of %d)" % (len(findings), len(files), len(work)))
        return 1
    print("tidy: %d files, nothing found" % len(work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
