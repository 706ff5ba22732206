#!/usr/bin/env python3
"""The QMP client when the emulator goes away under it, and the readers of the
emulator's log, on small recorded pieces of what qemu writes."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulator import (LOG_ADDRESS, LOG_MAGIC, LOG_SIZE, Emulator, Qmp, QmpClosed, describe_faults, drive,  # noqa: E402
                      faults, pci_writes)

GREETING = b'{"QMP": {"version": {}, "capabilities": []}}\n'


class FakeEmulator:
    """A QMP server that greets, answers qmp_capabilities, then does what the case asks."""

    def __init__(self, path, then):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.then = then
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.server.accept()
        conn.sendall(GREETING)
        conn.recv(4096)  # qmp_capabilities
        conn.sendall(b'{"return": {}}\n')
        self.then(conn)
        conn.close()
        self.server.close()


def ends_with_unread_command(conn):
    # The emulator quits while our next command waits unread in its socket:
    # its close resets the connection (ECONNRESET on our read).
    time.sleep(0.1)


def ends_mid_line(conn):
    conn.sendall(b'{"event": "SUSP')


class QmpTest(unittest.TestCase):
    def connect(self, then):
        work = tempfile.mkdtemp(prefix="quna-qmp-")
        path = os.path.join(work, "qmp.sock")
        server = FakeEmulator(path, then)
        qmp = Qmp(path, time.monotonic() + 5)
        return qmp, server

    def test_reset_during_a_command_is_a_closed_socket(self):
        qmp, server = self.connect(ends_with_unread_command)
        with self.assertRaises(QmpClosed):
            qmp.command("system_wakeup", deadline=time.monotonic() + 5)
        server.thread.join()
        self.assertTrue(qmp.closed)
        self.assertIsNone(qmp.next_event(time.monotonic() + 1))
        self.assertIsNone(qmp.registers())

    def test_close_in_the_middle_of_a_message(self):
        qmp, server = self.connect(ends_mid_line)
        server.thread.join()
        started = time.monotonic()
        self.assertIsNone(qmp.next_event(started + 5))
        self.assertLess(time.monotonic() - started, 2, "waited out the deadline on a closed socket")
        with self.assertRaises(QmpClosed):
            qmp.command("system_wakeup", deadline=time.monotonic() + 5)


    def test_an_emulator_that_ended_is_not_waited_for(self):
        # A run that ends before the client connects leaves a socket nobody
        # listens on: the client must not wait out its deadline there.
        work = tempfile.mkdtemp(prefix="quna-qmp-")
        path = os.path.join(work, "qmp.sock")
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(path)
        dead.close()
        started = time.monotonic()
        with self.assertRaises(QmpClosed):
            Qmp(path, started + 10, alive=lambda: False)
        self.assertLess(time.monotonic() - started, 2)


class FakeMemory:
    """The machine's memory as pmemsave hands it out: the harness's log header
    at LOG_ADDRESS, its ring of RING bytes behind it."""
    RING = 64

    def __init__(self):
        self.bytes = bytearray(LOG_ADDRESS + 0x40 + LOG_SIZE)
        self.written = 0
        self.gone = False
        self.header(LOG_MAGIC)

    def header(self, magic, data=LOG_ADDRESS + 0x40, size=RING):
        fields = (magic.to_bytes(4, "little") + bytes(4) + self.written.to_bytes(8, "little")
                  + data.to_bytes(8, "little") + size.to_bytes(8, "little"))
        self.bytes[LOG_ADDRESS:LOG_ADDRESS + 32] = fields

    def say(self, text):
        """The harness's WriteLine: the bytes into the ring, then the count."""
        for byte in text.encode() + b"\n":
            self.bytes[LOG_ADDRESS + 0x40 + self.written % self.RING] = byte
            self.written += 1
        self.header(LOG_MAGIC)

    def serve(self, conn):
        conn.settimeout(5)
        buffer = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                if self.gone:
                    return  # the emulator ended: the socket closes unanswered
                request = json.loads(line)
                assert request["execute"] == "pmemsave"
                a = request["arguments"]
                with open(a["filename"], "wb") as f:
                    f.write(bytes(self.bytes[a["val"]:a["val"] + a["size"]]))
                conn.sendall(b'{"event": "RESUME"}\n{"return": {}}\n')


class MemoryConsoleTest(unittest.TestCase):
    """The harness's lines kept in the machine's memory reach console.log whole, in order and once."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quna-log-")
        self.memory = FakeMemory()
        self.server = FakeEmulator(os.path.join(self.work, "qmp.sock"), self.memory.serve)
        self.qmp = Qmp(os.path.join(self.work, "qmp.sock"), time.monotonic() + 5)
        self.emulator = Emulator("qemu", "pc", "rom", self.work, memory_log=True)
        open(self.emulator.path("console.log"), "wb").close()

    def tearDown(self):
        self.qmp.close()
        self.server.thread.join(timeout=5)
        shutil.rmtree(self.work)

    def test_each_drain_adds_what_came_since_across_the_ring_end(self):
        self.memory.say("harness: boot=cold")
        self.emulator.drain(self.qmp)
        self.emulator.drain(self.qmp)  # nothing new
        self.memory.say("load: image=S3Wake from=kept")
        self.memory.say("x" * 20)  # past the ring's end: read in two pieces
        self.emulator.drain(self.qmp)
        self.assertEqual(self.emulator.console(), ["harness: boot=cold", "load: image=S3Wake from=kept", "x" * 20])
        self.assertEqual({e["event"] for e in self.qmp.events}, {"RESUME"}, "events kept for the driver")

    def test_a_full_ring_and_one_byte_more(self):
        self.memory.say("y" * (FakeMemory.RING - 1))  # exactly the ring
        self.emulator.drain(self.qmp)
        self.memory.say("z" * FakeMemory.RING)  # one byte more than it holds
        self.emulator.drain(self.qmp)
        self.assertEqual(self.emulator.console(), ["y" * 63, "console: 1 bytes lost (the log in memory holds 64)",
                                                   "z" * 63])

    def test_a_cold_boot_begins_the_log_again(self):
        self.memory.say("harness: boot=cold")
        self.emulator.drain(self.qmp)
        self.memory.written = 0
        self.memory.say("fail: plan")
        self.emulator.drain(self.qmp)
        self.assertEqual(self.emulator.console(), ["harness: boot=cold", "fail: plan"])

    def test_no_log_yet_and_an_emulator_gone(self):
        self.memory.header(0)
        self.emulator.drain(self.qmp)
        self.assertEqual(self.emulator.console(), [])
        self.memory.say("verdict: failed")
        self.memory.gone = True
        self.emulator.drain(self.qmp)
        self.assertEqual(self.emulator.console(), [])

    def test_the_end_says_what_could_not_be_read(self):
        for case, magic, gone, reason in (("no log begun", 0, False, "it holds no log (magic 0x0)"),
                                          ("emulator gone", LOG_MAGIC, True, "the emulator has gone")):
            with self.subTest(case):
                self.tearDown()
                self.setUp()
                self.memory.say("harness: boot=cold")
                self.emulator.drain(self.qmp)
                self.memory.say("verdict: failed")
                self.memory.header(magic)
                self.memory.gone = gone
                self.emulator.drain(self.qmp, final=True)
                self.emulator.drain(self.qmp, final=True)  # said once
                self.assertEqual(self.emulator.console(), [
                    "harness: boot=cold", "console: the harness's log in memory at 0x%x is not read, %s: anything it "
                    "wrote after byte 19 is lost" % (LOG_ADDRESS, reason)])
                self.assertFalse(self.emulator.log_complete)

    def test_a_damaged_header_is_not_trusted(self):
        # (case, data, size, taken): the ring where layout.h puts it, a power
        # of two up to HARNESS_LOG_SIZE.
        for case, data, size, taken in (
                ("the whole ring", LOG_ADDRESS + 0x40, LOG_SIZE, True),
                ("two bytes, one line", LOG_ADDRESS + 0x40, 2, True),
                ("twice the ring", LOG_ADDRESS + 0x40, 2 * LOG_SIZE, False),
                ("no ring", LOG_ADDRESS + 0x40, 0, False),
                ("not a power of two", LOG_ADDRESS + 0x40, 48, False),
                ("data elsewhere", LOG_ADDRESS + 0x48, 64, False)):
            with self.subTest(case):
                self.tearDown()
                self.setUp()
                self.memory.RING = size if taken else 64
                self.memory.say("x")
                self.memory.header(LOG_MAGIC, data, size)
                self.emulator.drain(self.qmp)
                self.emulator.drain(self.qmp)  # said once
                if taken:
                    self.assertEqual(self.emulator.console(), ["x"])
                else:
                    self.assertEqual(self.emulator.console(), [
                        "console: the harness's log in memory at 0x%x is not read, its header is damaged (data 0x%x "
                        "size 0x%x): anything it wrote after byte 0 is lost" % (LOG_ADDRESS, data, size)])

    def test_an_emulator_that_ends_by_itself_leaves_a_word(self):
        # The driver finds the emulator ended (killed, or crashed) and can no
        # longer read its memory: console.log says so.
        self.memory.say("harness: boot=cold")
        self.memory.gone = True
        self.emulator.process = subprocess.Popen(["true"])
        self.emulator.process.wait()
        self.emulator.connect = lambda deadline: self.qmp
        outcome = drive(self.emulator, time.monotonic() + 5)
        self.assertEqual(outcome.ending, "exit")
        self.assertEqual(self.emulator.console(), [
            "console: the harness's log in memory at 0x%x is not read, the emulator has gone: anything it wrote after "
            "byte 0 is lost" % LOG_ADDRESS])


# Pieces of the log of qemu-system-x86_64 7.2 (-d int,cpu_reset -trace pci_cfg_write).
REGISTERS_32 = ["EAX=00000000 EBX=00000000 ECX=00000000 EDX=00000000",
                "CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000",
                "EFER=0000000000000000"]
REGISTERS_64 = ["RAX=000000000000000a RBX=0000000000208950",
                "CR0=80000033 CR2=0000000000000000 CR3=0000000000100000 CR4=00000620",
                "EFER=0000000000000500"]
TRIPLE_32 = (["CPU Reset (CPU 0)", "pci_cfg_write ICH9-LPC 00:1f.0 @0x40 <- 0x601",
              "pci_cfg_write ICH9-LPC 00:1f.0 @0x44 <- 0x80", "CPU Reset (CPU 0)",
              "check_exception old: 0xffffffff new 0x6",
              "     0: v=06 e=0000 i=0 cpl=0 IP=0010:00007123 pc=00007123 SP=0018:00006ff0 env->regs[R_EAX]=0"]
             + REGISTERS_32 +
             ["check_exception old: 0xffffffff new 0xd",
              "     1: v=0d e=0032 i=0 cpl=0 IP=0010:00007123 pc=00007123 SP=0018:00006ff0 env->regs[R_EAX]=0"]
             + REGISTERS_32 +
             ["check_exception old: 0xd new 0xd",
              "     2: v=08 e=0000 i=0 cpl=0 IP=0010:00007123 pc=00007123 SP=0018:00006ff0 env->regs[R_EAX]=0"]
             + REGISTERS_32 + ["check_exception old: 0x8 new 0xd", "Triple fault"])


class LogTest(unittest.TestCase):
    def test_writes_between_resets(self):
        self.assertEqual(pci_writes(TRIPLE_32), [[("ICH9-LPC", 0x1F, 0, 0x40, 0x601), ("ICH9-LPC", 0x1F, 0, 0x44, 0x80)]])

    def test_triple_fault_names_the_first_fault_of_its_chain(self):
        found, triple = faults(TRIPLE_32)
        self.assertTrue(triple)
        self.assertEqual([(f["vector"], f["mode"]) for f in found],
                         [(6, "32-bit protected mode"), (13, "32-bit protected mode"), (8, "32-bit protected mode")])
        lines = describe_faults(TRIPLE_32, lambda address: "harness!LowFault32")
        self.assertEqual(lines[0], "exception vector 6 (#UD) error 0x0 at 0010:7123 (linear 0x7123), "
                                   "32-bit protected mode in harness!LowFault32")
        self.assertEqual(lines[-1], "then a triple fault: the processor shut down")
        self.assertEqual(len(lines), 4)

    def test_real_mode_fault_placed_by_the_registers_at_the_shutdown(self):
        log = ["check_exception old: 0xffffffff new 0x6", "check_exception old: 0xffffffff new 0xd",
               "check_exception old: 0xd new 0xd", "check_exception old: 0x8 new 0xd", "Triple fault"]
        registers = ("EIP=00000000 EFL=00000046 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"
                     "CS =0707 00007070 0000ffff 00009b00\nCR0=00000010 CR2=00000000 CR3=00000000\n"
                     "EFER=0000000000000000\n")
        self.assertEqual(describe_faults(log, registers=registers), [
            "exception vector 6 (#UD) at 0707:0 (linear 0x7070), 16-bit real mode",
            "exception vector 13 (#GP) at 0707:0 (linear 0x7070), 16-bit real mode",
            "exception vector 8 (#DF) at 0707:0 (linear 0x7070), 16-bit real mode",
            "then a triple fault: the processor shut down"])
        # Without the registers the vectors still show.
        self.assertEqual(describe_faults(log)[0], "exception vector 6 (#UD)")

    def test_modes_and_what_is_not_a_fault(self):
        log = (["check_exception old: 0xffffffff new 0xe",
                "     0: v=0e e=0002 i=0 cpl=0 IP=0038:0000000000204a55 pc=0000000000204a55 SP=0018:0"] + REGISTERS_64
               + ["check_exception old: 0xffffffff new 0xd",
                  "     1: v=0d e=0000 i=0 cpl=0 IP=0010:00007082 pc=00007082 SP=0018:00007000"] + REGISTERS_32
               # a software interrupt and an external one are no faults
               + ["     2: v=10 e=0000 i=1 cpl=0 IP=0010:00007082 pc=00007082 SP=0018:00007000"] + REGISTERS_32
               + ["     3: v=20 e=0000 i=0 cpl=0 IP=0010:00007082 pc=00007082 SP=0018:00007000"] + REGISTERS_32)
        found, triple = faults(log)
        self.assertFalse(triple)
        self.assertEqual([(f["vector"], f["mode"], f["address"]) for f in found],
                         [(14, "64-bit long mode", 0x204A55), (13, "32-bit protected mode", 0x7082)])
        # The first exception since the reset, then the last: the #GP at
        # another address is no part of the page fault's delivery.
        self.assertEqual([line.split(" at ")[0] for line in describe_faults(log)],
                         ["exception vector 14 (#PF) error 0x2", "exception vector 13 (#GP) error 0x0"])
        # What came before a reset belongs to another boot.
        self.assertEqual(faults(log + ["CPU Reset (CPU 0)"]), ([], False))
        self.assertEqual(describe_faults(["Triple fault"]), ["a triple fault, with no exception logged before it"])


if __name__ == "__main__":
    unittest.main()
