#!/bin/bash
# Installs what the build and the tests need (as root), checks the layout,
# builds the POSIX and the Windows program with every warning an error and
# runs every test of both, the sanitized build's, the checks of the whole
# program, the fuzz targets and clang-tidy.
#
# Usage: test-all.sh [STAGE...]   (by default all, in this order)
#   packages format native asan checks fuzz windows tidy
#
# Where everything was installed (as root, which installs it: the CI
# machine), a case skipped for want of something is a failure, so that the
# run cannot pass with a case that never ran. Elsewhere the run goes on and
# lists at its end what it skipped. SCANLOG_ALL_INSTALLED=1 or 0 says which
# for any user.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${*:-packages format native asan checks fuzz windows tidy}
for stage in $stages; do
  case $stage in
    packages | format | native | asan | checks | fuzz | windows | tidy) ;;
    *) echo "test-all.sh: no stage $stage" >&2; exit 2 ;;
  esac
done
wanted() { [[ " $stages " == *" $1 "* ]]; }

if [ "$(id -u)" -eq 0 ]; then
  : "${SCANLOG_ALL_INSTALLED:=1}"
else
  : "${SCANLOG_ALL_INSTALLED:=0}"
fi
jobs=$(nproc)

# Each stage's time, so that a slow one shows in the log.
stage_started=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}

# What was skipped, one "case: reason" a line.
skips=$(mktemp)
trap 'rm -f "$skips"' EXIT
note_skipped() {
  [ -n "$1" ] || return 0
  echo "$1" >>"$skips"
  if [ "$SCANLOG_ALL_INSTALLED" = 1 ]; then
    echo "skipped, though everything the tests use was installed:"
    echo "$1"
    exit 1
  fi
}

# A suite of one build; each case that skipped, whole or in part, prints
# why, which the ctest log keeps.
suite() {
  ctest --preset "$1" -j "$jobs"
  note_skipped "$(python3 scripts/skipped_cases.py "build/$1")"
}

# A check of the whole program. Status 77: the machine lacks a tool, which
# the check names on a line starting "skipped:".
check() {
  local output status=0
  output=$(mktemp)
  "$@" 2>&1 | tee "$output" || status=${PIPESTATUS[0]}
  if [ "$status" -eq 77 ]; then
    note_skipped "$*: $(grep -m1 '^skipped:' "$output" || echo skipped)"
    status=0
  fi
  rm -f "$output"
  return "$status"
}

if wanted packages && [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq $(grep -v '^#' scripts/packages.txt) >/dev/null
  # diffoscope only explains a difference the reproducibility check found;
  # the hundreds of tools it recommends are not needed for that.
  apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
  stage_done "packages"
fi

if wanted format; then
  check scripts/check-format.sh
  stage_done "format"
fi

if wanted native; then
  cmake --preset ci-native
  cmake --build --preset native -j "$jobs"
  suite native
  stage_done "native build and tests"
fi

# The same suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
if wanted asan; then
  cmake --preset ci-asan
  cmake --build --preset asan -j "$jobs"
  suite asan
  stage_done "sanitized build and tests"
fi

# Checks of the whole program: two builds of the commit give the same
# programs and packages, and lintian passes the .deb.
if wanted checks; then
  check python3 -u tests/checks/reproducible.py
  stage_done "reproducible builds"
  check python3 -u tests/checks/lintian_check.py build/native
  stage_done "lintian"
fi

# The fuzz targets built with clang in a preset of their own, where a
# compile break stops the run; then a minute of libFuzzer on the console's
# input side, from the seeds kept in tests/fuzz, and 45 s on the day file's
# write path (with the coverage pass, a minute); a longer run by hand is in
# doc/developers.md.
if wanted fuzz; then
  check python3 -u tests/fuzz/run_fuzz.py --preset ci-fuzz --build-only
  check python3 -u tests/fuzz/run_fuzz.py --seconds 60
  check python3 -u tests/fuzz/run_fuzz.py --target day_file --seconds 45
  stage_done "fuzzing"
fi

if wanted windows; then
  cmake --preset ci-windows
  cmake --build --preset windows -j "$jobs"
  suite windows
  stage_done "windows build and tests"
fi

# Last, when every build has written its compile commands.
if wanted tidy; then
  check python3 -u scripts/check-tidy.py
  stage_done "clang-tidy"
fi

if [ -s "$skips" ]; then
  echo "== skipped, for want of what the case names (as root, test-all.sh installs it):"
  sed 's/^/   /' "$skips"
fi
