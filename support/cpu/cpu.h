// The processor layer: every instruction that firmware code needs and that C++
// cannot express. The image build implements it with real instructions
// (cpu_native.cpp, cpu_native.S); the host build with the simulated machine
// (host/machine). Nothing above this header knows which one it runs on.
#pragma once

#include "support/uefi/base.h"

// The general registers that TDCALL reads and writes (RSP is never part of it).
struct TdxRegisters {
  UINT64 Rax, Rcx, Rdx, Rbx, Rsi, Rdi, Rbp;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
// cpu_native.S moves each register to and from these offsets.
static_assert(sizeof(TdxRegisters) == 15 * 8, "TdxRegisters size");
static_assert(offsetof(TdxRegisters, Rax) == 0, "TdxRegisters.Rax");
static_assert(offsetof(TdxRegisters, Rcx) == 8, "TdxRegisters.Rcx");
static_assert(offsetof(TdxRegisters, Rdx) == 16, "TdxRegisters.Rdx");
static_assert(offsetof(TdxRegisters, Rbx) == 24, "TdxRegisters.Rbx");
static_assert(offsetof(TdxRegisters, Rsi) == 32, "TdxRegisters.Rsi");
static_assert(offsetof(TdxRegisters, Rdi) == 40, "TdxRegisters.Rdi");
static_assert(offsetof(TdxRegisters, Rbp) == 48, "TdxRegisters.Rbp");
static_assert(offsetof(TdxRegisters, R8) == 56, "TdxRegisters.R8");
static_assert(offsetof(TdxRegisters, R9) == 64, "TdxRegisters.R9");
static_assert(offsetof(TdxRegisters, R10) == 72, "TdxRegisters.R10");
static_assert(offsetof(TdxRegisters, R11) == 80, "TdxRegisters.R11");
static_assert(offsetof(TdxRegisters, R12) == 88, "TdxRegisters.R12");
static_assert(offsetof(TdxRegisters, R13) == 96, "TdxRegisters.R13");
static_assert(offsetof(TdxRegisters, R14) == 104, "TdxRegisters.R14");
static_assert(offsetof(TdxRegisters, R15) == 112, "TdxRegisters.R15");

// Pseudo-descriptor of LGDT, LIDT, SGDT and SIDT (packed: 2-byte limit, 8-byte base).
struct __attribute__((packed)) IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(IA32_DESCRIPTOR) == 10, "pseudo-descriptor layout");

extern "C" {

// Port I/O (IN and OUT).
UINT8 CpuIoRead8(UINT16 Port);
UINT16 CpuIoRead16(UINT16 Port);
UINT32 CpuIoRead32(UINT16 Port);
VOID CpuIoWrite8(UINT16 Port, UINT8 Value);
VOID CpuIoWrite32(UINT16 Port, UINT32 Value);

// 32-bit memory-mapped I/O: a volatile access in the image build.
UINT32 CpuMmioRead32(UINT64 Address);
VOID CpuMmioWrite32(UINT64 Address, UINT32 Value);

// RDMSR and WRMSR.
UINT64 CpuReadMsr(UINT32 Index);
VOID CpuWriteMsr(UINT32 Index, UINT64 Value);

// CPUID with ECX = SubLeaf; Regs receives EAX, EBX, ECX, EDX.
VOID CpuCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]);

// RFLAGS (bit 9 is IF), CLI and STI.
UINT64 CpuReadFlags(VOID);
VOID CpuDisableInterrupts(VOID);
VOID CpuEnableInterrupts(VOID);

// Descriptor tables and segments.
VOID CpuReadIdtr(IA32_DESCRIPTOR *Idtr);
VOID CpuWriteIdtr(const IA32_DESCRIPTOR *Idtr);
VOID CpuReadGdtr(IA32_DESCRIPTOR *Gdtr);
VOID CpuWriteGdtr(const IA32_DESCRIPTOR *Gdtr);
UINT16 CpuReadCs(VOID);
// Loads DS, ES, FS, GS and SS with the same selector.
VOID CpuLoadDataSegments(UINT16 Selector);

// Control registers and caches.
UINT64 CpuReadCr0(VOID);
VOID CpuWriteCr0(UINT64 Value);
UINT64 CpuReadCr3(VOID);
VOID CpuWriteCr3(UINT64 Value);
UINT64 CpuReadCr4(VOID);
VOID CpuWriteCr4(UINT64 Value);
VOID CpuWbinvd(VOID);
VOID CpuPause(VOID);

// TDCALL: loads every register of Regs, executes TDCALL and stores every
// register back, so callers marshal arguments in portable code.
VOID CpuTdcall(TdxRegisters *Regs);

// Transfers of control that never come back the ordinary way are declared in
// transfer.h beside this file.
}
