#!/usr/bin/env python3
"""Runs the three DXE drivers on an independent UEFI firmware.

Debian's U-Boot for qemu-x86_64 boots, on the machine emulator, a FAT disk
that holds the driver check application (as the removable-media boot file
EFI/BOOT/BOOTX64.EFI, which U-Boot's standard boot runs by itself) and the
driver images in EFI/QUNA. The application reports each step on the serial
console; this script checks every reported line against the table below
and, on a failure, shows the last console lines, the first processor
exception with the image it falls in, or on a hang the processor's
registers.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

# The emulator runner and the link-map reader of the boot harness's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from emulator import Emulator, drive, faults  # noqa: E402
from machine_test import map_symbols, nearest  # noqa: E402

VERSION = "1.0"
DEFAULT_FIRMWARE = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
DRIVERS = ("VlanSetup", "HealthManager", "PlatformSetup")
PREFIX = "driver-check: "


def driver_lines(name, protocol_set, steps):
    return [f"{name} {protocol_set} {step}" for step in steps]


def loaded(name, protocol_set):
    # A boot service driver's code and data are boot services code (3) and
    # data (4); U-Boot places every image away from its link address, so each
    # run needs the image's base relocations.
    return driver_lines(name, protocol_set, ["load: Success", "image: relocated, code type 3, data type 4"])


def vlan_started(protocol_set):
    # The entry point installs the driver binding and both component names on
    # the image; Supported only opens the VLAN service of the controller that
    # the application made, and closes it again.
    return loaded("VlanSetup", protocol_set) + driver_lines("VlanSetup", protocol_set, [
        "start: Success",
        "installed: image EFI_DRIVER_BINDING_PROTOCOL",
        "installed: image EFI_COMPONENT_NAME_PROTOCOL",
        "installed: image EFI_COMPONENT_NAME2_PROTOCOL",
        "controller: installed",
        "driver binding on the image: Success",
        "supported: Success",
    ])


def health_manager(protocol_set):
    # HealthManager starts whatever the HII database does with its packages,
    # with its form handle (vendor device path and config access). It keeps
    # no configuration: ExtractConfig is EFI_NOT_FOUND with the whole request
    # as progress. Opening and closing the form succeed. It has no unload
    # routine (EFI_UNSUPPORTED), so the application takes the form handle
    # down itself before the next instance, whose identical device path would
    # otherwise be refused; the image handle stays.
    return [f"HealthManager {protocol_set} driver health: installed",
            *loaded("HealthManager", protocol_set)] + driver_lines("HealthManager", protocol_set, [
        "start: Success",
        "installed: new handle 1 EFI_DEVICE_PATH_PROTOCOL",
        "installed: new handle 1 EFI_HII_CONFIG_ACCESS_PROTOCOL",
        *(health_french_strings if protocol_set == "stand-ins" else []),
        "extract config: Not Found, progress at the request's start",
        "form open: Success",
        *(health_form_open[protocol_set]),
        "form close: Success",
        "form handle taken down for the next instance: Success",
        *(["package list registration: Success"] if protocol_set == "stand-ins" else []),
        "unload: Unsupported",
        "left behind: image EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL",
        "left behind: image EFI_LOADED_IMAGE_PROTOCOL",
    ])


# The French string package has no string 4 (a skip block, which U-Boot
# cannot read and the stand-in writes out as an empty string); string 5 is
# "Repair Required." in French as in English.
health_french_strings = ['French string 4: Success, ""', 'French string 5: Success, "Repair Required."']

# What opening the form does with the one driver health instance there is, a
# driver that needs repair on the network controller. U-Boot refused the
# package list (its form packages), so without the stand-ins the form is not
# built and no driver is asked. With them the driver is asked about itself
# (not healthy), then about every handle, of which only the controller
# answers. The entry's name line is the driver's name from its component name
# 2 protocol (opened with no agent, in "en-US") and, as the driver names no
# controller, the controller's device path text as U-Boot's device path to
# text writes it (it has no text for a PCI node); its state text is the
# module's string for the state, read back through U-Boot's HII strings.
health_form_open = {
    "firmware": ["driver health asked about the driver 0 times, about the controller 0 times"],
    "stand-ins": [
        "driver health asked about the driver 1 times, about the controller 1 times",
        "string made: Stand-in Health Driver    /Acpi(PNP0A03,0)/UNKNOWN(0001,0001)/MAC(525400123456,1)",
        "string made: Repair Required.\\r\\n",
    ],
}


# Every line the application must report, in order. The image placement
# lines ("... image at 0x...") are checked apart: their addresses vary.
EXPECTED = [
    "start: firmware revision 0x20064",
    # The UEFI x64 hand-off state has SSE enabled (CR0.MP set, CR0.EM clear,
    # CR4.OSFXSR and CR4.OSXMMEXCPT set), and the drivers are compiled for
    # it. This U-Boot, built without SSE itself, leaves CR4.OSFXSR clear: the
    # first SSE instruction of any driver would fault. The application turns
    # SSE on before it starts a driver and reports what it found.
    "sse at entry: CR4.OSFXSR 0; enabled: CR0.MP 1, CR0.EM 0, CR4.OSFXSR 1, CR4.OSXMMEXCPT 1",
    "firmware services: HII database yes, HII string yes, config routing no, device-path utilities yes, "
    "device path to text yes",

    # VlanSetup with U-Boot's protocols: Start refuses with EFI_NOT_FOUND:
    # without config routing no form can be served. Stop of a controller that
    # has no context fails as OpenProtocol fails for a protocol the handle
    # lacks (EFI_UNSUPPORTED). The unload takes everything away again.
    *vlan_started("firmware"),
    *driver_lines("VlanSetup", "firmware", [
        "binding start: Not Found",
        "binding start installed: none",
        "binding stop of an unmanaged controller: Unsupported",
        "supported after the failed start: Success",
        "unload: Success",
        "left behind: none",
    ]),
    # VlanSetup with stand-ins for config routing and for the form packages
    # that U-Boot's HII database refuses: Start makes the controller's context
    # and the form handle (device path and config access), and names the
    # controller by its MAC address in the form set's help string, through
    # U-Boot's HII strings; a second Start is EFI_ALREADY_STARTED, and
    # Supported fails the same way, as the driver already holds the VLAN
    # service by driver. U-Boot's DisconnectController stops the form child
    # and then the controller, leaving nothing; ConnectController runs
    # Supported and Start again; the unload disconnects and withdraws
    # everything.
    "VlanSetup stand-ins: config routing installed, HII database and strings Success",
    *vlan_started("stand-ins"),
    *driver_lines("VlanSetup", "stand-ins", [
        "binding start: Success",
        "binding start installed: controller VlanContext",
        "binding start installed: new handle 1 EFI_DEVICE_PATH_PROTOCOL",
        "binding start installed: new handle 1 EFI_HII_CONFIG_ACCESS_PROTOCOL",
        "form packages kept out of the firmware's HII database: 1",
        'form set help: Success, "VLAN Configuration (MAC:525400123456)"',
        "binding start again: Already started",
        "supported when managed: Already started",
        "disconnect: Success",
        "left after disconnect: none",
        "connect: Success",
        "context after connect: Success",
        "package list registration: Success",
        "unload: Success",
        "left behind: none",
    ]),

    *health_manager("firmware"),
    "HealthManager stand-ins: config routing installed, HII database and strings Success",
    *health_manager("stand-ins"),

    # PlatformSetup needs config routing from its start: without it the entry
    # point returns EFI_NOT_FOUND before installing anything, and U-Boot
    # unloads an image whose entry point failed, so a later UnloadImage finds
    # no image (EFI_INVALID_PARAMETER).
    *loaded("PlatformSetup", "firmware"),
    *driver_lines("PlatformSetup", "firmware", [
        "start: Not Found",
        "installed: none",
        "unload: Invalid Parameter",
        "left behind: none",
    ]),
    # With the stand-ins, a stored "PlatformConfig" of 1280x800 goes to the
    # configuration database (tokens 42 and 37 the width, 43 and 38 the
    # height, 54 set to 1), and a graphics output with four modes gives a
    # one-of with four options; the unload leaves nothing. The graphics output
    # is there before the driver starts: U-Boot hangs when a protocol
    # notification closes its event during the installation that signalled
    # it, which is what the driver does once its list is built.
    "PlatformSetup stand-ins: config routing installed, HII database and strings Success",
    "PlatformSetup stand-ins stored resolution 1280x800: Success",
    "PlatformSetup stand-ins graphics output: installed",
    *loaded("PlatformSetup", "stand-ins"),
    *driver_lines("PlatformSetup", "stand-ins", [
        "start: Success",
        "installed: image EFI_DEVICE_PATH_PROTOCOL",
        "installed: image EFI_HII_CONFIG_ACCESS_PROTOCOL",
        "config db: set32 token 42 = 1280",
        "config db: set32 token 37 = 1280",
        "config db: set32 token 43 = 800",
        "config db: set32 token 38 = 800",
        "config db: set8 token 54 = 1",
        "graphics modes read: 4, option strings made: 4",
        "form: 1 one-of with 4 options, 0 packages past an end package",
        "package list registration: Success",
        "unload: Success",
        "left behind: none",
    ]),
    "done",
]

PLACE = re.compile(r"^(\w+) image at 0x([0-9A-F]+), linked at 0x([0-9A-F]+), (\d+) bytes$")


def fail(message):
    print(f"driver_check_test: {message}", file=sys.stderr)
    sys.exit(2)


def fat_disk(work, app, image_dir):
    """A disk with one FAT partition that holds the application and the drivers."""
    fat = os.path.join(work, "fat.img")
    if os.path.exists(fat):
        os.remove(fat)
    commands = [["mkfs.fat", "-C", "-F", "16", "-n", "QUNA", fat, "16384"],
                ["mmd", "-i", fat, "::/EFI", "::/EFI/BOOT", "::/EFI/QUNA"],
                ["mcopy", "-i", fat, app, "::/EFI/BOOT/BOOTX64.EFI"]]
    commands += [["mcopy", "-i", fat, os.path.join(image_dir, name + ".efi"), f"::/EFI/QUNA/{name}.efi"]
                 for name in DRIVERS]
    for command in commands:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            fail(f"{' '.join(command)}: {done.stderr.strip() or 'failed'}")
    with open(fat, "rb") as f:
        partition = f.read()
    # U-Boot looks for boot files on partitions only: a master boot record
    # with one FAT16 (LBA) partition from sector 2048.
    first = 2048
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<B3sB3sII", 0x80, b"\0\0\0", 0x0E, b"\0\0\0", first, len(partition) // 512)
    mbr[510:512] = b"\x55\xaa"
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.write(bytes(mbr) + bytes(first * 512 - len(mbr)) + partition)
    return disk


def run(firmware, disk, work, timeout):
    """One boot of U-Boot on the disk: the console text, the exit status, the
    registers when the run hung, and the first processor exceptions (vector,
    error code, address) from the emulator's log."""
    emulator = Emulator("qemu-system-x86_64", "pc", None, work, memory=256, extra=[
        "-bios", firmware, "-drive", f"file={disk},format=raw,if=virtio",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-serial", "file:" + os.path.join(work, "console.log")])
    emulator.start()
    try:
        outcome = drive(emulator, time.monotonic() + timeout)
    finally:
        emulator.stop()
    with open(os.path.join(work, "console.log"), "rb") as f:
        text = f.read().decode(errors="replace")
    registers = None
    if outcome.ending == "hang":
        registers = outcome.registers[-1] or "(no registers: the emulator did not answer)"
    exceptions = [(f["vector"], f["error"] or 0, f["address"]) for f in faults(emulator.log())[0]
                  if f["address"] is not None][:4]
    return text, emulator.process.returncode, registers, exceptions


def image_of(address, places, maps):
    """The image and function an address falls in."""
    for name, base, linked, size in places:
        if base <= address < base + size:
            symbols = map_symbols(os.path.join(maps, name + ".map")) if maps else []
            found = nearest(symbols, address - base + linked)
            where = f"{found[1]}+0x{address - base + linked - found[0]:x}" if found else f"+0x{address - base:x}"
            return f"{name}!{where}"
    return "no image this run placed (U-Boot, or an image before its place was reported)"


def check(reported):
    """The problems with the reported lines, an empty list when all is well."""
    places, steps = [], []
    for line in reported:
        m = PLACE.match(line)
        if m:
            places.append((m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4))))
            if m.group(2) == m.group(3):
                steps.append(line + " (not relocated)")
        else:
            steps.append(line)
    problems = []
    for index, expected in enumerate(EXPECTED):
        got = steps[index] if index < len(steps) else None
        if got != expected:
            problems.append(f"step {index + 1}: expected {expected!r}, got {got!r}")
            break
    if not problems and len(steps) > len(EXPECTED):
        problems.append(f"unexpected step after the last: {steps[len(EXPECTED)]!r}")
    return problems, places


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", action="version", version=f"%(prog)s {VERSION}")
    parser.add_argument("--app", required=True, help="the driver check application (DriverCheck.efi)")
    parser.add_argument("--images", required=True, help="the folder with VlanSetup.efi, HealthManager.efi, "
                        "PlatformSetup.efi")
    parser.add_argument("--maps", help="folder of the images' link maps, for function names")
    parser.add_argument("--firmware", default=DEFAULT_FIRMWARE, help="the U-Boot ROM (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=120, help="seconds before a run counts as hung")
    parser.add_argument("--keep", metavar="DIR", help="keep the disk and the logs in DIR")
    args = parser.parse_args()

    for path in [args.app, args.firmware] + [os.path.join(args.images, d + ".efi") for d in DRIVERS]:
        if not os.path.isfile(path):
            fail(f"{path}: no such file")
    work = args.keep or tempfile.mkdtemp(prefix="driver-check-")
    os.makedirs(work, exist_ok=True)
    disk = fat_disk(work, args.app, args.images)
    text, status, registers, exceptions = run(args.firmware, disk, work, args.timeout)

    lines = [l.rstrip("\r") for l in text.split("\n")]
    reported = [l[len(PREFIX):] for l in lines if l.startswith(PREFIX)]
    problems, places = check(reported)
    # The application ends the run through the isa-debug-exit port with 0,
    # which the emulator turns into exit status 1.
    if registers is not None:
        rip = re.search(r"RIP=([0-9a-f]+)", registers)
        where = f", RIP in {image_of(int(rip.group(1), 16), places, args.maps)}" if rip else ""
        problems.append(f"no end within {args.timeout:g} s{where}; the processor's registers:\n{registers}")
    elif status != 1:
        problems.append(f"the emulator ended with status {status}, not through the application's exit port")
    # The first exception is the one that tells; U-Boot's own handlers fault
    # after it.
    if exceptions:
        vector, code, rip = exceptions[0]
        problems.append(f"processor exception {vector} (error code 0x{code:X}) at RIP 0x{rip:X}, "
                        f"in {image_of(rip, places, args.maps)}")
    if problems:
        print("driver check on U-Boot: FAILED", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        print("last console lines:", file=sys.stderr)
        for l in lines[-25:]:
            print("  | " + l, file=sys.stderr)
        print(f"disk and logs: {work}", file=sys.stderr)
        return 1
    print(f"driver check on U-Boot: {len(EXPECTED)} steps as expected "
          f"({', '.join(DRIVERS)} loaded, started, bound and unloaded)")
    if not args.keep:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
