#include "support/tdx/tdx.h"

#include <gtest/gtest.h>

#include "host/machine/machine.h"

namespace quna {
namespace {

TEST(TdxVmCall, RegisterLayoutFollowsTheGhci) {
  Machine m({.tdx = true});
  m.MapPorts(0xCFC, 1, {[](uint16_t, unsigned) { return 0xA5u; }, nullptr});
  UINT64 result = 0;
  EXPECT_EQ(0u, TdxVmCall(TDVMCALL_IO, 1, 0, 0xCFC, 0x77, &result));
  EXPECT_EQ(0xA5u, result);
  auto log = m.TdcallLog();
  ASSERT_EQ(1u, log.size());
  const TdxRegisters &in = log[0].in;
  struct Reg {
    const char *name;
    UINT64 value, expected;
  } regs[] = {
      {"RAX", in.Rax, 0},      {"RCX", in.Rcx, 0xFFCC}, {"RDX", in.Rdx, 0},   {"RBX", in.Rbx, 0},
      {"RSI", in.Rsi, 0},      {"RDI", in.Rdi, 0},      {"RBP", in.Rbp, 0},   {"R8", in.R8, 0},
      {"R9", in.R9, 0},        {"R10", in.R10, 0},      {"R11", in.R11, 30},  {"R12", in.R12, 1},
      {"R13", in.R13, 0},      {"R14", in.R14, 0xCFC},  {"R15", in.R15, 0x77},
  };
  for (const Reg &r : regs) EXPECT_EQ(r.expected, r.value) << r.name;
}

TEST(TdxVmCall, ModuleRefusalLeavesResultAloneHostStatusStillStoresR11) {
  Machine m({.tdx = true});
  m.FailTdx(TdxCall::VmcallIo, {.rax = TDX_OPERAND_INVALID | 1});
  UINT64 result = 0xDEAD;
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdxVmCall(TDVMCALL_IO, 1, 0, 0x80, 0, &result));
  EXPECT_EQ(0xDEADu, result);

  m.FailTdx(TdxCall::VmcallIo, {.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x42});
  EXPECT_EQ(TDVMCALL_STATUS_RETRY, TdxVmCall(TDVMCALL_IO, 1, 0, 0x80, 0, &result));
  EXPECT_EQ(0x42u, result);
  EXPECT_EQ(0u, TdxVmCall(TDVMCALL_HLT, 0, 0, 0, 0, nullptr));  // no result wanted
}

TEST(TdxModuleCall, PassesLeafAndOperandsAndReturnsSixRegisters) {
  Machine m({.cpu_count = 3, .tdx = true, .gpaw = 52});
  UINT64 results[7];
  for (UINT64 &r : results) r = 0xEEEE;
  EXPECT_EQ(TDX_SUCCESS, TdxModuleCall(TDG_VP_INFO, 0, 0, 0, results));
  EXPECT_EQ(52u, results[0] & 0x3F);  // RCX: address width
  EXPECT_EQ(0u, results[1]);          // RDX
  EXPECT_EQ(3u, results[2] & 0xFFFFFFFF);  // R8: vCPUs
  EXPECT_EQ(0u, results[3]);          // R9: this vCPU
  EXPECT_EQ(0xEEEEu, results[6]);     // six results only

  EXPECT_EQ(TDX_SUCCESS, TdxModuleCall(TDG_MR_RTMR_EXTEND, 0x300000, 1, 0, nullptr));
  const TdxRegisters in = m.TdcallLog().back().in;
  EXPECT_EQ(2u, in.Rax);
  EXPECT_EQ(0x300000u, in.Rcx);
  EXPECT_EQ(1u, in.Rdx);
  EXPECT_EQ(0u, in.R8);
  EXPECT_EQ(0u, in.R9 | in.R10 | in.R11 | in.R12 | in.R13 | in.R14 | in.R15 | in.Rbx | in.Rsi | in.Rdi | in.Rbp);
}

TEST(TdxModuleCall, FailureWritesNoResults) {
  Machine m({.tdx = true});
  UINT64 results[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdxModuleCall(TDG_MR_RTMR_EXTEND, 0x300010, 0, 0, results));
  EXPECT_EQ(TDX_OPERAND_INVALID | 2, TdxModuleCall(TDG_MR_RTMR_EXTEND, 0x300000, 4, 0, results));
  m.FailTdx(TdxCall::VpInfo, {.rax = 0x8000000000000001ULL});
  EXPECT_EQ(0x8000000000000001ULL, TdxModuleCall(TDG_VP_INFO, 0, 0, 0, results));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(UINT64(i + 1), results[i]);
}

}  // namespace
}  // namespace quna
