#include "host/pei/pei_core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quna {
namespace {

// Fresh HOB and pool memory holds this pattern, as no PEI core promises
// zeroed memory: a reader of bytes nobody wrote sees it at once.
constexpr uint8_t kUnwritten = 0xAF;
// Bounds the walk over a list whose terminate flag is missing: 256 descriptors are accepted, and
// the 257th makes InstallPpi give up.
constexpr uint32_t kMaxPpiListLength = 256;

// The wrappers add the check and the trace to the method they forward to. Host code that calls
// core.InstallPpi directly, as the PPI classes do, therefore leaves no entry in Calls.
EFI_STATUS EFIAPI PeiInstallPpi(const EFI_PEI_SERVICES **ps, const EFI_PEI_PPI_DESCRIPTOR *list) {
  PeiCore *core = PeiCore::Enter(ps, "InstallPpi");
  return core ? core->InstallPpi(list) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiReInstallPpi(const EFI_PEI_SERVICES **ps, const EFI_PEI_PPI_DESCRIPTOR *old_ppi,
                                  const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
  PeiCore *core = PeiCore::Enter(ps, "ReInstallPpi");
  return core ? core->ReInstallPpi(old_ppi, new_ppi) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiLocatePpi(const EFI_PEI_SERVICES **ps, const EFI_GUID *guid, UINTN instance,
                               EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  PeiCore *core = PeiCore::Enter(ps, "LocatePpi");
  return core ? core->LocatePpi(guid, instance, descriptor, ppi) : EFI_INVALID_PARAMETER;
}

// FIXME: notifications are not delivered yet; no module of the platform asks for one.
EFI_STATUS EFIAPI PeiNotifyPpi(const EFI_PEI_SERVICES **ps, const EFI_PEI_NOTIFY_DESCRIPTOR *) {
  PeiCore *core = PeiCore::Enter(ps, "NotifyPpi");
  if (core) core->SimulatedMachine().NoteViolation("PEI NotifyPpi is not provided by the simulated core");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PeiGetBootMode(const EFI_PEI_SERVICES **ps, EFI_BOOT_MODE *mode) {
  PeiCore *core = PeiCore::Enter(ps, "GetBootMode");
  return core ? core->GetBootMode(mode) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiSetBootMode(const EFI_PEI_SERVICES **ps, EFI_BOOT_MODE mode) {
  PeiCore *core = PeiCore::Enter(ps, "SetBootMode");
  return core ? core->SetBootMode(mode) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiGetHobList(const EFI_PEI_SERVICES **ps, VOID **list) {
  PeiCore *core = PeiCore::Enter(ps, "GetHobList");
  return core ? core->GetHobList(list) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiCreateHob(const EFI_PEI_SERVICES **ps, UINT16 type, UINT16 length, VOID **hob) {
  PeiCore *core = PeiCore::Enter(ps, "CreateHob");
  return core ? core->CreateHob(type, length, hob) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiAllocatePool(const EFI_PEI_SERVICES **ps, UINTN size, VOID **buffer) {
  PeiCore *core = PeiCore::Enter(ps, "AllocatePool");
  return core ? core->AllocatePool(size, buffer) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI PeiReportStatusCode(const EFI_PEI_SERVICES **ps, EFI_STATUS_CODE_TYPE type,
                                      EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                      const EFI_STATUS_CODE_DATA *data) {
  PeiCore *core = PeiCore::Enter(ps, "ReportStatusCode");
  return core ? core->ReportStatusCode(type, value, instance, caller, data) : EFI_INVALID_PARAMETER;
}

// These two services receive no services pointer, so there is nothing to check or trace. Using
// memmove lets source and destination overlap.
VOID EFIAPI PeiCopyMem(VOID *destination, VOID *source, UINTN length) { std::memmove(destination, source, length); }
VOID EFIAPI PeiSetMem(VOID *buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

EFI_STATUS EFIAPI PeiResetSystem(const EFI_PEI_SERVICES **ps) {
  // The result is ignored on purpose of the reset: a bad pointer is noted, yet the reset goes
  // ahead. No value is returned below, so Escape must not come back.
  PeiCore::Enter(ps, "ResetSystem");
  Machine::Escape("ResetSystem");
}

VOID EFIAPI PeiResetSystem2(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID *) { Machine::Escape("ResetSystem", type); }

// The firmware-volume and memory services have no use on this platform: the
// modules come as objects, and PEI memory is installed from the start.
EFI_STATUS NotProvided(const char *name) {
  if (Machine *m = Machine::CurrentOrNull())
    m->NoteViolation(std::string("PEI ") + name + " is not provided by the simulated core");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PeiFfsFindNextVolume(const EFI_PEI_SERVICES **, UINTN, EFI_PEI_FV_HANDLE *) {
  return NotProvided("FfsFindNextVolume");
}
EFI_STATUS EFIAPI PeiFfsFindNextFile(const EFI_PEI_SERVICES **, EFI_FV_FILETYPE, EFI_PEI_FV_HANDLE,
                                     EFI_PEI_FILE_HANDLE *) {
  return NotProvided("FfsFindNextFile");
}
EFI_STATUS EFIAPI PeiFfsFindSectionData(const EFI_PEI_SERVICES **, EFI_SECTION_TYPE, EFI_PEI_FILE_HANDLE, VOID **) {
  return NotProvided("FfsFindSectionData");
}
EFI_STATUS EFIAPI PeiInstallPeiMemory(const EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINT64) {
  return NotProvided("InstallPeiMemory");
}
EFI_STATUS EFIAPI PeiAllocatePages(const EFI_PEI_SERVICES **, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return NotProvided("AllocatePages");
}
EFI_STATUS EFIAPI PeiFfsFindFileByName(const EFI_GUID *, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return NotProvided("FfsFindFileByName");
}
EFI_STATUS EFIAPI PeiFfsGetFileInfo(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO *) { return NotProvided("FfsGetFileInfo"); }
EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(EFI_PEI_FV_HANDLE, EFI_FV_INFO *) { return NotProvided("FfsGetVolumeInfo"); }
EFI_STATUS EFIAPI PeiRegisterForShadow(EFI_PEI_FILE_HANDLE) { return NotProvided("RegisterForShadow"); }
EFI_STATUS EFIAPI PeiFindSectionData3(const EFI_PEI_SERVICES **, EFI_SECTION_TYPE, UINTN, EFI_PEI_FILE_HANDLE, VOID **,
                                      UINT32 *) {
  return NotProvided("FindSectionData3");
}
EFI_STATUS EFIAPI PeiFfsGetFileInfo2(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO2 *) {
  return NotProvided("FfsGetFileInfo2");
}
EFI_STATUS EFIAPI PeiFreePages(const EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINTN) {
  return NotProvided("FreePages");
}

// For example 56 stays 56 and 57 becomes 64. Callers keep n near the 16-bit range, far from where
// the addition would wrap.
uint32_t RoundUp8(uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

PeiCore::PeiCore(Machine &machine, const PeiCoreConfig &config) : machine_(machine), config_(config) {
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = PEI_SPECIFICATION_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = PeiInstallPpi;
  table_.ReInstallPpi = PeiReInstallPpi;
  table_.LocatePpi = PeiLocatePpi;
  table_.NotifyPpi = PeiNotifyPpi;
  table_.GetBootMode = PeiGetBootMode;
  table_.SetBootMode = PeiSetBootMode;
  table_.GetHobList = PeiGetHobList;
  table_.CreateHob = PeiCreateHob;
  table_.FfsFindNextVolume = PeiFfsFindNextVolume;
  table_.FfsFindNextFile = PeiFfsFindNextFile;
  table_.FfsFindSectionData = PeiFfsFindSectionData;
  table_.InstallPeiMemory = PeiInstallPeiMemory;
  table_.AllocatePages = PeiAllocatePages;
  table_.AllocatePool = PeiAllocatePool;
  table_.CopyMem = PeiCopyMem;
  table_.SetMem = PeiSetMem;
  table_.ReportStatusCode = PeiReportStatusCode;
  table_.ResetSystem = PeiResetSystem;
  table_.FfsFindFileByName = PeiFfsFindFileByName;
  table_.FfsGetFileInfo = PeiFfsGetFileInfo;
  table_.FfsGetVolumeInfo = PeiFfsGetVolumeInfo;
  table_.RegisterForShadow = PeiRegisterForShadow;
  table_.FindSectionData3 = PeiFindSectionData3;
  table_.FfsGetFileInfo2 = PeiFfsGetFileInfo2;
  table_.ResetSystem2 = PeiResetSystem2;
  table_.FreePages = PeiFreePages;
  slot_ = {&table_, this};

  // The hand-off table, then the end-of-list HOB.
  uint8_t *memory = machine.GuestBytes(config.memory_base, config.memory_size);
  if (!memory || config.memory_size < 4096) throw std::invalid_argument("PEI memory must lie in guest memory");
  std::memset(memory, kUnwritten, config.memory_size);
  phit_ = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(memory);
  phit_->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit_->BootMode = config.boot_mode;
  phit_->EfiMemoryBottom = config.memory_base;
  phit_->EfiMemoryTop = config.memory_base + config.memory_size;
  phit_->EfiFreeMemoryTop = phit_->EfiMemoryTop;
  phit_->EfiEndOfHobList = config.memory_base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(phit_->EfiEndOfHobList);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  phit_->EfiFreeMemoryBottom = phit_->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);

  // An empty IDT for the boot processor, with the services table pointer in
  // the 8 bytes below it, where PEI code looks for it.
  constexpr uint64_t kIdtBytes = 256 * 16;  // 256 gates of 16 bytes
  constexpr uint64_t kPointer = 8;
  uint8_t *idt = machine.GuestBytes(config.idt_base - kPointer, kPointer + kIdtBytes);
  if (!idt) throw std::invalid_argument("the IDT must lie in guest memory");
  std::memset(idt + kPointer, 0, kIdtBytes);
  machine.WriteGuest64(config.idt_base - kPointer, reinterpret_cast<uint64_t>(services()));
  machine.Cpu(0).idtr = {kIdtBytes - 1, config.idt_base};
}

PeiCore *PeiCore::Enter(const EFI_PEI_SERVICES **services, const char *name) {
  if (!services) {
    if (Machine *m = Machine::CurrentOrNull()) m->NoteViolation(std::string("PEI ") + name + " without services");
    return nullptr;
  }
  // The table pointer is the first member of Slot, so its address is also the address of the slot,
  // with the core pointer right behind it.
  const Slot *slot = reinterpret_cast<const Slot *>(services);
  // The order matters: the table pointer is tested before its signature is read, and the core
  // pointer before it is used. The last test turns away a copy of the slot, whose contents match
  // but whose address differs.
  if (!slot->table || slot->table->Hdr.Signature != PEI_SERVICES_SIGNATURE || !slot->core ||
      slot->core->services() != services) {
    if (Machine *m = Machine::CurrentOrNull()) m->NoteViolation(std::string("PEI ") + name + " with a foreign table");
    return nullptr;
  }
  PeiCore *core = slot->core;
  // Tracing comes after the checks, so refused calls are not listed. It takes the mutex, so Enter
  // must not be called with that mutex held.
  core->Trace(name);
  return core;
}

void PeiCore::Trace(const char *name) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(name);
}

EFI_BOOT_MODE PeiCore::BootMode() const { return phit_->BootMode; }

std::vector<PpiRecord> PeiCore::Ppis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ppis_;
}

bool PeiCore::IsInstalled(const EFI_GUID &guid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PpiRecord &r : ppis_)
    if (GuidEqual(r.guid, guid)) return true;
  return false;
}

std::vector<StatusCodeRecord> PeiCore::StatusCodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_codes_;
}

std::vector<std::string> PeiCore::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void PeiCore::FailCreateHob(HobFault kind, EFI_STATUS status, unsigned count, unsigned skip) {
  {
    // Kind and status are set before the counter is armed, so that a call which trips the new
    // fault finds the values that belong to it.
    std::lock_guard<std::mutex> lock(mutex_);
    create_hob_fault_kind_ = kind;
    create_hob_fault_status_ = status;
  }
  create_hob_fault_.Arm(count, skip);
}

// With count 1 and skip 2, two allocations pass and the third fails. The status is fixed in
// AllocatePool, so there is none to store.
void PeiCore::FailAllocatePool(unsigned count, unsigned skip) { allocate_pool_fault_.Arm(count, skip); }

void PeiCore::FailInstallPpi(EFI_STATUS status, unsigned count, unsigned skip) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    install_ppi_fault_status_ = status;
  }
  install_ppi_fault_.Arm(count, skip);
}

// ---- PPI database ---------------------------------------------------------------

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list) {
  // The fault is tried before the arguments, so a call with a null list counts too, and so do
  // installs made by host code.
  if (install_ppi_fault_.Trip()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return install_ppi_fault_status_;
  }
  if (!list) return EFI_INVALID_PARAMETER;
  // The whole list is checked before anything is installed.
  uint32_t count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; ++d) {
    // Counting comes before the descriptor is read, so the walk does not touch an entry beyond the
    // limit. On leaving the loop, count includes the terminating entry.
    if (++count > kMaxPpiListLength) return EFI_OUT_OF_RESOURCES;
    if (!(d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) || !d->Guid) return EFI_INVALID_PARAMETER;
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The GUID is copied, but the descriptor and the interface stay the caller's memory, and
    // LocatePpi hands out these pointers later. Installing the same GUID again adds another
    // instance.
    for (uint32_t i = 0; i < count; ++i) ppis_.push_back({&list[i], *list[i].Guid, list[i].Ppi});
  }
  // The lock is released by now because the callback may look up or install PPIs, and std::mutex
  // cannot be locked twice by one thread.
  if (on_install) on_install();
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *old_ppi, const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
  if (!old_ppi || !new_ppi || !new_ppi->Guid || !(new_ppi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI))
    return EFI_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The match is by descriptor address, not by GUID, so the caller must pass the very descriptor
    // that was installed. The record is replaced in place and keeps its position, which keeps
    // instance numbers stable when the GUID is the same.
    auto it = std::find_if(ppis_.begin(), ppis_.end(), [&](const PpiRecord &r) { return r.descriptor == old_ppi; });
    if (it == ppis_.end()) return EFI_NOT_FOUND;
    *it = {new_ppi, *new_ppi->Guid, new_ppi->Ppi};
  }
  // A reinstall runs the callback as well, again outside the lock.
  if (on_install) on_install();
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  if (!guid || !ppi) return EFI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PpiRecord &r : ppis_) {
    if (!GuidEqual(r.guid, *guid)) continue;
    if (instance-- > 0) continue;
    if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(r.descriptor);
    *ppi = r.ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- Boot mode, HOBs, pool ------------------------------------------------------------

EFI_STATUS PeiCore::GetBootMode(EFI_BOOT_MODE *mode) {
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = phit_->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::SetBootMode(EFI_BOOT_MODE mode) {
  // The hand-off table is the one place the mode is kept, so readers of the HOB list and callers
  // of GetBootMode agree.
  phit_->BootMode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::GetHobList(VOID **list) {
  if (!list) return EFI_INVALID_PARAMETER;
  *list = phit_;
  return EFI_SUCCESS;
}

EFI_HOB_GENERIC_HEADER *PeiCore::AppendHob(UINT16 type, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t at = phit_->EfiEndOfHobList;
  if (length > kMaxHobLength || at + length + sizeof(EFI_HOB_GENERIC_HEADER) > phit_->EfiFreeMemoryTop) return nullptr;
  auto *hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(at);
  std::memset(hob, kUnwritten, length);
  *hob = {type, (UINT16)length, 0};
  phit_->EfiEndOfHobList = at + length;
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(phit_->EfiEndOfHobList);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  phit_->EfiFreeMemoryBottom = phit_->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  return hob;
}

EFI_STATUS PeiCore::CreateHob(UINT16 type, UINT16 length, VOID **hob) {
  bool short_hob = false;
  // An injected fault goes ahead of the argument checks. Status and NullHob return at once and add
  // nothing to the list, while ShortHob goes on to make a real HOB.
  if (create_hob_fault_.Trip()) {
    HobFault kind;
    EFI_STATUS status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kind = create_hob_fault_kind_;
      status = create_hob_fault_status_;
    }
    if (kind == HobFault::Status) return status;
    if (kind == HobFault::NullHob) {
      if (hob) *hob = nullptr;
      return EFI_SUCCESS;
    }
    short_hob = true;
  }
  if (!hob || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  // Every HOB length is a multiple of 8; one that no longer fits the 16-bit
  // length field cannot be made.
  uint32_t rounded = RoundUp8(length);
  // A request for 56 bytes yields 48, with the header stating 48 as well, so the list can still be
  // walked. A HOB of 8 bytes is left alone, as it is just a header.
  if (short_hob && rounded >= 2 * sizeof(EFI_HOB_GENERIC_HEADER)) rounded -= sizeof(EFI_HOB_GENERIC_HEADER);
  // Lengths from 0xFFF9 up round to 0x10000, which AppendHob refuses because it is above
  // kMaxHobLength; the caller then sees EFI_OUT_OF_RESOURCES.
  EFI_HOB_GENERIC_HEADER *made = AppendHob(type, rounded);
  if (!made) return EFI_OUT_OF_RESOURCES;
  *hob = made;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePool(UINTN size, VOID **buffer) {
  if (allocate_pool_fault_.Trip()) return EFI_OUT_OF_RESOURCES;
  if (!buffer) return EFI_INVALID_PARAMETER;
  // Checked before the sum below, which is narrowed to 32 bits: a huge size could otherwise wrap
  // to a small one and seem to fit.
  if (size > kMaxHobLength - sizeof(EFI_HOB_MEMORY_POOL)) return EFI_OUT_OF_RESOURCES;
  // With the 8-byte pool header, 13 bytes make 21, rounded up to 24. The block lies between other
  // HOBs and is not given back. Size 0 succeeds with a header alone, so its buffer has no bytes to
  // use.
  EFI_HOB_GENERIC_HEADER *hob = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, RoundUp8(sizeof(EFI_HOB_MEMORY_POOL) + size));
  if (!hob) return EFI_OUT_OF_RESOURCES;
  *buffer = reinterpret_cast<uint8_t *>(hob) + sizeof(EFI_HOB_MEMORY_POOL);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data) {
  // Of the data just its presence is kept, since the caller's memory may be gone when the record
  // is read; the caller GUID is copied for the same reason.
  StatusCodeRecord record{type, value, instance, std::nullopt, data != nullptr};
  if (caller) record.caller = *caller;
  std::lock_guard<std::mutex> lock(mutex_);
  status_codes_.push_back(record);
  return EFI_SUCCESS;
}

}  // namespace quna
