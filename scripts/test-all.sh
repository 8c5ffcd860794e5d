#!/bin/bash
# Installs what the build and the tests need (as root), builds the POSIX and
# the Windows program and runs every test of both.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's time, so that a slow one shows in the log.
stage_started=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq $(grep -v '^#' scripts/packages.txt) >/dev/null
  # diffoscope only explains a difference the reproducibility check found;
  # the hundreds of tools it recommends are not needed for that.
  apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
  stage_done "packages"
fi

jobs=$(nproc)
cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"
stage_done "native build and tests"

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
stage_done "sanitized build and tests"

# Checks of the whole program: two builds of the commit give the same
# programs and packages, lintian passes the .deb, and the fuzz target finds
# nothing. Status 77: the machine lacks a tool (the check says which), as
# with the tests.
check() { python3 "$@" || [ $? -eq 77 ]; }
check tests/checks/reproducible.py
stage_done "reproducible builds"
check tests/checks/lintian_check.py build/native
stage_done "lintian"
# A minute of libFuzzer on the console's input side, from the seeds kept in
# tests/fuzz, and 45 s on the day file's write path (with its build and
# coverage pass, a minute); a longer run by hand is in doc/developers.md.
check tests/fuzz/run_fuzz.py --seconds 60
check tests/fuzz/run_fuzz.py --target day_file --seconds 45
stage_done "fuzzing"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
stage_done "windows build and tests"
