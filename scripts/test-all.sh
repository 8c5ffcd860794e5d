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
# for any user. A stage that fails does not stop the others: the run ends
# with the list of what it skipped and of the stages that failed, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${*:-packages format native asan checks fuzz windows tidy}
for stage in $stages; do
  case $stage in
    packages | format | native | asan | checks | fuzz | windows | tidy) ;;
    *) echo "test-all.sh: no stage $stage" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  : "${SCANLOG_ALL_INSTALLED:=1}"
else
  : "${SCANLOG_ALL_INSTALLED:=0}"
fi
jobs=$(nproc)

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

# One target's build with every warning an error, and its suite. Each case
# that skipped, whole or in part, printed why, which the ctest log keeps.
build_and_test() {
  local status=0
  cmake --preset "ci-$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs" || status=$?
  note_skipped "$(python3 scripts/skipped_cases.py "build/$1")"
  return "$status"
}

install_packages() {
  if [ "$(id -u)" -ne 0 ]; then
    note_skipped "packages: nothing installed: apt-get needs root (scripts/packages.txt lists what the tests use)"
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq $(grep -v '^#' scripts/packages.txt) >/dev/null
  # diffoscope only explains a difference the reproducibility check found;
  # the hundreds of tools it recommends are not needed for that.
  apt-get install -y -qq --no-install-recommends diffoscope-minimal >/dev/null
}

run_stage() {
  case $1 in
    packages) install_packages ;;
    format) check scripts/check-format.sh ;;
    native) build_and_test native ;;
    # The same suite again under AddressSanitizer and
    # UndefinedBehaviorSanitizer.
    asan) build_and_test asan ;;
    # Checks of the whole program: two builds of the commit give the same
    # programs and packages, and lintian passes the .deb.
    checks)
      check python3 -u tests/checks/reproducible.py
      check python3 -u tests/checks/lintian_check.py build/native ;;
    # The fuzz targets built with clang in a preset of their own, where a
    # compile break stops the run; then a minute of libFuzzer on the
    # console's input side, from the seeds kept in tests/fuzz, and 45 s on
    # the day file's write path (with the coverage pass, a minute); a longer
    # run by hand is in doc/developers.md.
    fuzz)
      check python3 -u tests/fuzz/run_fuzz.py --preset ci-fuzz --build-only
      check python3 -u tests/fuzz/run_fuzz.py --seconds 60
      check python3 -u tests/fuzz/run_fuzz.py --target day_file --seconds 45 ;;
    windows) build_and_test windows ;;
    # Best last, when every build has written its compile commands.
    tidy) check python3 -u scripts/check-tidy.py ;;
  esac
}

failed=
for stage in $stages; do
  started=$SECONDS
  # In a subshell of its own, so that set -e still ends the stage at its
  # first failing command (a function called as a condition would not).
  set +e
  (
    set -e
    run_stage "$stage"
  )
  status=$?
  set -e
  result=
  if [ "$status" -ne 0 ]; then
    failed="$failed $stage"
    result=", failed (status $status)"
  fi
  # Each stage's time, so that a slow one shows in the log.
  echo "== $stage: $((SECONDS - started)) s$result"
done

if [ -s "$skips" ]; then
  echo "== skipped, for want of what the case names (as root, test-all.sh installs it):"
  sed 's/^/   /' "$skips"
fi
if [ -n "$failed" ]; then
  echo "== failed:$failed"
  exit 1
fi
