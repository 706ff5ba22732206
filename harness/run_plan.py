#!/usr/bin/env python3
"""Runs one plan of the boot harness on the machine emulator by hand.

Boots the harness ROM with TdMeasure.efi and S3Wake.efi on the chosen
machine, wakes it through QMP each time it sleeps, and prints what happened:
the harness's console lines, how the run ended (the harness's exit, a halt, a
shutdown or a hang), the last exception the processor logged, the registers
where it stopped, and a verdict line.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulator import Emulator, describe_faults, drive, read_lines, register_value  # noqa: E402
from machine_test import (CASES, CHIPSETS, CPUS, SMRAM_HIDER, TREE, CheckFailed, Names, Run,  # noqa: E402
                          add_build_options, check_build_options, check_support, major_error, parse_line,
                          support_fw_cfg)
import linux_test  # noqa: E402

VERSION = "1.0"
LINUX_PLANS = sorted({case[2] for case in linux_test.CASES.values()})
PLANS = sorted({case[1] for case in CASES.values()} | {"checks"} | set(LINUX_PLANS))
EXIT_MEANINGS = {33: "the harness passed its plan", 35: "the harness reported a failure"}


def verdict(outcome, serial):
    if outcome.ending == "exit" and outcome.exit_code == 33:
        return "passed"
    # Linux's init ends its cycles with a line of its own and powers off.
    if outcome.shutdown == "guest-shutdown" and linux_test.init_lines(serial, "done"):
        return "passed"
    if outcome.ending == "halt" and not linux_test.kernel_stop(serial):
        return "halted"
    return "failed"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Plans the harness knows: %s. The plans no-vector, damaged, no-pool and no-signature end, "
               "as they should, in S3Wake's halt loop (verdict: halted). The plans %s boot the kernel and "
               "initramfs of --linux (make linux), whose init sleeps --cycles times and powers off (a kernel "
               "that halts or panics ends the run at once); Linux's serial lines follow the harness's. "
               "Exit status: 0 passed, 1 failed, 3 halted, 2 a usage error." % (", ".join(PLANS), " and ".join(LINUX_PLANS)))
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    parser.add_argument("plan", help="the harness plan (opt/quna/plan)")
    parser.add_argument("--machine", choices=("pc", "q35"), default="q35", help="the chipset (default: %(default)s)")
    parser.add_argument("--cpu", help="the processor model (default: the emulator's on pc, %s on q35)" % CPUS["q35"])
    parser.add_argument("--smp", type=int, default=1, help="processors (default: %(default)s)")
    add_build_options(parser)
    parser.add_argument("--fw-cfg", action="append", default=[], metavar="NAME=FILE",
                        help="one more fw_cfg file for the harness (may be repeated)")
    parser.add_argument("--qemu-arg", action="append", default=[], metavar="ARG",
                        help="one more emulator argument, such as -kernel (may be repeated)")
    parser.add_argument("--linux", default=os.path.join(TREE, "build/linux"),
                        help="folder of vmlinuz and initramfs.cpio.gz, for the Linux plans (default: %(default)s)")
    parser.add_argument("--cycles", type=int, default=3, help="Linux's sleeps (default: %(default)s)")
    parser.add_argument("--timeout", type=float, help="seconds before the run counts as hung "
                        "(default: 20, 240 for the Linux plans)")
    parser.add_argument("--keep", metavar="DIR", help="keep the console, the emulator's log and the socket in DIR")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    args = parser.parse_args()
    if not check_build_options(args, "run_plan"):
        return 2
    fw_cfg = [("opt/quna/TdMeasure.efi", "file=" + os.path.join(args.images, "TdMeasure.efi")),
              ("opt/quna/S3Wake.efi", "file=" + os.path.join(args.images, "S3Wake.efi")),
              ("opt/quna/plan", "string=" + args.plan)]
    if args.plan == "support":
        fw_cfg += support_fw_cfg(args)
    for item in args.fw_cfg:
        name, _, path = item.partition("=")
        if not name or not os.path.isfile(path):
            print("run_plan: --fw-cfg %s: give NAME=FILE with an existing file" % item, file=sys.stderr)
            return 2
        fw_cfg.append((name, "file=" + os.path.abspath(path)))
    cpu = args.cpu or CPUS[args.machine]
    linux = args.plan in LINUX_PLANS
    extra, memory = [], 128
    if linux:
        for name in ("vmlinuz", "initramfs.cpio.gz"):
            if not os.path.isfile(os.path.join(args.linux, name)):
                print("run_plan: %s is missing (build it with make linux)" % os.path.join(args.linux, name),
                      file=sys.stderr)
                return 2
        extra, memory = linux_test.kernel_arguments(args), 512
    args.timeout = args.timeout or (240 if linux else 20)

    work = args.keep or tempfile.mkdtemp(prefix="quna-plan-")
    os.makedirs(work, exist_ok=True)
    if linux:
        extra += ["-serial", "file:" + os.path.join(work, "serial.log")]
    # An operating system takes too many interrupts for the emulator's log.
    emulator = Emulator(args.qemu, args.machine, args.rom, work, cpu=cpu, smp=args.smp, memory=memory,
                        fw_cfg=fw_cfg, extra=SMRAM_HIDER + extra + args.qemu_arg, trace=not linux,
                        one_thread=linux and linux_test.ONE_THREAD)
    # A run ends at S3Wake's halt loop, or once the kernel has stopped (a halt or a panic).
    serial_path = emulator.path("serial.log")

    def halting(console):
        return major_error(console) or (linux and linux_test.kernel_stop(read_lines(serial_path)))

    started = time.monotonic()
    emulator.start()
    try:
        outcome = drive(emulator, started + args.timeout, halting=halting)
    finally:
        emulator.stop()
    seconds = time.monotonic() - started
    console, log = emulator.console(), emulator.log()
    serial = read_lines(serial_path)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)

    names = Names(args, [parse_line(t) for t in console])
    registers = [r for r in outcome.registers if r]
    faults = describe_faults(log, names.name, registers[-1] if registers else None)
    where = []
    for r in registers:
        ip = register_value(r, "RIP")
        if ip is None:
            ip = register_value(r, "EIP")
        where.append(names.name(ip or 0))
    result = verdict(outcome, serial)
    judged = None
    if args.plan == "support" and outcome.ending == "exit":
        # On a processor without BMI the plan ends, by design, at the forced
        # BMI rounds' invalid opcode: the test's own judgement decides.
        run = Run(args, args.machine, args.plan, "exit", cpu=cpu, smp=args.smp)
        run.text, run.lines, run.exit_code = console, [parse_line(t) for t in console], outcome.exit_code
        try:
            check_support(run, CHIPSETS[args.machine], names)
            judged, result = "the support checks passed", "passed"
        except (CheckFailed, KeyError) as e:
            judged, result = "the support checks failed: %s" % e, "failed"
    if outcome.ending == "exit":
        ending = "the emulator exited with %s: %s" % (
            outcome.exit_code, EXIT_MEANINGS.get(outcome.exit_code, "not the harness's exit"))
    elif outcome.ending == "halt" and linux_test.kernel_stop(serial):
        ending = "Linux stopped without a power-off: " + linux_test.kernel_stop(serial)
    elif outcome.ending == "halt":
        # The samples that showed it halted name the same place.
        ending = "the resume reported a major error code and halted at %s" % ", ".join(dict.fromkeys(where))
    elif outcome.ending == "shutdown":
        ending = "the machine shut down (%s)" % {"guest-reset": "a triple fault",
                                                  "guest-shutdown": "a power-off"}.get(outcome.shutdown,
                                                                                      outcome.shutdown)
    else:
        ending = "no end within %g s: the machine hangs at %s" % (args.timeout, ", ".join(where) or "?")

    if args.json:
        print(json.dumps({
            "plan": args.plan, "machine": args.machine, "cpu": cpu, "smp": args.smp,
            "command": emulator.command_line(), "seconds": round(seconds, 3), "console": console,
            "serial": serial,
            "ending": outcome.ending, "exit_code": outcome.exit_code, "shutdown": outcome.shutdown,
            "wakes": outcome.wakes, "faults": faults, "stopped_at": where, "registers": registers,
            "judged": judged, "verdict": result, "kept": work if args.keep else None}, indent=2))
    else:
        for line in console:
            print(line)
        for line in serial:
            print("serial: " + line)
        print("run_plan: %s on %s%s, %.1f s, %d wake%s sent" % (
            args.plan, args.machine, " -cpu " + cpu if cpu else "", seconds, outcome.wakes,
            "" if outcome.wakes == 1 else "s"))
        print("run_plan: " + ending)
        for line in faults:
            print("run_plan: emulator log: " + line)
        if judged:
            print("run_plan: " + judged)
        if outcome.ending == "hang" and registers:
            print("run_plan: registers:")
            print("\n".join("  " + line for line in registers[-1].strip().splitlines()))
        if args.keep:
            print("run_plan: console, emulator log and socket kept in " + work)
        if emulator.output:
            print("run_plan: the emulator said: " + emulator.output, file=sys.stderr)
        print("run_plan: verdict: " + result)
    return {"passed": 0, "halted": 3}.get(result, 1)


if __name__ == "__main__":
    sys.exit(main())
