// The resume state of the normal boot and the code outside the system that
// the resume enters.
#include "host/devices/s3_platform.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "support/uefi/s3.h"

namespace quna {

namespace {

std::atomic<S3Platform *> g_platform{nullptr};

struct Saved {
  SavedItem item;
  EFI_GUID guid;
  uint64_t home, copy;
  uint32_t length;
  uint64_t attributes;
};

const Saved kSaved[] = {
    {SavedItem::ContextAddress, {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}},
     s3::kAddressCopies, s3::kAddressCopies, 8, 0},
    {SavedItem::Context, {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}},
     s3::kResumeContext, s3::kResumeContextCopy, s3::kContextSize, 1},
    {SavedItem::ExecutorAddress, {0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}},
     s3::kAddressCopies + 8, s3::kAddressCopies + 8, 8, 0},
    {SavedItem::ExecutorContext, {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}},
     s3::kExecutorContext, s3::kExecutorContextCopy, s3::kExecutorContextSize, 1},
    {SavedItem::MtrrState, {0xD77BAA84, 0xB332, 0x4463, {0x9F, 0x1D, 0xCE, 0x81, 0x00, 0xFE, 0x7F, 0x35}},
     s3::kMtrrCopy, s3::kMtrrCopy, 608, 0},
};

constexpr uint64_t kStoreFirstRecord = 0x80600C;
constexpr uint64_t kSmmSignature = 0x34365F33534D4D53ULL;  // "SMMS3_64"
constexpr uint32_t kMtrrMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

void Put32(Machine &m, uint64_t a, uint32_t v) { m.WriteGuest(a, &v, 4); }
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
  std::array<uint64_t, 76> m{};
  for (int i = 0; i < 11; ++i) m[i] = i < 2 ? 0x0606060606060606ULL : i == 2 ? 0 : 0x0505050505050505ULL;
  m[11] = 0x00000006;            // pair 0: 0 - 2 GiB write-back
  m[12] = 0xFFF80000000ULL | 1 << 11;
  m[13] = 0xC0000000;            // pair 1: 3 - 4 GiB uncached
  m[14] = 0xFFFC0000000ULL | 1 << 11;
  m[75] = 0xC06;
  return m;
}

void SaveResumeState(Machine &m, const ResumeSetup &setup) {
  uint64_t record = kStoreFirstRecord;
  for (const Saved &s : kSaved) {
    if (setup.missing == s.item) continue;
    m.WriteGuest(record, &s.guid, 16);
    m.WriteGuest64(record + 16, s.home);
    m.WriteGuest64(record + 24, s.copy);
    Put32(m, record + 32, s.length);
    m.WriteGuest64(record + 36, s.attributes);
    record += 44;
  }
  m.WriteGuest64(s3::kAddressCopies, s3::kResumeContext);
  m.WriteGuest64(s3::kAddressCopies + 8, s3::kExecutorRecord);
  auto mtrrs = SavedMtrrsOfTheBoot();
  m.WriteGuest(s3::kMtrrCopy, mtrrs.data(), 608);

  uint8_t context[s3::kContextSize] = {};
  uint64_t facs = setup.facs ? s3::kFacs : 0;
  std::memcpy(context + 0, &facs, 8);
  std::memcpy(context + 24, &s3::kScriptStackBase, 8);
  std::memcpy(context + 32, &s3::kScriptStackSize, 8);
  m.WriteGuest(s3::kResumeContextCopy, context, sizeof context);
  uint8_t executor_context[s3::kExecutorContextSize];
  for (unsigned i = 0; i < sizeof executor_context; ++i) executor_context[i] = (uint8_t)(0xE0 + i);
  m.WriteGuest(s3::kExecutorContextCopy, executor_context, sizeof executor_context);
  m.WriteGuest64(s3::kExecutorRecord, s3::kExecutorEntry);

  // The FACS of the OS, 64 bytes.
  uint8_t f[64] = {};
  std::memcpy(f, "FACS", 4);
  f[4] = 64;
  bool legacy = setup.vectors == WakeVectors::Both || setup.vectors == WakeVectors::LegacyOnly;
  bool x = setup.vectors == WakeVectors::Both || setup.vectors == WakeVectors::XOnly;
  uint32_t vector = legacy ? s3::kVector16 : 0;
  uint64_t x_vector = x ? s3::kXVector : 0;
  std::memcpy(f + 12, &vector, 4);
  std::memcpy(f + 20, &setup.facs_flags, 4);
  std::memcpy(f + 24, &x_vector, 8);
  f[32] = setup.facs_version;
  std::memcpy(f + 36, &setup.ospm_flags, 4);
  m.WriteGuest(s3::kFacs, f, sizeof f);

  if (setup.smm) {
    uint8_t r[90] = {};
    uint64_t fields[4] = {setup.smm_signature ? kSmmSignature : 0x3233535F4D4D53ULL, s3::kSmmEntry, s3::kSmmStackBase,
                          s3::kSmmStackSize};
    std::memcpy(r, fields, sizeof fields);
    m.WriteGuest(s3::kSmmRecord, r, sizeof r);
  }
}

void EnterSleep(Machine &m) {
  // What the firmware restores in place is gone, and so are the processors' MTRRs.
  std::vector<uint8_t> zero(256, 0);
  m.WriteGuest(s3::kResumeContext, zero.data(), s3::kContextSize);
  m.WriteGuest(s3::kExecutorContext, zero.data(), s3::kExecutorContextSize);
  for (unsigned i = 0; i < m.cpu_count(); ++i) {
    Processor &cpu = m.cpu(i);
    for (uint32_t msr : kMtrrMsrs) cpu.msr[msr] = 0;
    for (uint32_t n = 0; n < 64; ++n) cpu.msr[0x200 + n] = 0;
    cpu.msr[0x2FF] = 0;
  }
}

S3Platform::S3Platform(Machine &machine, PeiCore &core, const ResumeSetup &setup)
    : machine_(machine), core_(core), setup_(setup), apic_(machine) {
  S3Platform *expected = nullptr;
  if (!g_platform.compare_exchange_strong(expected, this))
    throw std::logic_error("only one S3 platform can exist at a time");
  if (setup.smm) {
    AddSmramHob(core, {s3::kSmram, s3::kSmmRecord, 0x100000, 0});
    if (setup.mm_access) mm_access_ = std::make_unique<MmAccess>(core, setup.mm_regions);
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
  for (unsigned i = 0; i < machine_.cpu_count(); ++i) {
    Processor &cpu = machine_.cpu(i);
    bool same = cpu.msr[0x2FF] == saved[75] && cpu.msr[0x250] == saved[0] && cpu.msr[0x200] == saved[11] &&
                cpu.msr[0x201] == saved[12];
    n += same;
  }
  return n;
}

// The SMM resume code: restores its own state, then goes on at the return
// entry point with the return contexts the firmware left in the record.
void S3Platform::EnterSmm(const TransferRecord &r) {
  smm_entries_.push_back({r.context1, r.context2, r.stack_top, r.data_selector, r.gdtr, r.interrupts_enabled, {}});
  if (setup_.smm_entry_returns) return;
  uint64_t entry = Get64(machine_, s3::kSmmRecord + 58);
  uint64_t context1 = Get64(machine_, s3::kSmmRecord + 66);
  uint64_t context2 = Get64(machine_, s3::kSmmRecord + 74);
  if (entry == 0) Machine::Escape("SMM resume code found no return entry point");
  reinterpret_cast<TRANSFER_ENTRY>(entry)(context1, context2);
}

// The boot-script executor: runs the script (which may fail), offers its
// real-mode transfer routine, and goes on through the return context.
void S3Platform::EnterExecutor(const TransferRecord &r) {
  EntryRecord e{r.context1, r.context2, r.stack_top, r.data_selector, r.gdtr, r.interrupts_enabled, {}};
  if (!machine_.Contains(r.context2, 44)) Machine::Escape("boot-script executor got no return context", r.context2);
  machine_.ReadGuest(r.context2, e.return_context.data(), 44);
  executor_entries_.push_back(e);
  uint64_t status = setup_.script_fails ? EFI_DEVICE_ERROR : 0;
  machine_.WriteGuest64(r.context2 + 2, status);
  if (setup_.real_mode_routine)
    machine_.WriteGuest64(r.context2 + 26, reinterpret_cast<uint64_t>(&RealModeTransfer));
  // The script runs with an IDT of the executor's own; the firmware must
  // bring its own back from the return context.
  machine_.CurrentProcessor().idtr = {0xFFF, 0x600000};
  if (setup_.executor_returns) return;
  uint64_t entry = Get64(machine_, r.context2 + 10);
  if (entry == 0) Machine::Escape("boot-script executor found no return entry point");
  reinterpret_cast<TRANSFER_ENTRY>(entry)(r.context1, r.context2);
}

void S3Platform::EnterVector(const TransferRecord &r, const char *mode) {
  os_entry_ = OsEntry{mode, r.entry, r.context1, r.context2, r.stack_top, r.selector, r.interrupts_enabled,
                      r.kind == TransferKind::Flat32, machine_.CurrentProcessor().idtr};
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
