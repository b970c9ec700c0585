#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each.
set -euo pipefail
dir=${1:-build-fuzz}
secs=${2:-20}
found=0
while IFS= read -r f; do
  found=1
  name=$(basename "$f")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=""
  [ -d "tests/fuzz/seeds/$name" ] && seeds="tests/fuzz/seeds/$name"
  echo "fuzzing $name for ${secs}s"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=0 \
    "$corpus" $seeds >"$dir/$name.log" 2>&1 || { tail -50 "$dir/$name.log"; exit 1; }
done < <(find "$dir/tests/fuzz" -type f -executable -name 'fuzz_*' 2>/dev/null | sort)
[ "$found" = 1 ] || echo "no fuzz targets built"
