#!/bin/sh
# run_fuzzers.sh against stand-in targets that behave as libFuzzer does: one
# passes, one fails writing its input under -artifact_prefix, one fails
# without writing any.
set -u
script=$(cd "$(dirname "$0")" && pwd)/run_fuzzers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

target() {  # name, shell body run with the artifact prefix in $prefix
  mkdir -p "$tmp/$1"
  printf '#!/bin/sh\nfor a; do case $a in -artifact_prefix=*) prefix=${a#*=};; esac; done\n%s\n' "$2" \
    >"$tmp/$1/fuzz_$1"
  chmod +x "$tmp/$1/fuzz_$1"
}
target pass 'exit 0'
target crash 'printf "\377boom" >"${prefix}crash-5eed"; echo "==1==ERROR: AddressSanitizer: SEGV"; exit 1'
target silent 'echo "killed"; exit 1'

cd "$tmp" || exit 1
if ! sh "$script" "$tmp/pass" 1 >out 2>err; then fail "a passing target fails the run: $(cat err)"; fi

sh "$script" "$tmp/crash" 1 >out 2>err
[ $? -eq 1 ] || fail "a crashing target does not fail the run with 1"
grep -q "SEGV" out || fail "the target's output is not shown"
input=$(sed -n "s|^fuzz: fuzz_crash: reproduce with $tmp/crash/fuzz_crash ||p" err)
[ -n "$input" ] || fail "no reproducer named: $(cat err)"
[ -n "$input" ] && [ "$(cat "$input" 2>/dev/null)" = "$(printf '\377boom')" ] ||
  fail "the named reproducer \"$input\" is not the crashing input"
log=$(sed -n 's|^fuzz: fuzz_crash failed; its whole output is in ||p' err)
grep -q "SEGV" "$log" 2>/dev/null || fail "the log \"$log\" is not kept"
[ -n "$input" ] && rm -rf "$(dirname "$input")"

sh "$script" "$tmp/silent" 1 >out 2>err
[ $? -eq 1 ] || fail "a target failing without an input does not fail the run with 1"
grep -q "fuzz_silent: it left no input" err || fail "a failure without an input is not told: $(cat err)"
log=$(sed -n 's|^fuzz: fuzz_silent failed; its whole output is in ||p' err)
[ -n "$log" ] && rm -rf "$(dirname "$log")"

sh "$script" >out 2>err
[ $? -eq 2 ] && grep -q usage err || fail "missing arguments are not refused with a usage line"

[ "$failures" -eq 0 ] && echo "run_fuzzers_test: ok"
[ "$failures" -eq 0 ]
