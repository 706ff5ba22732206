#!/bin/sh
# Runs every benchmark program of a build tree (<build>/bench/*_bench) and
# prints one table of ratios: each of our functions against its peer, both
# measured in the same run, repetitions shuffled together so that a change of
# machine load falls on both sides.
#
# Naming (see bench/bench.h): Subject/Implementation/Case, ours being "quna";
# an optional "goal" counter on our side is the lowest acceptable ratio.
# The ratio is peer time / our time, each the fastest of its repetitions:
# above 1 we are faster.
#
# Environment: BENCH_REPETITIONS (default 40), BENCH_MIN_TIME in seconds per
# repetition (default 0.01), BENCH_FILTER (a Google Benchmark regex),
# BENCH_PROGRAMS (names of the programs to run, default all). Many short
# repetitions rather than a few long ones: on a shared machine the fastest of
# them is more often one that nothing else disturbed.
#
# sha384_bench runs twice: against OpenSSL as it chooses (AVX2 where there
# is), and with OPENSSL_ia32cap masking AVX and AVX2, its path for a
# processor without them (the peer named "openssl-noavx").
#
# tools/run_bench.sh --speed <build dir>: the speed figures only (SHA-384 and
# the memory primitives, both forms, the time-stamp counter's cross-check,
# and what the load and store units give in bytes per cycle), with the load
# average before and after, in a few minutes;
# the whole output is kept in <build>/bench-results/speed.txt as well.
set -eu
usage="usage: tools/run_bench.sh [--speed] <build dir>"
case "${1:-}" in
  --help) echo "$usage"; exit 0 ;;
  --version) echo "run_bench.sh 2"; exit 0 ;;
esac
if [ "${1:-}" = --speed ]; then
  dir=${2:?$usage}
  for program in speed_cycles memory_floor; do
    [ -x "$dir/bench/$program" ] || { echo "bench: no $dir/bench/$program (configure with -DQUNA_BENCH=ON, build $program)" >&2; exit 1; }
  done
  speed=$dir/bench-results/speed.txt
  mkdir -p "$dir/bench-results"
  {
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors), $(date -u '+%Y-%m-%d %H:%M UTC')"
    BENCH_PROGRAMS="sha384_bench strings_bench strings_image_bench" "$0" "$dir"
    echo
    echo "Time-stamp counter cross-check (ticks per byte, fewest of 1000 samples):"
    "$dir/bench/speed_cycles" --samples 1000
    OPENSSL_ia32cap='~0x1000000000000000:~0x20' "$dir/bench/speed_cycles" --samples 1000 | tail -n +2
    echo
    echo "What the load and store units give (bench/memory_floor, fastest of 300 samples):"
    "$dir/bench/memory_floor"
    echo
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  } >"$speed.part" || { echo "bench: the speed run failed; what it printed is in $speed.part" >&2; exit 1; }
  mv "$speed.part" "$speed"
  cat "$speed"
  echo "bench: table written to $speed" >&2
  exit 0
fi
dir=${1:?$usage}
out=$dir/bench-results
mkdir -p "$out"
rm -f "$out"/*.json

OPENSSL_WITHOUT_AVX='~0x1000000000000000:~0x20'

# run <program> <results name> [environment assignment]
run() {
  echo "bench: running $2" >&2
  env ${3:+"$3"} "$1" --benchmark_repetitions="${BENCH_REPETITIONS:-40}" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="${BENCH_MIN_TIME:-0.01}" \
    --benchmark_filter="${BENCH_FILTER:-.}" \
    --benchmark_out_format=json --benchmark_out="$out/$2.json" \
    >/dev/null 2>"$out/$2.log" || { cat "$out/$2.log" >&2; exit 1; }
}

found=0
for prog in "$dir"/bench/*_bench; do
  [ -x "$prog" ] || continue
  name=$(basename "$prog")
  if [ -n "${BENCH_PROGRAMS:-}" ]; then
    case " $BENCH_PROGRAMS " in *" $name "*) ;; *) continue ;; esac
  fi
  found=1
  run "$prog" "$name"
  if [ "$name" = sha384_bench ]; then
    run "$prog" "$name.noavx" "OPENSSL_ia32cap=$OPENSSL_WITHOUT_AVX"
  fi
done
[ "$found" = 1 ] || { echo "bench: no programs${BENCH_PROGRAMS:+ named $BENCH_PROGRAMS} in $dir/bench (configure with -DQUNA_BENCH=ON)" >&2; exit 1; }

python3 - "$out"/*.json <<'PY'
import json, sys

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

def best_times(path):
    """Fastest repetition (CPU ns), its record and the spread of every
    benchmark in one file. On a shared machine other work only ever adds
    time, so the fastest repetition is the least disturbed one."""
    runs, spread = {}, {}
    with open(path) as f:
        text = f.read()
    if not text.strip():  # the filter matched nothing in this program
        return runs, spread
    for b in json.loads(text)["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "cv":
                spread[name] = b["cpu_time"]
            continue
        if "error_occurred" in b:
            continue
        t = b["cpu_time"] * NS[b.get("time_unit", "ns")]
        if name not in runs or t < runs[name][0]:
            runs[name] = (t, b)
    return runs, spread

def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns

def case_key(case):
    # Sizes sort numerically, anything else by name.
    parts = case.split("/")
    return [(0, int(p), "") if p.isdigit() else (1, 0, p) for p in parts]

rows, missed = [], 0
for path in sys.argv[1:]:
    runs, spread = best_times(path)
    groups = {}
    for name, (t, b) in runs.items():
        parts = name.split("/")
        if len(parts) < 3:
            continue
        subject, impl, case = parts[0], parts[1], "/".join(parts[2:])
        groups.setdefault((subject, case), {})[impl] = (t, b)
    for (subject, case) in sorted(groups, key=lambda k: (k[0], case_key(k[1]))):
        impls = groups[(subject, case)]
        if "quna" not in impls:
            continue
        ours, ob = impls["quna"]
        goal = ob.get("goal")
        for peer in sorted(p for p in impls if p != "quna"):
            theirs = impls[peer][0]
            ratio = theirs / ours
            cv = max(spread.get("/".join((subject, i, case)), 0.0) for i in ("quna", peer))
            status = ""
            if goal is not None:
                status = "ok" if ratio >= goal else "BELOW GOAL"
                missed += ratio < goal
            rows.append((subject, case, peer, fmt_time(ours), fmt_time(theirs),
                         "%.2f" % ratio, "%.0f%%" % (100 * cv), "" if goal is None else "%.2f" % goal,
                         status))

head = ("subject", "case", "peer", "quna", "peer time", "ratio", "spread", "goal", "")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(head))
print(line(["-" * w for w in widths]))
last = None
for r in rows:
    if last is not None and r[0] != last:
        print()
    last = r[0]
    print(line(r))
print()
print("ratio = peer CPU time / our CPU time, each the fastest of its repetitions; above 1 we are faster.")
print("spread = the larger coefficient of variation of the two sides' repetitions.")
print("%d case(s) below goal." % missed)
PY

# Growth: benchmarks named Growth/Subject/case carry a "units" counter (the
# work of the case: opcodes, VLANs, probes, modes). Per subject, the time per
# unit at the largest size over that at the smallest is the growth factor of
# the subject (a fixed cost makes it fall below 1); "rise" compares the time
# per unit at the largest size with the lowest of any size, and stays near 1
# for linear growth whatever the fixed cost. Other counters are counts per
# call, shown next to the time.
python3 - "$out"/*.json <<'PY'
import json, sys

NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
LINEAR = 1.5  # rise above which growth is called worse than linear (noise stays below)

def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns

subjects = {}
for path in sys.argv[1:]:
    with open(path) as f:
        text = f.read()
    if not text.strip():
        continue
    for b in json.loads(text)["benchmarks"]:
        name = b.get("run_name", b["name"])
        if not name.startswith("Growth/") or b.get("run_type") == "aggregate" or "error_occurred" in b:
            continue
        _, subject, case = name.split("/", 2)
        t = b["cpu_time"] * NS[b.get("time_unit", "ns")]
        cases = subjects.setdefault(subject, {})
        if case not in cases or t < cases[case][0]:
            cases[case] = (t, b)

if subjects:
    rows, verdicts, worse = [], [], 0
    for subject in sorted(subjects):
        points = sorted(((b["units"], case, t, b) for case, (t, b) in subjects[subject].items()), key=lambda p: p[0])
        for units, case, t, b in points:
            num = lambda x: "%d" % x if x == int(x) else "%.3g" % x
            counts = " ".join("%s=%s" % (k, num(b[k])) for k in sorted(b)
                              if k not in ("units", "iterations", "real_time", "cpu_time", "repetitions",
                                           "repetition_index", "threads", "per_family_instance_index",
                                           "family_index", "run_name", "run_type", "name", "time_unit"))
            rows.append((subject, case.replace(":", "="), fmt_time(t), num(units),
                         fmt_time(t / units) if units else "", counts))
        positive = [p for p in points if p[0] > 0]
        if len(positive) >= 2:
            (u0, _, t0, _), (u1, _, t1, _) = positive[0], positive[-1]
            growth = (t1 / u1) / (t0 / u0)
            # With a fixed cost, time per unit falls as the size grows and is
            # lowest at the largest size when growth is linear.
            rise = (t1 / u1) / min(t / u for u, _, t, _ in positive)
            status = "linear" if rise <= LINEAR else "WORSE THAN LINEAR"
            worse += rise > LINEAR
            verdicts.append((subject, "%d..%d" % (u0, u1), "%.2f" % growth, "%.2f" % rise, status))
    print()
    head = ("subject", "case", "time", "units", "time/unit", "counts per call")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r, w=widths: "  ".join(str(c).ljust(x) for c, x in zip(r, w)).rstrip()
    print(line(head))
    print(line(["-" * w for w in widths]))
    last = None
    for r in rows:
        if last is not None and r[0] != last:
            print()
        last = r[0]
        print(line(r))
    print()
    head = ("subject", "units", "growth", "rise", "")
    w2 = [max(len(str(r[i])) for r in verdicts + [head]) for i in range(len(head))]
    print(line(head, w2))
    print(line(["-" * w for w in w2], w2))
    for r in verdicts:
        print(line(r, w2))
    print()
    print("growth = time per unit at the largest size / at the smallest; rise = time per unit at the largest")
    print("size / the lowest time per unit of any size (1 when linear; above %.1f: worse than linear)." % LINEAR)
    print("%d subject(s) worse than linear." % worse)
PY
