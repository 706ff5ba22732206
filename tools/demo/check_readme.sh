#!/bin/sh
# Runs the examples of the README's "Using the simulator" section as written,
# twice in a row (they must not depend on what an earlier run left), with the
# simulator of the build tree under test and a state folder of this run's own
# in place of /tmp/quna-example (so that two checks never share one).
# Usage: check_readme.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
sim=$2/bin/quna-sim
examples=$(awk '/^## Using the simulator/ { section = 1; next }
                /^## / { section = 0 }
                section && /^```/ { block = !block; if (!block) exit; next }
                section && block' "$source_dir/README.md")
if [ -z "$examples" ]; then
  echo "check_readme.sh: no examples in the README's \"Using the simulator\" section" >&2
  exit 1
fi
cd "$source_dir" || exit 1
state=$(mktemp -d /tmp/quna-readme-XXXXXX) || exit 1
trap 'rm -rf "$state"' EXIT
status=0
for run in 1 2; do
  echo "$examples" | while IFS= read -r line; do
    command=$(printf '%s\n' "$line" | sed "s|build/bin/quna-sim|$sim|g; s|/tmp/quna-example|$state/example|g")
    if ! output=$(sh -c "$command" 2>&1); then
      printf 'run %s: the README example failed: %s\n%s\n' "$run" "$line" "$output" >&2
      exit 1
    fi
  done || status=1
done
exit $status
