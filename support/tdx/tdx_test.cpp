#include "support/tdx/tdx.h"

#include <gtest/gtest.h>

#include "host/machine/machine.h"

namespace quna {
namespace {

// Every register a call hands to TDCALL, by name, against what it should be.
void ExpectRegisters(const TdxRegisters &in, const TdxRegisters &expected, const char *call) {
  struct Reg {
    const char *name;
    UINT64 value, expected;
  } regs[] = {
      {"RAX", in.Rax, expected.Rax}, {"RCX", in.Rcx, expected.Rcx}, {"RDX", in.Rdx, expected.Rdx},
      {"RBX", in.Rbx, expected.Rbx}, {"RSI", in.Rsi, expected.Rsi}, {"RDI", in.Rdi, expected.Rdi},
      {"RBP", in.Rbp, expected.Rbp}, {"R8", in.R8, expected.R8},    {"R9", in.R9, expected.R9},
      {"R10", in.R10, expected.R10}, {"R11", in.R11, expected.R11}, {"R12", in.R12, expected.R12},
      {"R13", in.R13, expected.R13}, {"R14", in.R14, expected.R14}, {"R15", in.R15, expected.R15},
  };
  for (const Reg &r : regs) EXPECT_EQ(r.expected, r.value) << call << " " << r.name;
}

// The host calls follow the GHCI layout: leaf 0, the exposed-register mask
// 0xFFCC in RCX, R10 0, the sub-function in R11 (HLT 12, IO 30, RDMSR 31,
// MMIO 48), its arguments in R12 to R15, every other register zero.
TEST(TdVmCall, RegisterLayoutFollowsTheGhci) {
  Machine m({.tdx = true});
  m.MapPorts(0xCFC, 1, {[](uint16_t, unsigned) { return 0xA5u; }, nullptr});
  UINT64 Value = 0;
  struct Case {
    const char *name;
    UINT64 (*call)(UINT64 *);
    TdxRegisters expected;
  } cases[] = {
      {"HLT", [](UINT64 *) { return TdVmCallHlt(); }, {.Rcx = 0xFFCC, .R11 = 12}},
      {"IO read",
       [](UINT64 *v) { return TdVmCallIoRead(0xCFC, 1, v); },
       {.Rcx = 0xFFCC, .R11 = 30, .R12 = 1, .R13 = 0, .R14 = 0xCFC}},
      {"IO write",
       [](UINT64 *) { return TdVmCallIoWrite(0x80, 4, 0x12345678); },
       {.Rcx = 0xFFCC, .R11 = 30, .R12 = 4, .R13 = 1, .R14 = 0x80, .R15 = 0x12345678}},
      {"RDMSR", [](UINT64 *v) { return TdVmCallRdmsr(0x1B, v); }, {.Rcx = 0xFFCC, .R11 = 31, .R12 = 0x1B}},
      {"MMIO read",
       [](UINT64 *v) { return TdVmCallMmioRead(0x800000FEE00300ULL, 4, v); },
       {.Rcx = 0xFFCC, .R11 = 48, .R12 = 4, .R13 = 0, .R14 = 0x800000FEE00300ULL}},
      {"MMIO write",
       [](UINT64 *) { return TdVmCallMmioWrite(0x800000FEE00310ULL, 4, 0x0F000000); },
       {.Rcx = 0xFFCC, .R11 = 48, .R12 = 4, .R13 = 1, .R14 = 0x800000FEE00310ULL, .R15 = 0x0F000000}},
  };
  for (const Case &c : cases) {
    c.call(&Value);
    ASSERT_FALSE(m.TdcallLog().empty());
    ExpectRegisters(m.TdcallLog().back().in, c.expected, c.name);
  }
  EXPECT_EQ(0u, TdVmCallIoRead(0xCFC, 1, &Value));
  EXPECT_EQ(0xA5u, Value);
}

// A refusal of the TDX module (RAX) or of the host (R10) is returned as it
// is, and the output is left alone: only a call that succeeded gives a value.
TEST(TdVmCall, RefusalsLeaveTheOutputAlone) {
  Machine m({.tdx = true});
  UINT64 Value = 0xDEAD;
  m.FailTdx(TdxCall::VmcallIo, {.rax = TDX_OPERAND_INVALID | 1});
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdVmCallIoRead(0x80, 1, &Value));
  EXPECT_EQ(0xDEADu, Value);
  m.FailTdx(TdxCall::VmcallIo, {.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x42});
  EXPECT_EQ(TDVMCALL_STATUS_RETRY, TdVmCallIoRead(0x80, 1, &Value));
  EXPECT_EQ(0xDEADu, Value);
  m.FailTdx(TdxCall::VmcallRdmsr, {.r10 = TDVMCALL_STATUS_INVALID_OPERAND, .r11 = 0x42});
  EXPECT_EQ(TDVMCALL_STATUS_INVALID_OPERAND, TdVmCallRdmsr(0x1B, &Value));
  EXPECT_EQ(0xDEADu, Value);
  m.FailTdx(TdxCall::VmcallMmio, {.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x42});
  EXPECT_EQ(TDVMCALL_STATUS_RETRY, TdVmCallMmioRead(0x800000FEE00300ULL, 4, &Value));
  EXPECT_EQ(0xDEADu, Value);
  m.FailTdx(TdxCall::VmcallHlt, {.rax = TDX_OPERAND_INVALID | 1});
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdVmCallHlt());
  EXPECT_EQ(0u, TdVmCallHlt());
}

// The primitives themselves: TdxModuleCall hands back RCX to R11 only after
// success; TdxVmCall leaves its result alone only when the TDX module refused,
// and otherwise gives R11 with the host's status, even a failing one.
TEST(TdxModuleCall, ResultsOnlyAfterSuccess) {
  Machine m({.cpu_count = 3, .tdx = true, .gpaw = 52});
  UINT64 Results[TDX_MODULE_CALL_RESULTS + 1];
  for (UINT64 &r : Results) r = 0xDEAD;
  ASSERT_EQ(TDX_SUCCESS, TdxModuleCall(TDG_VP_INFO, 0, 0, 0, Results));
  EXPECT_EQ(52u, Results[0]);             // RCX: the address width
  EXPECT_EQ(3ULL << 32 | 3, Results[2]);  // R8: the processor counts
  EXPECT_EQ(0xDEADu, Results[TDX_MODULE_CALL_RESULTS]) << "written past the six results";
  EXPECT_EQ(TDX_SUCCESS, TdxModuleCall(TDG_VP_INFO, 0, 0, 0, nullptr));
  ExpectRegisters(m.TdcallLog().back().in, {.Rax = 1}, "TDG.VP.INFO");
  EXPECT_EQ(TDX_SUCCESS, TdxModuleCall(TDG_MR_RTMR_EXTEND, 0x300000, 3, 0x77, nullptr));
  ExpectRegisters(m.TdcallLog().back().in, {.Rax = 2, .Rcx = 0x300000, .Rdx = 3, .R8 = 0x77}, "TDG.MR.RTMR.EXTEND");

  for (UINT64 &r : Results) r = 0xDEAD;
  EXPECT_EQ(TDX_OPERAND_INVALID | 2, TdxModuleCall(TDG_MR_RTMR_EXTEND, 0x300000, 4, 0, Results));
  for (UINT64 r : Results) EXPECT_EQ(0xDEADu, r);
}

TEST(TdxVmCall, ResultUnlessTheModuleRefused) {
  Machine m({.tdx = true});
  UINT64 Result = 0xDEAD;
  m.FailTdx(TdxCall::VmcallIo, {.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x42});
  EXPECT_EQ(TDVMCALL_STATUS_RETRY, TdxVmCall(TDVMCALL_IO, 1, 0, 0x80, 0, &Result));
  EXPECT_EQ(0x42u, Result);
  Result = 0xDEAD;
  m.FailTdx(TdxCall::VmcallIo, {.rax = TDX_OPERAND_INVALID | 1});
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdxVmCall(TDVMCALL_IO, 1, 0, 0x80, 0, &Result));
  EXPECT_EQ(0xDEADu, Result);
  EXPECT_EQ(0u, TdxVmCall(TDVMCALL_IO, 4, 1, 0x80, 0x1234, nullptr));
  ExpectRegisters(m.TdcallLog().back().in, {.Rcx = 0xFFCC, .R11 = 30, .R12 = 4, .R13 = 1, .R14 = 0x80, .R15 = 0x1234},
                  "Instruction.IO");
}

// The width of either kind of trust domain the machine offers; a refusal
// leaves the report alone.
TEST(TdxVpInfo, ReportsTheAddressWidth) {
  for (unsigned width : {48u, 52u}) {
    Machine m({.cpu_count = 3, .tdx = true, .gpaw = width});
    TDX_VP_INFO Info = {};
    ASSERT_EQ(TDX_SUCCESS, TdxVpInfo(&Info));
    EXPECT_EQ(width, Info.GpaWidth);
    ExpectRegisters(m.TdcallLog().back().in, {.Rax = 1}, "TDG.VP.INFO");
  }
  Machine m({.tdx = true});
  m.FailTdx(TdxCall::VpInfo, {.rax = 0x8000000000000001ULL});
  TDX_VP_INFO Untouched = {.GpaWidth = 7};
  EXPECT_EQ(0x8000000000000001ULL, TdxVpInfo(&Untouched));
  EXPECT_EQ(7u, Untouched.GpaWidth);
}

TEST(TdxSharedBit, IsTheTopBitOfTheWidth) {
  struct Case {
    UINT32 width;
    UINT64 bit;
  } cases[] = {{0, 0}, {1, 0x1}, {2, 0x2}, {48, 0x800000000000ULL}, {52, 0x8000000000000ULL}, {64, 1ULL << 63}};
  for (const Case &c : cases) EXPECT_EQ(c.bit, TdxSharedBit(c.width)) << "width " << c.width;
}

TEST(TdxRtmrExtend, PassesTheBufferAndIndex) {
  Machine m({.tdx = true});
  EXPECT_EQ(TDX_SUCCESS, TdxRtmrExtend(0x300000, 1));
  ExpectRegisters(m.TdcallLog().back().in, {.Rax = 2, .Rcx = 0x300000, .Rdx = 1}, "TDG.MR.RTMR.EXTEND");
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, TdxRtmrExtend(0x300010, 0));
  EXPECT_EQ(TDX_OPERAND_INVALID | 2, TdxRtmrExtend(0x300000, 4));
}

}  // namespace
}  // namespace quna
