// How PEI modules reach the PEI core and, in a trust domain, the TDX module.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/tdx.h"

// The address of the pointer to the PEI services table. On x64 the PEI core
// keeps it in the eight bytes just below the base of the interrupt descriptor
// table, so a module finds it without being handed it.
const EFI_PEI_SERVICES **EFIAPI PeiServicesTablePointer(VOID);

// TDCALL leaf `Leaf` with RCX, RDX and R8 as given. Returns the completion
// status (RAX); only when it is 0 and Results is not null are RCX, RDX, R8,
// R9, R10 and R11 stored into Results[0..5].
UINT64 EFIAPI TdxModuleCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 *Results);

// TDG.VP.VMCALL with the GHCI layout: sub-function in R11, arguments in R12 to
// R15, every other register zero. A TDX module refusal (RAX) is returned as it
// is and Result is left alone; otherwise R11 goes to Result (when not null)
// and the host's status (R10) is returned.
UINT64 EFIAPI TdxVmCall(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 R15, UINT64 *Result);
