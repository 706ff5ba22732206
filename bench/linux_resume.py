#!/usr/bin/env python3
"""Resume latency of Debian's Linux on the emulated pc: our ROM against the
emulator's default firmware (its legacy BIOS), side by side in one run.

Both boot the same kernel, initramfs, command line and emulator options
(-bios ours, or no -bios); each boot sleeps --cycles times. For every wake it
takes the milliseconds from system_wakeup to Linux's "ACPI: PM: Low-level
resume complete" and to init's first line after the wake, and for every boot
the milliseconds from the reset (the paused emulator let run) to the kernel's
first line, and to the firmware's last fw_cfg read of the kernel, its setup
or its initramfs (the emulator's fw_cfg_select trace): the firmware's share of
the cold boot, of which the kernel's own start takes nearly all; it prints
the medians. The boots alternate between the
firmwares, so that the machine's other load falls on all alike. --compare
adds a second ROM of ours (the one before a change, say) to the same run;
--phases prints where our wakes spend their time, from the time-stamp counter
marks the harness keeps in memory (harness/marks.cpp).
"""

import argparse
import json
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "harness"))
import linux_test  # noqa: E402
import machine_test  # noqa: E402

VERSION = "1.2"
LEGACY = "legacy BIOS"
# The emulator's trace of fw_cfg item selections (its log backend, -msg timestamp=on).
FW_CFG_SELECT = re.compile(r"@(\d+\.\d+):fw_cfg_select .* key (0x[0-9a-f]+)")
KERNEL_ITEMS = (0x11, 0x12, 0x18)  # the kernel's, the initramfs's and the setup's data
TSC_LINE = re.compile(r"tsc: (?:Refined TSC clocksource calibration|Detected): ?([0-9.]+) MHz")


def first_after(seen, start, text):
    """The time of the first serial line at or after start that holds text."""
    return next((t for t, line in seen if t >= start and text in line), None)


def measure(run):
    """Per boot: the cold-boot figure, and per wake the two resume figures, in ms."""
    check = machine_test.check
    check(run.problem is None and run.started is not None, run.problem or "the emulator did not start")
    check(len(run.wakes) == run.args.cycles, "%d wakes of %d" % (len(run.wakes), run.args.cycles))
    first = next((t for t, line in run.seen if "Linux version" in line), None)
    check(first is not None, "no kernel line")
    wakes = []
    for n, woken in enumerate(run.wakes, 1):
        resumed = first_after(run.seen, woken, linux_test.RESUME_COMPLETE)
        init = first_after(run.seen, woken, "quna-init: woke cycle=%d" % n)
        check(resumed is not None and init is not None, "wake %d: no resume line" % n)
        wakes.append(((resumed - woken) * 1000, (init - woken) * 1000))
    return (first - run.started) * 1000, wakes


def handoff(run, log, wall_offset):
    """Milliseconds from the reset to the firmware's last read of a kernel item:
    what it takes before the kernel runs."""
    with open(log, errors="replace") as f:
        reads = [float(m.group(1)) for m in map(FW_CFG_SELECT.search, f) if m and int(m.group(2), 16) in KERNEL_ITEMS]
    machine_test.check(reads, "no read of the kernel over fw_cfg in the emulator's trace")
    return (reads[-1] - wall_offset - run.started) * 1000


def phases(run):
    """Per wake, the microseconds from each mark to the next, by the later mark's name."""
    mhz = [float(m.group(1)) for m in (TSC_LINE.search(t) for _, t in run.seen) if m]
    machine_test.check(mhz, "Linux named no time-stamp counter frequency")
    found = []
    for row in run.marks[1:run.args.cycles + 1]:
        found.append([(name, (tsc - row[i][1]) / mhz[-1]) for i, (name, tsc) in enumerate(row[1:])])
    return found


def print_phases(found):
    """The median of each phase over the wakes, in the order the first wake took them."""
    order, times = [], {}
    for wake in found:
        seen = {}
        for name, us in wake:
            seen[name] = seen.get(name, 0) + 1
            key = name if seen[name] == 1 else "%s#%d" % (name, seen[name])
            if key not in times:
                order.append(key)
                times[key] = []
            times[key].append(us)
    print("our wakes by phase (time-stamp counter marks, medians in microseconds, each since the mark before):")
    total = 0.0
    for key in order:
        median = statistics.median(times[key])
        total += median
        print("  %-12s %8.1f" % (key, median))
    print("  %-12s %8.1f  (start32 to real-mode)" % ("sum", total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    linux_test.add_linux_options(parser)
    parser.add_argument("--boots", type=int, default=3, help="boots per firmware (default: %(default)s)")
    parser.add_argument("--compare", metavar="ROM", help="a second ROM of ours to run alongside, as \"compared\"")
    parser.add_argument("--phases", action="store_true", help="also print our wakes' time by phase")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args()
    if not linux_test.check_linux_options(args, "linux_resume"):
        return 2
    if args.compare is not None and not os.path.isfile(args.compare):
        print("linux_resume: --compare %s: no such file" % args.compare, file=sys.stderr)
        return 2
    firmwares = [("ours", args.rom)] + ([("compared", args.compare)] if args.compare else []) + [(LEGACY, None)]
    figures = {name: {"cold": [], "handoff": [], "resume": [], "init": []} for name, _ in firmwares}
    found = []
    for boot in range(args.boots):
        for name, rom in firmwares:
            args.rom = rom if rom is not None else args.rom
            # The harness's log is drained at each sleep and at the end, and
            # otherwise seldom: a drain takes the emulator's lock from a wake.
            with tempfile.TemporaryDirectory(prefix="quna-bench-linux-") as work:
                trace = os.path.join(work, "fw_cfg.log")
                run = linux_test.LinuxRun(args, "pc", 1, "linux", bios=None if rom is not None else "", poll=0.0005,
                                          marks=args.phases and name == "ours", drain_every=5.0,
                                          extra=["-trace", "fw_cfg_select", "-msg", "timestamp=on", "-D", trace])
                run.execute(work)
                wall_offset = time.time() - time.monotonic()
                try:
                    cold, wakes = measure(run)
                    handed = handoff(run, trace, wall_offset)
                    if run.read_marks:
                        found += phases(run)
                except machine_test.CheckFailed as e:
                    print("linux_resume: %s, boot %d: %s" % (name, boot + 1, e), file=sys.stderr)
                    return 1
            figures[name]["cold"].append(cold)
            figures[name]["handoff"].append(handed)
            figures[name]["resume"] += [w[0] for w in wakes]
            figures[name]["init"] += [w[1] for w in wakes]
    medians = {name: {k: statistics.median(v) for k, v in f.items()} for name, f in figures.items()}
    if args.json:
        print(json.dumps({"cycles": args.cycles, "boots": args.boots, "median_ms": medians, "ms": figures,
                          "phases_us": found}, indent=2))
        return 0
    names = [name for name, _ in firmwares]
    peer = medians[LEGACY]
    print("pc, -smp 1, -m %d, %d boots x %d wakes each; medians in ms" % (args.memory, args.boots, args.cycles))
    ratios = ["ratio" if n == "ours" else "ratio " + n for n in names[:-1]]
    print("%-44s" % "" + "".join("%13s" % n for n in names) + "".join("%18s" % r for r in ratios))
    for key, what in (("resume", "system_wakeup to Low-level resume complete"),
                      ("init", "system_wakeup to init's first line"),
                      ("cold", "reset to the kernel's first line"),
                      ("handoff", "reset to the kernel's handoff")):
        print("%-44s" % what + "".join("%13.1f" % medians[n][key] for n in names)
              + "".join("%18.2f" % (peer[key] / medians[n][key]) for n in names[:-1]))
    print("ratio = legacy BIOS / ours: above 1 we are faster")
    if found:
        print_phases(found)
    return 0


if __name__ == "__main__":
    sys.exit(main())
