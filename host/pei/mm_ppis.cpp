// The MM access and communication PPIs and the SMRAM HOB.
#include "host/pei/mm_ppis.h"

#include <cstring>
#include <stdexcept>

namespace quna {

namespace {
constexpr UINTN kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
}  // namespace

// The PPI database keeps the addresses of descriptor_ and instance_.ppi, so this object has to
// live as long as the core may hand them out. Installing comes last because it can run on_install,
// and a callback may use the PPI at once.
MmAccess::MmAccess(PeiCore &core, unsigned regions) : core_(core), open_(regions), locked_(regions) {
  instance_.ppi = {Open, Close, Lock, GetCapabilities, FALSE, FALSE};
  instance_.owner = this;
  descriptor_ = {kPpiFlags, const_cast<EFI_GUID *>(&EfiPeiMmAccessPpiGuid), &instance_.ppi};
  if (core.InstallPpi(&descriptor_) != EFI_SUCCESS) throw std::runtime_error("cannot install the MM access PPI");
}

MmAccess::Counts MmAccess::CallCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::vector<std::string> MmAccess::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// The region must be below the count given to the constructor: at() throws std::out_of_range
// otherwise, where Operate answers with a status.
bool MmAccess::IsOpen(unsigned region) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.at(region);
}

bool MmAccess::IsLocked(unsigned region) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_.at(region);
}

void MmAccess::HideWhileClosed(uint64_t base, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  hidden_base_ = base, hidden_size_ = size;
  shadow_.assign(size, 0);
  Show(false);
}

void MmAccess::Show(bool shown) {
  if (shown == shown_) return;
  Machine &m = core_.SimulatedMachine();
  if (shown) {
    m.WriteGuest(hidden_base_, shadow_.data(), hidden_size_);
  } else {
    m.ReadGuest(hidden_base_, shadow_.data(), hidden_size_);
    std::vector<uint8_t> ones(hidden_size_, 0xFF);
    m.WriteGuest(hidden_base_, ones.data(), hidden_size_);
  }
  shown_ = shown;
}

// Each byte from the shadow where it is hidden, else from guest memory.
void MmAccess::SmmRead(uint64_t address, void *data, uint64_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto *out = static_cast<uint8_t *>(data);
  for (uint64_t i = 0; i < length; ++i) {
    uint64_t at = address + i;
    if (!shown_ && at - hidden_base_ < hidden_size_) out[i] = shadow_[at - hidden_base_];
    else core_.SimulatedMachine().ReadGuest(at, out + i, 1);
  }
}

void MmAccess::SmmWrite(uint64_t address, const void *data, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto *in = static_cast<const uint8_t *>(data);
  for (uint64_t i = 0; i < length; ++i) {
    uint64_t at = address + i;
    if (!shown_ && at - hidden_base_ < hidden_size_) shadow_[at - hidden_base_] = in[i];
    else core_.SimulatedMachine().WriteGuest(at, in + i, 1);
  }
}

// Open of a locked region is refused; an index past the regions is the
// normal end of a caller's loop.
EFI_STATUS MmAccess::Operate(const char *what, const EFI_PEI_SERVICES **ps, UINTN index) {
  if (ps != core_.services())
    core_.SimulatedMachine().NoteViolation(std::string("MM access ") + what + " without the PEI services");
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.calls;
  EFI_STATUS status = EFI_SUCCESS;
  std::string op = what;
  if (index >= open_.size()) {
    status = accept_every_index_ ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else if (op == "open") {
    if (locked_[index]) status = EFI_ACCESS_DENIED;
    else open_[index] = true;
  } else if (op == "close") {
    open_[index] = false;
  } else if (open_[index]) {
    status = EFI_ACCESS_DENIED;  // an open region cannot be locked
  } else {
    locked_[index] = true;
  }
  if (status == EFI_SUCCESS && index == 0 && hidden_size_ != 0 && (op == "open" || op == "close")) Show(op == "open");
  if (status == EFI_SUCCESS) {
    if (op == "open") ++counts_.opened;
    else if (op == "close") ++counts_.closed;
    else ++counts_.locked;
  }
  constexpr size_t kLogLimit = 1000;  // a firmware loop of calls must not fill the host's memory
  if (log_.size() < kLogLimit)
    log_.push_back(op + " " + std::to_string(index) + (status == EFI_SUCCESS ? "" : " refused"));
  bool any_open = false, any_locked = false;
  for (size_t i = 0; i < open_.size(); ++i) any_open |= open_[i], any_locked |= locked_[i];
  instance_.ppi.OpenState = any_open;
  instance_.ppi.LockState = any_locked;
  return status;
}

// The PPI holds plain C function pointers, so This has to lead back to the object. It must be the
// installed structure itself: a copy has no owner behind it.
EFI_STATUS EFIAPI MmAccess::Open(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index) {
  return reinterpret_cast<Instance *>(This)->owner->Operate("open", ps, index);
}
EFI_STATUS EFIAPI MmAccess::Close(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index) {
  return reinterpret_cast<Instance *>(This)->owner->Operate("close", ps, index);
}
EFI_STATUS EFIAPI MmAccess::Lock(const EFI_PEI_SERVICES **ps, EFI_PEI_MM_ACCESS_PPI *This, UINTN index) {
  return reinterpret_cast<Instance *>(This)->owner->Operate("lock", ps, index);
}
// A caller can ask for the size first: a *size that is too small, such as 0, comes back as the
// bytes needed, and map is not touched.
EFI_STATUS EFIAPI MmAccess::GetCapabilities(const EFI_PEI_SERVICES **, EFI_PEI_MM_ACCESS_PPI *This, UINTN *size,
                                            EFI_SMRAM_DESCRIPTOR *map) {
  MmAccess *self = reinterpret_cast<Instance *>(This)->owner;
  UINTN needed = self->open_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = needed;
  std::memset(map, 0, needed);
  return EFI_SUCCESS;
}

MmCommunication::MmCommunication(PeiCore &core) {
  instance_.ppi = {Communicate};
  instance_.owner = this;
  descriptor_ = {kPpiFlags, const_cast<EFI_GUID *>(&EfiPeiMmCommunicationPpiGuid), &instance_.ppi};
  if (core.InstallPpi(&descriptor_) != EFI_SUCCESS) throw std::runtime_error("cannot install the MM communication PPI");
}

std::vector<MmMessage> MmCommunication::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Just the header is read from the buffer; the message body goes nowhere, and *size comes back
// unchanged.
EFI_STATUS EFIAPI MmCommunication::Communicate(const EFI_PEI_MM_COMMUNICATION_PPI *This, VOID *buffer, UINTN *size) {
  MmCommunication *self = reinterpret_cast<const Instance *>(This)->owner;
  if (buffer == nullptr || size == nullptr || *size < sizeof(EFI_MM_COMMUNICATE_HEADER)) return EFI_INVALID_PARAMETER;
  EFI_MM_COMMUNICATE_HEADER header;
  std::memcpy(&header, buffer, sizeof(header));
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->messages_.push_back({header.HeaderGuid, header.MessageLength, *size});
  return EFI_SUCCESS;
}

EFI_HOB_GUID_TYPE *AddSmramHob(PeiCore &core, const EFI_SMRAM_DESCRIPTOR &descriptor, UINT16 length) {
  UINT16 full = sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_SMRAM_DESCRIPTOR);
  UINT16 asked = length ? length : full;
  VOID *hob = nullptr;
  // Even a short HOB holds its GUID, so that it can be found.
  const UINT16 least = sizeof(EFI_HOB_GUID_TYPE);
  if (core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, asked < least ? least : asked, &hob) != EFI_SUCCESS || !hob)
    throw std::runtime_error("cannot create the SMRAM HOB");
  auto *guid_hob = static_cast<EFI_HOB_GUID_TYPE *>(hob);
  guid_hob->Name = S3SmramHobGuid;
  uint8_t *data = reinterpret_cast<uint8_t *>(guid_hob + 1);
  size_t room = guid_hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  std::memcpy(data, &descriptor, room < sizeof(descriptor) ? room : sizeof(descriptor));
  // A damaged HOB claims the length asked for, below the rounding.
  if (length) guid_hob->Header.HobLength = length;
  return guid_hob;
}

}  // namespace quna
