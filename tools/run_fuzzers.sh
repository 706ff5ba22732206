#!/bin/sh
# Runs every fuzz target in a build folder for the given number of seconds,
# each seeded from its corpus under fuzz/corpus/<target>. When a target
# fails, its output ends the run, followed by the target's name and the
# input that made it fail (kept, so that running the target on it reproduces
# the failure), and the exit status is 1.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
dir=$1 seconds=$2
found=0
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  found_dir=$(mktemp -d "${TMPDIR:-/tmp}/$name-failure.XXXXXX")
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$found_dir/" \
    "$work" >"$found_dir/log" 2>&1; then
    tail -n 60 "$found_dir/log"
    rm -rf "$work"
    inputs=$(find "$found_dir" -type f ! -name log ! -name 'slow-unit-*' | sort)
    echo "fuzz: $name failed; its whole output is in $found_dir/log" >&2
    if [ -n "$inputs" ]; then
      for input in $inputs; do echo "fuzz: $name: reproduce with $target $input" >&2; done
    else
      echo "fuzz: $name: it left no input that reproduces the failure" >&2
    fi
    exit 1
  fi
  rm -rf "$work" "$found_dir"
done
[ "$found" = 1 ] || echo "fuzz: no targets built"
