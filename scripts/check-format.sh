#!/bin/bash
# Checks that the C and C++ sources are laid out as .clang-format says and
# shows what would change; --fix lays them out so. Exits 77 when
# clang-format is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$format" ]; then
  echo "skipped: clang-format is not installed (Debian's clang-format)"
  exit 77
fi
mapfile -t files < <(find src tests bench \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)

if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
changed=0
for file in "${files[@]}"; do
  if ! "$format" "$file" | diff -u --label "$file" --label "$file (clang-format)" "$file" -; then
    changed=$((changed + 1))
  fi
done
if [ "$changed" -gt 0 ]; then
  echo "format: $changed of ${#files[@]} files are not laid out as .clang-format says;" \
    "scripts/check-format.sh --fix lays them out"
  exit 1
fi
echo "format: all ${#files[@]} files as .clang-format says"
