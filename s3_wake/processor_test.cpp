// Processor state of the resume: the MTRR restore on each processor, the
// resume GDT, the stack rule, the 32-bit piece (disassembled) and the
// transfers as the host carries them out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/machine/machine.h"
#include "host/machine/s3_transfer.h"
#include "s3_wake/s3_wake.h"

namespace {

using quna::Machine;
using quna::MachineConfig;

// One MTRR write as the processor saw it.
struct MtrrWrite {
  unsigned cpu;
  uint32_t index;
  uint64_t value;
  bool caches_off;  // CR0.CD set, CR0.NW clear
  bool interrupts_off;
  bool mtrrs_enabled;     // IA32_MTRR_DEF_TYPE bit 11 at the time of the write
  bool global_pages_off;  // CR4.PGE clear
};

class MtrrTest : public ::testing::Test {
 protected:
  void Start(unsigned cpus, bool tdx = false) {
    MachineConfig c;
    c.cpu_count = cpus;
    c.tdx = tdx;
    machine = std::make_unique<Machine>(c);
    machine->SetMsrHook(0x200, 0x100, {nullptr, [this](quna::Processor &cpu, uint32_t i, uint64_t v) {
                                         std::lock_guard<std::mutex> lock(mutex);
                                         writes.push_back({cpu.index, i, v, (cpu.cr0 >> 30 & 1) && !(cpu.cr0 >> 29 & 1),
                                                           !cpu.interrupts_enabled, (cpu.msr[0x2FF] >> 11 & 1) != 0,
                                                           (cpu.cr4 >> 7 & 1) == 0});
                                         cpu.msr[i] = v;
                                       }});
    for (unsigned i = 0; i < cpus; ++i) machine->Cpu(i).interrupts_enabled = true;
    for (int i = 0; i < 11; ++i) saved.Fixed[i] = 0x1010101010101010ULL * (i + 1);
    for (int i = 0; i < 32; ++i) saved.Variable[i] = {0x1000000ULL * i | 6, 0xFFF000000ULL | 1 << 11};
    saved.DefType = 0xC06;
  }
  std::vector<MtrrWrite> WritesOf(unsigned cpu) const {
    std::vector<MtrrWrite> out;
    for (const MtrrWrite &w : writes)
      if (w.cpu == cpu) out.push_back(w);
    return out;
  }

  std::unique_ptr<Machine> machine;
  std::mutex mutex;
  std::vector<MtrrWrite> writes;
  SavedMtrrState saved{};
};

TEST_F(MtrrTest, WritesWhatTheCapabilitySays) {
  struct Case {
    const char *name;
    uint64_t cap;
    bool fixed;
    unsigned pairs;
  } cases[] = {
      {"fixed ranges only", 0x100, true, 0},
      {"ten variable ranges", 0x0A, false, 10},
      {"the usual eight and fixed", 0x508, true, 8},
      {"more variable ranges than were saved", 0x130, true, 32},
      {"one variable range more than were saved", 0x21, false, 32},
      {"255 variable ranges", 0xFF, false, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    Start(1);
    quna::Processor &cpu = machine->Cpu(0);
    cpu.msr[0xFE] = c.cap;
    uint64_t cr0 = cpu.cr0, cr4 = cpu.cr4;
    RestoreMtrrs(&saved);

    std::vector<std::pair<uint32_t, uint64_t>> expected = {{0x2FF, 0xC06 & ~(1ULL << 11)}};
    // The fixed-range MTRRs' architectural indices, in the order they are saved:
    // 64K_00000, 16K_80000 and 16K_A0000, then the eight 4K ranges.
    const uint32_t fixed_msrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
    if (c.fixed)
      for (int i = 0; i < 11; ++i) expected.push_back({fixed_msrs[i], saved.Fixed[i]});
    for (unsigned i = 0; i < c.pairs; ++i) {
      expected.push_back({0x200 + 2 * i, saved.Variable[i].Base});
      expected.push_back({0x201 + 2 * i, saved.Variable[i].Mask});
    }
    expected.push_back({0x2FF, saved.DefType});
    ASSERT_EQ(expected.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(expected[i].first, writes[i].index);
      EXPECT_EQ(expected[i].second, writes[i].value);
      EXPECT_TRUE(writes[i].caches_off);
      EXPECT_TRUE(writes[i].interrupts_off);
      if (i > 0) {
        EXPECT_FALSE(writes[i].mtrrs_enabled) << "MTRRs must be off while reprogrammed";
      }
    }
    EXPECT_EQ(cr0, cpu.cr0);
    EXPECT_EQ(cr4, cpu.cr4);
    EXPECT_TRUE(cpu.interrupts_enabled);
    EXPECT_EQ(2u, cpu.wbinvd_count);
    machine.reset();
  }
}

TEST_F(MtrrTest, CachesAndGlobalPagesAreOffForTheWritesAndComeBackAfter) {
  Start(1);
  quna::Processor &cpu = machine->Cpu(0);
  cpu.msr[0xFE] = 0x508;
  cpu.cr0 |= 1ULL << 29;  // CR0.NW set: write-through without the caches disabled will not do
  cpu.cr4 |= 1ULL << 7;   // CR4.PGE: global pages would outlive the TLB flushes
  const uint64_t cr0 = cpu.cr0, cr4 = cpu.cr4;
  RestoreMtrrs(&saved);
  ASSERT_EQ(29u, writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(writes[i].caches_off);
    EXPECT_TRUE(writes[i].global_pages_off);
  }
  EXPECT_EQ(cr0 & ~(3ULL << 29), cpu.cr0) << "caches on: CD and NW clear";
  EXPECT_EQ(cr4, cpu.cr4);
}

TEST_F(MtrrTest, LeavesAProcessorAloneWhenThereIsNothingToDo) {
  struct Case {
    const char *name;
    bool tdx;
    uint64_t cap;
    bool mtrr_cpuid;
  } cases[] = {
      {"trust domain", true, 0x508, true},
      {"no MTRR support", false, 0x508, false},
      {"no ranges", false, 0, true},
      {"no ranges but other bits", false, 0x400, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    Start(1, c.tdx);
    if (!c.mtrr_cpuid) machine->SetCpuid(1, quna::kAnySubleaf, {0x806F8, 0x800, 0x80200001, 0x078BEBFF});
    quna::Processor &cpu = machine->Cpu(0);
    cpu.msr[0xFE] = c.cap;
    quna::Processor before = cpu;
    RestoreMtrrs(&saved);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(before.cr0, cpu.cr0);
    EXPECT_EQ(before.cr3, cpu.cr3);
    EXPECT_EQ(before.cr4, cpu.cr4);
    EXPECT_EQ(0u, cpu.wbinvd_count);
    EXPECT_EQ(before.msr, cpu.msr);
    machine.reset();
  }
}

TEST_F(MtrrTest, EveryProcessorRestoresItsOwnRegisters) {
  Start(4);
  machine->Cpu(2).msr[0xFE] = 0x100;  // processors need not agree
  machine->RunOnAllCpus(RestoreMtrrs, &saved);
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i == 2 ? 13u : 29u, WritesOf(i).size());
    EXPECT_EQ(saved.DefType, machine->Cpu(i).msr[0x2FF]);
    EXPECT_EQ(saved.Fixed[10], machine->Cpu(i).msr[0x26F]);
    EXPECT_EQ(i == 2 ? 0 : saved.Variable[7].Mask, machine->Cpu(i).msr[0x20F]);
  }
}

TEST(ResumeGdt, DescriptorsAreTheFlatSegmentsOfEachMode) {
  Machine machine;
  LoadResumeGdt();
  EXPECT_EQ(0x47, machine.Cpu(0).gdtr.Limit);
  EXPECT_EQ(reinterpret_cast<uint64_t>(ResumeGdt), machine.Cpu(0).gdtr.Base);
  // access byte, then the flags nibble: G, D/B, L.
  struct Expect {
    unsigned selector;
    uint8_t access;
    bool big, long_mode;
  } present[] = {
      {0x10, 0x9B, true, false},  {0x18, 0x93, true, false}, {0x28, 0x9B, false, false},
      {0x30, 0x93, false, false}, {0x38, 0x9B, false, true},
  };
  for (const Expect &e : present) {
    SCOPED_TRACE(e.selector);
    uint64_t d = ResumeGdt[e.selector / 8];
    EXPECT_EQ(e.access, (d >> 40) & 0xFF);
    EXPECT_EQ(0xFFFFFu, (d & 0xFFFF) | ((d >> 48) & 0xF) << 16) << "limit";
    EXPECT_EQ(0u, ((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24)) << "base";
    EXPECT_TRUE(d >> 55 & 1) << "4 KiB granularity";
    EXPECT_EQ(e.big, (d >> 54 & 1) != 0);
    EXPECT_EQ(e.long_mode, (d >> 53 & 1) != 0);
  }
  for (unsigned selector : {0x00u, 0x08u, 0x20u, 0x40u}) EXPECT_EQ(0u, ResumeGdt[selector / 8]);
}

TEST(StackTop, SavedStacksMustBeRealAndAreAligned) {
  struct Case {
    uint64_t base, size;
    bool ok;
    uint64_t top;
  } cases[] = {
      {0x400000, 0x10000, true, 0x410000},
      {0x400000, 0x1000F, true, 0x410000},  // rounded down to 16 bytes
      {0x400004, 0x10001, true, 0x410000},
      {0, 0x10000, false, 0},
      {0x400000, 0, false, 0},
      {0xFFFFFFFFFFFFF000ULL, 0x2000, false, 0},  // wraps
      {0x400000, 0x20, true, 0x400020},           // just room for the callee's 32-byte spill area
      {0x400008, 0x28, true, 0x400030},
      {0x400000, 0x1F, false, 0},  // 16 to 31 bytes: no room for it
      {0x400000, 0x10, false, 0},
      {0x400008, 0x27, false, 0},  // 39 bytes, 24 of them below an aligned top
      {0x400011, 0x1F, false, 0},  // 31 bytes below an aligned top
      {0x400008, 0x10, false, 0},
      {0x400008, 0x4, false, 0},                // the aligned top falls below the base
      {0xFFFFFFFFFFFFFFE8ULL, 0x10, false, 0},  // nor here, where base + 32 would wrap
      {0xFFFFFFFFFFFFFFC0ULL, 0x40, false, 0},  // ends exactly at the top: the end wraps to 0
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    UINT64 top = 0;
    EXPECT_EQ(c.ok, StackTopFromSaved(c.base, c.size, &top) != 0);
    EXPECT_EQ(c.top, top);
  }
}

// The 32-bit piece, disassembled by objdump as the processor would decode it.
TEST(Flat32Piece, IsTheExpectedThirtyTwoBitCode) {
  char path[] = "/tmp/flat32-piece-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(40, write(fd, Flat32Piece, 40));
  close(fd);
  std::string command = std::string("objdump -D -b binary -m i386 -M intel ") + path;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::vector<std::string> instructions;
  char line[256];
  while (fgets(line, sizeof line, pipe)) {
    // "   0:\t89 ec                \tmov    esp,ebp"
    std::string text(line);
    size_t tab = text.rfind('\t');
    if (text.find(":\t") == std::string::npos || tab == std::string::npos) continue;
    std::string insn = text.substr(tab + 1);
    while (!insn.empty() && (insn.back() == '\n' || insn.back() == ' ')) insn.pop_back();
    std::string squeezed;
    for (char ch : insn)
      if (ch != ' ' || (squeezed.size() && squeezed.back() != ' ')) squeezed += ch;
    instructions.push_back(squeezed);
  }
  pclose(pipe);
  unlink(path);
  std::vector<std::string> expected = {
      "mov esp,ebp", "mov eax,cr0", "btr eax,0x1f", "mov cr0,eax", "mov ecx,0xc0000080",
      "rdmsr",       "btr eax,0x8", "wrmsr",        "mov eax,cr4", "btr eax,0x5",
      "mov cr4,eax", "push edi",    "push esi",     "call ebx",    "hlt",
  };
  EXPECT_EQ(expected, instructions);
}

class TransferTest : public ::testing::Test {
 protected:
  // Declared before code, so the machine is built first and destroyed last.
  Machine machine;
  quna::GuestCode code;
  // Static because Returned is passed as a plain function pointer and has no fixture object to
  // count in.
  static inline int returned_calls = 0;
  // Must not return, as its caller has nothing to go back to; HaltLoop is what ends the scenario
  // as "halted".
  static VOID EFIAPI Returned(VOID) {
    ++returned_calls;
    HaltLoop();
  }
};

TEST_F(TransferTest, JumpOnNewStackEntersAndHaltsWhenTheEntryReturns) {
  returned_calls = 0;
  std::vector<quna::TransferRecord> seen;
  code.Place(0x500000, [&seen](const quna::TransferRecord &r) { seen.push_back(r); });
  // The stack top is unaligned on purpose: JumpOnNewStack masks 0x41000F down to 0x410000.
  quna::ScenarioEnd end = Machine::RunScenario([] { JumpOnNewStack(0x500000, 11, 22, 0x41000F, Returned); });
  EXPECT_TRUE(end.escaped);
  EXPECT_EQ("halted", end.reason);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(quna::TransferKind::NewStack, seen[0].kind);
  EXPECT_EQ(11u, seen[0].context1);
  EXPECT_EQ(22u, seen[0].context2);
  EXPECT_EQ(0x410000u, seen[0].stack_top);
  EXPECT_EQ(1, returned_calls);
  EXPECT_TRUE(machine.Violations().empty());
}

TEST_F(TransferTest, AJumpToNothingEndsTheScenario) {
  quna::ScenarioEnd end = Machine::RunScenario([] { JumpOnNewStack(0, 0, 0, 0x410000, Returned); });
  EXPECT_TRUE(end.escaped);
  EXPECT_EQ("transfer to an address with no code", end.reason);
}

TEST_F(TransferTest, CallFlat32NoPagingEntersWithInterruptsOffAndThePiece) {
  machine.Cpu(0).interrupts_enabled = true;
  std::vector<quna::TransferRecord> seen;
  code.Place(0x9000, [&seen](const quna::TransferRecord &r) { seen.push_back(r); });
  quna::ScenarioEnd end = Machine::RunScenario([] { CallFlat32NoPaging(0x10, 0x9000, 1, 2, 0x7F000); });
  EXPECT_TRUE(end.escaped);
  EXPECT_EQ("halted", end.reason);  // the piece's HLT after the entry returned
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(quna::TransferKind::Flat32, seen[0].kind);
  EXPECT_EQ(0x10, seen[0].selector);
  EXPECT_FALSE(seen[0].interrupts_enabled);
  EXPECT_EQ(0x7F000u, seen[0].stack_top);
  EXPECT_EQ(0, std::memcmp(seen[0].piece.data(), Flat32Piece, 40));
}

}  // namespace
