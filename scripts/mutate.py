#!/usr/bin/env python3
"""Mutation run: each mutant of the table below, one at a time, in a copy of
the tree, built and tried against the quick preset's tests (its label
filter, read from CMakePresets.json). A mutant that no test fails survived: a fault the tests would
let through, unless it changes nothing anyone can see (say why in the
table's comment).

Usage: scripts/mutate.py [--file PATH] [--what TEXT] [--tests REGEX] [--jobs N] [--keep]

--file takes the mutants of one source file, --what those whose
description holds TEXT (given again for more); --tests passes ctest a -R
selection instead of all fast tests. Tests that fail on the unmutated copy
are named and left out of the judging.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (file, what the mutant does, original text, mutant text); each original
# occurs exactly once in its file.
MUTANTS = [
    ("src/day_file_posix.cpp", "the lock is tried again whenever errno is EINTR",
     "while (locked != 0 && errno == EINTR);", "while (errno == EINTR);"),
    ("src/day_file_posix.cpp", "the day file moved above 2 keeps its standard number too",
     "    close(fd);\n    return moved;", "    return moved;"),
    ("src/day_file_posix.cpp", "the day file is never closed",
     "    close(SOUBOR);\n    SOUBOR = -1;", "    SOUBOR = -1;"),
    ("src/day_file_posix.cpp", "a file refused after its open stays open",
     "    if (result != OPENED) {\n        close(fd);", "    if (result != OPENED) {"),
    ("src/day_file_posix.cpp", "a look at something not a file leaves it open",
     "    if (!RegularFile(fd, &status)) {\n        close(fd);", "    if (!RegularFile(fd, &status)) {"),
    ("src/day_file_posix.cpp", "without statx every entry fails",
     "if (errno != ENOSYS || fstat(SOUBOR, &plain) != 0) return Failed(\"size\");",
     "return Failed(\"size\");"),
    ("src/day_file_posix.cpp", "the lock's description is what the stack held",
     "    memset(&lock, 0, sizeof lock);\n", ""),
    ("src/day_file_posix.cpp", "a failed read is taken for a whole one",
     "            Failed(\"read\");\n            return -1;", "            Failed(\"read\");\n            return count;"),
    ("src/day_file_posix.cpp", "a read cut short by a signal fails",
     "        if (got < 0 && errno == EINTR) continue;\n        if (got < 0) {",
     "        if (got < 0) {"),
    ("src/day_file_posix.cpp", "a write cut short by a signal fails",
     "        if (written < 0 && errno == EINTR) continue;\n", ""),
    ("src/day_file_posix.cpp", "a new file's folder is not flushed",
     "return !created || FlushFolder();", "return true;"),
    ("src/day_file_posix.cpp", "a folder that cannot be flushed fails every new file",
     "fsync(folder) == 0 || errno == EINVAL ||", "fsync(folder) == 0 ||"),
    ("src/day_file_posix.cpp", "a symbolic link in the file's place is followed",
     "O_RDWR | O_NOFOLLOW |", "O_RDWR |"),
    ("src/day_file_posix.cpp", "a share whose locks stay on the client is taken",
     "    if (kind == CIFS) return !HasOption(line, \"nobrl\");",
     "    if (kind == CIFS) return true;"),
    # A power cut after the failure would bring the entry back: the order
    # of the calls shows it.
    ("src/day_file_posix.cpp", "the cut-back is not flushed",
     "    return fsync(SOUBOR) == 0 || Failed(\"flush\");", "    return true;"),
    ("src/day_file.cpp", "a failed read before the zeros' cut is ignored",
     "    if (ReadDayFile(from, day.scratch, count) != count) return false;",
     "    ReadDayFile(from, day.scratch, count);"),
    ("src/checked_append.cpp", "the read-back is not compared",
     "    return ReadDayFile(append.offset, found, append.count) == append.count &&\n"
     "           memcmp(found, append.bytes, (size_t)append.count) == 0;",
     "    return ReadDayFile(append.offset, found, append.count) >= 0;"),
    ("src/checked_append.cpp", "a short read in the take-back is taken for a failed one",
     "    if (got < 0) return UNREAD;", "    if (got < 0 || got < append.count) return UNREAD;"),
    ("src/checked_append.cpp", "a torn write with another line after it is never settled",
     "if (taken_back == UNREAD ||", "if (taken_back != TAKEN_BACK ||"),
    ("src/checked_append.cpp", "a part of a write closed by another station's line end is gone",
     "if (ours < compared) return PartSealed(found, got, ours) ? SEALED : TAKEN_BACK;",
     "if (ours < compared) return TAKEN_BACK;"),
    ("src/capture.cpp", "a torn part that stands is told on no screen",
     "    if (!report.torn_left) return;\n", "    return;\n"),
    ("src/capture.cpp", "a quiet look that finds an unsure write stored does not say so",
     "if (report.written_again == 0 && !report.stored_late && !report.went_over",
     "if (report.written_again == 0 && report.stored_late && !report.went_over"),
    ("src/day_file.cpp", "an entry is written while its unsure write cannot be settled",
     "(!SettleUnsure(day, size, now, report) || !DayFileSize(&size))",
     "(!(SettleUnsure(day, size, now, report) || true) || !DayFileSize(&size))"),
    ("src/day_file.h", "a held file is waited for twice as long",
     "const int BUSY_WAIT_MS = 250;", "const int BUSY_WAIT_MS = 500;"),
    ("src/day_file.h", "a held file is tried every millisecond",
     "const int BUSY_RETRY_MS = 2;", "const int BUSY_RETRY_MS = 1;"),
    ("src/day_file_posix.cpp", "a new file is not writable by the group whatever the umask",
     "open(path, flags, 0666)", "open(path, flags, 0644)"),
    ("src/day_file_posix.cpp", "every share is refused",
     "    if (line == nullptr) return false;", "    if (line == nullptr || true) return false;"),
    ("src/day_file_posix.cpp", "an NFS mount with local locks is taken",
     "return !HasOption(line, \"local_lock=posix\") && !HasOption(line, \"local_lock=all\");",
     "return true;"),
    ("src/console_posix.cpp", "an ending signal is never held",
     "void HoldEndingSignals(bool held) { ENDING_HELD = held; }",
     "void HoldEndingSignals(bool held) { ENDING_HELD = false && held; }"),
    ("src/console_posix.cpp", "Ctrl+S freezes the station",
     "INPCK | ISTRIP | IXON);", "INPCK | ISTRIP);"),
    ("src/capture.cpp", "an ending signal is not held while the station looks after lines",
     "HoldEndingSignals(NextLookMs(capture.day) != NO_LOOK_DUE);", "HoldEndingSignals(false);"),
    ("src/terminal_editor_posix.cpp", "the end of the keys is read as a key",
     "        if (byte < 0) return NO_MORE_INPUT;\n", ""),
    ("src/line_input.cpp", "a piped line's last character is read past its end",
     "CharacterAt(bytes + at, count - at)", "CharacterAt(bytes + at, count + at)"),
    ("src/day_file.cpp", "a write that outlived its lock is not marked late",
     "    if (day.write_outlived_lock)\n", "    if (false)\n"),
    ("src/day_file.cpp", "an unsure write found standing is not marked late",
     "    MarkLateWrite(day.own, first);\n", ""),
    ("src/own_lines.cpp", "a late write's line standing where it went disproves a move",
     "            if (k >= late) continue;\n", ""),
    ("src/own_lines.cpp", "a late write's line may end past the file's end moved",
     "long long end = late < stop ? LineEnd(Own(own, late - 1)) : OwnLinesEnd(own);",
     "long long end = OwnLinesEnd(own);"),
    ("src/own_lines.cpp", "what stands nowhere before a late write's line is let go as edited",
     "        SettleUnfound(own, i, look, mending);\n        Moved(i, 0, look, mending, own);",
     "        Moved(i, 0, look, mending, own);"),
    ("src/own_lines.cpp", "late writes are told apart for ever",
     "        ForgetLateWrites(own);\n", ""),
]


def tree_files():
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                            stdout=subprocess.PIPE, check=True).stdout.decode()
    return [path for path in listed.split("\0") if path and os.path.isfile(os.path.join(ROOT, path))]


def copy_tree(target):
    for path in tree_files():
        os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, path), os.path.join(target, path))


def build(source, jobs):
    done = subprocess.run(["cmake", "--build", os.path.join(source, "build"), "-j%d" % jobs],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode == 0


def quick_labels():
    presets = json.load(open(os.path.join(ROOT, "CMakePresets.json")))["testPresets"]
    return next(p for p in presets if p["name"] == "quick")["filter"]["include"]["label"]


def failing_tests(source, jobs, selection, excluded, stop):
    """The names of the tests that failed."""
    command = ["ctest", "--test-dir", os.path.join(source, "build"), "-j%d" % jobs,
               "-L", quick_labels(), "--timeout", "300"]
    if selection:
        command += ["-R", selection]
    if excluded:
        command += ["-E", "^(%s)$" % "|".join(re.escape(name) for name in excluded)]
    if stop:
        command += ["--stop-on-failure"]
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode()
    failed = out.partition("The following tests FAILED:")[2].partition("Errors while running")[0]
    return re.findall(r"^\s*\d+ - (\S+) \(", failed, re.M)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", help="only the mutants of this file")
    parser.add_argument("--what", action="append", help="only mutants whose description holds this")
    parser.add_argument("--tests", help="a ctest -R selection")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--keep", action="store_true", help="keep the copy")
    options = parser.parse_args()
    mutants = [m for m in MUTANTS if options.file in (None, m[0]) and
               (not options.what or any(text in m[1] for text in options.what))]
    work = tempfile.mkdtemp(prefix="scanlog-mutants-")
    try:
        copy_tree(work)
        for path, what, original, _ in mutants:
            count = open(os.path.join(work, path)).read().count(original)
            if count != 1:
                sys.exit("%s: %r occurs %d times" % (path, what, count))
        subprocess.run(["cmake", "-S", work, "-B", os.path.join(work, "build"),
                        "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL, check=True)
        if not build(work, options.jobs):
            sys.exit("the unmutated copy does not build")
        excluded = failing_tests(work, options.jobs, options.tests, [], False)
        if excluded:
            print("failing without a mutant, left out: %s" % ", ".join(excluded))
        survived = []
        for path, what, original, mutant in mutants:
            file_path = os.path.join(work, path)
            text = open(file_path).read()
            with open(file_path, "w") as f:
                f.write(text.replace(original, mutant))
            if not build(work, options.jobs):
                verdict = "does not build"
            else:
                failed = failing_tests(work, options.jobs, options.tests, excluded, True)
                verdict = "killed by " + failed[0] if failed else "SURVIVED"
                if not failed:
                    survived.append(what)
            with open(file_path, "w") as f:
                f.write(text)
            print("%s: %s: %s" % (path, what, verdict), flush=True)
        print("%d mutants, %d survived" % (len(mutants), len(survived)))
        return 1 if survived else 0
    finally:
        if options.keep:
            print("the copy:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
