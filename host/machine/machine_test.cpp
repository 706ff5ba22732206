#include "host/machine/machine.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <set>
#include <thread>

#include "support/cpu/cpu.h"
#include "support/uefi/tdx.h"

namespace quna {
namespace {

TEST(MachineMemory, LowWindowIsPlainMemoryAtGuestAddresses) {
  Machine m({.tdx = true});
  EXPECT_EQ(2, *reinterpret_cast<volatile uint8_t *>(0x80B000));  // the guest-type byte
  *reinterpret_cast<volatile uint32_t *>(0x806000) = 0x12345678;
  uint32_t v = 0;
  m.ReadGuest(0x806000, &v, 4);
  EXPECT_EQ(0x12345678u, v);
}

TEST(MachineMemory, AddressesOutsideTheWindowsAreRefused) {
  Machine m;
  struct Case {
    uint64_t address, length;
    bool inside;
  } cases[] = {
      {LowWindowBase(), 1, true},   {LowWindowBase() - 1, 1, false}, {0, 8, false},
      {kLowWindowEnd - 8, 8, true}, {kLowWindowEnd - 7, 8, false},   {kLowWindowEnd, 1, false},
      {~0ULL - 3, 8, false},        {0x2000, ~0ULL, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.inside, m.Contains(c.address, c.length)) << std::hex << c.address;
    EXPECT_EQ(c.inside, m.GuestBytes(c.address, c.length) != nullptr) << std::hex << c.address;
  }
  uint8_t byte = 0;
  EXPECT_THROW(m.WriteGuest(0x40000000, &byte, 1), std::out_of_range);
  // An MMIO access nobody claims, outside guest memory, is refused and noted;
  // dereferencing it would crash this test.
  EXPECT_EQ(0xFFFFFFFFu, CpuMmioRead32(0x40000000));
  CpuMmioWrite32(0x40000000, 1);
  EXPECT_EQ(2u, m.Violations().size());
  // Inside guest memory, unclaimed MMIO acts as RAM.
  CpuMmioWrite32(0x200000, 0xCAFEF00D);
  EXPECT_EQ(0xCAFEF00Du, *reinterpret_cast<uint32_t *>(0x200000));
}

TEST(MachineMemory, OneMachineAtATimeAndNothingLeaksIntoTheNext) {
  {
    Machine m;
    *reinterpret_cast<uint8_t *>(0x500000) = 0x77;
    EXPECT_THROW(Machine second, std::logic_error);
  }
  // The first machine must be gone by here, hence the inner block; otherwise this constructor
  // would throw as the second one did.
  Machine again;
  EXPECT_EQ(0, *reinterpret_cast<uint8_t *>(0x500000));
  // The guest-type byte is 2 only with tdx set, so a plain machine must start with 0 here.
  EXPECT_EQ(0, *reinterpret_cast<uint8_t *>(0x80B000));
}

TEST(MachineConfig, ImpossibleCombinationsAreRefused) {
  struct Case {
    MachineConfig config;
    bool ok;
  } cases[] = {
      {{.tdx = true}, true},
      {{.smm = true, .s3_resume = true}, true},
      {{.tdx = true, .smm = true}, false},
      {{.tdx = true, .s3_resume = true}, false},
      {{.tdx = true, .apic_mode = ApicMode::XApic}, false},
      {{.tdx = true, .gpaw = 40}, false},
      {{.cpu_count = 0}, false},
  };
  for (const Case &c : cases) {
    // CheckMachineConfig returns the reason for a refusal and an empty text for a valid
    // configuration, so the text doubles as the failure message.
    EXPECT_EQ(c.ok, CheckMachineConfig(c.config).empty()) << CheckMachineConfig(c.config);
    if (!c.ok) {
      EXPECT_THROW(Machine m(c.config), std::invalid_argument);
    }
  }
}

TEST(MachineCpu, CpuidTableAndPerProcessorTopology) {
  Machine m({.cpu_count = 3, .tdx = true});
  UINT32 r[4];
  CpuCpuid(0, 0, r);
  char vendor[13] = {};
  // Leaf 0 spells the vendor in EBX, EDX, ECX order, hence r[1], r[3], r[2]. The thirteenth byte
  // stays zero and ends the string.
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  EXPECT_STREQ("GenuineIntel", vendor);
  EXPECT_EQ(0x21u, r[0]);
  CpuCpuid(1, 0, r);
  EXPECT_TRUE(r[2] & 0x80000000u);
  CpuCpuid(0x21, 0, r);
  char tdx[13] = {};
  std::memcpy(tdx, &r[1], 4);
  std::memcpy(tdx + 4, &r[3], 4);
  std::memcpy(tdx + 8, &r[2], 4);
  EXPECT_STREQ("IntelTDX    ", tdx);
  {
    // Until the block closes, Cpu* calls on this thread act as processor 2; the same leaf read
    // after it reports ID 0 again.
    Machine::ScopedCurrentProcessor as(m, 2);
    CpuCpuid(0x0B, 1, r);
    EXPECT_EQ(3u, r[1]);
    EXPECT_EQ(2u, r[3]);  // x2APIC ID
  }
  CpuCpuid(0x0B, 0, r);
  EXPECT_EQ(0u, r[3]);
  CpuCpuid(0x30, 0, r);  // past the table
  EXPECT_EQ(0u, r[0] | r[1] | r[2] | r[3]);
}

// Runs once on each processor's thread. The x2APIC ID in EDX picks the slot, so threads write
// different elements and need no lock, but the vector must already have one element per processor.
// ID 2 writes 0x3000 | 6 = 0x3006 to its own MSR.
void EFIAPI MarkProcessor(VOID *context) {
  auto *ids = static_cast<std::vector<std::thread::id> *>(context);
  UINT32 r[4];
  CpuCpuid(0x0B, 0, r);
  CpuWriteMsr(kMsrMtrrPhysBase0, 0x1000 * (r[3] + 1) | 6);
  CpuDisableInterrupts();
  CpuWbinvd();
  (*ids)[r[3]] = std::this_thread::get_id();
}

TEST(MachineCpu, RunOnAllCpusGivesEachProcessorItsOwnThreadAndState) {
  Machine m({.cpu_count = 4});
  for (unsigned i = 0; i < 4; ++i) m.Cpu(i).interrupts_enabled = true;
  std::vector<std::thread::id> ids(4);
  m.RunOnAllCpus(MarkProcessor, &ids);
  std::set<std::thread::id> distinct(ids.begin(), ids.end());
  distinct.insert(std::this_thread::get_id());
  EXPECT_EQ(5u, distinct.size());
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(0x1000 * (i + 1) | 6, m.Cpu(i).msr[kMsrMtrrPhysBase0]);
    EXPECT_FALSE(m.Cpu(i).interrupts_enabled);
    EXPECT_EQ(1u, m.Cpu(i).wbinvd_count);
  }
  EXPECT_EQ(0x900ULL, m.Cpu(0).msr[kMsrApicBase] & 0x900);  // enabled, boot processor
  EXPECT_EQ(0x800ULL, m.Cpu(1).msr[kMsrApicBase] & 0x900);
}

TEST(MachineCpu, MsrHooksOverrideStoragePerIndex) {
  Machine m({.tdx = true});
  std::vector<uint64_t> written;
  m.SetMsrHook(0x800, 0x100,
               {[](Processor &cpu, uint32_t index) { return 0xAB00ULL + index - 0x800 + cpu.index; },
                [&](Processor &, uint32_t, uint64_t v) { written.push_back(v); }});
  EXPECT_EQ(0xAB02u, CpuReadMsr(0x802));
  CpuWriteMsr(0x830, 5);
  EXPECT_EQ(std::vector<uint64_t>{5}, written);
  EXPECT_EQ(0x508u, CpuReadMsr(kMsrMtrrCap));
  EXPECT_EQ(0xC00ULL, CpuReadMsr(kMsrApicBase) & 0xC00);  // x2APIC in a trust domain
}

TEST(MachineIo, PortsDispatchToDevicesAndUnclaimedPortsReadAllOnes) {
  Machine m;
  std::vector<uint32_t> writes;
  int id = m.MapPorts(0x70, 2,
                      {[](uint16_t port, unsigned) { return 0x1200u + port; },
                       [&](uint16_t, unsigned, uint32_t v) { writes.push_back(v); }});
  EXPECT_THROW(m.MapPorts(0x71, 4, {}), std::invalid_argument);
  EXPECT_EQ(0x71u, CpuIoRead8(0x71));  // narrowed to the access size
  EXPECT_EQ(0x1270u, CpuIoRead16(0x70));
  CpuIoWrite8(0x70, 0x8F);
  EXPECT_EQ(std::vector<uint32_t>{0x8F}, writes);
  EXPECT_EQ(0xFFu, CpuIoRead8(0x80));
  EXPECT_EQ(0xFFFFu, CpuIoRead16(0x80));
  EXPECT_EQ(0xFFFFFFFFu, CpuIoRead32(0x80));
  m.UnmapPorts(id);
  EXPECT_EQ(0xFFu, CpuIoRead8(0x70));
  EXPECT_TRUE(m.Violations().empty());
}

// ---- The TDX module --------------------------------------------------------------

std::array<uint8_t, 48> Sha384Extend(const std::array<uint8_t, 48> &old, const uint8_t *data) {
  // The old register value must come first and the new data second; swapping the halves gives a
  // different digest.
  uint8_t message[96];
  std::memcpy(message, old.data(), 48);
  std::memcpy(message + 48, data, 48);
  std::array<uint8_t, 48> out;
  SHA384(message, sizeof message, out.data());
  return out;
}

TdxRegisters Call(uint64_t leaf, uint64_t rcx = 0, uint64_t rdx = 0) {
  TdxRegisters r{};
  r.Rax = leaf;
  r.Rcx = rcx;
  r.Rdx = rdx;
  CpuTdcall(&r);
  return r;
}

TEST(TdxModule, RtmrExtendMatchesSha384OfOldValueAndData) {
  Machine m({.tdx = true});
  std::array<std::array<uint8_t, 48>, 4> expected{};
  uint8_t *buffer = reinterpret_cast<uint8_t *>(0x300040);
  // Six rounds over four registers extend RTMR 0 and 1 twice, so their second extension starts
  // from a nonzero value. RTMR 2 and 3 are extended once.
  for (int round = 0; round < 6; ++round) {
    unsigned index = round % 4;
    for (int i = 0; i < 48; ++i) buffer[i] = (uint8_t)(round * 31 + i);
    EXPECT_EQ(TDX_SUCCESS, Call(TDG_MR_RTMR_EXTEND, 0x300040, index).Rax);
    expected[index] = Sha384Extend(expected[index], buffer);
  }
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(expected[i], m.Rtmr(i)) << "RTMR " << i;
}

TEST(TdxModule, RtmrExtendRefusesOperandsWithTheirNumber) {
  Machine m({.tdx = true});
  struct Case {
    uint64_t rcx, rdx, status;
  } cases[] = {
      {0x300020, 0, TDX_OPERAND_INVALID | 1},    // not 64-byte aligned
      {0x40000000, 0, TDX_OPERAND_INVALID | 1},  // outside guest memory
      {0, 0, TDX_OPERAND_INVALID | 1},           // page 0 is not guest memory
      {0x300040, 4, TDX_OPERAND_INVALID | 2},   {0x300040, ~0ULL, TDX_OPERAND_INVALID | 2},
  };
  for (const Case &c : cases) EXPECT_EQ(c.status, Call(TDG_MR_RTMR_EXTEND, c.rcx, c.rdx).Rax) << std::hex << c.rcx;
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ((std::array<uint8_t, 48>{}), m.Rtmr(i));
}

TEST(TdxModule, VpInfoReportsAddressWidthAndProcessors) {
  Machine m({.cpu_count = 2, .tdx = true, .gpaw = 52});
  TdxRegisters r = Call(TDG_VP_INFO);
  EXPECT_EQ(TDX_SUCCESS, r.Rax);
  EXPECT_EQ(52u, r.Rcx & 0x3F);
  EXPECT_EQ(2u, r.R8 & 0xFFFFFFFF);
  // An unknown leaf is blamed on operand 0, so no number is added to the status.
  EXPECT_EQ(TDX_OPERAND_INVALID, Call(99).Rax);
}

TdxRegisters Vmcall(uint64_t sub, uint64_t r12 = 0, uint64_t r13 = 0, uint64_t r14 = 0, uint64_t r15 = 0,
                    uint64_t exposed = TDVMCALL_EXPOSE_REGS_MASK) {
  // R10 stays zero because TdVmcall refuses any other value there as a call it does not know. On
  // return R10 holds the host's status and R11 the result, while RAX reports on the TDCALL itself.
  TdxRegisters r{};
  r.Rcx = exposed;
  r.R11 = sub;
  r.R12 = r12;
  r.R13 = r13;
  r.R14 = r14;
  r.R15 = r15;
  CpuTdcall(&r);
  return r;
}

TEST(TdxModule, VmcallRoutesIoMsrAndMmioToTheMachine) {
  Machine m({.tdx = true, .gpaw = 48});
  std::vector<uint32_t> port_writes;
  m.MapPorts(0x510, 2,
             {[](uint16_t, unsigned size) { return size == 2 ? 0xBEEFu : 0x11u; },
              [&](uint16_t, unsigned, uint32_t v) { port_writes.push_back(v); }});
  uint32_t mmio_value = 0;
  m.MapMmio(0xFEC00000, 0x1000,
            {[](uint64_t a) { return (uint32_t)a; }, [&](uint64_t, uint32_t v) { mmio_value = v; }});

  TdxRegisters r = Vmcall(TDVMCALL_IO, 2, TDVMCALL_IO_READ, 0x510);
  EXPECT_EQ(0u, r.Rax);
  EXPECT_EQ(0u, r.R10);
  EXPECT_EQ(0xBEEFu, r.R11);
  EXPECT_EQ(0u, Vmcall(TDVMCALL_IO, 1, TDVMCALL_IO_WRITE, 0x511, 0x1AB).R10);
  EXPECT_EQ(std::vector<uint32_t>{0xAB}, port_writes);
  EXPECT_EQ(TDVMCALL_STATUS_INVALID_OPERAND, Vmcall(TDVMCALL_IO, 3, 0, 0x510).R10);
  auto log = m.PortLog();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ(IoPath::Vmcall, log[0].path);

  EXPECT_EQ(0u, Vmcall(TDVMCALL_WRMSR, 0x123, 77).R10);
  EXPECT_EQ(77u, Vmcall(TDVMCALL_RDMSR, 0x123).R11);

  const uint64_t shared = 1ULL << 47;
  EXPECT_EQ(0xFEC00010u, Vmcall(TDVMCALL_MMIO, 4, TDVMCALL_IO_READ, shared | 0xFEC00010).R11);
  EXPECT_EQ(0u, Vmcall(TDVMCALL_MMIO, 4, TDVMCALL_IO_WRITE, shared | 0xFEC00020, 0x55).R10);
  EXPECT_EQ(0x55u, mmio_value);
  EXPECT_EQ(TDVMCALL_STATUS_INVALID_OPERAND, Vmcall(TDVMCALL_MMIO, 4, 0, shared | 0x10000000).R10);

  EXPECT_EQ(0u, Vmcall(TDVMCALL_HLT).R10);
  EXPECT_EQ(1u, m.HltRequests());
  EXPECT_EQ(TDVMCALL_STATUS_INVALID_OPERAND, Vmcall(77).R10);
  // The host sees only exposed registers, and RAX, RCX and RSP may not be.
  EXPECT_EQ(TDVMCALL_STATUS_INVALID_OPERAND, Vmcall(TDVMCALL_HLT, 0, 0, 0, 0, 0x0000 | 1 << 10 | 1 << 12).R10);
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, Vmcall(TDVMCALL_HLT, 0, 0, 0, 0, 0xFFCC | 1 << 4).Rax);
}

TEST(TdxModule, InjectedFailuresHitTheChosenCallOnly) {
  Machine m({.tdx = true});
  m.FailTdx(TdxCall::VmcallIo, {.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x99}, 1, 1);
  EXPECT_EQ(0u, Vmcall(TDVMCALL_IO, 1, 0, 0x80).R10);  // skipped
  TdxRegisters failed = Vmcall(TDVMCALL_IO, 1, 0, 0x80);
  EXPECT_EQ(TDVMCALL_STATUS_RETRY, failed.R10);
  EXPECT_EQ(0x99u, failed.R11);
  EXPECT_EQ(0u, Vmcall(TDVMCALL_IO, 1, 0, 0x80).R10);  // only once
  EXPECT_EQ(2u, m.PortLog().size());                   // the failed request reached no device

  m.FailTdx(TdxCall::VmcallHlt, {.rax = TDX_OPERAND_INVALID | 1});
  EXPECT_EQ(TDX_OPERAND_INVALID | 1, Vmcall(TDVMCALL_HLT).Rax);
  EXPECT_EQ(0u, m.HltRequests());

  m.FailTdx(TdxCall::RtmrExtend, {.rax = 0x8000020000000000ULL});
  EXPECT_EQ(0x8000020000000000ULL, Call(TDG_MR_RTMR_EXTEND, 0x300040, 0).Rax);
  EXPECT_EQ((std::array<uint8_t, 48>{}), m.Rtmr(0));
  m.FailTdx(TdxCall::VpInfo, {.rax = 5});
  EXPECT_EQ(5u, Call(TDG_VP_INFO).Rax);
}

// ---- Scenarios ------------------------------------------------------------------

TEST(MachineScenario, EscapeEndsTheScenarioWithItsReason) {
  Machine m;
  int after = 0;
  // Escape does not return, so the increment after it must never run.
  ScenarioEnd end = Machine::RunScenario([&] {
    Machine::Escape("waking vector", 0x9A000);
    ++after;
  });
  EXPECT_TRUE(end.escaped);
  EXPECT_EQ("waking vector", end.reason);
  EXPECT_EQ(0x9A000u, end.value);
  EXPECT_EQ(0, after);
  EXPECT_FALSE(Machine::RunScenario([] {}).escaped);
}

TEST(MachineScenario, APauseLoopHaltsButSpinningOnADeviceDoesNot) {
  Machine m;
  ScenarioEnd halt = Machine::RunScenario([] {
    for (;;) CpuPause();
  });
  EXPECT_TRUE(halt.escaped);
  EXPECT_EQ("halted", halt.reason);
  // A poll loop touches the machine between PAUSEs, so it may run long.
  ScenarioEnd poll = Machine::RunScenario([] {
    // Three times the limit would end the scenario if the port read did not restart the pause
    // count. CpuHaltLoop relies on the same limit to end when its word never changes.
    for (uint64_t i = 0; i < 3 * Machine::kPauseLimit; ++i) {
      CpuIoRead8(0x80);
      CpuPause();
    }
  });
  EXPECT_FALSE(poll.escaped);
}

TEST(MachineScenario, TdcallOutsideATrustDomainEndsTheScenario) {
  Machine m;
  // Tdcall escapes before it looks at the leaf, so the choice of leaf does not matter.
  ScenarioEnd end = Machine::RunScenario([] { Call(TDG_VP_INFO); });
  EXPECT_TRUE(end.escaped);
  EXPECT_NE(std::string::npos, end.reason.find("#UD"));
}

TEST(MachineScenario, NativePortIoInATrustDomainIsNoted) {
  Machine m({.tdx = true});
  CpuIoRead8(0x80);
  // In a trust domain port access is expected to go through TDG.VP.VMCALL; the same native read on
  // a plain machine notes nothing.
  EXPECT_EQ(1u, m.Violations().size());
}

}  // namespace
}  // namespace quna

namespace quna {
namespace {

void EFIAPI PollPorts(VOID *context) {
  for (int i = 0; i < 500; ++i) {
    CpuIoRead8(0x80);
    CpuPause();
  }
  (void)context;
}

TEST(MachineCpu, RecordersKeepEveryAccessOfConcurrentProcessors) {
  Machine m({.cpu_count = 8});
  m.RunOnAllCpus(PollPorts, nullptr);
  // Eight processors log 500 reads each, so 4000 entries must survive; an unguarded log could lose
  // some when threads append together.
  EXPECT_EQ(8u * 500, m.PortLog().size());
}

}  // namespace
}  // namespace quna
