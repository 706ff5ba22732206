// The resume state of the normal boot and the code outside the system that
// the resume enters.
#include "host/devices/s3_platform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "support/uefi/acpi.h"
#include "support/uefi/s3.h"
#include "support/uefi/s3_saved_state.h"

namespace quna {

namespace {

std::atomic<S3Platform *> g_platform{nullptr};

// The layouts the boot fills in are the platform's side of the resume
// (support/uefi/s3_saved_state.h), not the module's definitions.
constexpr uint64_t kOtherSignature = 0x3233535F4D4D53ULL;  // "SMM_S32": not the one the resume wants
constexpr uint64_t kSmramSize = 0x100000;
// The IDT the executor runs the script with.
constexpr IA32_DESCRIPTOR kExecutorIdt = {0xFFF, 0x600000};
// The FACS the OS made, of the length its header gives.
constexpr uint32_t kFacsLength = 64;

// The saved MTRR state: 76 values, 608 bytes.
constexpr size_t kFixedMtrrs = S3_SAVED_MTRR_FIXED, kVariableMtrrPairs = S3_SAVED_MTRR_PAIRS;
constexpr size_t kSavedPairs = S3_SAVED_MTRR_VARIABLE / 8, kSavedDefType = S3_SAVED_MTRR_DEF_TYPE / 8;
constexpr uint32_t kMtrrSavedBytes = S3_SAVED_MTRR_SIZE;
constexpr uint32_t kFixedMtrrMsrs[kFixedMtrrs] = {
    kMsrMtrrFix64k,         kMsrMtrrFix16k80000,    kMsrMtrrFix16kA0000,    kMsrMtrrFix4kC0000,
    kMsrMtrrFix4kC0000 + 1, kMsrMtrrFix4kC0000 + 2, kMsrMtrrFix4kC0000 + 3, kMsrMtrrFix4kC0000 + 4,
    kMsrMtrrFix4kC0000 + 5, kMsrMtrrFix4kC0000 + 6, kMsrMtrrFix4kC0000 + 7};

struct Saved {
  SavedItem item;
  EFI_GUID guid;
  uint64_t home, copy;
  uint32_t length;
  uint64_t attributes;
};

const Saved kSaved[] = {
    {SavedItem::ContextAddress, S3ResumeContextAddressGuid, s3::kAddressCopies, s3::kAddressCopies, 8, 0},
    {SavedItem::Context, S3ResumeContextGuid, s3::kResumeContext, s3::kResumeContextCopy, S3_RESUME_CONTEXT_SIZE,
     S3_STORE_RESTORE_IN_PLACE},
    {SavedItem::ExecutorAddress, ExecutorEntryAddressGuid, s3::kAddressCopies + 8, s3::kAddressCopies + 8, 8, 0},
    {SavedItem::ExecutorContext, ExecutorContextGuid, s3::kExecutorContext, s3::kExecutorContextCopy,
     S3_EXECUTOR_CONTEXT_SIZE, S3_STORE_RESTORE_IN_PLACE},
    {SavedItem::MtrrState, SavedMtrrStateGuid, s3::kMtrrCopy, s3::kMtrrCopy, kMtrrSavedBytes, 0},
};

uint64_t Get64(Machine &m, uint64_t a) {
  uint64_t v;
  m.ReadGuest(a, &v, 8);
  return v;
}

}  // namespace

const char *SavedItemName(SavedItem item) {
  switch (item) {
    case SavedItem::ContextAddress: return "context-address";
    case SavedItem::Context: return "context";
    case SavedItem::ExecutorAddress: return "executor-address";
    case SavedItem::ExecutorContext: return "executor-context";
    case SavedItem::MtrrState: return "mtrr-state";
    default: return "?";
  }
}

std::optional<SavedItem> ParseSavedItem(const std::string &name) {
  for (int i = 0; i < (int)SavedItem::Count; ++i)
    if (name == SavedItemName((SavedItem)i)) return (SavedItem)i;
  return std::nullopt;
}

std::array<uint64_t, 76> SavedMtrrsOfTheBoot() {
  constexpr uint64_t kWriteBackBytes = 0x0606060606060606ULL, kWriteProtectBytes = 0x0505050505050505ULL;
  constexpr uint64_t kWriteBack = 6, kUncached = 0, kMaskValid = 1 << 11;
  std::array<uint64_t, 76> m{};
  // 0 - 640 KiB write-back, 640 - 768 KiB (the legacy video range) uncached,
  // the rest of the first megabyte write-protected.
  for (size_t i = 0; i < kFixedMtrrs; ++i) m[i] = i < 2 ? kWriteBackBytes : i == 2 ? 0 : kWriteProtectBytes;
  m[kSavedPairs + 0] = 0x00000000 | kWriteBack;  // pair 0: 0 - 2 GiB write-back
  m[kSavedPairs + 1] = 0xFFF80000000ULL | kMaskValid;
  m[kSavedPairs + 2] = 0xC0000000 | kUncached;  // pair 1: 3 - 4 GiB uncached
  m[kSavedPairs + 3] = 0xFFFC0000000ULL | kMaskValid;
  m[kSavedDefType] = 0xC00 | kWriteBack;  // MTRRs and fixed ranges on, write-back by default
  return m;
}

void SaveResumeState(Machine &m, const ResumeSetup &setup) {
  uint64_t record = S3_STORE_FIRST_RECORD;
  for (const Saved &s : kSaved) {
    if (setup.missing == s.item) continue;
    const S3_STORE_RECORD r = {s.guid, s.home, s.copy, s.length, s.attributes};
    m.WriteGuest(record, &r, sizeof r);
    record += sizeof r;
  }
  m.WriteGuest64(s3::kAddressCopies, s3::kResumeContext);
  m.WriteGuest64(s3::kAddressCopies + 8, s3::kExecutorRecord);
  auto mtrrs = SavedMtrrsOfTheBoot();
  static_assert(sizeof mtrrs == kMtrrSavedBytes, "saved MTRR state");
  m.WriteGuest(s3::kMtrrCopy, mtrrs.data(), kMtrrSavedBytes);

  uint8_t context[S3_RESUME_CONTEXT_SIZE] = {};
  uint64_t facs = setup.facs ? s3::kFacs : 0;
  std::memcpy(context + S3_RESUME_CONTEXT_FACS, &facs, 8);
  std::memcpy(context + S3_RESUME_CONTEXT_SCRIPT_STACK_BASE, &s3::kScriptStackBase, 8);
  std::memcpy(context + S3_RESUME_CONTEXT_SCRIPT_STACK_SIZE, &s3::kScriptStackSize, 8);
  m.WriteGuest(s3::kResumeContextCopy, context, sizeof context);
  uint8_t executor_context[S3_EXECUTOR_CONTEXT_SIZE];
  for (unsigned i = 0; i < sizeof executor_context; ++i) executor_context[i] = (uint8_t)(0xE0 + i);
  m.WriteGuest(s3::kExecutorContextCopy, executor_context, sizeof executor_context);
  m.WriteGuest64(s3::kExecutorRecord, s3::kExecutorEntry);

  // The FACS of the OS.
  uint8_t f[kFacsLength] = {};
  const uint32_t signature = ACPI_FACS_SIGNATURE;
  std::memcpy(f + ACPI_FACS_SIGNATURE_OFFSET, &signature, 4);
  std::memcpy(f + ACPI_FACS_LENGTH_OFFSET, &kFacsLength, 4);
  bool legacy = setup.vectors == WakeVectors::Both || setup.vectors == WakeVectors::LegacyOnly;
  bool x = setup.vectors == WakeVectors::Both || setup.vectors == WakeVectors::XOnly;
  uint32_t vector = legacy ? s3::kVector16 : 0;
  uint64_t x_vector = x ? s3::kXVector : 0;
  std::memcpy(f + ACPI_FACS_WAKING_VECTOR_OFFSET, &vector, 4);
  std::memcpy(f + ACPI_FACS_FLAGS_OFFSET, &setup.facs_flags, 4);
  std::memcpy(f + ACPI_FACS_X_WAKING_VECTOR_OFFSET, &x_vector, 8);
  f[ACPI_FACS_VERSION_OFFSET] = setup.facs_version;
  std::memcpy(f + ACPI_FACS_OSPM_FLAGS_OFFSET, &setup.ospm_flags, 4);
  m.WriteGuest(s3::kFacs, f, sizeof f);

  if (setup.smm) {
    S3_SMM_RECORD r = {};
    r.Signature = setup.smm_signature ? S3_SMM_SIGNATURE_64 : kOtherSignature;
    r.ResumeEntryPoint = s3::kSmmEntry;
    r.StackBase = s3::kSmmStackBase;
    r.StackSize = s3::kSmmStackSize;
    m.WriteGuest(s3::kSmmRecord, &r, sizeof r);
  }
}

void EnterSleep(Machine &m) {
  // What the firmware restores in place is gone, and so are the processors' MTRRs.
  std::vector<uint8_t> zero(std::max(S3_RESUME_CONTEXT_SIZE, S3_EXECUTOR_CONTEXT_SIZE), 0);
  m.WriteGuest(s3::kResumeContext, zero.data(), S3_RESUME_CONTEXT_SIZE);
  m.WriteGuest(s3::kExecutorContext, zero.data(), S3_EXECUTOR_CONTEXT_SIZE);
  for (unsigned i = 0; i < m.CpuCount(); ++i) {
    Processor &cpu = m.Cpu(i);
    for (uint32_t msr : kFixedMtrrMsrs) cpu.msr[msr] = 0;
    for (uint32_t n = 0; n < 2 * kVariableMtrrPairs; ++n) cpu.msr[kMsrMtrrPhysBase0 + n] = 0;
    cpu.msr[kMsrMtrrDefType] = 0;
  }
}

S3Platform::S3Platform(Machine &machine, PeiCore &core, const ResumeSetup &setup)
    : machine_(machine), core_(core), setup_(setup), apic_(machine) {
  S3Platform *expected = nullptr;
  if (!g_platform.compare_exchange_strong(expected, this))
    throw std::logic_error("only one S3 platform can exist at a time");
  if (setup.smm) {
    AddSmramHob(core, {s3::kSmram, s3::kSmmRecord, kSmramSize, 0});
    if (setup.mm_access) {
      // The record the boot left in SMRAM is out of sight until the resume opens it.
      mm_access_ = std::make_unique<MmAccess>(core, setup.mm_regions);
      mm_access_->HideWhileClosed(s3::kSmram, kSmramSize);
    }
    if (setup.mm_communication) mm_communication_ = std::make_unique<MmCommunication>(core);
    if (setup.mp_services) mp_services_ = std::make_unique<MpServices>(core);
  }
  code_.Place(s3::kSmmEntry, [this](const TransferRecord &r) { EnterSmm(r); });
  code_.Place(s3::kExecutorEntry, [this](const TransferRecord &r) { EnterExecutor(r); });
  code_.Place(s3::kXVector, [this](const TransferRecord &r) {
    EnterVector(r, r.kind == TransferKind::NewStack ? "64-bit" : "32-bit");
  });
}

S3Platform::~S3Platform() { g_platform = nullptr; }

ScenarioEnd S3Platform::Resume() {
  VOID *ppi = nullptr;
  if (core_.LocatePpi(&EfiPeiS3Resume2PpiGuid, 0, nullptr, &ppi) != EFI_SUCCESS || !ppi)
    return {false, "no S3 resume PPI", 0};
  auto *resume = static_cast<EFI_PEI_S3_RESUME2_PPI *>(ppi);
  ScenarioEnd end = Machine::RunScenario([resume] { resume->S3RestoreConfig2(resume); });
  if (!end.escaped) end.reason = "S3RestoreConfig2 returned";
  return end;
}

unsigned S3Platform::MtrrRestoredCpus() const {
  auto saved = SavedMtrrsOfTheBoot();
  unsigned n = 0;
  for (unsigned i = 0; i < machine_.CpuCount(); ++i) {
    Processor &cpu = machine_.Cpu(i);
    bool same = cpu.msr[kMsrMtrrDefType] == saved[kSavedDefType] && cpu.msr[kMsrMtrrFix64k] == saved[0] &&
                cpu.msr[kMsrMtrrPhysBase0] == saved[kSavedPairs] &&
                cpu.msr[kMsrMtrrPhysBase0 + 1] == saved[kSavedPairs + 1];
    n += same;
  }
  return n;
}

void S3Platform::ReadGuestAsSmm(uint64_t address, void *data, uint64_t length) const {
  if (mm_access_) mm_access_->SmmRead(address, data, length);
  else machine_.ReadGuest(address, data, length);
}

void S3Platform::WriteGuestAsSmm64(uint64_t address, uint64_t value) {
  if (mm_access_) mm_access_->SmmWrite(address, &value, 8);
  else machine_.WriteGuest64(address, value);
}

// The SMM resume code: restores its own state, then goes on at the return
// entry point with the return contexts the firmware left in the record.
void S3Platform::EnterSmm(const TransferRecord &r) {
  smm_entries_.push_back({r.context1, r.context2, r.stack_top, r.data_selector, r.gdtr, r.interrupts_enabled, {}});
  if (setup_.smm_entry_returns) return;
  S3_SMM_RECORD record;
  ReadGuestAsSmm(s3::kSmmRecord, &record, sizeof record);
  if (record.ReturnEntryPoint == 0) Machine::Escape("SMM resume code found no return entry point");
  reinterpret_cast<TRANSFER_ENTRY>(record.ReturnEntryPoint)(record.ReturnContext1, record.ReturnContext2);
}

// The boot-script executor: runs the script (which may fail), offers its
// real-mode transfer routine, and goes on through the return context.
void S3Platform::EnterExecutor(const TransferRecord &r) {
  EntryRecord e{r.context1, r.context2, r.stack_top, r.data_selector, r.gdtr, r.interrupts_enabled, {}};
  static_assert(sizeof e.return_context == S3_RETURN_CONTEXT_SIZE, "return context");
  if (!machine_.Contains(r.context2, S3_RETURN_CONTEXT_SIZE))
    Machine::Escape("boot-script executor got no return context", r.context2);
  machine_.ReadGuest(r.context2, e.return_context.data(), S3_RETURN_CONTEXT_SIZE);
  executor_entries_.push_back(e);
  uint64_t status = setup_.script_fails ? EFI_DEVICE_ERROR : 0;
  machine_.WriteGuest64(r.context2 + S3_RETURN_CONTEXT_STATUS, status);
  if (setup_.real_mode_routine)
    machine_.WriteGuest64(r.context2 + S3_RETURN_CONTEXT_REAL_MODE_TRANSFER,
                          reinterpret_cast<uint64_t>(&RealModeTransfer));
  // The script runs with an IDT of the executor's own; the firmware must
  // bring its own back from the return context.
  machine_.CurrentProcessor().idtr = kExecutorIdt;
  if (setup_.executor_returns) return;
  uint64_t entry = Get64(machine_, r.context2 + S3_RETURN_CONTEXT_ENTRY);
  if (entry == 0) Machine::Escape("boot-script executor found no return entry point");
  reinterpret_cast<TRANSFER_ENTRY>(entry)(r.context1, r.context2);
}

void S3Platform::EnterVector(const TransferRecord &r, const char *mode) {
  os_entry_ = OsEntry{mode,
                      r.entry,
                      r.context1,
                      r.context2,
                      r.stack_top,
                      r.selector,
                      r.interrupts_enabled,
                      r.kind == TransferKind::Flat32,
                      machine_.CurrentProcessor().idtr};
  if (setup_.vector_returns) return;
  Machine::Escape("OS entered", r.entry);
}

VOID EFIAPI S3Platform::RealModeTransfer(UINT64 vector, UINT64 reserved) {
  S3Platform *self = g_platform.load();
  Processor &cpu = self->machine_.CurrentProcessor();
  self->os_entry_ = OsEntry{"16-bit", vector, reserved, 0, 0, 0, cpu.interrupts_enabled, false, cpu.idtr};
  if (self->setup_.vector_returns) return;
  Machine::Escape("OS entered", vector);
}

}  // namespace quna
