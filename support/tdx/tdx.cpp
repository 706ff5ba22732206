#include "support/tdx/tdx.h"

#include "support/cpu/cpu.h"

#define TDX_VP_INFO_GPAW_MASK 0x3FULL

namespace {

// TDG.VP.VMCALL with the GHCI layout: R10 0 (a GHCI-defined call), the
// sub-function in R11, arguments in R12 to R15, every other register zero. A
// TDX module refusal (RAX) is returned as it is and Result is left alone;
// otherwise R11 goes to Result (when not null) if the host succeeded, and the
// host's status (R10) is returned.
UINT64 VmCall(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 R15, UINT64 *Result) {
  TdxRegisters Regs = {.Rax = TDG_VP_VMCALL,
                       .Rcx = TDVMCALL_EXPOSE_REGS_MASK,
                       .R10 = 0,
                       .R11 = SubFunction,
                       .R12 = R12,
                       .R13 = R13,
                       .R14 = R14,
                       .R15 = R15};
  CpuTdcall(&Regs);
  if (Regs.Rax != TDX_SUCCESS) return Regs.Rax;
  if (Regs.R10 == TDVMCALL_STATUS_SUCCESS && Result != nullptr) *Result = Regs.R11;
  return Regs.R10;
}

}  // namespace

UINT64 EFIAPI TdxVpInfo(TDX_VP_INFO *Info) {
  TdxRegisters Regs = {.Rax = TDG_VP_INFO};
  CpuTdcall(&Regs);
  if (Regs.Rax != TDX_SUCCESS) return Regs.Rax;
  Info->GpaWidth = (UINT32)(Regs.Rcx & TDX_VP_INFO_GPAW_MASK);
  return TDX_SUCCESS;
}

UINT64 EFIAPI TdxSharedBit(UINT32 GpaWidth) { return GpaWidth == 0 ? 0 : 1ULL << (GpaWidth - 1); }

UINT64 EFIAPI TdxRtmrExtend(UINT64 ExtendData, UINT64 Index) {
  TdxRegisters Regs = {.Rax = TDG_MR_RTMR_EXTEND, .Rcx = ExtendData, .Rdx = Index};
  CpuTdcall(&Regs);
  return Regs.Rax;
}

UINT64 EFIAPI TdVmCallHlt(VOID) { return VmCall(TDVMCALL_HLT, 0, 0, 0, 0, nullptr); }

UINT64 EFIAPI TdVmCallIoRead(UINT16 Port, UINT64 Size, UINT64 *Value) {
  return VmCall(TDVMCALL_IO, Size, TDVMCALL_IO_READ, Port, 0, Value);
}

UINT64 EFIAPI TdVmCallIoWrite(UINT16 Port, UINT64 Size, UINT64 Value) {
  return VmCall(TDVMCALL_IO, Size, TDVMCALL_IO_WRITE, Port, Value, nullptr);
}

UINT64 EFIAPI TdVmCallRdmsr(UINT32 Index, UINT64 *Value) { return VmCall(TDVMCALL_RDMSR, Index, 0, 0, 0, Value); }

UINT64 EFIAPI TdVmCallMmioRead(UINT64 Address, UINT64 Size, UINT64 *Value) {
  return VmCall(TDVMCALL_MMIO, Size, TDVMCALL_IO_READ, Address, 0, Value);
}

UINT64 EFIAPI TdVmCallMmioWrite(UINT64 Address, UINT64 Size, UINT64 Value) {
  return VmCall(TDVMCALL_MMIO, Size, TDVMCALL_IO_WRITE, Address, Value, nullptr);
}
