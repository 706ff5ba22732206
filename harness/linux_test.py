#!/usr/bin/env python3
"""Boots Debian's Linux on the machine emulator through the boot harness ROM
and wakes it from every S3 sleep its init asks for.

The harness runs the PEI images, sets the chipset up through its boot script,
lays out the emulator's ACPI tables and what a wake needs saved, and boots the
kernel handed to the emulator with -kernel/-initrd/-append. The initramfs's
init writes a memory pattern and sleeps N times; each SUSPEND event is
answered with system_wakeup, S3Wake runs the resume, and Linux goes on. Every
cycle is checked from Linux's side (its log, the pattern, suspend_stats) and
from the harness's (the path, the boot script replayed, the MTRRs, the vector
Linux wrote). Also usable by hand and by the benchmark: --keep leaves the logs.
"""

import argparse
import os
import re
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine_test  # noqa: E402  (the harness's console lines and their checks)
from emulator import Emulator, drive  # noqa: E402

VERSION = "1.0"
RESUME_COMPLETE = "ACPI: PM: Low-level resume complete"

# case name: (machine, processors, harness plan)
CASES = {
    "pc-linux": ("pc", 1, "linux"),
    "q35-linux": ("q35", 1, "linux"),
    "pc-linux-smp4": ("pc", 4, "linux"),
    "q35-linux-smp4": ("q35", 4, "linux"),
    # With the SMRAM HOB: SMRAM opened, closed and locked, the MTRRs restored
    # and an SMI taken on every processor at each wake.
    "q35-linux-smm": ("q35", 1, "linux-smm"),
    "q35-linux-smm-smp4": ("q35", 4, "linux-smm"),
    # Kernels and machines the harness must refuse before it enters Linux.
    "q35-linux-refused": ("q35", 1, "linux"),
}


CheckFailed, check, number = machine_test.CheckFailed, machine_test.check, machine_test.number

# Linux rewrites its code as it runs (static keys: an int3 over the first byte,
# then the rest, each step followed by an IPI that serialises every processor).
# With a thread per processor the emulator's translator can go on running a
# processor on the old bytes after that IPI: it then loops, interrupts off, on
# an int3 that memory no longer holds, and Linux stops (the README's
# troubleshooting has the figures, the same under the legacy BIOS). On one
# thread the processors still interleave and take their IPIs, SIPIs and SMIs.
ONE_THREAD = True


def kernel_arguments(args):
    """What the emulator hands the firmware to boot: kernel, initrd, command line, console."""
    return ["-kernel", os.path.join(args.linux, "vmlinuz"),
            "-initrd", os.path.join(args.linux, "initramfs.cpio.gz"),
            "-append", "console=ttyS0 no_console_suspend printk_devkmsg=on quna.cycles=%d" % args.cycles]


def harness_ended(console):
    """The ROM has said its verdict (it does so when it fails or faults): with
    no exit device in the run, it waits there for the end."""
    return any(t.startswith("verdict: ") for t in console)


class LinuxRun:
    """One boot of Linux and its cycles, with the harness ROM (bios None) or
    the emulator's own firmware (bios ""). The emulator starts paused:
    started is the monotonic time it was let run, wakes the time of each
    system_wakeup, seen the serial lines with the time each was first read
    (the file is looked at every poll seconds). With marks, the harness's
    rows of time-stamp counter marks are read at the end: marks, a list per
    boot of (phase name, counter)."""

    def __init__(self, args, machine, smp, plan, bios=None, poll=0.05, extra=(), marks=False, drain_every=0.1):
        self.args, self.machine, self.smp, self.plan, self.bios, self.poll = args, machine, smp, plan, bios, poll
        self.drain_every = drain_every
        self.extra = list(extra)
        self.read_marks, self.marks = marks, []
        self.wakes, self.seen, self.exit_code, self.problem, self.started = [], [], None, None, None
        self.console, self.serial, self.emulator_output = [], [], ""

    def execute(self, work):
        fw_cfg, rom, cpu = [], None, None
        if self.bios is None:
            rom, cpu = self.args.rom, machine_test.CPUS[self.machine]
            fw_cfg = [("opt/quna/TdMeasure.efi", "file=" + os.path.join(self.args.images, "TdMeasure.efi")),
                      ("opt/quna/S3Wake.efi", "file=" + os.path.join(self.args.images, "S3Wake.efi")),
                      ("opt/quna/plan", "string=" + self.plan)]
        serial = os.path.join(work, "serial.log")
        emulator = Emulator(self.args.qemu, self.machine, rom, work, cpu=cpu, smp=self.smp, memory=self.args.memory,
                            fw_cfg=fw_cfg, trace=False, memory_log=True, one_thread=ONE_THREAD,
                            extra=["-S", "-serial", "file:" + serial] + kernel_arguments(self.args) + self.extra)
        running = threading.Event()
        running.set()
        watcher = threading.Thread(target=self.watch_serial, args=(serial, running), daemon=True)

        def start(qmp):
            self.started = time.monotonic()
            qmp.command("cont", deadline=self.started + 10)

        def end(qmp):
            if self.read_marks and self.bios is None:
                self.marks = read_marks(qmp, emulator.console(), os.path.join(work, "marks.bin"))

        emulator.start()
        watcher.start()
        try:
            outcome = drive(emulator, time.monotonic() + self.args.timeout, on_connect=start, on_end=end,
                            on_wake=lambda count: self.wakes.append(time.monotonic()),
                            halting=lambda console: harness_ended(console) or kernel_stop(t for _, t in self.seen),
                            drain_every=self.drain_every)
        finally:
            emulator.stop()
            running.clear()
            watcher.join()
            self.emulator_output = emulator.output
            self.console = emulator.console()
            self.serial = [t for _, t in self.seen]
        self.exit_code = outcome.exit_code
        if outcome.ending == "halt" and harness_ended(self.console):
            self.problem = "the harness stopped: %s" % next(
                (t for t in self.console if t.startswith("fail:") or t.startswith("exception:")), self.console[-1])
        elif outcome.ending == "halt":
            self.problem = "Linux stopped without a power-off: %s" % kernel_stop(self.serial)
        elif outcome.ending == "hang":
            self.problem = "no power-off within %d s" % self.args.timeout
        elif outcome.ending == "shutdown" and outcome.shutdown != "guest-shutdown":
            self.problem = "the machine shut down (%s)" % outcome.shutdown

    def watch_serial(self, path, running):
        """Stamps each serial line with the time it was first read, until the run ends."""
        offset, pending = 0, b""
        while True:
            last = not running.is_set()
            try:
                with open(path, "rb") as f:
                    f.seek(offset)
                    data = f.read()
            except OSError:
                data = b""
            offset += len(data)
            pending += data
            if b"\n" in pending:
                now = time.monotonic()
                *lines, pending = pending.split(b"\n")
                self.seen.extend((now, line.decode(errors="replace").rstrip("\r")) for line in lines)
            if last:
                return
            time.sleep(self.poll)

    def report(self, out):
        if self.emulator_output:
            out.append("  emulator said: " + self.emulator_output.replace("\n", "\n    "))
        out.append("  emulator exit code: %s, wakes sent: %d" % (self.exit_code, len(self.wakes)))
        out.append("  last harness lines:")
        out.extend("    " + t for t in self.console[-12:])
        out.append("  last Linux lines:")
        out.extend("    " + t for t in self.serial[-25:])


def read_marks(qmp, console, path):
    """The harness's marks (harness/marks.cpp) out of the machine's memory: per
    boot, the cold boot first, a list of (phase, time-stamp counter)."""
    line = next((machine_test.parse_line(t)[1] for t in console if t.startswith("marks: ")), None)
    if line is None:
        return []
    rows, size, count = number(line["rows"]), number(line["row-size"]), number(line["row-count"])
    names = line["phases"].split(",")
    qmp.command("pmemsave", deadline=time.monotonic() + 10, val=rows, size=size * count, filename=path)
    with open(path, "rb") as f:
        data = f.read()
    marks = []
    for r in range(count):
        cells = [int.from_bytes(data[o:o + 8], "little") for o in range(r * size, (r + 1) * size, 8)]
        row = [(names[c >> 56] if c >> 56 < len(names) else "?", c & ((1 << 56) - 1)) for c in cells if c]
        marks.append(row)
    return marks


# init's lines, each a kernel log record: the kernel's time stamp, then
# "quna-init: " and the kind's first word (or the kind=value), then fields.
INIT_LINE = re.compile(r"(?:\[ *\d+\.\d+\] )?quna-init: ([a-z]+)")
COUNT, WORD = r"\d+", r"\S+"
INIT_FIELDS = {
    "start": {"cycles": COUNT, "mem-sleep": WORD, "states": WORD},
    "pattern": {"bytes": COUNT, "md5": r"[0-9a-f]{32}"},
    "woke": {"cycle": COUNT},
    "cycle": {"cycle": COUNT, "write": "ok|failed", "pattern": "intact|changed", "success-before": COUNT,
              "success": COUNT, "fail": COUNT},
    "done": {},
}


def init_lines(serial, kind):
    """init's lines of one kind ("cycle", "woke", ...) as dicts; a line of the kind that lacks a
    field or holds a malformed one fails the check, naming the line."""
    found = []
    for text in serial:
        m = INIT_LINE.match(text)
        if not m or m.group(1) != kind:
            continue
        fields = machine_test.parse_line("x: " + text[m.start(1):])[1]
        for key, form in INIT_FIELDS[kind].items():
            check(re.fullmatch(form, fields.get(key, "")), "init's line has no well-formed %s=: %r" % (key, text))
        found.append(fields)
    return found


# What the kernel prints when it stops for good short of a power-off: a
# halt (a power-off without ACPI becomes one) or a panic. A run that shows one
# has ended; nothing need be waited for.
KERNEL_STOPS = re.compile(r"(?:\[ *\d+\.\d+\] )?(reboot: System halted|Kernel panic - not syncing.*)$")


def kernel_stop(serial):
    """The kernel's last words of a halt or a panic, or None while it runs on."""
    return next((m.group(1) for m in map(KERNEL_STOPS.match, serial) if m), None)


def harness_boots(console):
    run = type("Lines", (), {})()
    run.text = console
    run.lines = [machine_test.parse_line(t) for t in console]
    return machine_test.split_boots(run)


def overlapping(ranges, base, end):
    return [(b, e) for b, e in ranges if b < end and base < e]


def check_linux_side(run, cycles, smp):
    serial = run.serial
    start = init_lines(serial, "start")
    check(start, "init never started")
    check("deep" in start[0]["mem-sleep"] and "mem" in start[0]["states"],
          "Linux offers no S3: mem_sleep %s, states %s" % (start[0]["mem-sleep"], start[0]["states"]))
    check(any("ACPI: PM: (supports S0 S3" in t for t in serial), "Linux's ACPI does not report S3")
    pattern = init_lines(serial, "pattern")
    check(pattern, "init wrote no memory pattern")
    done = [c for c in init_lines(serial, "cycle")]
    check(len(done) == cycles, "%d cycles ran of %d" % (len(done), cycles))
    for i, c in enumerate(done, 1):
        check(c["write"] == "ok", "cycle %d: echo mem failed" % i)
        check(c["pattern"] == "intact", "cycle %d: the memory pattern changed across the sleep" % i)
        check(int(c["success"]) == int(c["success-before"]) + 1 == i,
              "cycle %d: suspend_stats success %s after %s" % (i, c["success"], c["success-before"]))
        check(c["fail"] == "0", "cycle %d: suspend_stats fail %s" % (i, c["fail"]))
    resumes = sum(1 for t in serial if RESUME_COMPLETE in t)
    check(resumes == cycles, "Linux completed %d low-level resumes of %d" % (resumes, cycles))
    # Linux starts the other processors again after every wake.
    ups = sum(1 for t in serial if re.search(r"\bCPU\d+ is up$", t))
    check(ups == cycles * (smp - 1), "Linux brought %d processors back up in %d wakes of %d processors" % (
        ups, cycles, smp))
    check(init_lines(serial, "done"), "init did not finish")
    check(len(run.wakes) == cycles, "%d wakes sent, %d cycles" % (len(run.wakes), cycles))


def check_harness_side(run, machine, cycles, smp):
    chipset = machine_test.CHIPSETS[machine]
    boots = harness_boots(run.console)
    check(len(boots) == 1 + cycles, "%d harness boots, expected the cold boot and %d wakes" % (len(boots), cycles))
    cold = boots[0]
    machine_test.check_boot(cold, chipset, True, smp=smp, hidden=run.plan == "linux-smm")
    facs_line = next(f for k, f in cold.lines if k == "acpi" and "facs" in f)
    check(number(facs_line["pm1a-event"]) == chipset["pm_base"],
          "the FADT names PM1a at %s: the tables were read before the PM block was decoded" % facs_line["pm1a-event"])
    layout = cold.one("layout")
    check(number(layout["facs"]) == number(facs_line["facs"]), "the resume context names FACS %s, the FADT %s" % (
        layout["facs"], facs_line["facs"]))
    boot_chipset = cold.one("chipset", when="boot")
    recorded = [t.split(": ", 1)[1] for t in cold.text if t.startswith("script-record: ")]
    check(recorded, "the boot recorded no boot script")
    # Linux's own view of the map: no firmware region overlaps usable memory.
    usable = []
    for t in run.serial:
        m = re.search(r"BIOS-e820: \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] usable", t)
        if m:
            usable.append((int(m.group(1), 16), int(m.group(2), 16) + 1))
    check(usable, "Linux printed no e820 map")
    regions = cold.all("reserve")
    check(len(regions) >= 12, "the harness named %d firmware regions" % len(regions))
    for r in regions:
        clash = overlapping(usable, number(r["base"]), number(r["end"]))
        check(not clash, "Linux was handed firmware region %s (%s-%s) as usable memory: %s" % (
            r["name"], r["base"], r["end"], ["0x%x-0x%x" % c for c in clash]))
    for i, wake in enumerate(boots[1:], 1):
        machine_test.check_boot(wake, chipset, False, smp=smp, hidden=run.plan == "linux-smm")
        check(wake.one("harness", wake=str(i)) is not None, "wake %d not counted" % i)
        check(wake.one("resume")["step"] == run.plan, "wake %d resumed step %s" % (i, wake.one("resume")["step"]))
        if run.plan == "linux-smm":
            try:
                machine_test.check_smm_resume(wake, layout, chipset, smp)
            except CheckFailed as e:
                raise CheckFailed("wake %d: %s" % (i, e)) from None
        else:
            check(not wake.all("mm-access") and not wake.all("smi"), "wake %d took the SMM path" % i)
        replayed = [t.split(": ", 1)[1] for t in wake.text if t.startswith("script: ")]
        check(replayed == recorded, "wake %d replayed %s, the boot recorded %s" % (i, replayed, recorded))
        check(wake.one("script-run")["status"] == "Success", "wake %d: the boot script failed" % i)
        after = wake.one("chipset", when="after-script")
        check({k: v for k, v in after.items() if k != "when"} == {k: v for k, v in boot_chipset.items() if k != "when"},
              "wake %d: the chipset after the script %s, at boot %s" % (i, after, boot_chipset))
        # The SMM path's check reads every processor's MTRRs back. Without SMM
        # only the boot processor runs the resume: the others wait, with the
        # MTRRs of their reset, for Linux's start-up IPIs, and Linux writes
        # every processor's MTRRs (the boot processor's too) from the copy it
        # took at boot as it brings them back. Read through /dev/cpu/N/msr after
        # each wake they match on all four, as under the legacy BIOS: the
        # firmware has nothing more to restore there, nor the test to check.
        mtrr = wake.all("mtrr", cpu="0")
        check(mtrr and mtrr[-1].get("mismatched") == "0", "wake %d: MTRRs read back other than saved: %s" % (i, mtrr))
        facs = wake.one("facs")
        vector = number(facs["waking-vector"])
        check(number(facs["address"]) == number(layout["facs"]) and vector != 0 and vector < 0x100000
              and number(facs["x-waking-vector"]) == 0,
              "wake %d: Linux left FACS %s" % (i, facs))
        codes = machine_test.statuses(wake)
        want = [(machine_test.PROGRESS, machine_test.BOOT_SCRIPT), (machine_test.PROGRESS, machine_test.OS_WAKE)]
        check(codes == want,
              "wake %d: status codes %s" % (i, [(hex(t), hex(v)) for t, v in codes]))
    return boots


# A generation-ID device on pc: the emulator's table-loader script then asks
# for a WRITE_POINTER, and the emulator fills the ID in where the harness
# told it the buffer lies.
# told it the buffer lies (the file read back holds the address).
GENERATION_ID = "324e6eaf-d1d1-4bf6-bf41-b9bb6c91fb87"
WRITE_POINTER_CASES = {"pc-linux"}


def check_write_pointer(run):
    cold = harness_boots(run.console)[0]
    written = cold.all("acpi", file="etc/vmgenid_addr")
    check(len(written) == 1 and number(written[0]["read-back"]) == number(written[0]["address"])
          and written[0]["holds"] == GENERATION_ID.upper(),
          "the table-loader's pointer did not reach the emulator, or points elsewhere than the ID: %s" % written)


def set_header(offset, width, value):
    def change(kernel):
        kernel[offset:offset + width] = value.to_bytes(width, "little")
    return change


# (case, change to the kernel file, MiB of RAM, command line, the words the
# harness stops with)
SHORT, LONG, LONGER = "console=ttyS0 ab", "x" * 4095, "x" * 4096
REFUSALS = [
    ("no-kernel", None, 512, SHORT, "the emulator holds no kernel"),
    # The command line with its terminating zero: up to the kernel's size for
    # it, and up to the harness's page for it.
    ("command-line-past-its-size", set_header(0x238, 4, 15), 512, SHORT,
     "a command line of 17 bytes, the kernel takes 16"),
    ("command-line-to-its-size", set_header(0x238, 4, 16), 64, SHORT, "do not fit below"),
    ("command-line-past-a-page", set_header(0x238, 4, 0x10000), 512, LONGER, "of 4097 bytes, the kernel takes 4096"),
    ("command-line-to-a-page", set_header(0x238, 4, 0x10000), 64, LONG, "do not fit below"),
    ("no-header-magic", set_header(0x202, 4, 0), 512, SHORT, "the kernel has no setup header"),
    # The header ends at 0x202 plus the jump's byte at 0x201: 0x300 is the most read.
    ("header-past-0x300", set_header(0x201, 1, 0xFF), 512, SHORT, "the kernel has no setup header"),
    ("header-to-0x300", set_header(0x201, 1, 0xFE), 64, SHORT, "do not fit below"),
    ("protocol-2.11", set_header(0x206, 2, 0x020B), 512, SHORT, "no 64-bit entry (protocol 0x20B)"),
    ("no-64-bit-entry", set_header(0x236, 2, 0x007E), 512, SHORT, "no 64-bit entry (protocol 0x20F)"),
    # Protocol 2.12 is taken: the boot then ends where 64 MiB leave no room
    # for the kernel's 64 MiB of working memory above 16 MiB.
    ("protocol-2.12-small-memory", set_header(0x206, 2, 0x020C), 64, SHORT, "do not fit below"),
    # A kernel that asks for a place among the firmware's regions; at their end it is taken.
    ("below-the-firmware-end", set_header(0x258, 8, 0xA3F000), 512, SHORT, "below the end of the firmware's regions"),
    ("at-the-firmware-end", set_header(0x258, 8, 0xA40000), 64, SHORT, "do not fit below"),
]


def e820(entries):
    return b"".join(base.to_bytes(8, "little") + length.to_bytes(8, "little") + kind.to_bytes(4, "little")
                    for base, length, kind in entries)


RAM = (0, 512 << 20, 1)


def spare(count):
    """Entries of RAM above 4 GiB, one page each, that no firmware region touches."""
    return [((1 << 32) + i * 0x2000, 0x1000, 1) for i in range(count)]


# Memory maps of the test's own (fw_cfg opt/quna/e820): (case, entries, the
# words the boot stops with). A map that is taken ends at the command line
# past the kernel's size for it.
MAP_TAKEN = "a command line of 17 bytes"
MAPS = [
    ("e820-part-entry", e820([RAM]) + b"\0", "holds 21 bytes"),
    ("e820-64-entries", e820([RAM] + spare(63)), MAP_TAKEN),
    ("e820-65-entries", e820([RAM] + spare(64)), "holds 1300 bytes"),
]


def refused_boot(args, machine, work, case, memory, kernel, fw_cfg=()):
    """One boot that should stop before Linux: the harness's console lines and the emulator's exit code."""
    fw_cfg = [("opt/quna/TdMeasure.efi", "file=" + os.path.join(args.images, "TdMeasure.efi")),
              ("opt/quna/S3Wake.efi", "file=" + os.path.join(args.images, "S3Wake.efi")),
              ("opt/quna/plan", "string=linux")] + list(fw_cfg)
    emulator = Emulator(args.qemu, machine, args.rom, os.path.join(work, case), cpu=machine_test.CPUS[machine],
                        memory=memory, fw_cfg=fw_cfg, trace=False, extra=kernel)
    os.makedirs(emulator.work)
    emulator.start()
    try:
        outcome = drive(emulator, time.monotonic() + 30)
    finally:
        emulator.stop()
    return emulator.console(), outcome.exit_code


def run_map_refusals(args, name, machine, work, kernel):
    """The maps of MAPS, then as many overlapping entries as the zero page's table holds once the
    firmware's regions are cut out of them, and one more."""
    failed = []

    def boot(case, data):
        path = os.path.join(work, case + ".e820")
        with open(path, "wb") as f:
            f.write(data)
        return refused_boot(args, machine, work, case, 512, kernel, [("opt/quna/e820", "file=" + path)])

    for case, data, words in MAPS:
        console, code = boot(case, data)
        fails = [t for t in console if t.startswith("fail: ")]
        if code != 35 or not fails or words not in fails[0]:
            failed.append("FAIL %s: %s did not end in '%s': %s" % (name, case, words, fails or console[-3:]))
    # Three entries that all cover the firmware's regions split into many; the
    # spare entries then bring the table to its 128 entries, or one past.
    console, _ = boot("e820-overlapping", e820([RAM] * 3))
    built = [machine_test.parse_line(t)[1] for t in console if t.startswith("e820: from=")]
    if not built:
        return failed + ["FAIL %s: the overlapping map was not built: %s" % (name, console[-3:])]
    room = 128 - number(built[0]["built"])
    for case, extra, words in (("e820-fills-the-table", room, MAP_TAKEN), ("e820-past-the-table", room + 1,
                                                                          "more than 128 entries")):
        console, code = boot(case, e820([RAM] * 3 + spare(extra)))
        fails = [t for t in console if t.startswith("fail: ")]
        if code != 35 or not fails or words not in fails[0]:
            failed.append("FAIL %s: %s did not end in '%s': %s" % (name, case, words, fails or console[-3:]))
    return failed


def run_refusals(args, name, machine):
    with open(os.path.join(args.linux, "vmlinuz"), "rb") as f:
        good = f.read()
    failed = []
    with tempfile.TemporaryDirectory(prefix="quna-linux-refused-") as work:
        for case, change, memory, command_line, words in REFUSALS:
            kernel = []
            if change is not None:
                data = bytearray(good)
                change(data)
                path = os.path.join(work, case + ".vmlinuz")
                with open(path, "wb") as f:
                    f.write(data)
                # The emulator loads no initrd for a kernel without the header.
                kernel = ["-kernel", path, "-append", command_line]
            console, code = refused_boot(args, machine, work, case, memory, kernel)
            fails = [t for t in console if t.startswith("fail: linux: ")]
            if code != 35 or not fails or words not in fails[0]:
                failed.append("FAIL %s: %s did not end in '%s': %s" % (name, case, words, (fails or console[-3:])))
        data = bytearray(good)
        set_header(0x238, 4, 15)(data)
        path = os.path.join(work, "map.vmlinuz")
        with open(path, "wb") as f:
            f.write(data)
        failed += run_map_refusals(args, name, machine, work, ["-kernel", path, "-append", SHORT])
    count = len(REFUSALS) + len(MAPS) + 2
    print("\n".join(failed) if failed else "PASS %s (%d kernels, machines and maps refused)" % (name, count))
    return not failed


def run_case(args, name):
    machine, smp, plan = CASES[name]
    if name.endswith("-refused"):
        return run_refusals(args, name, machine)
    # The lock's check needs what hides closed SMRAM (machine_test.SMRAM_HIDER).
    extra = list(machine_test.SMRAM_HIDER) if plan == "linux-smm" else []
    if name in WRITE_POINTER_CASES:
        extra += ["-device", "vmgenid,guid=" + GENERATION_ID]
    run = LinuxRun(args, machine, smp, plan, extra=extra)

    if args.keep:
        work = os.path.join(args.keep, name)
        os.makedirs(work, exist_ok=True)
        for old in ("serial.log", "console.log"):
            if os.path.exists(os.path.join(work, old)):
                os.remove(os.path.join(work, old))
        run.execute(work)
    else:
        with tempfile.TemporaryDirectory(prefix="quna-linux-") as work:
            run.execute(work)
    out = []
    try:
        if run.problem:
            raise CheckFailed(run.problem)
        fails = [t for t in run.console if t.startswith("fail:") or t.startswith("exception:")]
        check(not fails, "the harness reported a failure: %s" % (fails[0] if fails else ""))
        check_linux_side(run, args.cycles, smp)
        boots = check_harness_side(run, machine, args.cycles, smp)
        if name in WRITE_POINTER_CASES:
            check_write_pointer(run)
        vectors = sorted({boot.one("facs")["waking-vector"] for boot in boots[1:]})
        print("PASS %s (%.1f s, %d cycles, -smp %d, waking vector %s)" % (
            name, time.monotonic() - run.started, args.cycles, smp, ", ".join(vectors)))
        return True
    except CheckFailed as e:
        out.append("FAIL %s: %s" % (name, e))
        run.report(out)
        print("\n".join(out))
        return False


def add_linux_options(parser):
    """The kernel and the boots, for every script that boots Linux; with the emulator's and the build's."""
    machine_test.add_build_options(parser)
    parser.add_argument("--linux", default=os.path.join(machine_test.TREE, "build/linux"),
                        help="folder of vmlinuz and initramfs.cpio.gz, from make linux (default: %(default)s)")
    parser.add_argument("--cycles", type=int, default=10, help="sleeps per boot (default: %(default)s)")
    parser.add_argument("--memory", type=int, default=512, help="MiB of RAM (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=240, help="seconds per boot (default: %(default)s)")


def check_linux_options(args, program):
    """False, with the missing file named on stderr, when the build has not made what a boot needs."""
    if not machine_test.check_build_options(args, program):
        return False
    for path in (os.path.join(args.linux, "vmlinuz"), os.path.join(args.linux, "initramfs.cpio.gz")):
        if not os.path.exists(path):
            print("%s: %s is missing (build it with make linux)" % (program, path), file=sys.stderr)
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    add_linux_options(parser)
    parser.add_argument("--keep", metavar="DIR", help="leave each case's logs in DIR/CASE")
    parser.add_argument("cases", nargs="*", help="cases to run (default: all): " + ", ".join(CASES))
    args = parser.parse_args()
    if not check_linux_options(args, "linux_test"):
        return 2
    return machine_test.run_selected("linux_test", args, CASES, run_case)


if __name__ == "__main__":
    sys.exit(main())
