"""One run of the machine emulator with a ROM of ours, for every harness script.

Emulator starts qemu-system-x86_64 with its debug console, its log (-d int,
cpu_reset and the traced PCI configuration writes) and a QMP socket in a work
folder; Qmp talks to that socket. Neither knows what a run means: the tests
and tools that use them judge the console lines.
"""

import json
import os
import re
import select
import socket
import subprocess
import time


class QmpClosed(Exception):
    """The emulator closed its QMP socket (it ended, or is ending)."""


class Qmp:
    """A QMP client: commands with their replies, events kept in arrival order."""

    def __init__(self, path, deadline, alive=lambda: True):
        """Connects as soon as the socket takes it; gives up at the deadline,
        or at once when alive() tells that the emulator has ended."""
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                if not alive():
                    raise QmpClosed("the emulator ended before its QMP socket took a client") from None
                time.sleep(0.02)
        self.buffer = b""
        self.events = []
        self.closed = False
        if self.receive(deadline) is None:
            raise QmpClosed("no QMP greeting")
        self.command("qmp_capabilities", deadline=deadline)

    def receive(self, deadline):
        """The next message, or None when none came in time or the socket closed."""
        while b"\n" not in self.buffer:
            wait = deadline - time.monotonic()
            if self.closed or wait <= 0:
                return None
            try:
                if not select.select([self.sock], [], [], wait)[0]:
                    return None
                chunk = self.sock.recv(65536)
            except OSError:  # ConnectionResetError when the emulator ends mid-read
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, deadline, **arguments):
        request = {"execute": name}
        if arguments:
            request["arguments"] = arguments
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except OSError as e:
            self.closed = True
            raise QmpClosed("QMP %s: %s" % (name, e)) from None
        while True:
            reply = self.receive(deadline)
            if reply is None:
                if self.closed:
                    raise QmpClosed("QMP %s: the emulator closed its socket" % name)
                raise TimeoutError("no QMP reply to " + name)
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (name, reply["error"].get("desc")))
            return reply.get("return")

    def next_event(self, deadline):
        if self.events:
            return self.events.pop(0)
        reply = self.receive(deadline)
        return reply if reply is not None and "event" in reply else None

    def registers(self):
        """The processor's registers as the monitor prints them, or None once the emulator has gone."""
        try:
            return self.command("human-monitor-command", deadline=time.monotonic() + 5,
                                **{"command-line": "info registers"})
        except (QmpClosed, TimeoutError):
            return None

    def close(self):
        self.sock.close()


def register_value(registers, name):
    m = re.search(r"\b%s=([0-9a-f]+)" % name, registers or "")
    return int(m.group(1), 16) if m else None


# Where each machine's ACPI PM function sits, for -global NAME.disable_s3=0.
PM_DEVICES = {"pc": "PIIX4_PM", "q35": "ICH9-LPC"}


def layout_value(name, path=os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout.h")):
    """A number the harness's layout.h defines as a literal."""
    with open(path) as f:
        m = re.search(r"^#define %s (0x[0-9A-Fa-f]+|\d+)\b" % name, f.read(), re.M)
    return int(m.group(1), 0)


# The harness's log in the machine's memory: its header (magic, bytes
# written, the data's address and size) at HARNESS_LOG.
LOG_ADDRESS, LOG_MAGIC = layout_value("HARNESS_LOG"), layout_value("HARNESS_LOG_MAGIC")
LOG_SIZE, LOG_HEADER = layout_value("HARNESS_LOG_SIZE"), 0x40  # HARNESS_LOG_DATA - HARNESS_LOG


class Emulator:
    """qemu-system-x86_64 on one machine with our ROM as -bios (None: the
    emulator's own firmware), its files in a work folder. trace: the log of
    exceptions, resets and PCI writes, too much for a whole operating system.

    The harness's lines go to console.log. With memory_log=False the emulator's
    debug console writes them there itself, a system call for every byte,
    and the ROM's exit device ends the run at once. With memory_log=True the
    machine has no debug console: the harness keeps its lines in a ring in
    the machine's memory (harness/layout.h, HARNESS_LOG), which drain()
    appends to the file over QMP (drive() drains it as the run goes, at each
    sleep and before the emulator ends): a wake's lines then cost it little.
    Such a run has no exit device either, whose exit would take the last
    lines with it: the ROM's verdict line ends it as a halt.

    one_thread: every processor on one translator thread, for code that
    rewrites itself on one processor while another runs it (see LinuxRun)."""

    def __init__(self, qemu, machine, rom, work, cpu=None, smp=1, memory=128, fw_cfg=(), extra=(), trace=True,
                 memory_log=False, one_thread=False):
        self.qemu, self.machine, self.rom, self.work = qemu, machine, rom, work
        self.cpu, self.smp, self.memory, self.trace = cpu, smp, memory, trace
        self.memory_log, self.one_thread = memory_log, one_thread
        self.fw_cfg = list(fw_cfg)  # (name, "file=PATH" or "string=TEXT")
        self.log_read = 0  # of the harness's log in memory, the bytes appended to console.log
        self.log_complete = False  # read to its end once the run was over
        self.log_problem = None  # the last line on why the log could not be read
        self.extra = list(extra)
        self.process = None
        self.output = ""

    def path(self, name):
        return os.path.join(self.work, name)

    def command_line(self):
        line = [self.qemu, "-machine", self.machine, "-accel", "tcg,thread=single" if self.one_thread else "tcg",
                "-m", str(self.memory), "-smp", str(self.smp)]
        if self.cpu:
            line += ["-cpu", self.cpu]
        line += [
            "-nodefaults", "-vga", "none", "-nic", "none", "-display", "none",
            "-action", "reboot=shutdown,shutdown=pause",
            "-global", "%s.disable_s3=0" % PM_DEVICES[self.machine],
            "-qmp", "unix:%s,server=on,wait=off" % self.path("qmp.sock"),
        ]
        if self.rom is not None and self.memory_log:
            open(self.path("console.log"), "wb").close()
            line += ["-bios", self.rom]
        elif self.rom is not None:
            line += ["-bios", self.rom, "-debugcon", "file:" + self.path("console.log"),
                     "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if self.trace:
            # Every exception and reset, and the chipset's configuration writes in order.
            line += ["-d", "int,cpu_reset", "-D", self.path("emulator.log"), "-trace", "pci_cfg_write"]
        for name, source in self.fw_cfg:
            line += ["-fw_cfg", "name=%s,%s" % (name, source)]
        return line + self.extra

    def start(self):
        self.process = subprocess.Popen(self.command_line(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)

    def connect(self, deadline):
        """A QMP client, or None when the emulator ended before its socket took one."""
        try:
            return Qmp(self.path("qmp.sock"), deadline, alive=lambda: self.process.poll() is None)
        except (OSError, QmpClosed):
            return None

    def stop(self):
        """Ends the emulator if it still runs; its exit code."""
        if self.process.poll() is None:
            self.process.kill()
        self.output = self.process.communicate(timeout=10)[0].decode(errors="replace").strip()
        return self.process.returncode

    def read_memory(self, qmp, address, size):
        """Size bytes of the machine's memory at address (pmemsave), or None once the emulator has gone."""
        path = self.path("memory.bin")
        if qmp is None:
            return None
        try:
            qmp.command("pmemsave", deadline=time.monotonic() + 5, val=address, size=size, filename=path)
        except (QmpClosed, TimeoutError, RuntimeError):
            return None
        with open(path, "rb") as f:
            return f.read()

    def drain(self, qmp, final=False):
        """Appends what the harness's log in memory holds beyond what was read
        to console.log (memory_log=True), with a line for bytes the ring no longer
        held, and one for a header that is not the harness's. final: the run
        ends here; if the log cannot be read now (the emulator has gone, or
        the harness never began its log), a line says what is lost."""
        if not self.memory_log or self.rom is None:
            return
        problem = self.read_log(qmp)
        if problem is None:
            self.log_complete = final
            return
        damaged = problem.startswith("its header")
        if (damaged or final) and problem != self.log_problem:
            self.log_problem = problem
            self.append(b"console: the harness's log in memory at 0x%x is not read, %s: anything it wrote after "
                        b"byte %d is lost\n" % (LOG_ADDRESS, problem.encode(), self.log_read))

    def read_log(self, qmp):
        """Appends the log's new bytes to console.log; None, or why it could not."""
        header = self.read_memory(qmp, LOG_ADDRESS, 32)
        if header is None:
            return "the emulator has gone"
        magic = int.from_bytes(header[0:4], "little")
        if magic != LOG_MAGIC:
            return "it holds no log (magic 0x%x)" % magic
        written, data, size = (int.from_bytes(header[o:o + 8], "little") for o in (8, 16, 24))
        # The ring as layout.h places it: right after its header, at most
        # HARNESS_LOG_SIZE bytes, a power of two.
        if data != LOG_ADDRESS + LOG_HEADER or not 0 < size <= LOG_SIZE or size & (size - 1):
            return "its header is damaged (data 0x%x size 0x%x)" % (data, size)
        if written < self.log_read:
            self.log_read = 0  # a cold boot began the log again
        out = b""
        if written - self.log_read > size:
            out += b"console: %d bytes lost (the log in memory holds %d)\n" % (written - self.log_read - size, size)
            self.log_read = written - size
        start, end = self.log_read % size, written % size
        pieces = [(start, end)] if start < end or written == self.log_read else [(start, size), (0, end)]
        for begin, stop in pieces:
            if stop > begin:
                piece = self.read_memory(qmp, data + begin, stop - begin)
                if piece is None:
                    return "the emulator has gone"
                out += piece
        self.log_read = written
        self.append(out)
        return None

    def append(self, data):
        with open(self.path("console.log"), "ab") as f:
            f.write(data)

    def console(self):
        return read_lines(self.path("console.log"))

    def log(self):
        return read_lines(self.path("emulator.log"))


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.rstrip("\n") for line in f]


# ---------------------------------------------------------------------------
# The emulator's log.

# pci_cfg_write ICH9-LPC 00:1f.0 @0x40 <- 0x601
PCI_WRITE = re.compile(r"pci_cfg_write (\S+) ([0-9a-f]+):([0-9a-f]+)\.([0-9a-f]+) @0x([0-9a-f]+) <- 0x([0-9a-f]+)")


def pci_writes(log):
    """The traced PCI configuration writes between two resets of the boot
    processor (a wake is one; an INIT of the others is none): a list per
    stretch, of (device name, device, function, register, value) in order."""
    stretches = [[]]
    for line in log:
        if line.startswith("CPU Reset (CPU 0)"):
            stretches.append([])
            continue
        m = PCI_WRITE.search(line)
        if m:
            stretches[-1].append((m.group(1), int(m.group(3), 16), int(m.group(4), 16), int(m.group(5), 16),
                                  int(m.group(6), 16)))
    return [s for s in stretches if s]


# The processor's exceptions: "check_exception old: 0xffffffff new 0x6" for
# each one raised (old is the one being delivered, if any), and in protected
# and long mode a line for each delivery,
# "     0: v=06 e=0000 i=0 cpl=0 IP=0010:00007123 pc=00007123 SP=...", then the
# register dump, whose CR0 and EFER give the mode. Real mode has no delivery
# lines: there the registers at the end (the emulator paused at its shutdown)
# give the address.
RAISED = re.compile(r"^check_exception old: 0x([0-9a-f]+) new 0x([0-9a-f]+)")
DELIVERED = re.compile(r"^\s*\d+: v=([0-9a-f]+) e=([0-9a-f]+) i=(\d) cpl=\d IP=([0-9a-f]+):([0-9a-f]+) "
                       r"pc=([0-9a-f]+)")
CONTRIBUTORY = (0, 10, 11, 12, 13)


def processor_mode(cr0, efer):
    if not cr0 & 1:
        return "16-bit real mode"
    if efer & 0x400:
        return "64-bit long mode"
    return "32-bit protected mode"


def faults(log, registers=None):
    """The exceptions the processor raised since its last reset, in order, each a dict of vector,
    error, cs, ip, address (linear) and mode where known; and whether the last
    one ended in a triple fault. registers: the monitor's dump at the end."""
    found, triple = [], False
    for i, line in enumerate(log):
        if line.startswith("CPU Reset"):
            found, triple = [], False  # a wake or a reset: what came before is another boot's
            continue
        if line.startswith("Triple fault"):
            triple = True
            continue
        m = RAISED.match(line)
        if not m:
            continue
        triple = False
        old, new = int(m.group(1), 16), int(m.group(2), 16)
        if old == 8:
            continue  # a fault while delivering a double fault: the shutdown follows
        vector = new
        if (old in CONTRIBUTORY and new in CONTRIBUTORY) or (old == 14 and (new in CONTRIBUTORY or new == 14)):
            vector = 8
        fault = {"vector": vector, "error": None, "cs": None, "ip": None, "address": None, "mode": None}
        d = DELIVERED.match(log[i + 1]) if i + 1 < len(log) else None
        if d:
            dump = " ".join(log[i + 2:i + 22])
            fault.update(vector=int(d.group(1), 16), error=int(d.group(2), 16), cs=int(d.group(4), 16),
                         ip=int(d.group(5), 16), address=int(d.group(6), 16),
                         mode=processor_mode(register_value(dump, "CR0") or 0, register_value(dump, "EFER") or 0))
        found.append(fault)
    if triple and found and registers:
        # Faults leave the instruction pointer at the faulting instruction: the
        # registers at the shutdown name where the chain began.
        cs = re.search(r"\bCS =([0-9a-f]{4}) ([0-9a-f]+)", registers)
        ip = register_value(registers, "RIP")
        if ip is None:
            ip = register_value(registers, "EIP")
        cr0, efer = register_value(registers, "CR0") or 0, register_value(registers, "EFER") or 0
        for f in found:
            if f["address"] is None and cs and ip is not None:
                f.update(cs=int(cs.group(1), 16), ip=ip, address=int(cs.group(2), 16) + ip,
                         mode=processor_mode(cr0, efer))
    return found, triple


EXCEPTION_NAMES = {0: "#DE", 1: "#DB", 2: "NMI", 3: "#BP", 4: "#OF", 5: "#BR", 6: "#UD", 7: "#NM", 8: "#DF",
                   10: "#TS", 11: "#NP", 12: "#SS", 13: "#GP", 14: "#PF", 16: "#MF", 17: "#AC", 18: "#MC",
                   19: "#XM"}


# What the processor raises when it cannot deliver an exception: #DF, #TS, #NP, #SS, #GP, #PF.
DELIVERY_FAULTS = (8, 10, 11, 12, 13, 14)


def describe_faults(log, name_of=None, registers=None):
    """Lines naming the first exception since the last reset, the last one
    and those raised while delivering it, and the triple fault if the
    processor shut down."""
    found, triple = faults(log, registers)
    if not found:
        return ["a triple fault, with no exception logged before it"] if triple else []
    # The last chain: a fault, and those raised at the same instruction while
    # it was delivered.
    chain = [found[-1]]
    for f in reversed(found[:-1]):
        if chain[0]["vector"] not in DELIVERY_FAULTS or f["address"] != chain[0]["address"]:
            break
        chain.insert(0, f)
    # A fault that keeps faulting (a storm of exceptions) began elsewhere.
    if found[0] is not chain[0]:
        chain.insert(0, found[0])
    lines = []
    for f in chain:
        text = "exception vector %d (%s)" % (f["vector"], EXCEPTION_NAMES.get(f["vector"], "?"))
        if f["error"] is not None:
            text += " error 0x%x" % f["error"]
        if f["address"] is not None:
            text += " at %04x:%x (linear 0x%x), %s" % (f["cs"], f["ip"], f["address"], f["mode"])
            if name_of is not None:
                text += " in " + name_of(f["address"])
        lines.append(text)
    if triple:
        lines.append("then a triple fault: the processor shut down")
    return lines


# ---------------------------------------------------------------------------
# Driving a run: wakes on every sleep, until the emulator ends, halts or hangs.

class Outcome:
    def __init__(self):
        self.ending = None  # "exit", "halt", "shutdown" (a triple fault or a power-off) or "hang"
        self.shutdown = None  # the emulator's reason: "guest-reset" (a triple fault), "guest-shutdown"
        self.exit_code = None
        self.wakes = 0
        self.registers = []  # the monitor's "info registers", each look at the processor


def drive(emulator, deadline, halting=lambda console: False, settle=0.5, on_wake=None, on_connect=None, on_end=None,
          drain_every=0.1):
    """Runs the started emulator to its end. Each SUSPEND event is answered with
    system_wakeup; at a SHUTDOWN the processor is looked at and the emulator
    told to quit. Once halting(console lines) holds for settle seconds the run
    counts as halted: the processor is looked at twice, 0.2 s apart (a halt loop
    stays in place), and the emulator is told to quit. Past the deadline the run
    hangs: one look at the processor. on_end(qmp) has the last word with the
    emulator before it quits at a halt or a shutdown. The harness's log in memory is
    drained every drain_every seconds, at each sleep, and before the end."""
    outcome = Outcome()
    qmp = emulator.connect(deadline)
    if qmp is not None and on_connect is not None:
        on_connect(qmp)  # for instance "cont" for an emulator started with -S
    if qmp is None:
        try:
            emulator.process.wait(timeout=max(0.1, deadline - time.monotonic()))
            outcome.ending, outcome.exit_code = "exit", emulator.process.returncode
        except subprocess.TimeoutExpired:
            outcome.ending = "hang"
        emulator.drain(None, final=True)  # says that its lines are lost
        return outcome
    halting_since, drained = None, time.monotonic()
    try:
        while True:
            if emulator.process.poll() is not None:
                outcome.ending, outcome.exit_code = "exit", emulator.process.returncode
                return outcome
            now = time.monotonic()
            if now > deadline:
                outcome.ending = "hang"
                emulator.drain(qmp, final=True)
                outcome.registers.append(qmp.registers())
                return outcome
            if now - drained >= drain_every:
                emulator.drain(qmp)
                drained = now
            if halting_since is None and halting(emulator.console()):
                halting_since = now
            if halting_since is not None and now - halting_since > settle:
                outcome.registers.append(qmp.registers())
                time.sleep(0.2)
                outcome.registers.append(qmp.registers())
                emulator.drain(qmp, final=True)
                if on_end is not None:
                    on_end(qmp)
                try:
                    qmp.command("quit", deadline=time.monotonic() + 5)
                except QmpClosed:
                    pass
                emulator.process.wait(timeout=10)
                outcome.ending, outcome.exit_code = "halt", emulator.process.returncode
                return outcome
            try:
                event = qmp.next_event(min(deadline, now + 0.1))
                if event is not None and event["event"] == "SUSPEND":
                    emulator.drain(qmp)  # the machine sleeps: nothing runs meanwhile
                    outcome.wakes += 1
                    if on_wake is not None:
                        on_wake(outcome.wakes)
                    qmp.command("system_wakeup", deadline=deadline)
                if event is not None and event["event"] == "SHUTDOWN":
                    # The emulator pauses at a shutdown: the registers are
                    # still those of the moment it happened.
                    outcome.shutdown = event.get("data", {}).get("reason")
                    outcome.registers.append(qmp.registers())
                    emulator.drain(qmp, final=True)
                    if on_end is not None:
                        on_end(qmp)
                    qmp.command("quit", deadline=time.monotonic() + 5)
                    emulator.process.wait(timeout=10)
                    outcome.ending, outcome.exit_code = "shutdown", emulator.process.returncode
                    return outcome
            except QmpClosed:
                # The emulator is ending: its exit code tells how.
                try:
                    emulator.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
    finally:
        # An emulator that ended by itself, or a failure of the driver's own:
        # the last lines, or a word that they are lost.
        if not emulator.log_complete:
            emulator.drain(qmp, final=True)
        qmp.close()
