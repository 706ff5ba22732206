#!/usr/bin/env python3
"""Runs the PEI images on the machine emulator through the boot harness ROM.

Each case boots the harness with -bios on one chipset, feeds it the PE32+
images of TdMeasure and S3Wake through fw_cfg, wakes the machine through QMP
whenever it sleeps, and checks the lines the harness writes to the debug
console, and the emulator's own log: the order of the chipset's
configuration writes, and the faults that no handler of the harness sees (in
16- or 32-bit code, a triple fault). On a failure it prints what happened:
the last console lines, an exception's vector and RIP with the image and
function it falls in, the last exceptions of the emulator's log, and on a
hang the processor's registers.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

from emulator import Emulator, describe_faults, drive, faults, pci_writes, register_value

VERSION = "1.0"

# The emulator's platform facts, as its chipset models define them.
CHIPSETS = {
    "pc": {"name": "i440fx", "pm_base": 0xB000, "base_mask": 0xFFC0, "enable_bit": 0x01, "pm_function": (1, 3),
           "base_register": 0x40, "enable_register": 0x80},
    "q35": {"name": "q35", "pm_base": 0x600, "base_mask": 0xFF80, "enable_bit": 0x80, "pm_function": (0x1F, 0),
            "base_register": 0x40, "enable_register": 0x44},
}

STORE_SIGNATURE = 0x5347424C  # "LBGS"
EFI_VOLUME_CORRUPTED, EFI_UNSUPPORTED, EFI_NOT_FOUND = 0x800000000000000A, 0x8000000000000003, 0x800000000000000E
S3_RESUME_PPI, SMM_RESUME_DONE, SCRIPT_DONE = "EFI_PEI_S3_RESUME2_PPI", "SmmResumeDoneSignal", "ScriptDoneSignal"
END_OF_PEI, RESUME_COMPLETE = "EFI_PEI_END_OF_PEI_PHASE_PPI", "ResumeCompleteSignal"
PROGRESS, MINOR_ERROR, MAJOR_ERROR = 0x00000001, 0x40000002, 0x80000002
BOOT_SCRIPT, OS_WAKE, BOOT_SCRIPT_ERROR, OS_WAKE_ERROR, RESUME_FAILED = (
    0x03031005, 0x03031006, 0x03031003, 0x03031004, 0x03031005)
CR0_PE, CR0_PG, CR4_PAE, EFER_LME, EFER_LMA, RFLAGS_IF = 1, 1 << 31, 1 << 5, 1 << 8, 1 << 10, 1 << 9

# case name: (machine, harness plan, how the run ends, processors)
CASES = {
    "pc-cycle": ("pc", "cycle", "exit", 1),
    "q35-cycle": ("q35", "cycle", "exit", 1),
    "pc-cycle-smp4": ("pc", "cycle", "exit", 4),
    "q35-cycle-smp4": ("q35", "cycle", "exit", 4),
    "q35-no-vector": ("q35", "no-vector", "halt", 1),
    "q35-damaged": ("q35", "damaged", "halt", 1),
    "pc-damaged-copy": ("pc", "damaged-copy", "exit", 1),
    "pc-boot-script": ("pc", "script", "exit", 1),
    "q35-boot-script": ("q35", "script", "exit", 1),
    "q35-no-pool": ("q35", "no-pool", "halt", 1),
    "pc-no-signature": ("pc", "no-signature", "halt", 1),
    "q35-refused-images": ("q35", "checks", "exit", 1),
    "q35-table-loader": ("q35", "linux", "exit", 1),
    # As many processors as the harness has SMBASEs and stacks for, and one more.
    "q35-boot-smp8": ("q35", "checks", "exit", 8),
    "q35-smp9-refused": ("q35", "checks", "refused", 9),
    "q35-exception-report": ("q35", "exception", "exit", 1),
    "q35-fault16-report": ("q35", "fault16", "shutdown", 1),
    "pc-fault32-report": ("pc", "fault32", "shutdown", 1),
    "pc-support-qemu64": ("pc", "support", "exit", 1),
    "q35-support-refused-addresses": ("q35", "support", "exit", 1),
    "pc-support-bmi1-only": ("pc", "support", "exit", 1),
    "q35-support-haswell": ("q35", "support", "exit", 1),
}

# The processor models of the support cases: without BMI1 and BMI2, with BMI1
# alone (the BMI rounds need both), and with both (its highest leaf raised to
# 0x21, as on every q35 case, so that TdMeasure's probe runs to its end).
CASE_CPUS = {"pc-support-qemu64": "qemu64", "pc-support-bmi1-only": "qemu64,+bmi1",
             "q35-support-haswell": "Haswell,level=0x21"}
CPU_HAS_BMI = {"qemu64": False, "qemu64,+bmi1": False, "Haswell,level=0x21": True}

# The SMRAM register of the host bridge (0x9D on the Q35 MCH, 0x72 on the
# 440FX): its bits, and where the harness puts each processor's SMBASE.
SMRAM_D_OPEN, SMRAM_D_LCK, SMRAM_G_SMRAME = 0x40, 0x10, 0x08
SMBASE_FIRST, SMBASE_STRIDE = 0x98000, 0x1000
# Closed, the A segment shows code outside SMM whatever decodes the VGA
# window; with nothing there the emulator shows the RAM beneath, SMRAM and all.
SMRAM_HIDER = ["-device", "VGA"]

# The processor of each machine: on pc the emulator's default (an AMD vendor
# string, so the trust-domain probe stops at its first step); on q35 an Intel
# model whose highest leaf is 0x21, so that the probe runs to the leaf-0x21
# signature, which this processor does not have.
CPUS = {"pc": None, "q35": "Nehalem,level=0x21"}


# Damaged copies of S3Wake.efi that the harness's loader must refuse, with the
# words of its refusal. Offsets follow the PE32+ layout.
def pe_offsets(data):
    pe = int.from_bytes(data[0x3C:0x40], "little")
    optional = pe + 24
    sections = optional + int.from_bytes(data[pe + 20:pe + 22], "little")
    reloc_rva = int.from_bytes(data[optional + 112 + 5 * 8:optional + 116 + 5 * 8], "little")
    reloc_size = int.from_bytes(data[optional + 116 + 5 * 8:optional + 120 + 5 * 8], "little")
    return optional, sections, reloc_rva, reloc_size


def put32(data, offset, value):
    data[offset:offset + 4] = value.to_bytes(4, "little")


def moved_section(data):
    _, sections, _, _ = pe_offsets(data)
    put32(data, sections + 20, int.from_bytes(data[sections + 20:sections + 24], "little") + 0x200)


def long_relocation_block(data):
    _, _, rva, size = pe_offsets(data)  # the file is its own layout: RVA = file offset
    put32(data, rva + 4, size + 1)  # one byte past the directory


def foreign_relocation_type(data):
    _, _, rva, _ = pe_offsets(data)
    entry = int.from_bytes(data[rva + 8:rva + 10], "little")
    data[rva + 8:rva + 10] = ((3 << 12) | (entry & 0xFFF)).to_bytes(2, "little")


def oversized_image(data):
    optional, _, _, _ = pe_offsets(data)
    put32(data, optional + 56, 0x80000 + 1)  # one byte more than a slot


def oversized_file(data):
    data.extend(bytes(0x80000 + 1 - len(data)))


def no_dos_header(data):
    data[0:2] = b"ZM"


def pe_header_past_the_file(data):
    put32(data, 0x3C, len(data) - 23)  # the signature and file header need 24 bytes


def relocation_directory_past_the_image(data):
    optional, _, _, size = pe_offsets(data)
    image = int.from_bytes(data[optional + 56:optional + 60], "little")
    put32(data, optional + 112 + 5 * 8, image - size + 1)


def relocation_target_past_the_image(data):
    optional, _, rva, _ = pe_offsets(data)
    image = int.from_bytes(data[optional + 56:optional + 60], "little")
    put32(data, rva, image - 9)  # the first block's page; its first entry 2 bytes in
    data[rva + 8:rva + 10] = (0xA002).to_bytes(2, "little")


def pe32_not_plus(data):
    optional, _, _, _ = pe_offsets(data)
    data[optional:optional + 2] = (0x10B).to_bytes(2, "little")


REFUSALS = [
    (no_dos_header, "no MZ header"),
    (pe_header_past_the_file, "lies outside the file"),
    (pe32_not_plus, "is not PE32+"),
    (oversized_file, "larger than its slot"),
    (moved_section, "not built to run in place"),
    (long_relocation_block, "has size"),
    (foreign_relocation_type, "relocation type 3 is not supported"),
    (relocation_directory_past_the_image, "relocation directory passes the image"),
    (relocation_target_past_the_image, "relocation target"),
    (oversized_image, "needs more than its slot"),
]


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


# ---------------------------------------------------------------------------
# Console lines: "kind: key=value key=value ...".

def parse_line(text):
    kind, _, rest = text.partition(": ")
    fields = {}
    for word in rest.split():
        key, eq, value = word.partition("=")
        if eq:
            fields[key] = value
    return kind, fields


def number(text):
    return int(text, 0)


class Boot:
    """The lines of one boot of the machine, from its "harness: boot" line on."""

    def __init__(self, lines, text=()):
        self.lines = lines
        self.text = list(text)

    def all(self, kind, **match):
        return [f for k, f in self.lines if k == kind and all(f.get(a) == b for a, b in match.items())]

    def one(self, kind, **match):
        found = self.all(kind, **match)
        check(len(found) == 1, "expected one '%s' line with %s in this boot, found %d" % (kind, match, len(found)))
        return found[0]


def split_boots(run):
    boots = []
    for (kind, fields), text in zip(run.lines, run.text):
        if kind == "harness" and "boot" in fields:
            boots.append(Boot([]))
        if boots:
            boots[-1].lines.append((kind, fields))
            boots[-1].text.append(text)
    return boots


# ---------------------------------------------------------------------------
# Addresses to names: the link maps of the images, the harness's own symbols.

def map_symbols(path):
    symbols = []
    if not os.path.exists(path):
        return symbols
    pattern = re.compile(r"^\s*[0-9a-f]{4}:[0-9a-f]{8}\s+(\S+)\s+([0-9a-f]{16})\s")
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if m:
                name = m.group(1)
                if name.startswith("?"):  # a C++ name: ?Name@@...
                    name = name[1:].split("@", 1)[0]
                symbols.append((int(m.group(2), 16), name))
    return sorted(symbols)


def pe_image_base(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[pe + 24 + 24:pe + 24 + 32], "little")


def elf_symbols(path):
    try:
        out = subprocess.run(["llvm-nm", "--defined-only", path], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return []
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tT":
            symbols.append((int(parts[0], 16), parts[2]))
    return sorted(symbols)


def nearest(symbols, address):
    best = None
    for start, name in symbols:
        if start <= address:
            best = (start, name)
        else:
            break
    return best


class Names:
    def __init__(self, args, lines):
        self.images = []  # (base, size, name, symbols, preferred base)
        for kind, f in lines:
            if kind == "load" and not any(i[2] == f["image"] for i in self.images):
                name = f["image"]
                efi = os.path.join(args.images, name + ".efi")
                if not os.path.exists(efi):  # the harness's own images
                    efi = os.path.join(args.images, "harness", name + ".efi")
                self.images.append((number(f["base"]), number(f["size"]), name,
                                    map_symbols(os.path.join(args.maps, name + ".map")), pe_image_base(efi)))
        self.harness = elf_symbols(args.elf) if args.elf else []

    def name(self, address):
        for base, size, image, symbols, preferred in self.images:
            if base <= address < base + size:
                found = nearest(symbols, address - base + preferred)
                function = "%s+0x%x" % (found[1], address - base + preferred - found[0]) if found else "?"
                return "%s!%s" % (image, function)
        found = nearest(self.harness, address)
        # Past the harness's last function (a kernel's address, say) is no part of it.
        return "harness!%s+0x%x" % (found[1], address - found[0]) if found and address - found[0] < 0x10000 \
            else "unknown"

    def function(self, address):
        """The image and function an address falls in, without the offset."""
        return self.name(address).split("+")[0]


# ---------------------------------------------------------------------------
# One run of the emulator.

class Run:
    def __init__(self, args, machine, plan, ending, s3wake=None, cpu=None, fw_cfg=(), smp=1):
        self.args, self.machine, self.plan, self.ending, self.smp = args, machine, plan, ending, smp
        self.s3wake = s3wake or os.path.join(args.images, "S3Wake.efi")
        self.cpu = cpu or CPUS[machine]
        self.extra_fw_cfg = list(fw_cfg)
        self.lines, self.text, self.exit_code, self.registers, self.wakes, self.problem = [], [], None, [], 0, None
        self.shutdown = None
        self.log, self.emulator_output = [], ""

    def execute(self):
        with tempfile.TemporaryDirectory(prefix="quna-machine-") as work:
            fw_cfg = [("opt/quna/TdMeasure.efi", "file=" + os.path.join(self.args.images, "TdMeasure.efi")),
                      ("opt/quna/S3Wake.efi", "file=" + self.s3wake),
                      ("opt/quna/plan", "string=" + self.plan)] + self.extra_fw_cfg
            emulator = Emulator(self.args.qemu, self.machine, self.args.rom, work, cpu=self.cpu, fw_cfg=fw_cfg,
                                smp=self.smp, extra=SMRAM_HIDER)
            emulator.start()
            try:
                # After a major error code the resume halts: expected in a halt
                # case, a failure to show at once in the others.
                outcome = drive(emulator, time.monotonic() + self.args.timeout, halting=major_error)
            finally:
                emulator.stop()
                self.emulator_output = emulator.output
                self.text = emulator.console()
                self.log = emulator.log()
                self.lines = [parse_line(t) for t in self.text]
        self.exit_code, self.wakes, self.shutdown = outcome.exit_code, outcome.wakes, outcome.shutdown
        self.registers = [r for r in outcome.registers if r is not None]
        if outcome.ending == "shutdown" and self.ending != "shutdown":
            self.problem = "the machine shut down (%s)" % (
                "a triple fault" if outcome.shutdown == "guest-reset" else outcome.shutdown)
        elif outcome.ending == "hang":
            self.problem = "no end within %d s: the machine hangs" % self.args.timeout
        elif outcome.ending == "halt" and self.ending == "exit":
            self.problem = "the resume reported a major error code and stopped"

    def one_entry(self, image):
        entries = [f["status"] for k, f in self.lines if k == "entry" and f.get("image") == image]
        return entries[0] if len(entries) == 1 else entries

    def report(self, out, names):
        if self.emulator_output:
            out.append("  emulator said: " + self.emulator_output.replace("\n", "\n    "))
        out.append("  emulator exit code: %s, wakes sent: %d" % (self.exit_code, self.wakes))
        for kind, f in self.lines:
            if kind == "exception":
                rip = number(f["rip"])
                out.append("  exception vector %s error %s at RIP 0x%x in %s" % (
                    f["vector"], f["error"], rip, names.name(rip)))
        # What the processor itself logged: faults the harness's handlers never
        # saw (in 32- or 16-bit code, or a triple fault).
        out.extend("  emulator log: " + line for line in describe_faults(
            self.log, names.name, self.registers[-1] if self.registers else None))
        for registers in self.registers:
            rip = register_value(registers, "RIP")
            if rip is None:
                rip = register_value(registers, "EIP")
            out.append("  registers (RIP 0x%x in %s):" % (rip or 0, names.name(rip or 0)))
            out.extend("    " + line for line in registers.strip().splitlines())
        out.append("  last console lines:")
        out.extend("    " + t for t in self.text[-25:])


def major_error(console):
    return any(t.startswith("status: type=0x80000002") for t in console)


# ---------------------------------------------------------------------------
# What each boot must show.

def check_pm(boot, chipset, first_boot):
    before = boot.one("pm", when="before")
    after = boot.one("pm", when="after-1")
    check(before["chipset"] == chipset["name"], "the harness found chipset %s" % before["chipset"])
    bit = chipset["enable_bit"]
    b_base, b_enable = number(before["base-reg"]), number(before["enable-reg"])
    a_base, a_enable = number(after["base-reg"]), number(after["enable-reg"])
    check(b_enable & bit == 0, "the PM block is decoded before the entry points (enable register 0x%02x)" % b_enable)
    keep = 0xFFFF0000 | (~chipset["base_mask"] & 0xFFFF)
    check(a_base & chipset["base_mask"] == chipset["pm_base"],
          "PM base register 0x%08x after the entry points, expected base 0x%x" % (a_base, chipset["pm_base"]))
    check(a_base & keep == b_base & keep,
          "PM base register bits outside the base changed: 0x%08x -> 0x%08x" % (b_base, a_base))
    check(a_enable & bit and a_enable & ~bit == b_enable & ~bit,
          "enable register 0x%02x -> 0x%02x: the decode bit alone must be set" % (b_enable, a_enable))
    if first_boot:
        again = boot.one("pm", when="after-2")
        check((again["base-reg"], again["enable-reg"]) == (after["base-reg"], after["enable-reg"]),
              "running the entry points again changed the PM registers")
        timer = boot.one("pm-timer")
        check(number(timer["port"]) == chipset["pm_base"] + 8, "PM timer read at %s" % timer["port"])
        check(number(timer["first"]) != number(timer["second"]), "the PM timer did not advance")


def check_pm_order(run, chipset):
    """At every boot the decode is enabled only once the base is written: a
    block decoded at a stale or zero base answers at the wrong ports. The
    emulator's trace of the configuration writes shows their order."""
    boots = split_boots(run)
    stretches = pci_writes(run.log)
    check(len(stretches) == len(boots), "%d stretches of PCI configuration writes for %d boots" % (
        len(stretches), len(boots)))
    for n, writes in enumerate(stretches):
        base_set, enabled = False, False
        for _, device, function, register, value in writes:
            if (device, function) != chipset["pm_function"]:
                continue
            if register == chipset["base_register"]:
                base_set = value & chipset["base_mask"] == chipset["pm_base"]
            elif register == chipset["enable_register"] and value & chipset["enable_bit"]:
                check(base_set, "boot %d: the PM decode was enabled before its base was set (writes %s)" % (
                    n + 1, ["@0x%x <- 0x%x" % (w[3], w[4]) for w in writes]))
                enabled = True
        check(enabled, "boot %d: no write enabled the PM decode" % (n + 1))


def check_entries(boot, runs):
    for run in runs:
        td = boot.one("entry", image="TdMeasure", run=str(run))
        check(td["status"] == "EFI_UNSUPPORTED" and td["installed"] == "0",
              "TdMeasure on an ordinary guest returned %s and installed %s PPIs" % (td["status"], td["installed"]))
        s3 = boot.one("entry", image="S3Wake", run=str(run))
        check(s3["status"] == "EFI_SUCCESS" and s3["installed"] == "1",
              "S3Wake returned %s and installed %s PPIs" % (s3["status"], s3["installed"]))
    before_resume = Boot(boot.lines[:next((i for i, (k, _) in enumerate(boot.lines) if k == "resume"), None)])
    installs = before_resume.all("ppi", by="S3Wake")
    check(len(installs) == len(runs) and all(p["name"] == S3_RESUME_PPI for p in installs),
          "S3Wake's entry point installed %s" % [p["name"] for p in installs])
    check(all(number(l["file-align"]) == number(l["section-align"]) for l in boot.all("load")),
          "a PEI image is not linked to run in place")


def check_store(boot, first_boot, no_signature):
    before = number(boot.one("store", when="before")["signature"])
    missing = first_boot or no_signature
    check(before == (0 if missing else STORE_SIGNATURE), "saved-state signature 0x%08x at boot" % before)
    for when in ("after-1", "after-2") if first_boot else ("after-1",):
        after = boot.one("store", when=when)
        check(number(after["signature"]) == STORE_SIGNATURE, "no saved-state signature %s" % when)
        check(after["other-bytes"] == "unchanged", "S3Wake's entry point changed the saved state beyond the signature")


def check_boot(boot, chipset, first_boot, no_signature=False, smp=1, hidden=True):
    start = boot.one("harness", boot="cold" if first_boot else "resume")
    # The state a UEFI x64 module is entered in: paging, SSE (CR0.MP, no
    # CR0.EM, CR4.OSFXSR and OSXMMEXCPT), MXCSR 0x1F80, x87 control word
    # 0x037F, direction flag clear.
    state = next(f for k, f in boot.lines if k == "harness" and "plan" in f)
    cr0, cr4 = number(state["cr0"]), number(state["cr4"])
    check(cr0 & CR0_PG and cr0 & 0x2 and not cr0 & 0x4 and cr4 & 0x600 == 0x600 and state["mxcsr"] == "0x1F80"
          and state["fcw"] == "0x37F" and state["df"] == "0",
          "the modules are not entered in the UEFI x64 hand-off state: %s" % state)
    cpu = boot.one("cpu")
    if chipset["name"] == "q35":
        check(cpu["vendor"] == "GenuineIntel" and number(cpu["max-leaf"]) > 0x20 and cpu["hypervisor"] == "1",
              "the processor does not take the trust-domain probe to its last step: %s" % cpu)
    if not first_boot:
        check(start["cmos-0f"] == "0xFE", "the emulator's S3 mark in CMOS 0x0F is %s" % start["cmos-0f"])
    check_pm(boot, chipset, first_boot)
    check_entries(boot, (1, 2) if first_boot else (1,))
    check_store(boot, first_boot, no_signature)
    check(boot.one("pm1")["wak-sts"] == ("0" if first_boot else "1"), "WAK_STS in PM1 status is not as expected")
    check_loads(boot, {"TdMeasure": "fw_cfg" if first_boot else "kept", "S3Wake": "fw_cfg" if first_boot else "kept"})
    check_smbases(boot, smp, hidden)


def check_loads(boot, sources):
    """Where each image came from: fw_cfg, or (on a wake) the copy its boot
    kept, with only the pages its runs changed written back, never all."""
    loads = {f["image"]: f for f in boot.all("load")}
    check({name: loads[name]["from"] for name in sources if name in loads} == sources,
          "images loaded from %s, expected %s" % ({n: f["from"] for n, f in loads.items()}, sources))
    check(all(int(f["restored"]) < number(f["size"]) // 0x1000 for f in loads.values()),
          "a wake wrote back every page of an image: %s" % list(loads.values()))


def check_smbases(boot, smp, hidden):
    """Every boot starts the application processors and moves each
    processor's SMBASE (0x30000 after any reset) to one of its own in SMRAM,
    where an SMI of its own then arrives."""
    ap = boot.one("ap", started=str(smp - 1))
    boot.one("ap", parked=str(smp - 1))
    ids = [ap["bsp-apic-id"]] + (ap["apic-ids"].split(",") if smp > 1 else [])
    check(len(set(ids)) == smp, "APIC IDs %s are not one per processor" % ids)
    # Numbered by APIC ID, whatever order they arrived in: the same numbers at every boot.
    check(ids[1:] == sorted(ids[1:], key=int), "application processors numbered out of APIC ID order: %s" % ids)
    bases = boot.all("smbase")
    check([(b["cpu"], b["apic-id"], number(b["smbase"])) for b in bases]
          == [(str(n), ids[n], SMBASE_FIRST + n * SMBASE_STRIDE) for n in range(smp)],
          "SMBASEs %s for processors with APIC IDs %s" % (bases, ids))
    check(all(b["relocated"] == "1" and b["test-smis"] == "1" for b in bases),
          "a processor's SMBASE did not move, or its own SMI did not arrive there: %s" % bases)
    smram = boot.one("smram", when="boot")
    check(number(smram["after"]) & (SMRAM_G_SMRAME | SMRAM_D_OPEN | SMRAM_D_LCK) == SMRAM_G_SMRAME,
          "SMRAM register %s after the set-up: SMRAM must be enabled for SMM and closed" % smram["after"])
    if hidden:
        check(smram["hidden"] == "1", "closed SMRAM is in sight of code outside SMM")


def statuses(boot):
    return [(number(s["type"]), number(s["value"])) for s in boot.all("status", by="S3Wake")]


def check_resume_start(boot, layout):
    check(boot.one("resume")["step"] == layout["step"], "the resume ran another step than was laid out")
    return boot


def check_executor(boot, layout, names):
    executor = boot.all("executor")
    check(len(executor) == 3, "the boot-script executor stand-in was not entered")
    entry, tables = executor[0], executor[1]
    top = number(layout["script-stack"].split("+")[0]) + number(layout["script-stack"].split("+")[1])
    check(number(entry["context1"]) == number(layout["context"]),
          "executor context 1 is %s, the resume context is at %s" % (entry["context1"], layout["context"]))
    pools = boot.all("pool", by="S3Wake")
    check(pools and pools[-1]["size"] == "44" and number(entry["context2"]) == number(pools[-1]["at"]),
          "executor context 2 %s is not the 44-byte return context from the pool" % entry["context2"])
    check(number(entry["rsp"]) == (top & ~0xF) - 40,
          "the executor was entered with RSP %s, expected 40 bytes below its stack top 0x%x" % (entry["rsp"], top))
    ret = boot.one("return-context")
    idt = [f["idt-base"] for k, f in boot.lines if k == "harness" and "idt-base" in f]
    check(ret["cs"] == "0x10" and ret["entry-image"] == "S3Wake" and [ret["idt-base"]] == idt,
          "return context %s, the harness's IDT at %s" % (ret, idt))
    check(tables["gdt-limit"] == "0x47" and tables["gdt-image"] == "S3Wake",
          "the executor runs on GDT limit %s in %s, not the resume GDT" % (tables["gdt-limit"], tables["gdt-image"]))
    restore = boot.one("restore")
    check(restore["resume-context"] == "restored" and restore["executor-context"] == "restored",
          "in-place items not restored: %s" % restore)


def check_wake_mode(wake, layout, names):
    mode = wake["mode"]
    cr0, cr4, efer, cs = number(wake["cr0"]), number(wake["cr4"]), number(wake["efer"]), number(wake["cs"])
    sp, ret, ss, flags = number(wake["sp"]), number(wake["return"]), number(wake["ss"]), number(wake["rflags"])
    state = "CR0 0x%x CR4 0x%x EFER 0x%x CS 0x%x SS 0x%x SP 0x%x RFLAGS 0x%x" % (cr0, cr4, efer, cs, ss, sp, flags)
    check(not flags & RFLAGS_IF, "the waking vector was entered with interrupts enabled: " + state)
    # The stack: the resume GDT's flat data segment, or in real mode segment 0.
    check(ss == (0 if mode == "16" else 0x18), "the waking vector was entered on stack segment 0x%x: %s" % (
        ss, state))
    check(number(wake["arg1"]) == 0 and number(wake["arg2"]) == 0, "waking vector arguments %s, %s" % (
        wake["arg1"], wake["arg2"]))
    if mode == "64":
        check(cr0 & CR0_PG and cr0 & CR0_PE and efer & EFER_LMA and cs == 0x38 and sp % 16 == 8,
              "64-bit vector not entered in long mode on an aligned stack: " + state)
        check(names.function(ret) == "S3Wake!CpuSwitchStackAndCall",
              "64-bit vector called from %s, not from S3Wake's stack switch" % names.name(ret))
    elif mode == "32":
        check(cr0 & CR0_PE and not cr0 & CR0_PG and not efer & (EFER_LME | EFER_LMA) and not cr4 & CR4_PAE
              and cs == 0x10, "32-bit vector not entered flat with paging and long mode off: " + state)
        # The 40-byte piece sits right above the two pushed arguments and the
        # return address, which points at its last byte.
        check(ret == sp + 12 + 4 + 39, "32-bit vector's return address 0x%x is not in the piece above SP" % ret)
    elif mode == "16":
        vector = number(layout["vector"])
        check(not cr0 & CR0_PE and not cr0 & CR0_PG and not efer & EFER_LME and cs == vector >> 4
              and number(wake["ip"]) == vector & 0xF,
              "16-bit vector 0x%x not entered in real mode at %04x:%x: %s IP %s" % (
                  vector, vector >> 4, vector & 0xF, state, wake["ip"]))
    else:
        raise CheckFailed("the waking vector reports mode %s" % mode)


def check_cycle(run, chipset, names):
    boots = split_boots(run)
    check(run.exit_code == 33, "the harness did not exit with its pass code")
    check(run.text[-2:] == ["harness: done", "verdict: passed"], "the harness did not finish its plan")
    check_boot(boots[0], chipset, True, smp=run.smp)
    # Per step: the boot that resumes, then the boot that reports the vector.
    expected = [("wake64", "64", True, 0), ("wake32", "32", False, 1), ("wake16", "16", False, 0)]
    check(len(boots) == 1 + 2 * len(expected), "%d boots, expected %d" % (len(boots), 1 + 2 * len(expected)))
    for i, (step, mode, smm, script_status) in enumerate(expected):
        layout = boots[2 * i].one("layout")
        check(layout["step"] == step, "step %s laid out where %s was due" % (layout["step"], step))
        resume, report = boots[1 + 2 * i], boots[2 + 2 * i]
        for b in (resume, report):
            check_boot(b, chipset, False, smp=run.smp)
        check_resume_start(resume, layout)
        check_executor(resume, layout, names)
        codes = statuses(resume)
        want = [(PROGRESS, BOOT_SCRIPT)] + ([(MINOR_ERROR, BOOT_SCRIPT_ERROR)] if script_status else []) + [
            (PROGRESS, OS_WAKE)]
        check(codes == want, "status codes %s, expected %s" % (
            [(hex(t), hex(v)) for t, v in codes], [(hex(t), hex(v)) for t, v in want]))
        signals = [p["name"] for p in resume.all("ppi", by="S3Wake")][1:]
        want_signals = ([SMM_RESUME_DONE] if smm else []) + [SCRIPT_DONE, END_OF_PEI, RESUME_COMPLETE]
        check(signals == want_signals, "signals installed during the resume: %s" % signals)
        if smm:
            check_smm_resume(resume, layout, chipset, run.smp)
        else:
            check(not resume.all("mm-access") and not resume.all("mp") and not resume.all("smi"),
                  "the non-SMM resume touched SMM things")
        wake = report.one("wake")
        check(wake["step"] == step and wake["mode"] == mode, "step %s woke in mode %s" % (step, wake["mode"]))
        check_wake_mode(wake, layout, names)


def check_smm_resume(resume, layout, chipset, smp):
    """The SMM path: SMRAM opened, closed and locked through the host bridge's
    register, the SMM resume record read through open SMRAM, the MTRRs
    restored and every processor's SMI taken at its own SMBASE."""
    calls = [(f["op"], f["index"], f["status"], number(f["smram"]))
             for f in (parse_line("x: op=" + t.split(": ", 1)[1])[1] for t in resume.text
                       if t.startswith("mm-access: "))]
    # The emulator's 440FX keeps D_LCK without locking: that lock is refused.
    # Then the harness tries to open SMRAM again (and closes what opened).
    locks = chipset["name"] == "q35"
    want = [("open", "0", "EFI_SUCCESS"), ("open", "1", "EFI_INVALID_PARAMETER"),
            ("close", "0", "EFI_SUCCESS"), ("close", "1", "EFI_INVALID_PARAMETER")] + (
        [("lock", "0", "EFI_SUCCESS"), ("lock", "1", "EFI_INVALID_PARAMETER"), ("open", "0", "EFI_ACCESS_DENIED")]
        if locks else [("lock", "0", "EFI_DEVICE_ERROR"), ("open", "0", "EFI_SUCCESS"), ("close", "0", "EFI_SUCCESS")])
    check([c[:3] for c in calls] == want, "MM access calls %s, expected %s" % (calls, want))
    opened, closed, locked = calls[0][3], calls[2][3], calls[4][3]
    check(opened & SMRAM_D_OPEN and not closed & SMRAM_D_OPEN and bool(locked & SMRAM_D_LCK) == locks,
          "SMRAM register after open 0x%02x, close 0x%02x, lock 0x%02x" % (opened, closed, locked))
    entry = resume.one("smm-resume")
    check(entry["signature"] == "1" and number(entry["smram"]) & SMRAM_D_OPEN,
          "the SMM resume code was entered without the record read through open SMRAM: %s" % entry)
    check(number(entry["context1"]) == number(layout["context"]) and number(entry["context2"]) == 0
          and number(entry["rsp"]) == number(entry["stack-top"]) - 40,
          "the SMM resume code's entry: %s" % entry)
    record = resume.one("smm-record")
    check(record["return-entry-image"] == "S3Wake"
          and number(record["context1"]) == number(layout["context"])
          and number(record["context2"]) == number(layout["executor-record"]),
          "SMM resume record's return fields: %s" % record)
    mp = resume.one("mp")
    check(mp["procedure-image"] == "S3Wake" and mp["timeout"] == "0" and mp["cpus"] == str(smp),
          "MP services call: %s" % mp)
    for cpu in map(str, range(smp)):
        mtrr = resume.all("mtrr", cpu=cpu)
        # The simulated processor reports the same: 8 variable ranges, fixed ranges, write-combining.
        check(mtrr and mtrr[0].get("cap") == "0x508", "processor %s's MTRRCAP: %s" % (cpu, mtrr))
        check(mtrr[-1].get("mismatched") == "0", "processor %s's MTRRs read back other than saved: %s" % (
            cpu, mtrr[1:]))
        # One from the broadcast to the others, one sent to itself.
        check(resume.one("smi", cpu=cpu)["count"] == "1", "processor %s took %s SMIs" % (
            cpu, resume.one("smi", cpu=cpu)["count"]))
    if locks:
        lock = resume.one("smram", when="after-lock")
        check(calls[-1][3] & SMRAM_D_OPEN == 0 and lock["record-visible"] == "0",
              "SMRAM opened again after its lock: %s" % lock)
    parked = max(i for i, t in enumerate(resume.text) if t.startswith("ap: parked="))
    check(parked > max(i for i, t in enumerate(resume.text) if t.startswith("smi: ")),
          "the application processors were parked before the resume's SMIs reached them")


def check_halt(run, chipset, names, code, name, no_signature=False):
    boots = split_boots(run)
    check(len(boots) == 2, "%d boots, expected the cold one and the resume" % len(boots))
    check_boot(boots[0], chipset, True, smp=run.smp)
    check_boot(boots[1], chipset, False, no_signature, smp=run.smp)
    codes = statuses(boots[1])
    check(codes and codes[-1] == (MAJOR_ERROR, code),
          "the resume's last status code is %s, expected the %s code 0x%x" % (
              [(hex(t), hex(v)) for t, v in codes], name, code))
    check(len(run.registers) == 2, "the processor was not looked at in the halt")
    rips = [register_value(r, "RIP") for r in run.registers]
    where = [names.function(r) for r in rips]
    check(all(w == "S3Wake!CpuHaltLoop" for w in where), "after the %s code the processor is at %s" % (name, where))
    return boots[1]


def check_damaged_copy(run, chipset, names):
    """The harness's copy in memory changed over the sleep: the wake copies it from the ROM again."""
    boots = split_boots(run)
    check(run.exit_code == 33 and len(boots) == 3, "%d boots, exit code %s" % (len(boots), run.exit_code))
    copies = [next(f for k, f in boot.lines if k == "harness" and "copy" in f) for boot in boots]
    check(all(c["copy"] == "intact" for c in copies), "a boot ran on a damaged copy of the harness: %s" % copies)
    check(boots[2].one("wake")["mode"] == "16", "the wake after the damage did not reach its vector")
    # The kept images were damaged with the copy (a header field of one, a code
    # byte of the other): that wake reads both again, the next keeps them.
    check_loads(boots[1], {"TdMeasure": "fw_cfg", "S3Wake": "fw_cfg"})
    check_loads(boots[2], {"TdMeasure": "kept", "S3Wake": "kept"})
    # So was the SMM relocation handler outside SMRAM: that wake writes it
    # again (its SMBASE moves are checked with every boot's), the next keeps it.
    handlers = [boot.one("smram", when="boot")["relocation-handler"] for boot in boots]
    check(handlers == ["written", "written", "kept"], "the relocation handler at each boot: %s" % handlers)


# What the boot script's targets read back once every opcode was recorded at
# each width (harness/script_checks.cpp), as the entries' arithmetic gives it.
SCRIPT_TARGETS = {"mem8": "0x1C", "mem16": "0x122", "mem32": "0x44440001", "mem64": "0x8888888800000007",
                  "cmos": "0xAA", "pm1-enable": "0x120", "pirq": "0x0A0B0B0A"}
# The scripts that break one rule each: refused, with the marker write before
# the entry taken and the one after it not, and the recorder refusing it too;
# or, at the edge of the rule, performed.
SCRIPT_RULES = {
    "opcode-0": False, "opcode-7": False, "width-0": False, "width-3": False, "width-16": False,
    "io-width-8": False, "pci-width-8": False, "mem-misaligned": False, "pci-misaligned": False,
    "io-last-port": True, "io-past-ports": False, "pci-last-register": True, "pci-past-registers": False,
}


def check_boot_script(run, chipset, names):
    boots = split_boots(run)
    check(run.exit_code == 33 and len(boots) == 1, "the script checks did not finish")
    cases = {f["case"]: f for f in boots[0].all("script-check")}
    status = {name: number(f["status"]) for name, f in cases.items() if "status" in f}
    check(cases.get("recorded", {}).get("taken") == cases.get("recorded", {}).get("of"),
          "the recorder refused a valid entry: %s" % cases.get("recorded"))
    for when in ("after-recording", "replayed"):
        got = {k: cases[when][k] for k in SCRIPT_TARGETS}
        check(got == SCRIPT_TARGETS and status[when] == 0,
              "%s: the targets read %s, expected %s" % (when, got, SCRIPT_TARGETS))
    check(cases["replayed"]["cf8"] == cases["after-recording"]["cf8"] and cases["cleared"]["pirq"] == "0x80808080",
          "the replay did not write the address port back: %s" % cases["replayed"])
    for name, performed in SCRIPT_RULES.items():
        c = cases.get(name)
        want = (0, "2", "1") if performed else (EFI_UNSUPPORTED, "1", "0")
        check(c is not None and (status[name], c["markers"], c["recorded"]) == want,
              "%s: status, markers, recorded %s, expected %s" % (name, c, want))
    check(status["no-signature"] == EFI_NOT_FOUND, "a script without its signature: %s" % cases["no-signature"])
    full = cases["full"]
    check(full["taken"] == full["capacity"] and status["full"] == 0,
          "a script filled to its capacity: %s" % full)
    check(status["past-capacity"] == EFI_VOLUME_CORRUPTED, "a count past the capacity: %s" % cases["past-capacity"])


def check_no_vector(run, chipset, names):
    resume = check_halt(run, chipset, names, OS_WAKE_ERROR, "OS-wake error")
    signals = [p["name"] for p in resume.all("ppi", by="S3Wake")][1:]
    check(signals == [SCRIPT_DONE], "signals before the halt: %s, expected the script-done signal alone" % signals)


def check_damaged(run, chipset, names):
    resume = check_halt(run, chipset, names, RESUME_FAILED, "failed-resume")
    check(not resume.all("executor"), "the executor ran on a damaged saved state")
    check(statuses(resume) == [(MAJOR_ERROR, RESUME_FAILED)], "status codes: %s" % statuses(resume))


def check_no_pool(run, chipset, names):
    resume = check_halt(run, chipset, names, RESUME_FAILED, "failed-resume")
    check(any(t.startswith("pool: size=44 refused") for t in resume.text),
          "the 44-byte return context was not refused")
    check(not resume.all("executor"), "the executor ran without a return context")
    check(statuses(resume) == [(MAJOR_ERROR, RESUME_FAILED)], "status codes: %s" % statuses(resume))


def check_no_signature(run, chipset, names):
    # The entry point writes the missing signature and leaves the records as
    # they are (check_store), but records found without it were not preserved
    # across the sleep: the resume must not use them.
    resume = check_halt(run, chipset, names, RESUME_FAILED, "failed-resume", no_signature=True)
    check(not resume.all("executor"), "the executor ran on records that were not preserved")
    check(statuses(resume) == [(MAJOR_ERROR, RESUME_FAILED)], "status codes: %s" % statuses(resume))


def check_fault_report(run, chipset, names):
    """A waking vector that faults in 16- or 32-bit code, where the harness's
    handlers never run: the report names the fault from the emulator's log."""
    boots = split_boots(run)
    check(len(boots) == 2, "%d boots, expected the cold one and the resume" % len(boots))
    check_boot(boots[0], chipset, True, smp=run.smp)
    check_boot(boots[1], chipset, False, smp=run.smp)
    check(statuses(boots[1])[-1] == (PROGRESS, OS_WAKE), "the resume did not reach the waking vector")
    check(run.shutdown == "guest-reset", "the run did not end in a triple fault: %s" % run.shutdown)
    out = []
    run.report(out, names)
    mode, function = {"fault16": ("16-bit real mode", "harness!LowWake16Guard+0x0"),
                      "fault32": ("32-bit protected mode", "harness!LowFault32Fault+0x0")}[run.plan]
    logged = [line for line in out if line.startswith("  emulator log: ")]
    check(logged and logged[0].startswith("  emulator log: exception vector 6 (#UD)")
          and logged[0].endswith("%s in %s" % (mode, function))
          and logged[-1] == "  emulator log: then a triple fault: the processor shut down",
          "the report does not name the fault: %s" % logged)


def check_exception_report(run, chipset, names):
    """The harness's own invalid opcode: the report a module's exception gets."""
    check(run.exit_code == 35, "the exception did not end the run with the failure code")
    exceptions = [f for k, f in run.lines if k == "exception"]
    check(len(exceptions) == 1 and exceptions[0]["vector"] == "6" and exceptions[0]["error"] == "0x0",
          "exception lines: %s" % exceptions)
    out = []
    run.report(out, names)
    check(any("exception vector 6 error 0x0 at RIP" in line and "in harness!HarnessInvalidOpcode+0x0" in line
              for line in out), "the report does not name the function: %s" % out)


def check_cold_boot(run, chipset, names):
    boots = split_boots(run)
    check(run.exit_code == 33 and len(boots) == 1, "the cold boot's checks did not end the run")
    check_boot(boots[0], chipset, True, smp=run.smp)


def check_refused(run, chipset, names):
    """More processors than the harness has room for: refused before any is started."""
    fails = [t for t in run.text if t.startswith("fail: ")]
    want = "fail: ap: the machine has %d processors; the harness runs 1 to 8" % run.smp
    check(run.exit_code == 35 and fails == [want], "the harness ended with %s, expected %s" % (fails, want))
    check(not any(t.startswith("smbase:") for t in run.text), "processors were relocated before the refusal")


# ---------------------------------------------------------------------------
# The support library's image form (harness/support_check, harness/payload.cpp).

def support_fw_cfg(args):
    """The SupportCheck image, and the address of TdMeasure's own SHA-384 from its link map."""
    symbols = map_symbols(os.path.join(args.maps, "TdMeasure.map"))
    found = [address for address, name in symbols if name == "Sha384HashAll"]
    if len(found) != 1:
        raise SystemExit("machine_test: TdMeasure.map names Sha384HashAll %d times" % len(found))
    rva = found[0] - pe_image_base(os.path.join(args.images, "TdMeasure.efi"))
    return [("opt/quna/SupportCheck.efi", "file=" + os.path.join(args.images, "harness", "SupportCheck.efi")),
            ("opt/quna/tdmeasure-sha384", "string=%x" % rva)]


CPUID_7_EBX_BMI = (1 << 3) | (1 << 8)  # BMI1, BMI2
MESSAGE_LENGTHS = [0, 1, 3, 111, 112, 127, 128, 129, 255, 256, 1000, 4096]
MESSAGE = bytes((i * 167 + 13) & 0xFF for i in range(4096 + 8))
BUFFER = bytes((i * 7 + 1 + (i >> 8) * 13) & 0xFF for i in range(4400))
# The print engine's cases as the image writes them: format and value, and
# what C's printf (here Python's) makes of them.
PRINT_CASES = [("%d", 0), ("%d", -1), ("%ld", -(1 << 63)), ("%u", 4294967295), ("%x", 0xDEADBEEF),
               ("%X", 0xDEADBEEF), ("%lx", 0xFEDCBA9876543210), ("%016lx", 0x1234), ("%8d", 42), ("%-8d|", 42),
               ("%08X", 0xBEEF), ("%c", "Q")]


def sha384(data):
    # hashlib's SHA-384 is OpenSSL's.
    return hashlib.sha384(data).hexdigest()


def expected_memory_lines():
    lines = []
    for a, b, size in [(8, 0, 33), (0, 8, 33), (1, 0, 64), (0, 1, 64), (3, 5, 17), (5, 3, 17), (16, 16, 9),
                       (2, 70, 0), (0, 64, 16), (0, 65, 65), (65, 0, 65), (100, 0, 100), (99, 0, 100),
                       (0, 100, 2047), (0, 100, 2048), (100, 0, 2048), (1, 0, 2049), (0, 1, 4096), (2047, 0, 2048),
                       (2048, 0, 2048), (0, 2047, 2048), (3, 4099, 300), (4099, 3, 300)]:
        buffer = bytearray(BUFFER)
        buffer[a:a + size] = BUFFER[b:b + size]  # memmove: the source as it was
        lines.append("support: copy a=%d b=%d size=%d buffer-sha384=%s" % (a, b, size, sha384(buffer)))
    for at, size in [(0, 80), (1, 31), (7, 1), (9, 0), (13, 64), (13, 65), (5, 2047), (5, 2048), (3, 4000)]:
        for what, value in (("fill", 0xA5), ("clear", 0)):
            buffer = bytearray(BUFFER)
            buffer[at:at + size] = bytes([value]) * size
            lines.append("support: %s a=%d b=%d size=%d buffer-sha384=%s" % (what, at, value, size, sha384(buffer)))
    for at, size in [(0, 80), (79, 80), (79, 79), (8, 9), (8, 8), (33, 64), (127, 128), (128, 128), (200, 4000),
                     (3000, 4000)]:
        other = bytearray(BUFFER)
        other[at] = (other[at] + 0x80) & 0xFF
        result = BUFFER[at] - other[at] if at < size else 0
        lines.append("support: compare at=%d size=%d result=%d" % (at, size, result))
    return lines


def expected_print_lines():
    lines = []
    for i, (form, value) in enumerate(PRINT_CASES):
        text = form.replace("l", "") % value
        if form[-1] in "xX":  # the engine writes hexadecimal digits in upper case, as UEFI's print does
            text = text.upper()
        lines.append("support: print case=%d length=%d text=[%s]" % (i, len(text), text))
    return lines + ["support: print case=cut length=5 text=[abcde]"]


def expected_digest_lines(rounds):
    return ["support: sha384 rounds=%s offset=%d length=%d digest=%s" % (
        rounds, offset, length, sha384(MESSAGE[offset:offset + length]))
        for offset in (0, 1) for length in MESSAGE_LENGTHS]


def check_lines(text, prefix, want, what):
    got = [t for t in text if t.startswith(prefix)]
    for g, w in zip(got, want):
        check(g == w, "%s: the image wrote\n    %s\n  where\n    %s\n  was due" % (what, g, w))
    check(len(got) == len(want), "%s: %d lines, %d due" % (what, len(got), len(want)))


def check_support(run, chipset, names):
    text = run.text
    check_boot(split_boots(run)[0], chipset, True, smp=run.smp)
    exceptions = [f for k, f in run.lines if k == "exception"]
    # TdMeasure asked nothing outside a trust domain: its baseline runs, on either processor.
    td = [t.lower() for t in text if t.startswith("support: tdmeasure-sha384")]
    check(td == ["support: tdmeasure-sha384 message=abc digest=" + sha384(b"abc")],
          "TdMeasure's own SHA-384 after its entry point: %s" % (td or "it did not return: %s" % [
              "vector %s in %s" % (e["vector"], names.name(number(e["rip"]))) for e in exceptions]))
    cpuid = [parse_line(t)[1] for t in text if t.startswith("support: cpuid")]
    check(len(cpuid) == 1, "SupportCheck did not start")
    has_bmi = number(cpuid[0]["leaf7-ebx"]) & CPUID_7_EBX_BMI == CPUID_7_EBX_BMI
    # The models of the cases are known; by hand, any other takes what it reports.
    check(has_bmi == CPU_HAS_BMI.get(run.cpu, has_bmi), "the %s model reports BMI1 and BMI2: %s" % (
        run.cpu, has_bmi))
    check_lines(text, "support: copy", [l for l in expected_memory_lines() if l.startswith("support: copy")],
                "CopyBytes")
    check_lines(text, "support: fill", [l for l in expected_memory_lines() if l.startswith("support: fill")],
                "FillBytes")
    check_lines(text, "support: clear", [l for l in expected_memory_lines() if l.startswith("support: clear")],
                "ClearBytes")
    check_lines(text, "support: compare", [l for l in expected_memory_lines() if l.startswith("support: compare")],
                "CompareBytes")
    check_lines(text, "support: print", expected_print_lines(), "the print engine")
    for rounds in ("unasked", "chosen", "baseline", "reference"):
        check_lines(text, "support: sha384 rounds=%s " % rounds, expected_digest_lines(rounds),
                    "SHA-384 on the %s round path" % rounds)
    chosen = "bmi" if has_bmi else "baseline"
    check("support: rounds chosen=%s" % chosen in text, "CPUID leaf 7 %s BMI, but the image chose %s" % (
        "reports" if has_bmi else "does not report", [t for t in text if "chosen=" in t]))
    check("support: forcing rounds=bmi" in text, "the image did not force the BMI path")
    if has_bmi:
        check_lines(text, "support: sha384 rounds=bmi ", expected_digest_lines("bmi"), "SHA-384 on the BMI path")
        check(not exceptions and run.exit_code == 33 and "support: done" in text,
              "the checks did not finish on a processor with BMI")
        check(run.one_entry("SupportCheck") == "EFI_SUCCESS", "SupportCheck's entry point failed")
    else:
        # The forced path stops at its first BMI instruction: it holds them,
        # and the baseline that ran before it holds none.
        check(len(exceptions) == 1 and exceptions[0]["vector"] == "6",
              "the BMI path ran on a processor without BMI: exceptions %s" % exceptions)
        where = names.function(number(exceptions[0]["rip"]))
        check(where.startswith("SupportCheck!") and "Bmi" in where,
              "the invalid opcode fell in %s, not in SupportCheck's BMI rounds" % where)
        check(not any(t.startswith("support: sha384 rounds=bmi") for t in text), "a digest on the forced BMI path")


CHECKS = {"cycle": check_cycle, "damaged-copy": check_damaged_copy, "script": check_boot_script, "checks": check_cold_boot,
          "no-vector": check_no_vector, "damaged": check_damaged, "no-pool": check_no_pool, "no-signature": check_no_signature, "exception": check_exception_report,
          "support": check_support, "fault16": check_fault_report, "fault32": check_fault_report}


def expect_refusals(name, attempts, what):
    """Runs each attempt (what it tries, its Run, the prefix of the refusal's
    line, the words it must say, a prefix no line may have): each must end in
    the harness's refusal, before what it refused is used."""
    ok = True
    for description, run, prefix, words, never in attempts:
        run.execute()
        fails = [t for t in run.text if t.startswith(prefix)]
        if run.exit_code == 35 and fails and words in fails[0] and not any(t.startswith(never) for t in run.text):
            continue
        out = ["FAIL %s: the harness did not refuse %s with '%s'" % (name, description, words)]
        run.report(out, Names(run.args, run.lines))
        print("\n".join(out))
        ok = False
    if ok:
        print("PASS %s (%d %s refused)" % (name, len(attempts), what))
    return ok


def run_refusals(args, name, machine):
    """One boot per damaged image: each must end in the loader's refusal."""
    with open(os.path.join(args.images, "S3Wake.efi"), "rb") as f:
        good = f.read()
    with tempfile.TemporaryDirectory(prefix="quna-refused-") as work:
        attempts = []
        for damage, words in REFUSALS:
            data = bytearray(good)
            damage(data)
            path = os.path.join(work, damage.__name__ + ".efi")
            with open(path, "wb") as f:
                f.write(data)
            attempts.append((damage.__name__, Run(args, machine, "checks", "exit", s3wake=path),
                             "fail: load: S3Wake", words, "entry:"))
        return expect_refusals(name, attempts, "damaged images")


def run_bad_addresses(args, name, machine):
    """The address of TdMeasure's SHA-384 that the support plan reads: values
    the harness must refuse before it calls anything, at the edges of what it
    takes (23 characters, the image's last byte)."""
    with open(os.path.join(args.images, "TdMeasure.efi"), "rb") as f:
        optional, _, _, _ = pe_offsets(f.read(4096))
        f.seek(optional + 56)
        size_of_image = int.from_bytes(f.read(4), "little")
    others = [(n, v) for n, v in support_fw_cfg(args) if n != "opt/quna/tdmeasure-sha384"]
    attempts = [("the address " + value,
                 Run(args, machine, "support", "exit", fw_cfg=others + [("opt/quna/tdmeasure-sha384", "string=" + value)]),
                 "fail: support: ", words, "support: tdmeasure-sha384")
                for value, words in [("%x" % size_of_image, "lies outside the image"),
                                     ("f" * 23, "lies outside the image"),
                                     ("f" * 24, "is missing or longer than 23 characters"),
                                     ("12g", "holds 12g, not a hexadecimal number")]]
    return expect_refusals(name, attempts, "addresses")


# Table-loader scripts of the test's own (fw_cfg opt/quna/table-loader, in
# place of the emulator's), each with the words the harness must stop with.
# The edges of each bound are taken; an unknown command 9 at the end then
# stops the boot.
def loader_name(text):
    return text.encode().ljust(56, b"\0")


def allocate(name, align=64, zone=1):
    return (1).to_bytes(4, "little") + loader_name(name) + align.to_bytes(4, "little") + bytes([zone])


def add_pointer(dest, source, offset, size):
    return ((2).to_bytes(4, "little") + loader_name(dest) + loader_name(source) + offset.to_bytes(4, "little")
            + bytes([size]))


def add_checksum(name, result, start, length):
    return ((3).to_bytes(4, "little") + loader_name(name) + result.to_bytes(4, "little")
            + start.to_bytes(4, "little") + length.to_bytes(4, "little"))


RSDP, TABLES, BLOB, STOP = "etc/acpi/rsdp", "etc/acpi/tables", "opt/quna/blob-%d", (9).to_bytes(4, "little")
STOPPED = "table-loader command 9 at byte"
LOADER_SCRIPTS = [
    ("unknown-file", [allocate("etc/none")], "etc/none, which fw_cfg does not have"),
    ("not-allocated", [add_pointer(RSDP, TABLES, 16, 4)], "etc/acpi/rsdp, which it did not allocate"),
    ("pointer-at-the-end", [allocate(RSDP), allocate(TABLES), add_pointer(RSDP, TABLES, 16, 4), STOP], STOPPED),
    ("pointer-past-the-end", [allocate(RSDP), allocate(TABLES), add_pointer(RSDP, TABLES, 17, 4)],
     "pointer at 0x11+4 is outside etc/acpi/rsdp"),
    ("pointer-of-3-bytes", [allocate(RSDP), allocate(TABLES), add_pointer(RSDP, TABLES, 16, 3)],
     "pointer of 3 bytes"),
    ("checksum-in-the-last-byte", [allocate(RSDP), add_checksum(RSDP, 19, 0, 20), STOP], STOPPED),
    ("checksum-past-the-end", [allocate(RSDP), add_checksum(RSDP, 20, 0, 20)], "checksum at 0x14+1 is outside"),
    ("checksummed-past-the-end", [allocate(RSDP), add_checksum(RSDP, 0, 1, 20)],
     "checksummed range at 0x1+20 is outside"),
    ("alignment-0", [allocate(RSDP, align=0)], "alignment 0 for"),
    ("alignment-3", [allocate(RSDP, align=3)], "alignment 3 for"),
    ("alignment-64k", [allocate(RSDP, align=0x10000), STOP], STOPPED),
    ("alignment-128k", [allocate(RSDP, align=0x20000)], "alignment 131072 for"),
    ("checksum-far-past-the-end", [allocate(RSDP), add_checksum(RSDP, 0xFFFFFFF0, 0, 20)],
     "checksum at 0xFFFFFFF0+1 is outside"),
    # A file of its own fills the tables' region (256 KiB) to the byte, or one past it.
    ("region-filled", [allocate(BLOB % 0x40000, align=16), STOP], STOPPED),
    ("region-overflow", [allocate(BLOB % 0x40001, align=16)], "does not fit"),
    ("eight-files", [allocate(RSDP, align=16)] * 8 + [STOP], STOPPED),
    ("nine-files", [allocate(RSDP, align=16)] * 9, "allocates more than 8 files"),
    ("no-rsdp", [allocate(TABLES)], "placed no etc/acpi/rsdp"),
    ("unpatched-rsdp", [allocate(RSDP), allocate(TABLES)], "acpi: root table"),
]


# ACPI tables of the test's own (opt/quna/rsdp and opt/quna/tables), laid
# out as the ACPI specification has them, to see which FACS the harness takes:
# an RSDT (revision 0) or XSDT (revision 2) at 0 naming the tables at 0x100
# (the FADT) and 0x300 (an APIC table), a FACS at 0x400 and another at 0x500.
# The pointers are the loader's to patch. After the 36-byte RSDP the tables
# land at 0xA00040, and their FACS at 0xA00440 or 0xA00540.
OWN_RSDP, OWN_TABLES = "opt/quna/rsdp", "opt/quna/tables"
FACS1, FACS2 = "facs=0xA00440", "facs=0xA00540"


def header(signature, length, revision=1):
    return signature + length.to_bytes(4, "little") + bytes([revision]) + bytes(27)


def own_tables(revision=0, fadt_length=116, tables=(b"FACP", b"APIC"), firmware_ctrl=0x400, x_firmware_ctrl=0,
               root_length=None, facs_signature=b"FACS", fadt_at=0x100, root_at=None):
    """The two files and the loader script for them. A root_at is an absolute
    address left unpatched; the tables file ends at 0x600."""
    rsdp = bytearray(36)
    rsdp[0:8], rsdp[15] = b"RSD PTR ", revision
    data = bytearray(0x600)
    width = 8 if revision >= 2 else 4
    root = header(b"XSDT" if revision >= 2 else b"RSDT", root_length or 36 + width * len(tables))
    data[0:36] = root
    commands = [allocate(OWN_RSDP, align=16), allocate(OWN_TABLES)]
    at = 24 if revision >= 2 else 16
    rsdp[at:at + width] = (root_at or 0).to_bytes(width, "little")
    if root_at is None:
        commands.append(add_pointer(OWN_RSDP, OWN_TABLES, at, width))
    for i, signature in enumerate(tables):
        at = fadt_at if signature == b"FACP" else 0x300
        data[36 + width * i:36 + width * (i + 1)] = at.to_bytes(width, "little")
        commands.append(add_pointer(OWN_TABLES, OWN_TABLES, 36 + width * i, width))
    data[0x300:0x300 + 36] = header(b"APIC", 36)
    for at in (0x400, 0x500, firmware_ctrl):
        if at + 8 <= len(data):
            data[at:at + 8] = facs_signature + (64).to_bytes(4, "little")
    fadt = bytearray(header(b"FACP", fadt_length)) + bytes(104)
    fadt[36:40] = firmware_ctrl.to_bytes(4, "little")
    if firmware_ctrl < 0x600:
        commands.append(add_pointer(OWN_TABLES, OWN_TABLES, fadt_at + 36, 4))
    if x_firmware_ctrl:
        fadt[132:140] = x_firmware_ctrl.to_bytes(8, "little")
        commands.append(add_pointer(OWN_TABLES, OWN_TABLES, fadt_at + 132, 8))
    end = min(len(data), fadt_at + len(fadt))
    data[fadt_at:end] = fadt[:end - fadt_at]
    return bytes(rsdp), bytes(data), commands


# (case, tables, the words the boot must show): a FACS taken ends at the
# missing kernel.
NO_KERNEL = "the emulator holds no kernel"
OWN_TABLE_CASES = [
    ("rsdt-firmware-ctrl", own_tables(), [FACS1, NO_KERNEL]),
    ("xsdt-x-firmware-ctrl", own_tables(revision=2, fadt_length=244, x_firmware_ctrl=0x500), [FACS2, NO_KERNEL]),
    # X_FIRMWARE_CTRL counts only in a FADT long enough to hold it (140 bytes).
    ("fadt-of-139-bytes", own_tables(revision=2, fadt_length=139, x_firmware_ctrl=0x500), [FACS1, NO_KERNEL]),
    ("fadt-of-140-bytes", own_tables(revision=2, fadt_length=140, x_firmware_ctrl=0x500), [FACS2, NO_KERNEL]),
    # Nor are FIRMWARE_CTRL and PM1a_EVT_BLK read past a FADT's end (60 bytes).
    ("fadt-of-59-bytes", own_tables(fadt_length=59), ["FADT of 59 bytes ends before"]),
    ("fadt-of-60-bytes", own_tables(fadt_length=60), [FACS1, NO_KERNEL]),
    ("no-fadt", own_tables(tables=(b"APIC",)), ["acpi: no FADT"]),
    ("fadt-second", own_tables(tables=(b"APIC", b"FACP")), [FACS1, NO_KERNEL]),
    ("facs-signature", own_tables(facs_signature=b"FACX"), ["is no FACS"]),
    ("facs-outside-the-tables", own_tables(firmware_ctrl=0x1000), ["FACS 0x1000 is no FACS"]),
    # A FACS must lie whole in what the loader placed: 64 bytes up to the end are taken.
    ("facs-to-the-end", own_tables(firmware_ctrl=0x5C0), ["facs=0xA00600", NO_KERNEL]),
    ("facs-past-the-end", own_tables(firmware_ctrl=0x5F0), ["is no FACS"]),
    # So must every table: a FADT whose length runs past the end is none.
    ("fadt-past-the-end", own_tables(fadt_at=0x5E0, firmware_ctrl=0x1000), ["acpi: no FADT"]),
    # A root table's entry is looked at only when the signature and length (8 bytes) lie in the
    # tables: a FADT of 8 bytes at the end is taken (and then refused as too short), 7 are none.
    ("table-head-to-the-end", own_tables(fadt_at=0x5F8, fadt_length=8, firmware_ctrl=0x1000),
     ["FADT of 8 bytes ends before"]),
    ("table-head-past-the-end", own_tables(fadt_at=0x5F9, fadt_length=0, firmware_ctrl=0x1000), ["acpi: no FADT"]),
    ("root-past-the-tables", own_tables(root_length=0x100000), ["acpi: root table"]),
    ("root-beyond-the-tables", own_tables(root_at=0x10000000), ["acpi: root table 0x10000000"]),
    # A root table whose length leaves out its last entry: the FADT is not found.
    ("root-short-of-the-fadt", own_tables(tables=(b"APIC", b"FACP"), root_length=36 + 4 + 3), ["acpi: no FADT"]),
]


def loader_file(commands, count=None):
    data = b"".join(c.ljust(128, b"\0") for c in commands)
    return data.ljust(128 * (count or len(commands)), b"\0")


def run_loader_scripts(args, name, machine):
    """One boot per table-loader script: each must end in the words it is listed with."""
    scripts = [(n, loader_file(c), w) for n, c, w in LOADER_SCRIPTS] + [
        # The size of the script: up to 64 commands, in whole commands.
        ("64-commands", loader_file([allocate(RSDP)], 63) + STOP.ljust(128, b"\0"), STOPPED + " 8064"),
        ("65-commands", loader_file([allocate(RSDP)], 65), "holds 8320 bytes"),
        ("a-part-command", loader_file([allocate(RSDP)]) + b"\0", "holds 129 bytes"),
    ]
    failed = []
    with tempfile.TemporaryDirectory(prefix="quna-loader-") as work:
        blobs = []
        for size in (0x40000, 0x40001):
            blobs.append((BLOB % size, "file=" + os.path.join(work, "blob-%d" % size)))
            with open(os.path.join(work, "blob-%d" % size), "wb") as f:
                f.write(bytes(size))
        for case, data, words in scripts:
            path = os.path.join(work, case)
            with open(path, "wb") as f:
                f.write(data)
            run = Run(args, machine, "linux", "exit", fw_cfg=[("opt/quna/table-loader", "file=" + path)] + blobs)
            run.execute()
            fails = [t for t in run.text if t.startswith("fail: acpi: ")]
            if run.exit_code != 35 or not fails or words not in fails[0]:
                out = ["FAIL %s: table-loader script %s did not end in '%s'" % (name, case, words)]
                run.report(out, Names(args, run.lines))
                failed.append("\n".join(out))
        for case, (rsdp, tables, commands), words in OWN_TABLE_CASES:
            files = []
            for file_name, data in (("loader", loader_file(commands)), ("rsdp", rsdp), ("tables", tables)):
                files.append(os.path.join(work, case + "." + file_name))
                with open(files[-1], "wb") as f:
                    f.write(data)
            run = Run(args, machine, "linux", "exit", fw_cfg=[("opt/quna/table-loader", "file=" + files[0]),
                                                            (OWN_RSDP, "file=" + files[1]),
                                                            (OWN_TABLES, "file=" + files[2])])
            run.execute()
            found = [t for t in run.text if t.startswith("acpi: rsdp=") or t.startswith("fail: ")]
            if run.exit_code != 35 or not all(any(w in t for t in found) for w in words):
                out = ["FAIL %s: own tables %s did not show %s" % (name, case, words)]
                run.report(out, Names(args, run.lines))
                failed.append("\n".join(out))
    count = len(scripts) + len(OWN_TABLE_CASES)
    print("\n".join(failed) if failed else "PASS %s (%d table-loader scripts and tables)" % (name, count))
    return not failed


def summary(run, names):
    """What a passed run showed, in a few lines."""
    lines = [t for t in run.text if t.startswith("exception:")]
    if run.plan in ("fault16", "fault32"):
        lines.extend(describe_faults(run.log, names.name, run.registers[-1] if run.registers else None))
    if run.plan == "support":
        chosen = [t.split("=", 1)[1] for t in run.text if t.startswith("support: rounds chosen=")]
        lines.append("-cpu %s: rounds chosen %s; %d digests, %d memory and %d print results as due" % (
            run.cpu, chosen[0], sum(t.startswith("support: sha384") for t in run.text),
            sum(t.startswith(("support: copy", "support: fill", "support: clear", "support: compare"))
                for t in run.text), sum(t.startswith("support: print") for t in run.text)))
        for f in [f for k, f in run.lines if k == "exception"]:
            lines.append("forced BMI rounds stopped: vector %s in %s" % (f["vector"], names.name(number(f["rip"]))))
    boots = split_boots(run)
    before, after = boots[0].one("pm", when="before"), boots[0].one("pm", when="after-1")
    timer = boots[0].one("pm-timer")
    lines.append("pm block (%s): base register %s -> %s, enable register %s -> %s; timer %s -> %s" % (
        before["chipset"], before["base-reg"], after["base-reg"], before["enable-reg"], after["enable-reg"],
        timer["first"], timer["second"]))
    for boot in boots[1:]:
        for wake in boot.all("wake"):
            lines.append("%s: mode %s, CR0 %s CR4 %s EFER %s CS %s SP %s" % (
                wake["step"], wake["mode"], wake["cr0"], wake["cr4"], wake["efer"], wake["cs"], wake["sp"]))
    for boot in boots[1:]:
        codes = statuses(boot)
        if codes and codes[-1][0] == MAJOR_ERROR:
            lines.append("resume ended with error code 0x%08x, then RIP %s" % (
                codes[-1][1], ", ".join(names.name(register_value(r, "RIP")) for r in run.registers)))
    return lines


def run_case(args, name):
    machine, plan, ending, smp = CASES[name]
    if name.endswith("table-loader"):
        return run_loader_scripts(args, name, machine)
    if name.endswith("refused-images"):
        return run_refusals(args, name, machine)
    if name.endswith("refused-addresses"):
        return run_bad_addresses(args, name, machine)
    fw_cfg = support_fw_cfg(args) if plan == "support" else ()
    run = Run(args, machine, plan, ending, cpu=CASE_CPUS.get(name), fw_cfg=fw_cfg, smp=smp)
    started = time.monotonic()
    run.execute()
    names = Names(args, run.lines)
    out = []
    try:
        if run.problem:
            raise CheckFailed(run.problem)
        fails = [t for t in run.text if t.startswith("fail:") or t.startswith("exception:")]
        if plan == "support":  # the forced BMI path on a processor without it ends in an exception
            fails = [t for t in fails if not t.startswith("exception:")]
        if fails and plan != "exception" and ending != "refused":
            raise CheckFailed("the harness reported a failure: " + fails[0])
        (check_refused if ending == "refused" else CHECKS[plan])(run, CHIPSETS[machine], names)
        check_pm_order(run, CHIPSETS[machine])
        print("PASS %s (%.1f s, %d wakes)" % (name, time.monotonic() - started, run.wakes))
        for line in summary(run, names) if ending != "refused" else ():
            print("  " + line)
        return True
    except CheckFailed as e:
        out.append("FAIL %s: %s" % (name, e))
        run.report(out, names)
        print("\n".join(out))
        return False


# Where the image build puts what the cases run, from the top of the tree.
TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def add_build_options(parser):
    """The emulator and what the image build made, for every harness script."""
    parser.add_argument("--qemu", default="qemu-system-x86_64", help="the emulator (default: %(default)s)")
    parser.add_argument("--rom", default=os.path.join(TREE, "build/images/harness/harness.rom"),
                        help="the harness ROM (default: %(default)s)")
    parser.add_argument("--images", default=os.path.join(TREE, "build/images"),
                        help="folder of TdMeasure.efi and S3Wake.efi (default: %(default)s)")
    parser.add_argument("--maps", help="folder of the images' link maps and objects (default: IMAGES/obj)")
    parser.add_argument("--elf", help="the harness ELF, to name harness functions (default: MAPS/harness/harness.elf)")


def check_build_options(args, program):
    """Fills the defaults that depend on others; False (with the reason on stderr) when a file is missing."""
    args.maps = args.maps or os.path.join(args.images, "obj")
    args.elf = args.elf or os.path.join(args.maps, "harness", "harness.elf")
    for path in (args.rom, args.elf, os.path.join(args.images, "TdMeasure.efi"),
                 os.path.join(args.images, "S3Wake.efi")):
        if not os.path.exists(path):
            print("%s: %s is missing (build it with make harness)" % (program, path), file=sys.stderr)
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    add_build_options(parser)
    parser.add_argument("--timeout", type=float, default=20, help="seconds per emulator run (default: %(default)s)")
    parser.add_argument("cases", nargs="*", help="cases to run (default: all): " + ", ".join(CASES))
    args = parser.parse_args()
    if not check_build_options(args, "machine_test"):
        return 2
    return run_selected("machine_test", args, CASES, run_case)


def run_selected(tool, args, cases, run_one):
    """Runs the cases named on the command line (all without names) and closes with the count."""
    unknown = [c for c in args.cases if c not in cases]
    if unknown:
        print("%s: unknown case %s; the cases are %s" % (tool, ", ".join(unknown), ", ".join(cases)),
              file=sys.stderr)
        return 2
    results = [run_one(args, c) for c in args.cases or cases]
    print("%d passed, %d failed" % (results.count(True), results.count(False)))
    return 0 if all(results) else 1

if __name__ == "__main__":
    sys.exit(main())
