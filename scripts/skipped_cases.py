"""Lists the cases of the last ctest run in a build folder that were skipped,
whole (exit status 77) or in part (a script that runs several cases and
skips some), one line each: the test, then the reason it printed.

Usage: skipped_cases.py BUILD_FOLDER

Every harness prints its reason on a line of its own that starts with
"SKIP" or "skipped:" (GoogleTest: "[  SKIPPED ]"); ctest keeps each test's
output in Testing/Temporary/LastTest.log, passed and skipped ones included.
A case skipped because the local date changed while it ran is not listed:
no package brings that back, and the next run has it."""
import os
import re
import sys

TEST_STARTS = re.compile(r"^\d+/\d+ Testing: (.+)$")
OUTPUT_ENDS = "<end of output>"
SKIP_LINE = re.compile(r"^\s*(SKIP\b|skipped:|\[  SKIPPED \])")
NOT_A_TOOL = re.compile(r"date changed")


def skipped(log):
    """(test, reason) for every skip line in the log's test outputs."""
    found = []
    test = None
    with open(log, errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            started = TEST_STARTS.match(line)
            if started:
                test = started.group(1)
            elif line == OUTPUT_ENDS:
                test = None
            elif test and SKIP_LINE.match(line) and not NOT_A_TOOL.search(line):
                found.append((test, line.strip()))
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    log = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(log):
        sys.exit("no ctest run in %s" % sys.argv[1])
    for test, reason in skipped(log):
        print("%s: %s" % (test, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main())
