#include "support/tdx/tdx.h"

#include "support/cpu/cpu.h"

UINT64 EFIAPI TdxModuleCall(UINT64 Leaf, UINT64 Rcx, UINT64 Rdx, UINT64 R8, UINT64 *Results) {
  TdxRegisters Regs = {.Rax = Leaf, .Rcx = Rcx, .Rdx = Rdx, .R8 = R8};
  CpuTdcall(&Regs);
  if (Regs.Rax == TDX_SUCCESS && Results != nullptr) {
    Results[0] = Regs.Rcx;
    Results[1] = Regs.Rdx;
    Results[2] = Regs.R8;
    Results[3] = Regs.R9;
    Results[4] = Regs.R10;
    Results[5] = Regs.R11;
  }
  return Regs.Rax;
}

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
