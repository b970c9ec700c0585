#!/usr/bin/env bash
# Runs every benchmark program of a build; they print their own figures.
set -euo pipefail
dir=${1:-build}
while IFS= read -r b; do
  echo "== $(basename "$b")"
  "$b"
done < <(find "$dir/bench" -type f -executable -name 'bench_*' 2>/dev/null | sort)
