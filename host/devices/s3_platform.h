// The S3 resume as the simulated platform sees it: what the normal boot saved
// for the resume (as the boot-time code outside the firmware modules would),
// the PPIs the resume finds, and stand-ins for the code outside the system
// that it enters: the SMM resume code, the boot-script executor and the OS
// waking vectors, each recording how it was entered.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/machine/local_apic.h"
#include "host/machine/machine.h"
#include "host/machine/s3_transfer.h"
#include "host/pei/mm_ppis.h"
#include "host/pei/mp_services.h"
#include "host/pei/pei_core.h"
#include "support/uefi/s3_saved_state.h"

namespace quna {

// Where the boot leaves things in guest memory.
namespace s3 {
constexpr uint64_t kResumeContext = 0x200000;      // S3ResumeContext, where it lives
constexpr uint64_t kResumeContextCopy = 0x201000;  // its saved copy
constexpr uint64_t kExecutorRecord = 0x202000;     // ExecutorEntryRecord
constexpr uint64_t kExecutorContext = 0x203000;
constexpr uint64_t kExecutorContextCopy = 0x204000;
constexpr uint64_t kAddressCopies = 0x205000;  // the two saved 8-byte addresses
constexpr uint64_t kMtrrCopy = 0x206000;       // SavedMtrrState
constexpr uint64_t kFacs = 0x210000;
constexpr uint64_t kSmram = 0x230000;
constexpr uint64_t kSmmRecord = kSmram;  // SmmResumeRecord, the SMRAM CpuStart: in SMRAM
constexpr uint64_t kScriptStackBase = 0x400000, kScriptStackSize = 0x10000;
constexpr uint64_t kSmmStackBase = 0x420000, kSmmStackSize = 0x8000;
// Entry points of the code outside the system.
constexpr uint64_t kExecutorEntry = 0x500000;
constexpr uint64_t kSmmEntry = 0x510000;
constexpr uint64_t kXVector = 0x520000;  // X_Firmware_Waking_Vector: 64-bit or 32-bit entry
constexpr uint32_t kVector16 = 0x9A000;
}  // namespace s3

enum class WakeVectors { Both, XOnly, LegacyOnly, None };

// The saved items, by the names the simulator accepts for --missing.
enum class SavedItem { ContextAddress, Context, ExecutorAddress, ExecutorContext, MtrrState, Count };
const char *SavedItemName(SavedItem item);
std::optional<SavedItem> ParseSavedItem(const std::string &name);

struct ResumeSetup {
  bool smm = false;           // an SMRAM HOB and the SMM hand-off
  bool smm_signature = true;  // the SMM resume record carries "SMMS3_64"
  unsigned mm_regions = 2;
  bool mm_access = true, mm_communication = true, mp_services = true;  // PPIs on the SMM platform
  bool facs = true;
  uint8_t facs_version = 2;
  uint32_t facs_flags = 0x2;  // 64BIT_WAKE_SUPPORTED_F
  uint32_t ospm_flags = 0x1;  // 64BIT_WAKE_F
  WakeVectors vectors = WakeVectors::Both;
  bool script_fails = false;
  std::optional<SavedItem> missing;
  // The executor offers a real-mode transfer routine for the 16-bit wake.
  bool real_mode_routine = true;
  // The code outside the system returns instead of going on.
  bool smm_entry_returns = false, executor_returns = false, vector_returns = false;
};

struct EntryRecord {
  uint64_t context1, context2, stack_top;
  uint16_t data_selector;
  IA32_DESCRIPTOR gdtr;
  bool interrupts_enabled;
  std::array<uint8_t, 44> return_context;  // executor: the ScriptReturnContext as it came
};

struct OsEntry {
  std::string mode;  // "64-bit", "32-bit" or "16-bit"
  uint64_t vector;
  uint64_t context1, context2;
  uint64_t stack_top;
  uint16_t selector;  // the 32-bit wake's code segment
  bool interrupts_enabled;
  bool paging_off_piece;  // the 32-bit wake came through the 40-byte piece
  IA32_DESCRIPTOR idtr;   // the IDT register at the entry
};

// What the boot saved: the saved-state records, the resume context, the
// executor's record, the FACS and (with SMM) the SMM resume record. Writes
// into guest memory; the store's signature is left to the firmware.
void SaveResumeState(Machine &machine, const ResumeSetup &setup);
// The saved MTRR settings (11 fixed ranges, 32 base/mask pairs, the default
// type), which differ from the machine's power-on values.
std::array<uint64_t, 76> SavedMtrrsOfTheBoot();
// The sleep: what the firmware restores in place is lost, and so are the
// processors' MTRRs.
void EnterSleep(Machine &machine);

class S3Platform {
 public:
  // Sets up the resume boot's platform on `core`: the local APIC, the code
  // outside the system, and on an SMM platform the SMRAM HOB and PPIs.
  S3Platform(Machine &machine, PeiCore &core, const ResumeSetup &setup);
  ~S3Platform();
  S3Platform(const S3Platform &) = delete;
  S3Platform &operator=(const S3Platform &) = delete;

  // Calls S3RestoreConfig2 of the installed S3 resume PPI, as the PEI phase
  // does on a resume; returns how the scenario ended.
  ScenarioEnd Resume();

  LocalApic &Apic() { return apic_; }
  GuestCode &Code() { return code_; }
  MmAccess *MmAccessPpi() { return mm_access_.get(); }
  MmCommunication *MmCommunicationPpi() { return mm_communication_.get(); }
  MpServices *MpServicesPpi() { return mp_services_.get(); }
  const std::vector<EntryRecord> &SmmEntries() const { return smm_entries_; }
  const std::vector<EntryRecord> &ExecutorEntries() const { return executor_entries_; }
  const std::optional<OsEntry> &OsEntered() const { return os_entry_; }
  // Processors whose MTRRs ended as the boot saved them.
  unsigned MtrrRestoredCpus() const;
  // Memory as code in SMM sees it: SMRAM open or closed, the rest as it is.
  void ReadGuestAsSmm(uint64_t address, void *data, uint64_t length) const;
  void WriteGuestAsSmm64(uint64_t address, uint64_t value);

 private:
  static VOID EFIAPI RealModeTransfer(UINT64 vector, UINT64 reserved);
  void EnterSmm(const TransferRecord &r);
  void EnterExecutor(const TransferRecord &r);
  void EnterVector(const TransferRecord &r, const char *mode);

  Machine &machine_;
  PeiCore &core_;
  ResumeSetup setup_;
  LocalApic apic_;
  GuestCode code_;
  std::unique_ptr<MmAccess> mm_access_;
  std::unique_ptr<MmCommunication> mm_communication_;
  std::unique_ptr<MpServices> mp_services_;
  std::vector<EntryRecord> smm_entries_, executor_entries_;
  std::optional<OsEntry> os_entry_;
};

}  // namespace quna
