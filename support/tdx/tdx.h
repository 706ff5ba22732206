// The calls a trust-domain guest makes to the TDX module (TDCALL) and through
// it to the host (TDG.VP.VMCALL): two call primitives, and over them one thin
// typed function per leaf or sub-function. The typed functions return the TDX
// module's completion status (RAX), or, for a host call the module accepted,
// the host's status (R10): 0 is success either way, and outputs are written
// only then. The leaf numbers and statuses are in support/uefi/tdx.h; the
// register block and the instruction belong to the processor layer
// (support/cpu/cpu.h).
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/tdx.h"

// TDCALL with RAX = Leaf and RCX, RDX, R8 as given. When the status (RAX) is 0
// and Results is not null, RCX, RDX, R8, R9, R10 and R11 after the call go to
// Results[0..5]. Returns RAX.
#define TDX_MODULE_CALL_RESULTS 6
UINT64 EFIAPI TdxModuleCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 *Results);

// TDG.VP.VMCALL in the GHCI layout: R10 0 (a GHCI-defined call), R11 the
// sub-function, R12 to R15 its inputs, RCX the registers the host may see,
// every other register zero. A non-zero TDX module status (RAX) is returned
// and Result is left alone; otherwise R11 goes to Result (when not null),
// whatever the host answered, and the host's status (R10) is returned.
UINT64 EFIAPI TdxVmCall(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 R15, UINT64 *Result);

// What TDG.VP.INFO reports that firmware here uses: the guest physical
// address width (RCX bits 5:0). The leaf reports the TD attributes and the
// processor counts as well; a field joins this struct with its first user.
struct TDX_VP_INFO {
  UINT32 GpaWidth;
};

// TDG.VP.INFO.
UINT64 EFIAPI TdxVpInfo(TDX_VP_INFO *Info);

// The bit that marks a guest physical address as shared with the host: the
// top bit of the address width. A width of 0 names no bit, and gives 0.
UINT64 EFIAPI TdxSharedBit(UINT32 GpaWidth);

// TDG.MR.RTMR.EXTEND: extends run-time measurement register Index (0 to 3)
// by the 48 bytes at ExtendData, a 64-byte aligned guest physical address.
UINT64 EFIAPI TdxRtmrExtend(UINT64 ExtendData, UINT64 Index);

// TDG.VP.VMCALL sub-functions: Instruction.HLT, Instruction.IO (Size 1, 2
// or 4 bytes), Instruction.RDMSR and #VE.RequestMMIO (Address with the
// shared bit set).
UINT64 EFIAPI TdVmCallHlt(VOID);
UINT64 EFIAPI TdVmCallIoRead(UINT16 Port, UINT64 Size, UINT64 *Value);
UINT64 EFIAPI TdVmCallIoWrite(UINT16 Port, UINT64 Size, UINT64 Value);
UINT64 EFIAPI TdVmCallRdmsr(UINT32 Index, UINT64 *Value);
UINT64 EFIAPI TdVmCallMmioRead(UINT64 Address, UINT64 Size, UINT64 *Value);
UINT64 EFIAPI TdVmCallMmioWrite(UINT64 Address, UINT64 Size, UINT64 Value);
