#!/bin/sh
# Boot cost in instructions (a count, not seconds) and pool bytes: runs each
# module program of a build tree's bench/ with --count <case> under
# callgrind, which collects only around the measured call
# (CALLGRIND_START/STOP_INSTRUMENTATION, so --instr-atstart=no), and prints
# one table. The tree must be the optimised one: valgrind cannot run
# sanitised code.
#
# Instructions are split by where they run: "firmware" is module and
# support-library code; "platform" is the simulated core, the device models,
# the form browser and the C and C++ runtime under them. The pool columns
# come from the simulated DXE core: the peak above what was outstanding
# before the call ("<=" marks an upper bound, when an earlier step had
# reached a higher peak), and what the call left allocated; the PEI modules
# have no pool ("-").
#
# A second table counts the growth cases at two sizes each: firmware
# instructions per unit at the larger size over those at the smaller.
set -eu
dir=${1:?usage: tools/count_instructions.sh <build dir>}
command -v valgrind >/dev/null || { echo "count: valgrind is not installed" >&2; exit 1; }
out=$dir/bench-results/callgrind
mkdir -p "$out"
rm -f "$out"/*

# program|case arguments|label
cases='vlan_setup_bench|entry|VlanSetup entry point
vlan_setup_bench|start|VlanSetup Start on one controller (form install)
vlan_setup_bench|open|VlanSetup form open (browser, main form, 3 VLANs)
health_manager_bench|entry|HealthManager entry point
health_manager_bench|open|HealthManager form open (browser, 4 drivers x 16 controllers)
platform_setup_bench|entry|PlatformSetup entry point
platform_setup_bench|gop 4|PlatformSetup graphics output callback (4 modes)
platform_setup_bench|open|PlatformSetup form open (browser, 4 modes)
td_measure_cost|entry|TdMeasure entry point (trust domain, Q35)
s3_wake_cost|entry|S3Wake entry point (normal boot, Q35)
vlan_setup_bench|refresh 10|grow VlanListRefresh|10
vlan_setup_bench|refresh 100|grow VlanListRefresh|100
health_manager_bench|rebuild 4 8|grow RebuildInstanceList 4x8|probes
health_manager_bench|rebuild 16 64|grow RebuildInstanceList 16x64|probes
platform_setup_bench|gop 4|grow OnGraphicsOutputInstalled|4
platform_setup_bench|gop 64|grow OnGraphicsOutputInstalled|64'

n=0
echo "$cases" | while IFS='|' read -r prog args label units; do
  n=$((n + 1))
  [ -x "$dir/bench/$prog" ] || { echo "count: $dir/bench/$prog is not built (configure with -DQUNA_BENCH=ON)" >&2; exit 1; }
  echo "count: $label" >&2
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/$n.cg" \
    "$dir/bench/$prog" --count $args >"$out/$n.txt" 2>"$out/$n.log" ||
    { cat "$out/$n.log" >&2; exit 1; }
  callgrind_annotate --inclusive=no --threshold=100 --auto=no "$out/$n.cg" >"$out/$n.annotate"
  printf '%s|%s\n' "$label" "$units" >"$out/$n.label"
done

python3 - "$out" "$0" <<'PY'
import glob, os, re, sys

out = sys.argv[1]
LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[2]))) + "/"
FIRMWARE_DIRS = ("support", "vlan_setup", "health_manager", "platform_setup", "s3_wake", "td_measure")
PLATFORM_SYMBOLS = ("quna::", "std::", "void std::", "__gnu", "operator new", "operator delete")

def split(path):
    """Total, firmware and platform instructions of one annotate output."""
    total = firmware = 0
    for line in open(path):
        m = LINE.match(line)
        if not m:
            continue
        count, rest = int(m.group(1).replace(",", "")), m.group(2)
        if rest.startswith("PROGRAM TOTALS"):
            total = count
            continue
        where, _, sym = rest.partition(":")
        obj = sym[sym.rfind("[") + 1:-1] if sym.endswith("]") else ""
        # Paths are relative to the tree or absolute; firmware lives in the
        # support library and the module folders.
        top = where[len(ROOT):] if where.startswith(ROOT) else where
        if top.split("/")[0] in FIRMWARE_DIRS and not sym.startswith(PLATFORM_SYMBOLS) and "/usr/lib" not in obj:
            firmware += count
    return total, firmware, total - firmware

def values(path):
    v = {}
    for line in open(path):
        for item in line.split():
            k, _, x = item.partition("=")
            if x.isdigit():
                v[k] = int(x)
    return v

rows, grow = [], {}
for label_path in sorted(glob.glob(os.path.join(out, "*.label")), key=lambda p: int(os.path.basename(p).split(".")[0])):
    n = os.path.basename(label_path).split(".")[0]
    label, _, units = open(label_path).read().strip().partition("|")
    total, firmware, platform = split(os.path.join(out, n + ".annotate"))
    v = values(os.path.join(out, n + ".txt"))
    peak = ("%d" if v.get("pool_peak_exact") else "<= %d") % v.get("pool_peak", 0)
    kept = str(v.get("pool_after", 0) - v.get("pool_before", 0))
    if "pool_peak" not in v:  # a PEI module: no DXE pool
        peak = kept = "-"
    if label.startswith("grow "):
        subject = label.split()[1]
        u = v.get("units", 0) if units == "probes" else int(units)
        grow.setdefault(subject, []).append((u, label.split(" ", 2)[2] if label.count(" ") > 1 else str(u), total, firmware))
        continue
    rows.append((label, "{:,}".format(total), "{:,}".format(firmware), "{:,}".format(platform), peak, kept))

def table(head, rows):
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    print(line(head))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))

print()
print("Boot cost (callgrind, instructions of the measured call only)")
table(("operation", "instructions", "firmware", "platform", "pool peak B", "pool kept B"), rows)
print()
print("Instructions per unit at two sizes (growth: larger / smaller, firmware instructions per unit)")
grows = []
for subject, cases in grow.items():
    cases.sort()
    (u0, c0, t0, f0), (u1, c1, t1, f1) = cases[0], cases[-1]
    for u, c, t, f in cases:
        grows.append((subject, c, str(u), "%.0f" % (t / u), "%.0f" % (f / u), ""))
    grows[-1] = grows[-1][:5] + ("%.2f" % ((f1 / u1) / (f0 / u0)),)
table(("subject", "case", "units", "all/unit", "firmware/unit", "growth"), grows)
print()
print("firmware = module and support-library code; platform = the simulated core, models, browser and runtime.")
PY
