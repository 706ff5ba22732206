#include "support/tdx/tdx.h"

#include "support/cpu/cpu.h"

#define TDX_VP_INFO_GPAW_MASK 0x3FULL

UINT64 EFIAPI TdxModuleCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 *Results) {
  TdxRegisters Regs = {.Rax = Leaf, .Rcx = Rcx, .Rdx = Rdx, .R8 = R8};
  CpuTdcall(&Regs);
  if (Regs.Rax == TDX_SUCCESS && Results != nullptr) {
    const UINT64 Out[TDX_MODULE_CALL_RESULTS] = {Regs.Rcx, Regs.Rdx, Regs.R8, Regs.R9, Regs.R10, Regs.R11};
    for (UINTN Index = 0; Index < TDX_MODULE_CALL_RESULTS; ++Index) Results[Index] = Out[Index];
  }
  return Regs.Rax;
}

// Every register the call does not name starts at zero, so that the host sees
// only the arguments.
UINT64 EFIAPI TdxVmCall(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 R15, UINT64 *Result) {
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
  if (Result != nullptr) *Result = Regs.R11;
  return Regs.R10;
}

UINT64 EFIAPI TdxVpInfo(TDX_VP_INFO *Info) {
  UINT64 Results[TDX_MODULE_CALL_RESULTS];
  const UINT64 Status = TdxModuleCall(TDG_VP_INFO, 0, 0, 0, Results);
  if (Status == TDX_SUCCESS) Info->GpaWidth = (UINT32)(Results[0] & TDX_VP_INFO_GPAW_MASK);
  return Status;
}

UINT64 EFIAPI TdxSharedBit(UINT32 GpaWidth) { return GpaWidth == 0 ? 0 : 1ULL << (GpaWidth - 1); }

UINT64 EFIAPI TdxRtmrExtend(UINT64 ExtendData, UINT64 Index) {
  return TdxModuleCall(TDG_MR_RTMR_EXTEND, ExtendData, Index, 0, nullptr);
}

namespace {

// A host call whose value reaches Value only when both the TDX module and the
// host succeeded.
UINT64 VmCallForValue(UINT64 SubFunction, UINT64 R12, UINT64 R13, UINT64 R14, UINT64 *Value) {
  UINT64 Result = 0;
  const UINT64 Status = TdxVmCall(SubFunction, R12, R13, R14, 0, &Result);
  if (Status == TDVMCALL_STATUS_SUCCESS) *Value = Result;
  return Status;
}

}  // namespace

UINT64 EFIAPI TdVmCallHlt(VOID) { return TdxVmCall(TDVMCALL_HLT, 0, 0, 0, 0, nullptr); }

UINT64 EFIAPI TdVmCallIoRead(UINT16 Port, UINT64 Size, UINT64 *Value) {
  return VmCallForValue(TDVMCALL_IO, Size, TDVMCALL_IO_READ, Port, Value);
}

UINT64 EFIAPI TdVmCallIoWrite(UINT16 Port, UINT64 Size, UINT64 Value) {
  return TdxVmCall(TDVMCALL_IO, Size, TDVMCALL_IO_WRITE, Port, Value, nullptr);
}

UINT64 EFIAPI TdVmCallRdmsr(UINT32 Index, UINT64 *Value) { return VmCallForValue(TDVMCALL_RDMSR, Index, 0, 0, Value); }

UINT64 EFIAPI TdVmCallMmioRead(UINT64 Address, UINT64 Size, UINT64 *Value) {
  return VmCallForValue(TDVMCALL_MMIO, Size, TDVMCALL_IO_READ, Address, Value);
}

UINT64 EFIAPI TdVmCallMmioWrite(UINT64 Address, UINT64 Size, UINT64 Value) {
  return TdxVmCall(TDVMCALL_MMIO, Size, TDVMCALL_IO_WRITE, Address, Value, nullptr);
}
