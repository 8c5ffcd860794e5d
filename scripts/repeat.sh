#!/bin/bash
# Runs chosen test cases or stages of test-all.sh again and again, on a
# given set of cores and beside a given CPU load, keeps each failed run's
# evidence and ends with a table: case, runs, failures. What a change must
# pass before it is called done; see doc/developers.md.
#
# Usage: repeat.sh [-n RUNS] [-c CORES] [-l LOAD] [-p PRESET] [-j JOBS] [-o FOLDER] WHAT...
#   WHAT     a ctest selection (-R) in PRESET's build, or stage:NAME for one
#            stage of test-all.sh (stage:native, stage:windows, ...)
#   -n RUNS  runs of each WHAT (10)
#   -c CORES the processors it runs on: a count (the first ones) or taskset's
#            list (13,14); all by default
#   -l LOAD  stress-ng --cpu LOAD beside it for the whole repeat (0: none)
#   -p PRESET ctest's preset for the selections (native; quick takes its own
#            label filter)
#   -j JOBS  ctest's parallel jobs (1)
#   -o FOLDER where the failed runs' evidence goes (build/repeat/DATE)
#
# The build is not made here: build the preset first. Status 1 when any run
# failed.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=10 cores="" load=0 preset=native jobs=1 out=""
while getopts "n:c:l:p:j:o:" option; do
  case $option in
    n) runs=$OPTARG ;;
    c) cores=$OPTARG ;;
    l) load=$OPTARG ;;
    p) preset=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  sed -n '2,21p' "$0" >&2
  exit 2
fi
out=${out:-build/repeat/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

pin=()
if [ -n "$cores" ]; then
  case $cores in
    *[,-]*) pin=(taskset -c "$cores") ;;
    *) pin=(taskset -c "0-$((cores - 1))") ;;
  esac
fi

stress=""
stop_load() {
  # stress-ng ends its workers when it is told to end.
  if [ -n "$stress" ]; then
    kill "$stress" 2>/dev/null
    wait "$stress" 2>/dev/null
  fi
}
trap stop_load EXIT
if [ "$load" -gt 0 ]; then
  stress-ng --cpu "$load" --quiet &
  stress=$!
fi

# One line per case and run: "name passed|failed".
results="$out/results"
: >"$results"

# A fault case says "evidence in FOLDER" when it kept one.
keep_evidence() {
  local log=$1 kept=$2 folder
  mkdir -p "$kept"
  cp "$log" "$kept/output.log"
  grep -ho 'evidence in [^ ]*' "$log" | sed 's/^evidence in //' | sort -u |
    while read -r folder; do
      [ -d "$folder" ] && cp -a "$folder" "$kept/" 2>/dev/null
    done
}

# Each case ctest ran, as passed, failed or skipped: its lines read
# "  3/12 Test  #7: e2e.test_pipe ....   Passed    1.2 sec".
record_ctest() {
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[ *]*\([A-Za-z]*\).*/\1 \2/p' "$1" |
    while read -r name result; do
      case $result in
        Passed) echo "$name passed" ;;
        Skipped) ;;
        *) echo "$name failed" ;;
      esac
    done >>"$results"
}

run_one() {
  local what=$1 run=$2 log status
  log=$(mktemp)
  case $what in
    stage:*)
      "${pin[@]}" scripts/test-all.sh "${what#stage:}" >"$log" 2>&1
      status=$?
      echo "$what $([ $status -eq 0 ] && echo passed || echo failed)" >>"$results"
      [ $status -eq 0 ] || cp build/"${what#stage:}"/Testing/Temporary/LastTest.log \
        "$log.LastTest.log" 2>/dev/null ;;
    *)
      "${pin[@]}" ctest --preset "$preset" -j "$jobs" --output-on-failure -R "$what" \
        >"$log" 2>&1
      status=$?
      record_ctest "$log"
      grep -q '^ *[0-9]*/[0-9]* Test' "$log" || echo "no case matches $what" ;;
  esac
  if [ $status -ne 0 ]; then
    local kept="$out/$(echo "$what" | tr -c 'A-Za-z0-9_\n-' _)/run-$run"
    keep_evidence "$log" "$kept"
    [ -f "$log.LastTest.log" ] && mv "$log.LastTest.log" "$kept/"
    echo "run $run of $what failed: $kept"
  fi
  rm -f "$log"
}

echo "repeat: $runs runs of $*, cores ${cores:-all}, load ${load}, evidence in $out"
for what in "$@"; do
  for run in $(seq 1 "$runs"); do
    run_one "$what" "$run"
  done
done

printf '%-60s %5s %9s\n' case runs failures
sort "$results" | awk '
  { runs[$1]++; if ($2 == "failed") failures[$1]++ }
  END { for (name in runs) printf "%-60s %5d %9d\n", name, runs[name], failures[name] + 0 }' |
  sort
! grep -q ' failed$' "$results"
