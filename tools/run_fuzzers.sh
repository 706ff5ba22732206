#!/bin/sh
# Runs every fuzz target in a build folder for the given number of seconds,
# each seeded from its corpus under fuzz/corpus/<target>.
set -eu
dir=$1 seconds=$2
found=0
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work.crash-" \
    "$work" >"$work.log" 2>&1 || { tail -n 60 "$work.log"; rm -rf "$work"; exit 1; }
  rm -rf "$work" "$work.log"
done
[ "$found" = 1 ] || echo "fuzz: no targets built"
