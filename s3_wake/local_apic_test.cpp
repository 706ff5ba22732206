// Local APIC access: base and mode, the ID, SMI delivery in both modes, and
// the routing of MMIO and MSR reads in a trust domain.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "host/machine/local_apic.h"
#include "host/machine/machine.h"
#include "s3_wake/s3_wake.h"
#include "support/uefi/tdx.h"

namespace {

using quna::ApicMode;
using quna::LocalApic;
using quna::Machine;
using quna::MachineConfig;

MachineConfig Config(bool tdx, ApicMode mode, unsigned cpus = 1) {
  MachineConfig c;
  c.tdx = tdx;
  c.apic_mode = mode;
  c.cpu_count = cpus;
  return c;
}

// VMCALLs of one sub-function in the TDCALL log.
std::vector<quna::TdcallRecord> Vmcalls(const Machine &m, uint64_t subfunction) {
  std::vector<quna::TdcallRecord> out;
  for (const auto &r : m.TdcallLog())
    if (r.in.Rax == TDG_VP_VMCALL && r.in.R11 == subfunction) out.push_back(r);
  return out;
}

class LocalApicTest : public ::testing::Test {
 protected:
  void SetUp() override { TdSharedBitForget(); }
  void Start(const MachineConfig &config) {
    machine = std::make_unique<Machine>(config);
    apic = std::make_unique<LocalApic>(*machine);
  }
  void TearDown() override {
    if (machine) {
      EXPECT_TRUE(machine->Violations().empty()) << machine->Violations().front();
    }
    apic.reset();
    machine.reset();
  }
  std::unique_ptr<Machine> machine;
  std::unique_ptr<LocalApic> apic;
};

TEST_F(LocalApicTest, OldProcessorFamiliesUseTheDefaultBaseWithoutTheMsr) {
  for (uint32_t family : {4u, 5u, 6u, 13u, 15u}) {
    SCOPED_TRACE(family);
    Start(Config(false, ApicMode::X2Apic));
    machine->SetCpuid(1, quna::kAnySubleaf, {family << 8, 0, 0, 0});
    machine->Cpu(0).msr[0x1B] = 0xFED00000 | 1 << 11 | 1 << 10;
    unsigned reads = 0;
    machine->SetMsrHook(0x1B, 1,
                        {[&reads](quna::Processor &cpu, uint32_t i) {
                           ++reads;
                           return cpu.msr[i];
                         },
                         nullptr});
    bool old = family == 4 || family == 5;
    EXPECT_EQ(!old, ApicBaseMsrUsable());
    EXPECT_EQ(old ? 0xFEE00000u : 0xFED00000u, LocalApicBase());
    EXPECT_EQ(old ? LOCAL_APIC_MODE_XAPIC : LOCAL_APIC_MODE_X2APIC, LocalApicMode());
    EXPECT_EQ(old ? 0u : 2u, reads);
    apic.reset();
    machine.reset();
  }
}

TEST_F(LocalApicTest, ABaseOfZeroMeansTheDefault) {
  Start(Config(false, ApicMode::XApic));
  machine->Cpu(0).msr[0x1B] = 1 << 11 | 1 << 8;  // enabled, base 0
  EXPECT_EQ(APIC_DEFAULT_BASE, LocalApicBase());
  LocalApicSendCommand(0x4200, 0);
  for (const auto &a : machine->MmioLog()) EXPECT_GE(a.address, APIC_DEFAULT_BASE);
  EXPECT_EQ(1u, apic->Smis().size());
}

TEST_F(LocalApicTest, XApicIdPrefersAnX2ApicIdAboveTheByteRange) {
  struct Case {
    uint32_t apic_id;
    uint32_t highest_leaf;
    uint32_t expected;
  } cases[] = {
      {0x100, 0x1F, 0x100},  // leaf 0x0B reports an ID the ID register cannot hold
      {0x100, 0x0B, 0x100},  // leaf 0x0B the highest there is
      {5, 0x1F, 5},
      {0x100, 0x0A, 0},  // no leaf 0x0B: the ID register's bits 31:24 (0x100 << 24 is 0)
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.apic_id);
    Start(Config(false, ApicMode::XApic));
    machine->Cpu(0).apic_id = c.apic_id;
    machine->SetCpuid(0, quna::kAnySubleaf, {c.highest_leaf, 0x756E6547, 0x6C65746E, 0x49656E69});
    EXPECT_EQ(c.expected, LocalApicId());
    bool read_id = false;
    for (const auto &a : machine->MmioLog()) read_id |= a.address == 0xFEE00020 && !a.write;
    EXPECT_TRUE(read_id);
    apic.reset();
    machine.reset();
  }
}

TEST_F(LocalApicTest, XApicCommandWaitsForDeliveryAndGivesTheHighWordBack) {
  Start(Config(false, ApicMode::XApic, 4));
  apic->SetIcrHigh(0, 0xAB000000);
  apic->SetPendingReads(3, 2);  // a command still in flight when we start
  machine->Cpu(0).interrupts_enabled = true;
  LocalApicSendCommand(0x4200, 2);
  LocalApicSendCommand(0xC4200, 0);

  EXPECT_EQ(0xAB000000u, apic->IcrHigh(0));
  EXPECT_TRUE(machine->Cpu(0).interrupts_enabled);
  auto smis = apic->Smis();
  ASSERT_EQ(2u, smis.size());
  EXPECT_EQ(ApicMode::XApic, smis[0].mode);
  EXPECT_EQ(std::vector<uint32_t>{2}, smis[0].targets);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), smis[1].targets);
  // For each command the destination went into bits 31:24 of the high word
  // just before it; the saved high word came back after it.
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const auto &a : machine->MmioLog())
    if (a.write) writes.push_back({a.address, a.value});
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {0xFEE00310, 0x02000000u}, {0xFEE00300, 0x4200u},  {0xFEE00310, 0xAB000000u},
      {0xFEE00310, 0x00000000u}, {0xFEE00300, 0xC4200u}, {0xFEE00310, 0xAB000000u},
  };
  EXPECT_EQ(expected, writes);
}

TEST_F(LocalApicTest, XApicCommandRunsWithInterruptsOff) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    machine = std::make_unique<Machine>(Config(false, ApicMode::XApic));
    std::vector<bool> enabled_at_write;
    machine->MapMmio(0xFEE00000, 0x1000,
                     {[](uint64_t) { return 0u; },
                      [&](uint64_t, uint32_t) { enabled_at_write.push_back(machine->Cpu(0).interrupts_enabled); }});
    machine->Cpu(0).interrupts_enabled = enabled;
    LocalApicSendCommand(0x4200, 1);
    EXPECT_EQ(std::vector<bool>(3, false), enabled_at_write);
    EXPECT_EQ(enabled, machine->Cpu(0).interrupts_enabled) << "as it was before";
    machine.reset();
  }
}

TEST_F(LocalApicTest, XApicDeliveryWaitIsBounded) {
  // Each wait reads the low command word at most 100000 times; a processor
  // that has not answered by then is given up on, as if the bit had cleared.
  constexpr unsigned kWaitReads = 100000;
  constexpr unsigned kNever = std::numeric_limits<unsigned>::max();
  struct Case {
    const char *name;
    unsigned pending;  // reads that show the delivery-status bit, before and after the command
    bool written_while_pending;
  } cases[] = {
      {"the bit clears on the last read of each wait", kWaitReads - 1, false},
      {"the bit never clears", kNever, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start(Config(false, ApicMode::XApic, 2));
    apic->SetIcrHigh(0, 0xAB000000);
    apic->SetPendingReads(c.pending, c.pending);
    machine->Cpu(0).interrupts_enabled = true;
    LocalApicSendCommand(0x4200, 1);

    // The reads of the low word before the command and after it.
    std::vector<unsigned> waits(1, 0);
    for (const auto &a : machine->MmioLog()) {
      if (a.write && a.address == 0xFEE00300) waits.push_back(0);
      if (!a.write && a.address == 0xFEE00300) ++waits.back();
    }
    EXPECT_EQ((std::vector<unsigned>{kWaitReads, kWaitReads}), waits);
    EXPECT_EQ(0xAB000000u, apic->IcrHigh(0));
    EXPECT_TRUE(machine->Cpu(0).interrupts_enabled);
    ASSERT_EQ(1u, apic->Smis().size());
    EXPECT_EQ(std::vector<uint32_t>{1}, apic->Smis()[0].targets);
    // The model notes the command written over a delivery still in flight.
    EXPECT_EQ(c.written_while_pending, !machine->Violations().empty());
    machine->ClearLogs();
    apic.reset();
    machine.reset();
  }
}

TEST_F(LocalApicTest, X2ApicCommandIsOneMsrWrite) {
  Start(Config(false, ApicMode::X2Apic, 3));
  machine->Cpu(0).apic_id = 7;
  LocalApicSendCommand(0x4200, LocalApicId());
  LocalApicSendCommand(0xC4200, 0);
  auto smis = apic->Smis();
  ASSERT_EQ(2u, smis.size());
  EXPECT_EQ(ApicMode::X2Apic, smis[0].mode);
  EXPECT_EQ(7u, smis[0].destination);
  EXPECT_EQ(std::vector<uint32_t>{7}, smis[0].targets);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), smis[1].targets);
  EXPECT_TRUE(machine->MmioLog().empty());
}

TEST_F(LocalApicTest, TrustDomainAsksTheHostForMmioWithTheSharedBit) {
  for (unsigned gpaw : {48u, 52u}) {
    SCOPED_TRACE(gpaw);
    TdSharedBitForget();
    MachineConfig c = Config(true, ApicMode::X2Apic);
    c.gpaw = gpaw;
    machine = std::make_unique<Machine>(c);
    uint32_t written = 0;
    machine->MapMmio(0xFEE00000, 0x1000,
                     {[](uint64_t) { return 0x1234u; }, [&written](uint64_t, uint32_t v) { written = v; }});
    uint64_t shared = 1ULL << (gpaw - 1);
    EXPECT_EQ(shared, TdSharedBit());
    EXPECT_EQ(0x1234u, GuestMmioRead32(0xFEE00300));
    EXPECT_EQ(0x55u, GuestMmioWrite32(0xFEE00310, 0x55));
    EXPECT_EQ(0x55u, written);
    auto calls = Vmcalls(*machine, TDVMCALL_MMIO);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(4u, calls[0].in.R12);
    EXPECT_EQ(0u, calls[0].in.R13);
    EXPECT_EQ(shared | 0xFEE00300, calls[0].in.R14);
    EXPECT_EQ(1u, calls[1].in.R13);
    EXPECT_EQ(shared | 0xFEE00310, calls[1].in.R14);
    EXPECT_EQ(0x55u, calls[1].in.R15);
    for (const auto &a : machine->MmioLog()) EXPECT_EQ(quna::IoPath::Vmcall, a.path);
    // The shared bit was asked for once.
    unsigned infos = 0;
    for (const auto &r : machine->TdcallLog()) infos += r.in.Rax == TDG_VP_INFO;
    EXPECT_EQ(1u, infos);
    machine.reset();
  }
}

TEST_F(LocalApicTest, RefusedRequestsFallBackOrReadZero) {
  machine = std::make_unique<Machine>(Config(true, ApicMode::X2Apic));
  machine->MapMmio(0xFEE00000, 0x1000, {[](uint64_t) { return 0x77u; }, nullptr});

  // No shared bit when TDG.VP.INFO fails, or succeeds with an address width
  // of 0 (its outputs left as the inputs, all 0), and nothing cached.
  for (uint64_t status : {TDX_OPERAND_INVALID, TDX_SUCCESS}) {
    SCOPED_TRACE(status);
    TdSharedBitForget();
    machine->FailTdx(quna::TdxCall::VpInfo, {status});
    EXPECT_EQ(0u, TdSharedBit());
    EXPECT_EQ(1ULL << 47, TdSharedBit());
  }

  // A refused MMIO request becomes a direct access.
  machine->FailTdx(quna::TdxCall::VmcallMmio, {});
  EXPECT_EQ(0x77u, GuestMmioRead32(0xFEE00300));
  auto log = machine->MmioLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(quna::IoPath::Native, log[0].path);
  EXPECT_EQ(0xFEE00300u, log[0].address);

  // A refused RDMSR asks to halt once, then reads 0 whatever the host left.
  for (uint64_t module_status : {0ULL, TDX_OPERAND_INVALID}) {
    SCOPED_TRACE(module_status);
    unsigned halts = machine->HltRequests();
    machine->FailTdx(quna::TdxCall::VmcallRdmsr, {module_status, 0x8000000000000000ULL, 0xDEAD});
    EXPECT_EQ(0u, GuestMsrRead(0x1B));
    EXPECT_EQ(halts + 1, machine->HltRequests());
  }
  // With no APIC base read, the default base stands.
  machine->FailTdx(quna::TdxCall::VmcallRdmsr, {});
  EXPECT_EQ(APIC_DEFAULT_BASE, LocalApicBase());
  EXPECT_TRUE(machine->Violations().empty());
}

TEST_F(LocalApicTest, MmioAsksTheWorkAreaAndMsrsAskCpuidWhetherToGoToTheHost) {
  // A trust domain whose work area does not (yet) name it one: MMIO is
  // direct, while the MSR read still goes to the host.
  machine = std::make_unique<Machine>(Config(true, ApicMode::X2Apic));
  machine->WriteGuest8(0x80B000, 0);
  machine->MapMmio(0xFEE00000, 0x1000, {[](uint64_t) { return 0x66u; }, [](uint64_t, uint32_t) {}});
  EXPECT_EQ(0x66u, GuestMmioRead32(0xFEE00300));
  EXPECT_EQ(0x66u, GuestMmioWrite32(0xFEE00310, 0x66));
  auto log = machine->MmioLog();
  ASSERT_EQ(2u, log.size());
  for (const auto &a : log) EXPECT_EQ(quna::IoPath::Native, a.path);
  EXPECT_TRUE(Vmcalls(*machine, TDVMCALL_MMIO).empty());
  GuestMsrRead(0x1B);
  EXPECT_EQ(1u, Vmcalls(*machine, TDVMCALL_RDMSR).size());
}

TEST_F(LocalApicTest, TrustDomainReadsOnlyTheListedX2ApicMsrsItself) {
  Start(Config(true, ApicMode::X2Apic, 2));
  machine->Cpu(0).msr[0x80B] = 0;
  machine->Cpu(0).msr[0x808] = 0x10;
  machine->Cpu(0).msr[0x827] = 0x27;
  EXPECT_EQ(0x10u, GuestMsrRead(0x808));
  EXPECT_EQ(0u, GuestMsrRead(0x80B));
  EXPECT_EQ(0x27u, GuestMsrRead(0x827));  // the last of the list
  EXPECT_TRUE(Vmcalls(*machine, TDVMCALL_RDMSR).empty());
  for (uint32_t index : {0x809u, 0x80Cu, 0x828u, 0x807u}) GuestMsrRead(index);
  EXPECT_EQ(4u, Vmcalls(*machine, TDVMCALL_RDMSR).size());
  machine->ClearLogs();

  EXPECT_EQ(LOCAL_APIC_MODE_X2APIC, LocalApicMode());
  EXPECT_EQ(0u, LocalApicId());
  auto reads = Vmcalls(*machine, TDVMCALL_RDMSR);
  ASSERT_EQ(3u, reads.size());  // 0x1B for the mode, 0x1B again and 0x802 for the ID
  EXPECT_EQ(0x1Bu, reads[0].in.R12);
  EXPECT_EQ(0x802u, reads[2].in.R12);

  // The command itself is a plain WRMSR, in a trust domain too.
  LocalApicSendCommand(0xC4200, 0);
  EXPECT_TRUE(Vmcalls(*machine, TDVMCALL_WRMSR).empty());
  ASSERT_EQ(1u, apic->Smis().size());
  EXPECT_EQ(std::vector<uint32_t>{1}, apic->Smis()[0].targets);
}

}  // namespace
