#include "support/guest_io/guest_io.h"

#include <gtest/gtest.h>

#include "host/devices/chipset.h"
#include "support/uefi/tdx.h"

namespace quna {
namespace {

// The ports a run touched, in order, as "r4:cf8" / "w1:cfc=80" entries.
std::vector<std::string> Trace(const Machine &m, IoPath path) {
  std::vector<std::string> out;
  for (const PortAccess &a : m.PortLog()) {
    // Entries of the other path are dropped, so an empty trace shows that this path was not used
    // at all.
    if (a.path != path) continue;
    char text[32];
    if (a.write) std::snprintf(text, sizeof text, "w%u:%x=%x", a.size, a.port, a.value);
    else std::snprintf(text, sizeof text, "r%u:%x", a.size, a.port);
    out.push_back(text);
  }
  return out;
}

TEST(GuestPortIo, TrustDomainPortsBecomeHostRequests) {
  Machine m({.tdx = true});
  Chipset chipset(m, ChipsetKind::Q35);
  // Selects bus 0, device 0, register 0. The reads that follow take 1, 2 and 4 bytes of the same
  // id dword 0x29C08086, hence 0x86 and 0x8086.
  PortWrite32(0xCF8, 0x80000000);
  EXPECT_EQ(0x86u, PortRead8(0xCFC));
  EXPECT_EQ(0x8086u, PortRead16(0xCFC));
  EXPECT_EQ(0x29C08086u, PortRead32(0xCFC));
  PortWrite8(0x80, 0x12);
  auto log = m.TdcallLog();
  ASSERT_EQ(5u, log.size());
  struct Expect {
    // Direction is 1 for a write and 0 for a read; a read is expected to send 0 as its data.
    UINT64 size, direction, port, data;
  } expected[] = {{4, 1, 0xCF8, 0x80000000}, {1, 0, 0xCFC, 0}, {2, 0, 0xCFC, 0}, {4, 0, 0xCFC, 0}, {1, 1, 0x80, 0x12}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(TDVMCALL_IO, log[i].in.R11) << i;
    EXPECT_EQ(expected[i].size, log[i].in.R12) << i;
    EXPECT_EQ(expected[i].direction, log[i].in.R13) << i;
    EXPECT_EQ(expected[i].port, log[i].in.R14) << i;
    EXPECT_EQ(expected[i].data, log[i].in.R15) << i;
  }
  EXPECT_TRUE(Trace(m, IoPath::Native).empty());
  EXPECT_TRUE(m.Violations().empty());
}

TEST(GuestPortIo, OtherGuestTypesUseTheInstructions) {
  // The values around 2, the trust-domain type: only an exact match may choose host requests, not
  // any nonzero byte.
  for (uint8_t type : {0, 1, 3}) {
    Machine m;
    Chipset chipset(m, ChipsetKind::Q35);
    m.WriteGuest8(0x80B000, type);
    PortWrite32(0xCF8, 0x80000000);
    EXPECT_EQ(0x29C08086u, PortRead32(0xCFC));
    EXPECT_EQ(0x8086u, PortRead16(0xCFC));
    EXPECT_EQ(0x86u, PortRead8(0xCFC));
    EXPECT_EQ(0x12u, PortWrite8(0x80, 0x12));
    // One entry for each of the five calls above, the byte write to 0x80 included.
    EXPECT_EQ(5u, Trace(m, IoPath::Native).size());
    EXPECT_TRUE(m.TdcallLog().empty());
  }
}

TEST(GuestPortIo, TheGuestTypeIsReadAtEveryAccess) {
  Machine m({.tdx = true});
  PortRead8(0x80);
  m.WriteGuest8(0x80B000, 0);
  EXPECT_EQ(0u, WorkAreaGuestType());
  PortRead8(0x80);
  m.WriteGuest8(0x80B000, 2);
  EXPECT_EQ(2u, WorkAreaGuestType());
  PortRead8(0x80);
  auto log = m.PortLog();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(IoPath::Vmcall, log[0].path);
  EXPECT_EQ(IoPath::Native, log[1].path);
  EXPECT_EQ(IoPath::Vmcall, log[2].path);
}

TEST(GuestPortIo, AFailedHostRequestHaltsOnceAndAReadGivesAllOnes) {
  struct Case {
    TdxFailure failure;
  } cases[] = {
      {{.r10 = TDVMCALL_STATUS_RETRY, .r11 = 0x12}},  // the host refused; R11 holds junk
      {{.rax = TDX_OPERAND_INVALID | 1}},             // the TDX module refused
  };
  for (const Case &c : cases) {
    Machine m({.tdx = true});
    // The port answers 0x3C in every byte, which cannot be mistaken for the all ones of a failed
    // read.
    m.MapPorts(0x510, 4, {[](uint16_t, unsigned) { return 0x3C3C3C3Cu; }, nullptr});
    // The last argument is how many requests fail: one here, so the second read succeeds, and
    // three below for the two reads and the write.
    m.FailTdx(TdxCall::VmcallIo, c.failure, 1);
    EXPECT_EQ(0xFFu, PortRead8(0x510));
    EXPECT_EQ(1u, m.HltRequests());
    EXPECT_EQ(0x3Cu, PortRead8(0x510));  // the next request goes through
    m.FailTdx(TdxCall::VmcallIo, c.failure, 3);
    EXPECT_EQ(0xFFFFu, PortRead16(0x510));
    EXPECT_EQ(0xFFFFFFFFu, PortRead32(0x510));
    // The write returns its value although the host refused it; the halt count is what shows the
    // failure.
    EXPECT_EQ(0x55u, PortWrite8(0x510, 0x55));
    // Logs are not cleared between the steps: one halt from the first read plus three from the
    // later failures.
    EXPECT_EQ(4u, m.HltRequests());
    // The halt request itself, once per failure: interrupts not blocked.
    unsigned halts = 0;
    for (const TdcallRecord &r : m.TdcallLog())
      if (r.in.R11 == TDVMCALL_HLT) {
        ++halts;
        EXPECT_EQ(0u, r.in.R12);
      }
    EXPECT_EQ(4u, halts);
  }
}

TEST(PciConfig, EachAccessIsOneBracketThatRestoresCf8AndInterrupts) {
  for (bool enabled : {false, true}) {
    Machine m;
    Chipset chipset(m, ChipsetKind::I440fx);
    m.PortWrite(0xCF8, 4, 0x8000ABCD);  // someone else's address
    m.Cpu(0).interrupts_enabled = enabled;
    m.ClearLogs();
    EXPECT_EQ(0x1237u, PciConfigRead16(0, 0, 0, 2));
    EXPECT_EQ((std::vector<std::string>{"r4:cf8", "w4:cf8=80000000", "r2:cfe", "w4:cf8=8000abcd"}),
              Trace(m, IoPath::Native));
    EXPECT_EQ(enabled, m.Cpu(0).interrupts_enabled);

    m.ClearLogs();
    EXPECT_EQ(0x0000B001u, PciConfigAndOr32(0, 1, 3, 0x40, 0xFFFF003F, 0xB000));
    EXPECT_EQ((std::vector<std::string>{"r4:cf8", "w4:cf8=80000b40", "r4:cfc", "w4:cfc=b001", "w4:cf8=8000abcd"}),
              Trace(m, IoPath::Native));
    m.ClearLogs();
    EXPECT_EQ(0x01u, PciConfigOr8(0, 1, 3, 0x80, 0x01));
    EXPECT_EQ((std::vector<std::string>{"r4:cf8", "w4:cf8=80000b80", "r1:cfc", "w1:cfc=1", "w4:cf8=8000abcd"}),
              Trace(m, IoPath::Native));
    m.ClearLogs();
    EXPECT_EQ(0x71138086u, PciConfigRead32(0, 1, 3, 0));
    EXPECT_EQ((std::vector<std::string>{"r4:cf8", "w4:cf8=80000b00", "r4:cfc", "w4:cf8=8000abcd"}),
              Trace(m, IoPath::Native));
    EXPECT_EQ(0x7113u, PciConfigRead16(0, 1, 3, 2));
    EXPECT_EQ(0x01u, PciConfigRead8(0, 1, 3, 0x80));
    EXPECT_EQ(enabled, m.Cpu(0).interrupts_enabled);
  }
}

// The address written to 0xCF8: enable bit 31, bus in 23:16, device in
// 15:11, function in 10:8, the register's dword in 7:2; the register's low
// bits pick the byte of the data port. A device or function number too large
// for its field is cut to it rather than spilling into the next one.
TEST(PciConfig, AddressFieldsStayInTheirBits) {
  struct Case {
    UINT8 Bus, Device, Function, Register;
    const char *Address, *Data;
  } Cases[] = {
      {0, 0, 0, 0, "w4:cf8=80000000", "r1:cfc"},    {1, 2, 3, 0x41, "w4:cf8=80011340", "r1:cfd"},
      {0xFF, 0, 0, 0, "w4:cf8=80ff0000", "r1:cfc"}, {0, 0x1F, 0, 0, "w4:cf8=8000f800", "r1:cfc"},
      {0, 0x20, 0, 0, "w4:cf8=80000000", "r1:cfc"}, {0, 0x3F, 0, 0, "w4:cf8=8000f800", "r1:cfc"},
      {0, 0, 7, 0, "w4:cf8=80000700", "r1:cfc"},    {0, 0, 8, 0, "w4:cf8=80000000", "r1:cfc"},
      {0, 0, 0, 0xFF, "w4:cf8=800000fc", "r1:cff"},
  };
  Machine m;
  Chipset chipset(m, ChipsetKind::I440fx);
  for (const Case &c : Cases) {
    m.ClearLogs();
    PciConfigRead8(c.Bus, c.Device, c.Function, c.Register);
    const std::vector<std::string> Ports = Trace(m, IoPath::Native);
    ASSERT_EQ(4u, Ports.size());
    EXPECT_EQ(c.Address, Ports[1]) << c.Address;
    EXPECT_EQ(c.Data, Ports[2]) << c.Address;
  }
}

TEST(PciConfig, InterruptsAreOffInsideTheBracket) {
  Machine m;
  Chipset chipset(m, ChipsetKind::Q35);
  m.Cpu(0).interrupts_enabled = true;
  std::vector<bool> during;
  chipset.PmFunction()->on_write = [&](unsigned) { during.push_back(m.Cpu(0).interrupts_enabled); };
  PciConfigOr8(0, 0x1F, 0, 0x44, 0x01);
  EXPECT_EQ(std::vector<bool>{false}, during);
  EXPECT_TRUE(m.Cpu(0).interrupts_enabled);
}

TEST(InterruptState, SuspendReportsAndResumeRestores) {
  Machine m;
  m.Cpu(0).interrupts_enabled = true;
  EXPECT_TRUE(SuspendInterrupts());
  EXPECT_FALSE(m.Cpu(0).interrupts_enabled);
  EXPECT_FALSE(SuspendInterrupts());
  EXPECT_TRUE(ResumeInterrupts(TRUE));
  EXPECT_TRUE(m.Cpu(0).interrupts_enabled);
  EXPECT_FALSE(ResumeInterrupts(FALSE));
  EXPECT_FALSE(m.Cpu(0).interrupts_enabled);
}

TEST(ProcessorHelpers, MsrAndCpuidPassThrough) {
  Machine m;
  EXPECT_EQ(0x1122334455667788u, MsrWrite(0x250, 0x1122334455667788));
  EXPECT_EQ(0x1122334455667788u, MsrRead(0x250));
  UINT32 eax = 0, ecx = 0;
  EXPECT_EQ(1u, CpuidLeaf(1, &eax, nullptr, &ecx, nullptr));
  // Bit 31 of leaf 1's ECX is the hypervisor bit that ProbeTdxGuest tests; the simulated processor
  // sets it without being told to.
  EXPECT_TRUE(ecx >> 31);
  // Four different values, so an output taken from the wrong register would show. The null
  // pointers check that unwanted outputs are skipped.
  m.SetCpuid(7, 1, {0xAA, 0xBB, 0xCC, 0xDD});
  UINT32 ebx = 0, edx = 0;
  EXPECT_EQ(7u, CpuidSubleaf(7, 1, nullptr, &ebx, nullptr, &edx));
  EXPECT_EQ(0xBBu, ebx);
  EXPECT_EQ(0xDDu, edx);
}

TEST(ProbeTdxGuest, EveryStepMustPass) {
  const uint32_t kGenu = 0x756E6547, kIneI = 0x49656E69, kNtel = 0x6C65746E;
  const uint32_t kInte = 0x65746E49, kLTdx = 0x5844546C, kBlanks = 0x20202020;
  struct Case {
    const char *what;
    CpuidValue leaf0, leaf1, leaf21;
    bool expected;
  } cases[] = {
      {"a trust domain", {0x21, kGenu, kNtel, kIneI}, {0, 0, 0x80000000, 0}, {0, kInte, kBlanks, kLTdx}, true},
      {"another vendor",
       {0x21, 0x68747541, 0x444D4163, 0x69746E65},
       {0, 0, 0x80000000, 0},
       {0, kInte, kBlanks, kLTdx},
       false},
      {"no hypervisor", {0x21, kGenu, kNtel, kIneI}, {0, 0, 0x7FFFFFFF, 0}, {0, kInte, kBlanks, kLTdx}, false},
      {"highest leaf 0x20", {0x20, kGenu, kNtel, kIneI}, {0, 0, 0x80000000, 0}, {0, kInte, kBlanks, kLTdx}, false},
      {"no signature", {0x21, kGenu, kNtel, kIneI}, {0, 0, 0x80000000, 0}, {}, false},
      {"IntelTDX then not blanks",
       {0x21, kGenu, kNtel, kIneI},
       {0, 0, 0x80000000, 0},
       {0, kInte, 0x20202021, kLTdx},
       false},
      {"signature in the wrong registers",
       {0x21, kGenu, kNtel, kIneI},
       {0, 0, 0x80000000, 0},
       {0, kInte, kLTdx, kBlanks},
       false},
  };
  for (const Case &c : cases) {
    Machine m;
    m.SetCpuid(0, kAnySubleaf, c.leaf0);
    m.SetCpuid(1, kAnySubleaf, c.leaf1);
    m.SetCpuid(0x21, 0, c.leaf21);
    EXPECT_EQ(c.expected, ProbeTdxGuest() != FALSE) << c.what;
  }
}

// Counts data-port writes. The address writes to 0xCF8 that every bracket makes fall outside the
// range, so the result is the number of register writes.
uint32_t ConfigWrites(const Machine &m) {
  uint32_t n = 0;
  for (const PortAccess &a : m.PortLog())
    if (a.write && a.port >= 0xCFC && a.port <= 0xCFF) ++n;
  return n;
}

uint32_t ConfigReads(const Machine &m) {
  uint32_t n = 0;
  for (const PortAccess &a : m.PortLog())
    if (!a.write && a.port >= 0xCFC && a.port <= 0xCFF) ++n;
  return n;
}

TEST(EnableAcpiPmIo, ProgramsTheBaseKeepingOtherBitsThenEnables) {
  struct Case {
    ChipsetKind kind;
    bool tdx;
    unsigned dev, fn;
    uint16_t stale_base, expected_base, pm_base;
  } cases[] = {
      // Only the base bits (15:6 on the 440FX, 15:7 on the Q35) change.
      {ChipsetKind::I440fx, false, 1, 3, 0xFFC1, 0xB001, 0xB000},
      {ChipsetKind::Q35, false, 0x1F, 0, 0xFF81, 0x601, 0x600},
      {ChipsetKind::Q35, true, 0x1F, 0, 0xFF81, 0x601, 0x600},
  };
  for (const Case &c : cases) {
    Machine m({.tdx = c.tdx});
    Chipset chipset(m, c.kind);
    chipset.PmFunction()->config[0x40] = (uint8_t)c.stale_base;  // left by an earlier phase
    chipset.PmFunction()->config[0x41] = (uint8_t)(c.stale_base >> 8);
    EnableAcpiPmIo();
    EXPECT_EQ(c.expected_base, chipset.PmFunction()->Read32(0x40));
    EXPECT_TRUE(chipset.PmEnabled());
    EXPECT_EQ(c.pm_base, chipset.PmDecodedBase());
    EXPECT_EQ(2u, ConfigWrites(m));
    // A second run finds the block enabled and writes nothing.
    m.ClearLogs();
    EnableAcpiPmIo();
    EXPECT_EQ(0u, ConfigWrites(m));
    EXPECT_EQ(c.tdx, m.TdcallLog().size() > 0);
  }
}

TEST(EnableAcpiPmIo, AlreadyEnabledBlockIsLeftAtItsBase) {
  Machine m;
  Chipset chipset(m, ChipsetKind::Q35);
  chipset.PmFunction()->Define(0x40, 4, 0x00000401, 0x0000FF80);
  chipset.PmFunction()->Define(0x44, 1, 0x80, 0x87);
  EnableAcpiPmIo();
  EXPECT_EQ(0u, ConfigWrites(m));
  EXPECT_EQ(0x401u, chipset.PmFunction()->Read32(0x40));
}

TEST(EnableAcpiPmIo, AnUnknownHostBridgeGetsOneConfigurationRead) {
  Machine m;
  Chipset chipset(m, ChipsetKind::Unknown, 0x1234);
  EnableAcpiPmIo();
  // The single read is the host bridge id; with no matching row, no enable register is looked at.
  EXPECT_EQ(1u, ConfigReads(m));
  EXPECT_EQ(0u, ConfigWrites(m));
}

}  // namespace
}  // namespace quna
