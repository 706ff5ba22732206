// The calls a trust-domain guest makes to the TDX module (TDCALL), and
// through it to the host (TDG.VP.VMCALL). The leaf numbers and statuses are
// in support/uefi/tdx.h; the register block and the instruction belong to the
// processor layer (support/cpu/cpu.h).
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/tdx.h"

// TDCALL leaf `Leaf` with RCX, RDX and R8 as given. Returns the completion
// status (RAX); only when it is 0 and Results is not null are RCX, RDX, R8,
// R9, R10 and R11 stored into Results[0..5].
UINT64 EFIAPI TdxModuleCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 *Results);

// TDG.VP.VMCALL with the GHCI layout: sub-function in R11, arguments in R12 to
// R15, every other register zero. A TDX module refusal (RAX) is returned as it
// is and Result is left alone; otherwise R11 goes to Result (when not null)
// and the host's status (R10) is returned.
UINT64 EFIAPI TdxVmCall(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 R15, UINT64 *Result);
