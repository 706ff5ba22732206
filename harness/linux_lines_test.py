#!/usr/bin/env python3
"""The reader of init's lines in Linux's serial log, on small pieces of what
the kernel prints: every field checked, a cut or garbled line failing as a
check that names it."""

import os
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_test import CheckFailed, check_linux_side, init_lines, kernel_stop  # noqa: E402

CYCLE = "cycle=1 write=ok pattern=intact success-before=0 success=1 fail=0"


class InitLines(unittest.TestCase):
    def test_taken(self):
        for text, kind, want in (
                ("[    2.979544] quna-init: " + CYCLE, "cycle",
                 {"cycle": "1", "write": "ok", "pattern": "intact", "success-before": "0", "success": "1",
                  "fail": "0"}),
                ("[   12.000001] quna-init: woke cycle=10", "woke", {"cycle": "10"}),
                # A kernel that prints no time stamps.
                ("quna-init: done", "done", {}),
                ("[    1.5] quna-init: start cycles=0 mem-sleep=s2idle,[deep] states=freeze,mem", "start",
                 {"cycles": "0", "mem-sleep": "s2idle,[deep]", "states": "freeze,mem"})):
            with self.subTest(text=text):
                self.assertEqual(init_lines([text], kind), [want])

    def test_other_lines_passed_over(self):
        for text in ("[    2.9] CPU1 is up", "[    2.9] quna-init: woke cycle=1", "[    2.9] quna-init: cycles=1",
                     "[    2.9] x quna-init: " + CYCLE, "[    2.9] sh: quna-init: " + CYCLE):
            with self.subTest(text=text):
                self.assertEqual(init_lines([text], "cycle"), [])

    def test_malformed(self):
        for text in (
                # Cut short, or another line printed into it.
                "[    2.9] quna-init: cycle=1 write=ok pattern=int",
                "[    2.9] quna-init: cycle=1 write=ok[    2.976] CPU1 is up",
                "[    2.9] quna-init: cycle=1 write=ok pattern=intact success-before=0 success=1 fail=",
                "[    2.9] quna-init: cycle=1 write=ok pattern=intact success-before=0 success=1[ fail=0",
                "[    2.9] quna-init: cycle= write=ok pattern=intact success-before=0 success=1 fail=0",
                "[    2.9] quna-init: cycle=x write=ok pattern=intact success-before=0 success=1 fail=0",
                "[    2.9] quna-init: " + CYCLE + "[    2.9] CPU1 is up",
                "[    2.9] quna-init: cycle=1 write=ok pattern=intactly success-before=0 success=1 fail=0",
                "[    2.9] quna-init: cycle=1 write=okay pattern=intact success-before=0 success=1 fail=0",
                "[    2.9] quna-init: cycle=1 write=ok pattern=intact success-before=x success=1 fail=0"):
            with self.subTest(text=text):
                with self.assertRaises(CheckFailed) as caught:
                    init_lines([text], "cycle")
                self.assertIn(repr(text), str(caught.exception))
        for text, kind in (("quna-init: woke", "woke"), ("quna-init: pattern bytes=16 md5=0123", "pattern"),
                           ("quna-init: start cycles=1 mem-sleep=deep", "start")):
            with self.subTest(text=text):
                self.assertRaises(CheckFailed, init_lines, [text], kind)

    def test_a_cut_cycle_line_fails_the_linux_side(self):
        serial = ["[    1.0] quna-init: start cycles=1 mem-sleep=s2idle,[deep] states=freeze,mem",
                  "[    1.0] ACPI: PM: (supports S0 S3 S4 S5)",
                  "[    1.1] quna-init: pattern bytes=16777216 md5=" + "0" * 32,
                  "[    2.0] ACPI: PM: Low-level resume complete",
                  "[    2.1] quna-init: woke cycle=1",
                  "[    2.1] quna-init: cycle=1 pattern=intact success-before=0 success=1 fail=0",
                  "[    2.2] quna-init: done"]
        run = types.SimpleNamespace(serial=serial, wakes=[0.0])
        with self.assertRaisesRegex(CheckFailed, "no well-formed write="):
            check_linux_side(run, 1, 1)
        serial[5] = "[    2.1] quna-init: " + CYCLE
        check_linux_side(run, 1, 1)


class KernelStop(unittest.TestCase):
    """The kernel's halt or panic ends a run; its power-off and a line that only mentions one do not."""

    def test_stops(self):
        for serial, want in (
                (["[    2.8] quna-init: done", "[    2.8] reboot: System halted"], "reboot: System halted"),
                (["reboot: System halted"], "reboot: System halted"),
                (["[    0.9] Kernel panic - not syncing: VFS: Unable to mount root fs", "[    0.9] ---[ end"],
                 "Kernel panic - not syncing: VFS: Unable to mount root fs"),
                (["[    2.8] quna-init: done", "[    2.8] reboot: Power down"], None),
                (["[    2.8] quna-init: reboot: System halted", "[    2.8] sh: Kernel panic - not syncing"], None),
                (["[    2.8] reboot: System halted soon"], None),
                ([], None)):
            with self.subTest(serial=serial):
                self.assertEqual(kernel_stop(serial), want)


if __name__ == "__main__":
    unittest.main()
