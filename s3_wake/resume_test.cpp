// The resume flow on the simulated platform: a normal boot saves the resume
// state, then an S3 resume runs S3RestoreConfig2 through the code outside the
// system to the OS. Each case checks the path taken: signals, MM messages,
// status codes, SMRAM, SMIs, MTRRs and how the OS was entered.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/chipset.h"
#include "host/devices/s3_platform.h"
#include "host/pei/mm_ppis.h"
#include "host/common/text.h"
#include "s3_wake/s3_wake.h"

namespace {

using namespace quna;

constexpr uint32_t kProgress = EFI_PROGRESS_CODE;
constexpr uint32_t kMinor = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr uint32_t kMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
using Code = std::pair<uint32_t, uint32_t>;
// The codes are spelled as numbers here, not through the S3_WAKE names, so a changed constant in
// the header shows up as a failing comparison.
const Code kScriptStarts{kProgress, 0x03031005};
const Code kOsWakes{kProgress, 0x03031006};
const Code kScriptError{kMinor, 0x03031003};
const Code kOsWakeError{kMajor, 0x03031004};
// This has the same value as kScriptStarts. Only the type, major error against progress, tells
// them apart, which is why Code compares the pair.
const Code kResumeFailed{kMajor, 0x03031005};

// Upper-case text, to match what GuidText returns. This name and kResumeComplete are looked for
// twice, as an installed PPI and as an MM message.
const std::string kSmmResumeDone = "8F9D4825-797D-48FC-8471-845025792EF6";
const std::string kScriptDone = "88C9D306-0900-4EB5-8260-3E2DBEDA1F89";
const std::string kEndOfPei = "605EA650-C65C-42E1-BA80-91A52AB618C6";
const std::string kResumeComplete = "96F5296D-05F7-4F3C-8467-E456890E0CB5";

class ResumeTest : public ::testing::Test {
 protected:
  // The normal boot: the module's entry point, then the state the boot saves.
  void Boot(const ResumeSetup &setup, unsigned cpus = 1) {
    MachineConfig config;
    config.cpu_count = cpus;
    machine = std::make_unique<Machine>(config);
    chipset = std::make_unique<Chipset>(*machine, ChipsetKind::Q35);
    {
      // The first PEI core lives in this block alone, so it is gone before the machine sleeps.
      // What the resume gets from this boot comes through the machine's memory.
      PeiCore normal(*machine);
      EXPECT_EQ(EFI_SUCCESS, S3WakeEntryPoint(nullptr, normal.services()));
      SaveResumeState(*machine, setup);
    }
    EnterSleep(*machine);
    PeiCoreConfig resume_config;
    resume_config.boot_mode = BOOT_ON_S3_RESUME;
    core = std::make_unique<PeiCore>(*machine, resume_config);
    // The platform is built on the resume's core, not on the normal boot's, and sets it up to
    // match the same setup the state was saved from.
    platform = std::make_unique<S3Platform>(*machine, *core, setup);
    // Counts the PPIs that are there before the resume begins, so that Signals can skip them. A
    // test that installs more PPIs after Boot has to raise this count itself.
    first_ppi = core->Ppis().size();
  }
  // The resume boot: the entry point runs again, then the PEI phase calls the PPI.
  void Resume() {
    EXPECT_EQ(EFI_SUCCESS, S3WakeEntryPoint(nullptr, core->services()));
    // Without this step the PPI that S3WakeEntryPoint has just installed would head the list in
    // Signals, and would also fail its check for a null interface.
    ++first_ppi;  // the resume PPI itself
    end = platform->Resume();
  }
  void Run(const ResumeSetup &setup, unsigned cpus = 1) {
    Boot(setup, cpus);
    Resume();
  }
  void TearDown() override {
    // Runs in the reverse order of construction, since the platform was built on the core and the
    // machine, and the core on the machine. Tests with several cases call this at the end of each
    // one, and gtest calls it once more; resetting an empty pointer does nothing.
    platform.reset();
    core.reset();
    chipset.reset();
    machine.reset();
  }

  std::vector<Code> Codes() const {
    std::vector<Code> out;
    for (const StatusCodeRecord &r : core->StatusCodes()) {
      EXPECT_EQ(0u, r.instance);
      EXPECT_TRUE(r.caller && GuidEqual(*r.caller, S3WakeCallerIdGuid));
      EXPECT_FALSE(r.has_data);
      out.push_back({r.type, r.value});
    }
    return out;
  }
  std::vector<std::string> Signals() const {
    std::vector<std::string> out;
    auto ppis = core->Ppis();
    for (size_t i = first_ppi; i < ppis.size(); ++i) {
      EXPECT_EQ(nullptr, ppis[i].ppi);
      EXPECT_EQ(0x80000010u, ppis[i].descriptor->Flags);
      out.push_back(GuidText(ppis[i].guid));
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    if (!platform->MmCommunicationPpi()) return out;
    for (const MmMessage &m : platform->MmCommunicationPpi()->Messages()) {
      EXPECT_EQ(0u, m.message_length);
      EXPECT_EQ(24u, m.size);
      out.push_back(GuidText(m.guid));
    }
    return out;
  }
  bool Halted() const { return end.escaped && end.reason == "halted"; }
  bool OsEntered() const { return end.escaped && end.reason == "OS entered"; }
  // The resume failed before anything was restored or opened.
  void ExpectFailedBeforeRestoring() {
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ(std::vector<Code>{kResumeFailed}, Codes());
    EXPECT_TRUE(Signals().empty());
    uint64_t context_home = 0;
    machine->ReadGuest(s3::kResumeContext + 24, &context_home, 8);
    EXPECT_EQ(0u, context_home) << "nothing may be restored";
    if (platform->MmAccessPpi()) {
      EXPECT_EQ(0u, platform->MmAccessPpi()->CallCounts().calls);
    }
    EXPECT_TRUE(platform->Apic().Smis().empty());
    EXPECT_TRUE(platform->Code().Transfers().empty());
  }

  // The declaration order matters: members are destroyed last to first, which gives the same order
  // as TearDown.
  std::unique_ptr<Machine> machine;
  std::unique_ptr<Chipset> chipset;
  std::unique_ptr<PeiCore> core;
  std::unique_ptr<S3Platform> platform;
  size_t first_ppi = 0;
  ScenarioEnd end;
};

TEST_F(ResumeTest, EachWakingModeAndTheFacsVersionRule) {
  struct Case {
    const char *name;
    uint8_t version;
    uint32_t flags, ospm;
    WakeVectors vectors;
    const char *mode;
  } cases[] = {
      {"64-bit", 2, 0x2, 0x1, WakeVectors::Both, "64-bit"},
      {"64-bit, X vector only", 2, 0x2, 0x1, WakeVectors::XOnly, "64-bit"},
      {"version 1 is never a 64-bit wake", 1, 0x2, 0x1, WakeVectors::Both, "32-bit"},
      {"version 3 neither", 3, 0x2, 0x1, WakeVectors::Both, "32-bit"},
      {"OS did not ask for 64-bit", 2, 0x2, 0x0, WakeVectors::Both, "32-bit"},
      {"firmware cannot do 64-bit", 2, 0x0, 0x1, WakeVectors::XOnly, "32-bit"},
      {"legacy vector only", 2, 0x2, 0x1, WakeVectors::LegacyOnly, "16-bit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.facs_version = c.version;
    setup.facs_flags = c.flags;
    setup.ospm_flags = c.ospm;
    setup.vectors = c.vectors;
    Run(setup);
    ASSERT_TRUE(OsEntered()) << end.reason;
    const OsEntry &os = *platform->OsEntered();
    EXPECT_EQ(c.mode, os.mode);
    EXPECT_EQ((std::vector<Code>{kScriptStarts, kOsWakes}), Codes());
    EXPECT_EQ((std::vector<std::string>{kScriptDone, kEndOfPei, kResumeComplete}), Signals());
    EXPECT_EQ(0x700000u, os.idtr.Base) << "the firmware's IDT is back";
    EXPECT_EQ(0xFFF, os.idtr.Limit);
    EXPECT_EQ(0u, os.context1);
    EXPECT_EQ(0u, os.context2);
    if (os.mode == "64-bit") {
      EXPECT_EQ(s3::kXVector, os.vector);
      EXPECT_EQ(0u, os.stack_top % 16);
    } else if (os.mode == "32-bit") {
      EXPECT_EQ(s3::kXVector, os.vector);
      EXPECT_EQ(0x10, os.selector);
      EXPECT_FALSE(os.interrupts_enabled);
      EXPECT_TRUE(os.paging_off_piece);
    } else {
      EXPECT_EQ(s3::kVector16, os.vector);
    }
    TearDown();
  }
}

TEST_F(ResumeTest, NoUsableFacsIsAnOsWakeError) {
  struct Case {
    const char *name;
    bool facs;
    WakeVectors vectors;
    const char *signature;
    uint32_t length;
  } cases[] = {
      {"no FACS", false, WakeVectors::Both, "FACS", 64},
      {"no vector", true, WakeVectors::None, "FACS", 64},
      {"wrong signature", true, WakeVectors::Both, "FACT", 64},
      {"too short to hold a vector", true, WakeVectors::Both, "FACS", 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.facs = c.facs;
    setup.vectors = c.vectors;
    Boot(setup);
    machine->WriteGuest(s3::kFacs, c.signature, 4);
    machine->WriteGuest(s3::kFacs + 4, &c.length, 4);
    Resume();
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ((std::vector<Code>{kScriptStarts, kOsWakeError}), Codes());
    EXPECT_EQ(std::vector<std::string>{kScriptDone}, Signals());
    EXPECT_FALSE(platform->OsEntered());
    TearDown();
  }
}

TEST_F(ResumeTest, FacsFieldsPastItsLengthAreNotRead) {
  // Every field of the FACS holds a value that asks for a 64-bit wake; a
  // shorter FACS ends before some of them, which then read 0.
  struct Case {
    uint32_t length;
    const char *mode;  // nullptr: no usable FACS
  } cases[] = {
      {64, "64-bit"}, {40, "64-bit"},  // ends with OSPM Flags
      {39, "32-bit"},                  // OSPM Flags cut short: the OS did not ask for a 64-bit wake
      {36, "32-bit"}, {33, "32-bit"},  // holds Version only
      {32, "32-bit"},                  // ends with X_Firmware_Waking_Vector
      {31, "16-bit"},                  // the X vector cut short
      {16, "16-bit"},                  // ends with Firmware_Waking_Vector
      {15, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ResumeSetup setup;
    Boot(setup);
    machine->WriteGuest(s3::kFacs + 4, &c.length, 4);
    Resume();
    if (c.mode == nullptr) {
      EXPECT_TRUE(Halted()) << end.reason;
      EXPECT_EQ((std::vector<Code>{kScriptStarts, kOsWakeError}), Codes());
    } else {
      ASSERT_TRUE(OsEntered()) << end.reason;
      EXPECT_EQ(c.mode, platform->OsEntered()->mode);
    }
    TearDown();
  }
}

TEST_F(ResumeTest, SmmPathLetsSmmRestoreThenClosesAndLocksSmram) {
  ResumeSetup setup;
  setup.smm = true;
  Run(setup, 4);
  ASSERT_TRUE(OsEntered()) << end.reason;
  EXPECT_EQ("64-bit", platform->OsEntered()->mode);

  EXPECT_EQ((std::vector<std::string>{"open 0", "open 1", "open 2 refused", "close 0", "close 1", "close 2 refused",
                                      "lock 0", "lock 1", "lock 2 refused"}),
            platform->MmAccessPpi()->Log());
  EXPECT_TRUE(platform->MmAccessPpi()->IsLocked(0));
  EXPECT_TRUE(platform->MmAccessPpi()->IsLocked(1));
  EXPECT_EQ(4u, platform->MtrrRestoredCpus());
  ASSERT_EQ(1u, platform->MpServicesPpi()->Runs().size());
  EXPECT_EQ(0u, platform->MpServicesPpi()->Runs()[0].timeout);

  ASSERT_EQ(1u, platform->SmmEntries().size());
  EXPECT_EQ(s3::kResumeContext, platform->SmmEntries()[0].context1);
  EXPECT_EQ(0u, platform->SmmEntries()[0].context2);
  EXPECT_EQ(s3::kSmmStackBase + s3::kSmmStackSize, platform->SmmEntries()[0].stack_top);
  SmmResumeRecord record;
  platform->ReadGuestAsSmm(s3::kSmmRecord, &record, sizeof record);
  EXPECT_EQ(machine->Cpu(0).cs, record.ReturnCs);
  EXPECT_EQ(reinterpret_cast<uint64_t>(&RunBootScript), record.ReturnEntryPoint);
  EXPECT_EQ(s3::kResumeContext, record.ReturnContext1);
  EXPECT_EQ(s3::kExecutorRecord, record.ReturnContext2);
  EXPECT_NE(0u, record.ReturnStackPointer);

  // All other processors first, then this one, both before SMRAM was locked.
  auto smis = platform->Apic().Smis();
  ASSERT_EQ(2u, smis.size());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), smis[0].targets);
  EXPECT_EQ(0xC4200u, smis[0].command);
  EXPECT_EQ(std::vector<uint32_t>{0}, smis[1].targets);
  EXPECT_EQ(0x4200u, smis[1].command);

  EXPECT_EQ((std::vector<std::string>{kSmmResumeDone, kScriptDone, kEndOfPei, kResumeComplete}), Signals());
  EXPECT_EQ((std::vector<std::string>{kSmmResumeDone, kResumeComplete}), Messages());
  EXPECT_EQ((std::vector<Code>{kScriptStarts, kOsWakes}), Codes());
  ASSERT_EQ(1u, platform->ExecutorEntries().size());
  EXPECT_TRUE(machine->Violations().empty()) << machine->Violations().front();
}

TEST_F(ResumeTest, WithoutTheSmramHobNothingOfSmmHappens) {
  ResumeSetup setup;
  Boot(setup, 2);
  MmAccess access(*core);
  MmCommunication communication(*core);
  first_ppi += 2;
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  EXPECT_EQ(0u, access.CallCounts().calls);
  EXPECT_TRUE(platform->Apic().Commands().empty());
  EXPECT_EQ(0u, platform->MtrrRestoredCpus());
  EXPECT_TRUE(platform->SmmEntries().empty());
  EXPECT_EQ(1u, platform->ExecutorEntries().size());
  EXPECT_EQ((std::vector<std::string>{kScriptDone, kEndOfPei, kResumeComplete}), Signals());
  ASSERT_EQ(1u, communication.Messages().size());
  EXPECT_EQ(kResumeComplete, GuidText(communication.Messages()[0].guid));
}

TEST_F(ResumeTest, SmmPlatformWithMissingPieces) {
  struct Case {
    const char *name;
    bool mm_access, mp_services, signature;
    std::optional<SavedItem> missing;
    bool short_mtrr_state;
    bool smm_entered;
    unsigned mtrr_cpus;
  } cases[] = {
      {"no MM access PPI", false, true, true, std::nullopt, false, true, 2},
      {"no MP services PPI", true, false, true, std::nullopt, false, true, 0},
      {"no saved MTRR state", true, true, true, SavedItem::MtrrState, false, true, 0},
      {"saved MTRR state one pair short", true, true, true, std::nullopt, true, true, 0},
      {"no SMM resume signature", true, true, false, std::nullopt, false, false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = true;
    setup.mm_access = c.mm_access;
    setup.mp_services = c.mp_services;
    setup.smm_signature = c.signature;
    setup.missing = c.missing;
    Boot(setup, 2);
    if (c.short_mtrr_state) {
      // The last record holds the MTRR state; shorten it by one pair.
      uint32_t length = 608 - 16;
      machine->WriteGuest(SAVED_STATE_FIRST_RECORD + 4 * sizeof(SavedStateEntry) + offsetof(SavedStateEntry, Length),
                          &length, 4);
    }
    Resume();
    ASSERT_TRUE(OsEntered()) << end.reason;
    EXPECT_EQ(c.smm_entered, !platform->SmmEntries().empty());
    EXPECT_EQ(c.mtrr_cpus, platform->MtrrRestoredCpus());
    if (platform->MpServicesPpi()) {
      EXPECT_EQ(c.mtrr_cpus ? 1u : 0u, platform->MpServicesPpi()->Runs().size()) << "no restore from a partial state";
    }
    // The return fields are written with any signature.
    SmmResumeRecord record;
    platform->ReadGuestAsSmm(s3::kSmmRecord, &record, sizeof record);
    EXPECT_EQ(reinterpret_cast<uint64_t>(&RunBootScript), record.ReturnEntryPoint);
    EXPECT_EQ(2u, platform->Apic().Smis().size());
    EXPECT_EQ((std::vector<std::string>{kSmmResumeDone, kScriptDone, kEndOfPei, kResumeComplete}), Signals());
    EXPECT_EQ((std::vector<std::string>{kSmmResumeDone, kResumeComplete}), Messages());
    TearDown();
  }
}

TEST_F(ResumeTest, AnSmiThatIsNeverDeliveredDoesNotHangTheResume) {
  ResumeSetup setup;
  setup.smm = true;
  Boot(setup, 2);
  constexpr unsigned kNever = std::numeric_limits<unsigned>::max();
  platform->Apic().SetPendingReads(kNever, kNever);
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  EXPECT_EQ(2u, platform->Apic().Smis().size());
  EXPECT_TRUE(platform->MmAccessPpi()->IsLocked(0));
  EXPECT_EQ((std::vector<std::string>{kSmmResumeDone, kScriptDone, kEndOfPei, kResumeComplete}), Signals());
}

TEST_F(ResumeTest, AMisbehavingMmAccessPpiIsCalledABoundedNumberOfTimes) {
  ResumeSetup setup;
  setup.smm = true;
  Boot(setup);
  platform->MmAccessPpi()->AcceptEveryIndex(true);
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  MmAccess::Counts counts = platform->MmAccessPpi()->CallCounts();
  EXPECT_EQ(64u, counts.opened);
  EXPECT_EQ(64u, counts.closed);
  EXPECT_EQ(64u, counts.locked);
}

// The executor reports its result in ScriptStatus. A non-zero value adds a minor error code
// between the two progress codes and changes nothing else.
TEST_F(ResumeTest, ScriptFailureIsReportedAndTheResumeGoesOn) {
  ResumeSetup setup;
  setup.script_fails = true;
  Run(setup);
  ASSERT_TRUE(OsEntered()) << end.reason;
  EXPECT_EQ((std::vector<Code>{kScriptStarts, kScriptError, kOsWakes}), Codes());
}

TEST_F(ResumeTest, TheExecutorRunsOnItsStackWithTheResumeGdt) {
  ResumeSetup setup;
  Boot(setup);
  // A pool that held garbage: the return context must come zeroed.
  auto *phit = core->HandoffTable();
  std::vector<uint8_t> garbage(phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom, 0xA5);
  machine->WriteGuest(phit->EfiFreeMemoryBottom, garbage.data(), garbage.size());
  machine->Cpu(0).interrupts_enabled = true;
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  ASSERT_EQ(1u, platform->ExecutorEntries().size());
  const EntryRecord &e = platform->ExecutorEntries()[0];
  EXPECT_EQ(s3::kResumeContext, e.context1);
  EXPECT_EQ(s3::kScriptStackBase + s3::kScriptStackSize, e.stack_top);
  EXPECT_EQ(0x47, e.gdtr.Limit);
  EXPECT_EQ(reinterpret_cast<uint64_t>(ResumeGdt), e.gdtr.Base);
  EXPECT_EQ(0x18, e.data_selector);
  EXPECT_TRUE(e.interrupts_enabled);
  ScriptReturnContext context;
  std::memcpy(&context, e.return_context.data(), sizeof context);
  EXPECT_EQ(0x10, context.ReturnCs);
  EXPECT_EQ(0u, context.ScriptStatus);
  EXPECT_EQ(0u, context.RealModeTransfer);
  EXPECT_EQ(reinterpret_cast<uint64_t>(&WakeOperatingSystem), context.ReturnEntryPoint);
  EXPECT_NE(0u, context.ReturnStackPointer);
  EXPECT_EQ(0x700000u, context.IdtBase);
  EXPECT_EQ(0xFFF, context.IdtLimit);
  // Restored in place before the script ran.
  std::vector<uint8_t> home(S3_EXECUTOR_CONTEXT_SIZE), copy(S3_EXECUTOR_CONTEXT_SIZE);
  machine->ReadGuest(s3::kExecutorContext, home.data(), home.size());
  machine->ReadGuest(s3::kExecutorContextCopy, copy.data(), copy.size());
  EXPECT_EQ(copy, home);
}

TEST_F(ResumeTest, EveryInPlaceItemIsRestored) {
  ResumeSetup setup;
  Boot(setup);
  // Behind the five records of the boot: a third item to restore in place,
  // and one that is only to be fetched.
  struct Extra {
    uint64_t home, copy, attributes;
  } extras[] = {{0x207000, 0x207800, 1}, {0x208000, 0x208800, 0}};
  for (unsigned i = 0; i < 2; ++i) {
    SavedStateEntry record{{0x5EED0000u + i, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}},
                           extras[i].home,
                           extras[i].copy,
                           24,
                           extras[i].attributes};
    machine->WriteGuest(SAVED_STATE_FIRST_RECORD + (5 + i) * sizeof(SavedStateEntry), &record, sizeof record);
    std::vector<uint8_t> bytes(24, static_cast<uint8_t>(0x70 + i));
    machine->WriteGuest(extras[i].copy, bytes.data(), bytes.size());
  }
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  std::vector<uint8_t> third_home(24);
  machine->ReadGuest(extras[0].home, third_home.data(), 24);
  EXPECT_EQ(std::vector<uint8_t>(24, 0x70), third_home);
  std::vector<uint8_t> fetch_only_home(24);
  machine->ReadGuest(extras[1].home, fetch_only_home.data(), 24);
  EXPECT_EQ(std::vector<uint8_t>(24, 0), fetch_only_home);
  // The two in-place items of the boot came back too.
  std::vector<uint8_t> home(S3_RESUME_CONTEXT_SIZE), copy(S3_RESUME_CONTEXT_SIZE);
  machine->ReadGuest(s3::kResumeContext, home.data(), home.size());
  machine->ReadGuest(s3::kResumeContextCopy, copy.data(), copy.size());
  EXPECT_EQ(copy, home);
}

// S3RestoreConfig2 fetches both addresses before it restores the context, so losing either one
// leaves memory as the sleep left it. SMM is on so that the check for unopened SMRAM has an access
// PPI to look at.
TEST_F(ResumeTest, AMissingAddressItemFailsBeforeAnythingIsRestored) {
  for (SavedItem item : {SavedItem::ContextAddress, SavedItem::ExecutorAddress}) {
    SCOPED_TRACE(SavedItemName(item));
    ResumeSetup setup;
    setup.smm = true;
    setup.missing = item;
    Run(setup);
    ExpectFailedBeforeRestoring();
    TearDown();
  }
}

TEST_F(ResumeTest, AnAddressItemMustBeEightNonZeroBytes) {
  struct Case {
    const char *name;
    unsigned record;  // index in the table: the boot saves the context address first, the executor address third
    uint32_t length;
    uint64_t value;
  } cases[] = {
      {"context address of 4 bytes", 0, 4, s3::kResumeContext},
      {"context address of 16 bytes", 0, 16, s3::kResumeContext},
      {"context address 0", 0, 8, 0},
      {"executor address of 4 bytes", 2, 4, s3::kExecutorRecord},
      {"executor address 0", 2, 8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = true;
    Boot(setup);
    uint64_t record = SAVED_STATE_FIRST_RECORD + c.record * sizeof(SavedStateEntry);
    // All 8 bytes of the value are written below whatever this length says. In the rows with a
    // wrong length the address itself is therefore good, and the length alone must cause the
    // refusal.
    machine->WriteGuest(record + offsetof(SavedStateEntry, Length), &c.length, 4);
    uint64_t copy;
    // The value lives in the item's saved copy, whose address is in the record, so it has to be
    // looked up before it can be replaced.
    machine->ReadGuest(record + offsetof(SavedStateEntry, CopyAddress), &copy, 8);
    machine->WriteGuest64(copy, c.value);
    Resume();
    ExpectFailedBeforeRestoring();
    TearDown();
  }
}

TEST_F(ResumeTest, TheContextItemMustHoldTheFieldsRead) {
  // The resume reads the FACS address at 0 and the script stack at 24 and 32.
  struct Case {
    const char *name;
    bool missing;
    uint32_t length;
    uint64_t attributes;
    bool resumes;
  } cases[] = {
      {"40 bytes", false, 40, 1, true}, {"39 bytes: the stack size's last byte is not saved", false, 39, 1, false},
      {"8 bytes", false, 8, 1, false},  {"not restored in place", false, 64, 0, false},
      {"missing", true, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = true;
    if (c.missing) setup.missing = SavedItem::Context;
    Boot(setup);
    if (!c.missing) {
      uint64_t record = SAVED_STATE_FIRST_RECORD + 1 * sizeof(SavedStateEntry);  // the boot saves the context second
      machine->WriteGuest(record + offsetof(SavedStateEntry, Length), &c.length, 4);
      machine->WriteGuest64(record + offsetof(SavedStateEntry, Attributes), c.attributes);
    }
    Resume();
    if (c.resumes) {
      EXPECT_TRUE(OsEntered()) << end.reason;
      EXPECT_EQ(1u, platform->ExecutorEntries().size());
    } else {
      ExpectFailedBeforeRestoring();
      // Not even the context's first bytes came back.
      uint64_t facs_home = 0;
      machine->ReadGuest(s3::kResumeContext, &facs_home, 8);
      EXPECT_EQ(0u, facs_home);
      std::vector<uint8_t> executor_context(S3_EXECUTOR_CONTEXT_SIZE);
      machine->ReadGuest(s3::kExecutorContext, executor_context.data(), executor_context.size());
      EXPECT_EQ(std::vector<uint8_t>(S3_EXECUTOR_CONTEXT_SIZE, 0), executor_context);
    }
    TearDown();
  }
}

TEST_F(ResumeTest, AStoreThatWasNotPreservedFailsTheResume) {
  ResumeSetup setup;
  Boot(setup);
  // Written after the sleep, over the first four bytes of the store. Resume still expects
  // S3WakeEntryPoint to succeed; the failure appears when S3RestoreConfig2 fetches its first
  // address.
  machine->WriteGuest(SAVED_STATE_STORE_ADDRESS, "\0\0\0\0", 4);  // lost in the sleep
  Resume();
  ExpectFailedBeforeRestoring();
}

TEST_F(ResumeTest, UnusableStacksFailTheResumeWithoutAJump) {
  struct Case {
    const char *name;
    bool smm;
    uint64_t address;  // where the stack base and size are
    uint64_t base, size;
    bool executor_entered;
  } cases[] = {
      {"script stack base 0", false, s3::kResumeContextCopy + 24, 0, s3::kScriptStackSize, false},
      {"script stack size 0", false, s3::kResumeContextCopy + 24, s3::kScriptStackBase, 0, false},
      {"script stack wraps", false, s3::kResumeContextCopy + 24, ~0ULL - 0xFF, 0x1000, false},
      {"SMM stack size 0", true, s3::kSmmRecord + 16, s3::kSmmStackBase, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = c.smm;
    Boot(setup);
    platform->WriteGuestAsSmm64(c.address, c.base);
    platform->WriteGuestAsSmm64(c.address + 8, c.size);
    Resume();
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ(std::vector<Code>{kResumeFailed}, Codes());
    EXPECT_TRUE(platform->Code().Transfers().empty());
    TearDown();
  }
}

TEST_F(ResumeTest, AnEntryPointOfZeroFailsTheResumeWithoutAJump) {
  struct Case {
    const char *name;
    bool smm;
    uint64_t address;  // where the saved entry point is
  } cases[] = {
      {"boot-script executor", false, s3::kExecutorRecord},
      {"SMM resume code", true, s3::kSmmRecord + offsetof(SmmResumeRecord, ResumeEntryPoint)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = c.smm;
    Boot(setup);
    platform->WriteGuestAsSmm64(c.address, 0);
    Resume();
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ(std::vector<Code>{kResumeFailed}, Codes());
    EXPECT_TRUE(platform->Code().Transfers().empty());
    TearDown();
  }
}

TEST_F(ResumeTest, AnUnalignedSavedStackTopIsRoundedDown) {
  ResumeSetup setup;
  Boot(setup);
  machine->WriteGuest64(s3::kResumeContextCopy + 32, s3::kScriptStackSize - 4);
  Resume();
  ASSERT_TRUE(OsEntered()) << end.reason;
  EXPECT_EQ(s3::kScriptStackBase + s3::kScriptStackSize - 16, platform->ExecutorEntries()[0].stack_top);
}

TEST_F(ResumeTest, NoReturnContextIsAFailedResume) {
  ResumeSetup setup;
  Boot(setup);
  core->FailAllocatePool();
  Resume();
  EXPECT_TRUE(Halted()) << end.reason;
  EXPECT_EQ(std::vector<Code>{kResumeFailed}, Codes());
  EXPECT_TRUE(platform->ExecutorEntries().empty());
}

// Each jump names its own routine for a target that returns. After the SMM code it reports a
// failed resume, after the executor it halts with no further code, and after the 64-bit vector it
// reports an OS wake error. The real-mode routine is a plain call, so the error follows on the
// next line of WakeOperatingSystem.
TEST_F(ResumeTest, WhenCodeOutsideTheSystemReturns) {
  struct Case {
    const char *name;
    bool smm_returns, executor_returns, vector_returns;
    WakeVectors vectors;
    uint8_t version;
    std::vector<Code> codes;
  } cases[] = {
      {"SMM resume entry", true, false, false, WakeVectors::Both, 2, {kResumeFailed}},
      {"boot-script executor", false, true, false, WakeVectors::Both, 2, {kScriptStarts}},
      {"64-bit vector", false, false, true, WakeVectors::Both, 2, {kScriptStarts, kOsWakes, kOsWakeError}},
      {"32-bit vector: the piece halts", false, false, true, WakeVectors::Both, 1, {kScriptStarts, kOsWakes}},
      {"16-bit vector", false, false, true, WakeVectors::LegacyOnly, 2, {kScriptStarts, kOsWakes, kOsWakeError}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.smm = true;
    setup.smm_entry_returns = c.smm_returns;
    setup.executor_returns = c.executor_returns;
    setup.vector_returns = c.vector_returns;
    setup.vectors = c.vectors;
    setup.facs_version = c.version;
    Run(setup);
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ(c.codes, Codes());
    TearDown();
  }
}

TEST_F(ResumeTest, WakesThatCannotBeReachedAreOsWakeErrors) {
  // A 32-bit vector must lie below 4 GiB, and a 16-bit wake needs the real-mode routine.
  struct Case {
    const char *name;
    WakeVectors vectors;
    uint64_t x_vector;  // 0: the one the boot saved
    bool real_mode_routine;
    bool reached;
  } cases[] = {
      {"32-bit vector above 4 GiB", WakeVectors::XOnly, 0x100000000ULL | s3::kXVector, true, false},
      {"32-bit vector at 4 GiB", WakeVectors::XOnly, 0x100000000ULL, true, false},
      {"32-bit vector at the last byte below 4 GiB", WakeVectors::XOnly, 0xFFFFFFFFULL, true, true},
      {"16-bit wake without a real-mode routine", WakeVectors::LegacyOnly, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    setup.facs_version = 1;
    setup.vectors = c.vectors;
    setup.real_mode_routine = c.real_mode_routine;
    Boot(setup);
    if (c.x_vector) machine->WriteGuest64(s3::kFacs + 24, c.x_vector);
    Resume();
    auto transfers = platform->Code().Transfers();
    if (c.reached) {
      // Nothing lives there, but the wake went to it.
      EXPECT_EQ("transfer to an address with no code", end.reason);
      ASSERT_EQ(2u, transfers.size());
      EXPECT_EQ(quna::TransferKind::Flat32, transfers[1].kind);
      EXPECT_EQ(c.x_vector, transfers[1].entry);
    } else {
      EXPECT_TRUE(Halted()) << end.reason;
      EXPECT_EQ((std::vector<Code>{kScriptStarts, kOsWakes, kOsWakeError}), Codes());
      EXPECT_FALSE(platform->OsEntered());
      EXPECT_EQ(1u, transfers.size()) << "only the executor was entered";
    }
    TearDown();
  }
}

TEST_F(ResumeTest, BrokenSmramHobsFailTheResume) {
  struct Case {
    const char *name;
    UINT16 other_length;  // a HOB before the SMRAM HOB, 0 for none
    UINT16 smram_length;  // 0: a sound SMRAM HOB
  } cases[] = {
      {"SMRAM HOB too short for its descriptor", 0, 48},
      {"SMRAM HOB one byte short of its descriptor", 0, 55},
      {"SMRAM HOB with only its name", 0, 24},
      {"a HOB shorter than its header before it", 4, 0},
      {"a HOB one byte shorter than its header before it", 7, 0},
      {"a HOB of length 0 before it", 0xFFFF, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    Boot(setup);
    if (c.other_length) {
      VOID *hob = nullptr;
      ASSERT_EQ(EFI_SUCCESS, core->CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, &hob));
      UINT16 claimed = c.other_length == 0xFFFF ? 0 : c.other_length;
      static_cast<EFI_HOB_GENERIC_HEADER *>(hob)->HobLength = claimed;
      // Where a walk that trusted the length would go next, the list ends.
      const UINT16 end_type = EFI_HOB_TYPE_END_OF_HOB_LIST;
      if (claimed) machine->WriteGuest(reinterpret_cast<uint64_t>(hob) + claimed, &end_type, 2);
    }
    AddSmramHob(*core, {s3::kSmram, s3::kSmmRecord, 0x100000, 0}, c.smram_length);
    Resume();
    EXPECT_TRUE(Halted()) << end.reason;
    EXPECT_EQ(std::vector<Code>{kResumeFailed}, Codes());
    EXPECT_TRUE(platform->Apic().Smis().empty());
    EXPECT_TRUE(platform->Code().Transfers().empty());
    TearDown();
  }
}

TEST_F(ResumeTest, HobsBeforeTheSmramHobAreSteppedOver) {
  struct Case {
    const char *name;
    UINT16 type, length;
    const EFI_GUID *hob_name;  // the 16 bytes after the header
  } cases[] = {
      {"a GUID HOB of another name", EFI_HOB_TYPE_GUID_EXTENSION, 64, &S3ResumeContextGuid},
      {"a GUID HOB with only its name", EFI_HOB_TYPE_GUID_EXTENSION, 24, &S3ResumeContextGuid},
      {"a HOB of only its header", EFI_HOB_TYPE_UNUSED, 8, nullptr},
      {"a memory-pool HOB whose bytes spell the SMRAM HOB's name", EFI_HOB_TYPE_MEMORY_POOL, 24,
       &S3ResumeContextAddressGuid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResumeSetup setup;
    Boot(setup);
    VOID *hob = nullptr;
    ASSERT_EQ(EFI_SUCCESS, core->CreateHob(c.type, c.length, &hob));
    if (c.hob_name) static_cast<EFI_HOB_GUID_TYPE *>(hob)->Name = *c.hob_name;
    AddSmramHob(*core, {s3::kSmram, s3::kSmmRecord, 0x100000, 0});
    Resume();
    ASSERT_TRUE(OsEntered()) << end.reason;
    EXPECT_EQ(2u, platform->Apic().Smis().size()) << "the SMRAM HOB was found";
    TearDown();
  }
}

// Both rounds run in one process, so a shared bit remembered from the first would carry over. With
// a width of 48 the bit is 47, with 52 it is 51; without TdSharedBitForget in the entry point the
// second round would still see bit 47.
TEST(S3WakeEntryPoint, EachBootStartsWithoutTheLastBootsSharedBit) {
  for (unsigned gpaw : {48u, 52u}) {
    SCOPED_TRACE(gpaw);
    Machine machine({.tdx = true, .gpaw = gpaw});
    PeiCore core(machine);
    EXPECT_EQ(EFI_SUCCESS, S3WakeEntryPoint(nullptr, core.services()));
    EXPECT_EQ(1ULL << (gpaw - 1), TdSharedBit());
  }
}

}  // namespace
