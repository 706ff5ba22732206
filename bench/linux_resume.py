#!/usr/bin/env python3
"""Resume latency of Debian's Linux on the emulated pc: our ROM against the
emulator's default firmware (its legacy BIOS), side by side in one run.

Both boot the same kernel, initramfs, command line and emulator options
(-bios ours, or no -bios); each boot sleeps --cycles times. For every wake it
takes the milliseconds from system_wakeup to Linux's "ACPI: PM: Low-level
resume complete" and to init's first line after the wake, and for every boot
the milliseconds from the reset (the paused emulator let run) to the kernel's
first line; it prints the medians. The boots alternate between the two
firmwares, so that the machine's other load falls on both alike.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "harness"))
import linux_test  # noqa: E402
import machine_test  # noqa: E402

VERSION = "1.0"
FIRMWARES = (("ours", None), ("legacy BIOS", ""))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    linux_test.add_linux_options(parser)
    parser.add_argument("--boots", type=int, default=3, help="boots per firmware (default: %(default)s)")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args()
    if not linux_test.check_linux_options(args, "linux_resume"):
        return 2
    figures = {name: {"cold": [], "resume": [], "init": []} for name, _ in FIRMWARES}
    for boot in range(args.boots):
        for name, bios in FIRMWARES:
            run = linux_test.LinuxRun(args, "pc", 1, "linux", bios=bios, poll=0.0005)
            with tempfile.TemporaryDirectory(prefix="quna-bench-linux-") as work:
                run.execute(work)
            try:
                cold, wakes = measure(run)
            except machine_test.CheckFailed as e:
                print("linux_resume: %s, boot %d: %s" % (name, boot + 1, e), file=sys.stderr)
                return 1
            figures[name]["cold"].append(cold)
            figures[name]["resume"] += [w[0] for w in wakes]
            figures[name]["init"] += [w[1] for w in wakes]
    medians = {name: {k: statistics.median(v) for k, v in f.items()} for name, f in figures.items()}
    if args.json:
        print(json.dumps({"cycles": args.cycles, "boots": args.boots, "median_ms": medians, "ms": figures}, indent=2))
        return 0
    ours, peer = medians["ours"], medians["legacy BIOS"]
    print("pc, -smp 1, -m %d, %d boots x %d wakes each; medians in ms" % (args.memory, args.boots, args.cycles))
    print("%-44s %10s %12s %8s" % ("", "ours", "legacy BIOS", "ratio"))
    for key, what in (("resume", "system_wakeup to Low-level resume complete"),
                      ("init", "system_wakeup to init's first line"),
                      ("cold", "reset to the kernel's first line")):
        print("%-44s %10.1f %12.1f %8.2f" % (what, ours[key], peer[key], peer[key] / ours[key]))
    print("ratio = legacy BIOS / ours: above 1 we are faster")
    return 0


if __name__ == "__main__":
    sys.exit(main())
