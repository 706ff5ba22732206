// Where the boot harness keeps things in the emulated machine's memory, for
// its assembly and its C++ alike. Everything lies in the low 128 MiB, which
// the emulator gives the machine, and away from the two fixed addresses the
// PEI modules use (the saved-state store at 0x806000, the guest-type byte at
// 0x80B000).
#pragma once

// The ROM: 128 KiB at the top of the 4 GiB space, the reset vector in its
// last 16 bytes.
#define HARNESS_ROM_BASE 0xFFFE0000

// Real-mode code and the waking vectors: below 64 KiB, so that 16-bit code
// segments with base 0 reach them.
#define HARNESS_LOW_BASE 0x7000
// The cycle record: survives a sleep, read by the 16-bit waking vector too.
#define HARNESS_RECORD 0x9000
// The sum of the harness's copy in memory, as its boot left it (boot.S).
#define HARNESS_IMAGE_SUM 0x9FF0
// The SMIs each processor has taken, one 32-bit count per processor, written
// by the SMI handlers from SMM; then the relocation handler's new SMBASE and
// its mark of done. Data apart from the handlers' code: a write to a page of
// code makes the emulator translate that code anew.
#define HARNESS_SMI_COUNTS 0x9100
#define HARNESS_SMI_NEW_SMBASE 0x9120
#define HARNESS_SMI_RELOCATED 0x9124
// Where a processor enters SMM after a reset: the default SMBASE 0x30000 plus
// 0x8000. The harness's relocation handler there moves each processor's
// SMBASE into SMRAM, the A segment (0xA0000, 128 KiB): processor i enters at
// 0xA0000 + i * 0x1000 and its save state lies 0xFE00 above its SMBASE, from
// 0xA7E00 + i * 0x1000 on. The SMM resume record follows at 0xB0000.
#define HARNESS_SMM_DEFAULT_ENTRY 0x38000
#define HARNESS_SMRAM 0xA0000
#define HARNESS_SMRAM_SIZE 0x20000
#define HARNESS_SMBASE_FIRST 0x98000
#define HARNESS_SMBASE_STRIDE 0x1000
#define HARNESS_SMM_ENTRY_OFFSET 0x8000
#define HARNESS_SMM_RECORD 0xB0000
#define HARNESS_MAX_CPUS 8

// Page tables: PML4, one PDPT and four page directories of 2 MiB pages.
#define HARNESS_PAGE_TABLES 0x100000
// The harness itself (code and data, copied from the ROM), then its stack.
#define HARNESS_IMAGE 0x200000
#define HARNESS_STACK_TOP 0x3F0000
// One stack for each application processor, above the harness's own.
#define HARNESS_AP_STACKS 0x3F0000
#define HARNESS_AP_STACK_SIZE 0x2000
// The PE32+ images run where they are loaded, one 512 KiB slot each.
#define HARNESS_IMAGE_SLOTS 0x400000
#define HARNESS_IMAGE_SLOT_SIZE 0x80000
// The upper half of each slot keeps the image as its boot placed it, for the
// wakes: a page of what its headers said, then the copy.
#define HARNESS_IMAGE_KEPT (HARNESS_IMAGE_SLOT_SIZE / 2)
#define HARNESS_IMAGE_KEPT_COPY (HARNESS_IMAGE_KEPT + 0x1000)
#define HARNESS_IMAGE_MAX_SIZE (HARNESS_IMAGE_SLOT_SIZE - HARNESS_IMAGE_KEPT_COPY)
// The PEI pool and the HOB list.
#define HARNESS_POOL 0x600000
#define HARNESS_POOL_END 0x680000
#define HARNESS_HOBS 0x680000
#define HARNESS_HOBS_END 0x690000
// What the boot before a sleep saves for the resume: FACS, resume context,
// executor record, SMM resume record, saved MTRRs, boot-script stack.
#define HARNESS_S3_AREA 0x900000
#define HARNESS_SCRIPT_STACK 0x910000
#define HARNESS_SCRIPT_STACK_SIZE 0x8000
// The stack the SMM resume record names for the SMM resume code.
#define HARNESS_SMM_STACK 0x918000
#define HARNESS_SMM_STACK_SIZE 0x4000
// The boot script: every chipset write of the boot, replayed on a wake.
#define HARNESS_BOOT_SCRIPT 0x901000
#define HARNESS_BOOT_SCRIPT_SIZE 0x1000
// Time-stamp counter marks of each boot's phases, kept for the benchmark to
// read after the run (marks.cpp): a row per boot, the cold boot's first;
// each mark the phase's number in its top byte and the counter below. The
// first cells hold the next free cell, the end of the row, and the marks
// the start-up takes before a row is chosen.
#define HARNESS_MARKS 0x902000
#define HARNESS_MARK_NEXT HARNESS_MARKS
#define HARNESS_MARK_END (HARNESS_MARKS + 0x8)
#define HARNESS_MARK_EARLY (HARNESS_MARKS + 0x10)
#define HARNESS_MARK_ROWS (HARNESS_MARKS + 0x100)
#define HARNESS_MARK_ROW_SIZE 0x100
#define HARNESS_MARK_ROW_COUNT 16
// The harness's lines in memory, where the machine has no debug console (the
// emulator runs Linux so, harness/emulator.py): a header of magic, bytes
// written so far, the data's address and size, then the data, a ring that the
// test driver drains over QMP. A byte costs the emulator far less here than
// at a port.
#define HARNESS_LOG 0x904000
#define HARNESS_LOG_DATA (HARNESS_LOG + 0x40)
#define HARNESS_LOG_SIZE 0x8000
#define HARNESS_LOG_MAGIC 0x474F4C51  // "QLOG"
// The marks that assembly takes, by number (the rest are in harness.h): the
// first three, before any row is chosen, go to the early cells.
#define MARK_START32 0
#define MARK_COPIED 1
#define MARK_LONG_MODE 2
#define MARK_EARLY_COUNT 3
#define MARK_REAL_MODE 3

// What an operating system is booted with: the zero page and its command
// line; then the ACPI tables that the emulator's
// table-loader script lays out. Linux's own kernel goes where it asks
// (16 MiB for Debian's), its initrd at the top of the low RAM.
#define HARNESS_ZERO_PAGE 0x920000
#define HARNESS_COMMAND_LINE 0x921000
#define HARNESS_COMMAND_LINE_SIZE 0x1000
#define HARNESS_OS_AREA_END 0x922000
#define HARNESS_ACPI_TABLES 0xA00000
#define HARNESS_ACPI_TABLES_END 0xA40000

// Descriptors of the harness's GDT: the layout a resume also uses.
#define SEL_CODE32 0x10
#define SEL_DATA 0x18
#define SEL_CODE16 0x28
#define SEL_DATA16 0x30
#define SEL_CODE64 0x38
#define HARNESS_GDT_SIZE 64

// The cycle record at HARNESS_RECORD: byte offsets, for the assembly.
#define RECORD_MAGIC 0
#define RECORD_STEP 4
#define RECORD_PHASE 8
#define RECORD_PM_BASE 12
#define RECORD_WAKE_MODE 16
#define RECORD_CR0 24
#define RECORD_CR4 32
#define RECORD_EFER 40
#define RECORD_CS 48
#define RECORD_SP 56
#define RECORD_SS 64
#define RECORD_ARG1 72
#define RECORD_ARG2 80
#define RECORD_RETURN 88
#define RECORD_FLAGS 96
#define RECORD_IP 104
#define RECORD_SIZE 112

// PM1 control (PM base + 4): SLP_TYP 1, the emulator's S3, with SLP_EN.
#define PM1_CNT_OFFSET 4
#define PM1_CNT_SLEEP_S3 0x2400

// Ports of the emulator: debug console, debug exit, fw_cfg.
#define DEBUG_CONSOLE_PORT 0xE9
#define DEBUG_EXIT_PORT 0xF4
#define FW_CFG_SELECTOR_PORT 0x510
#define FW_CFG_DATA_PORT 0x511
#define FW_CFG_DMA_PORT 0x514
