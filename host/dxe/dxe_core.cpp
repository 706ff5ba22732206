// The simulated DXE core: construction, the host-side API, the entry guard of
// the services and the shared helpers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "host/common/text.h"
#include "host/dxe/dxe_core_state.h"
#include "host/machine/machine.h"

namespace quna {

namespace {

// Service functions get no context argument, so they find their core through this pointer. The
// constructor sets it and the destructor clears it, which allows one core at a time.
DxeCore *g_current = nullptr;

// The tables speak UEFI 2.10; the firmware is revision 1.0 of its vendor.
constexpr UINT32 kUefiRevision = (2 << 16) | 100;
constexpr UINT32 kFirmwareRevision = 0x00010000;
constexpr UINT32 kLoadedImageRevision = 0x1000;  // EFI_LOADED_IMAGE_PROTOCOL_REVISION

}  // namespace

// ---- Text helpers --------------------------------------------------------------

std::string DxeGuidText(const EFI_GUID &guid) {
  // An empty name means the GUID is not a known one, and the registry form is used instead.
  const std::string name = GuidName(guid);
  return name.empty() ? GuidText(guid) : name;
}

std::string DxeUtf8(const CHAR16 *text) {
  if (!text) return "(null)";
  // A string without its terminator ends here rather than run through memory.
  constexpr size_t kMaxUnits = 100000;
  std::string out;
  for (size_t i = 0; text[i] && i < kMaxUnits; ++i) {
    UINT32 c = text[i];
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC. Units are encoded one by one,
      // so surrogates are not joined into one character.
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Counts units up to the terminator, which is not included. The text must be non-null and
// terminated, as there is no limit here like the one in DxeUtf8.
size_t Ucs2Length(const CHAR16 *text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Builds one line such as AllocatePool(0x4, 0x20) = 0x0. A null handle, an absent GUID and an
// empty text are left out, so the position of an argument depends on what the call recorded.
std::string DxeServiceCall::ToString() const {
  std::string s = service + "(";
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  char buf[64];
  if (handle) {
    sep();
    // A record can be copied and outlive its core; then no name can be looked up.
    DxeCore *core = DxeCore::Current();
    s += core ? core->HandleName(handle) : "handle";
  }
  if (has_guid) {
    sep();
    s += DxeGuidText(guid);
  }
  if (!text.empty()) {
    sep();
    s += "\"" + text + "\"";
  }
  for (UINT64 a : args) {
    sep();
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)a);
    s += buf;
  }
  snprintf(buf, sizeof buf, ") = 0x%llx%s", (unsigned long long)status, injected ? " (injected)" : "");
  return s + buf;
}

// ---- CRC-32 ----------------------------------------------------------------------

UINT32 Crc32(const VOID *data, size_t size) {
  constexpr UINT32 kReflectedPolynomial = 0xEDB88320U;  // 0x04C11DB7 bit-reversed
  // Built on the first call and kept. Entry i is the effect of shifting byte i through the
  // polynomial bit by bit, so the loop below handles a whole byte per lookup.
  static UINT32 table[256];
  static bool ready = false;
  if (!ready) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  const UINT8 *p = static_cast<const UINT8 *>(data);
  // Starting from all ones and inverting at the end is the standard CRC-32 form: the text
  // 123456789 gives 0xCBF43926, and zero bytes give 0.
  UINT32 crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

// Call this after a change to one of the three tables or to config_tables. Growing config_tables
// can move its storage, so the pointer is refreshed along with the count, and both before the
// checksums because they lie inside the system table.
void UpdateTableCrcs(DxeCoreState &s) {
  s.system.NumberOfTableEntries = s.config_tables.size();
  s.system.ConfigurationTable = s.config_tables.empty() ? nullptr : s.config_tables.data();
  EFI_TABLE_HEADER *headers[] = {&s.system.Hdr, &s.boot.Hdr, &s.runtime.Hdr};
  for (EFI_TABLE_HEADER *h : headers) {
    // The checksum field lies within the bytes being summed, and UEFI defines it as zero during
    // the calculation. Leaving the old value in would give a different result on each update.
    h->CRC32 = 0;
    h->CRC32 = Crc32(h, h->HeaderSize);
  }
}

// ---- The entry guard -------------------------------------------------------------

ServiceEntry::ServiceEntry(const char *service, EFI_TPL max_tpl)
    : state([service]() -> DxeCoreState & {
        // The state member is a reference and must be bound in the initializer list, hence the
        // lambda. With no core there is no violation handler to ask, so this path aborts directly.
        DxeCore *core = DxeCore::Current();
        if (!core) {
          fprintf(stderr, "quna: %s called with no DxeCore alive\n", service);
          abort();
        }
        return core->State();
      }()) {
  DxeServiceCall call;
  call.service = service;
  call.args.reserve(4);
  // The index is kept rather than a pointer, because a nested service call can append to the
  // record and move its entries.
  index_ = state.calls.size();
  state.calls.push_back(std::move(call));
  // A depth above zero makes ClearCalls refuse, which keeps index_ valid for as long as this entry
  // lives.
  ++state.depth;
  // The check compares the level at entry. If a violation handler is set and returns, the service
  // goes on and runs as usual.
  if (state.tpl > max_tpl) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s called at TPL %llu, above its highest level %llu", service,
             (unsigned long long)state.tpl, (unsigned long long)max_tpl);
    state.Violation(buf);
  }
}

// Runs on an ordinary return from the service. An escape by longjmp skips it, which is why
// RunScenario restores the depth itself.
ServiceEntry::~ServiceEntry() { --state.depth; }

ServiceEntry &ServiceEntry::Handle(EFI_HANDLE h) {
  state.calls[index_].handle = h;
  return *this;
}
ServiceEntry &ServiceEntry::Guid(const EFI_GUID *g) {
  // A null GUID leaves has_guid false, so the record shows no GUID instead of one made of zeros.
  if (g) {
    state.calls[index_].guid = *g;
    state.calls[index_].has_guid = true;
  }
  return *this;
}
ServiceEntry &ServiceEntry::Text(const std::string &t) {
  state.calls[index_].text = t;
  return *this;
}
ServiceEntry &ServiceEntry::Arg(UINT64 a) {
  state.calls[index_].args.push_back(a);
  return *this;
}

bool ServiceEntry::Faulted() {
  // The answer is cached so that asking twice within one call does not count a fault down twice.
  if (fault_checked_) return is_faulted_;
  fault_checked_ = true;
  const std::string &name = state.calls[index_].service;
  for (size_t i = 0; i < state.faults.size(); ++i) {
    CallFault &f = state.faults[i];
    if (f.service != name) continue;
    // A countdown of 0 marks a fault from FailEveryCall: it fires and stays in the list.
    if (f.countdown == 0) {
      is_faulted_ = true;
      injected_ = f.status;
      break;
    }
    // With FailCall and 2, the first matching call lowers the count to 1 and passes; the second
    // brings it to 0 and fails. Once a fault fires the loop ends, so later faults for the same
    // service do not count that call.
    if (--f.countdown == 0) {
      is_faulted_ = true;
      injected_ = f.status;
      // The status was copied first because erasing invalidates f; the break keeps the loop from
      // going on with a shifted index.
      state.faults.erase(state.faults.begin() + i);
      break;
    }
  }
  if (is_faulted_) {
    // The record gets the injected status here, so it is right even if the service returns without
    // calling Done.
    state.calls[index_].status = injected_;
    state.calls[index_].injected = true;
  }
  return is_faulted_;
}

// Passes the status through, so a service can record and return it in one statement. Without it
// the record keeps its initial EFI_SUCCESS.
EFI_STATUS ServiceEntry::Done(EFI_STATUS status) {
  state.calls[index_].status = status;
  return status;
}

// ---- State helpers ---------------------------------------------------------------

void DxeCoreState::Violation(const std::string &message) {
  // With a handler set, this function returns, so callers need a sensible way to go on afterwards;
  // CreateDeviceHandle, for one, then returns null.
  if (violation_handler) {
    violation_handler(message);
    return;
  }
  fprintf(stderr, "quna: DXE core violation: %s\n", message.c_str());
  fflush(stderr);
  abort();
}

// Compares addresses without dereferencing the argument, so a foreign or stale pointer can be
// passed in and simply yields null.
HandleRecord *DxeCoreState::LiveHandle(EFI_HANDLE handle) const {
  if (!handle) return nullptr;
  for (const auto &h : handles)
    if (h.get() == handle) return h->alive ? h.get() : nullptr;
  return nullptr;
}

EventRecord *DxeCoreState::LiveEvent(EFI_EVENT event) const {
  if (!event) return nullptr;
  for (const auto &e : events)
    if (e.get() == event) return e->alive ? e.get() : nullptr;
  return nullptr;
}

// Accepts a null handle so that the result of LiveHandle can be passed straight in. The pointer
// refers into the handle's own list; look it up again after an install or uninstall.
ProtocolRecord *DxeCoreState::FindProtocol(HandleRecord *handle, const EFI_GUID &guid) const {
  if (!handle) return nullptr;
  for (ProtocolRecord &p : handle->protocols)
    if (GuidEqual(p.guid, guid)) return &p;
  return nullptr;
}

// The address of the record is the EFI_HANDLE itself. Holding records by unique_ptr keeps that
// address fixed when the list grows. Ids start at 1.
HandleRecord *DxeCoreState::NewHandle(const char *name, bool persistent) {
  auto h = std::make_unique<HandleRecord>();
  h->id = handles.size() + 1;
  h->persistent = persistent;
  if (name) h->name = name;
  handles.push_back(std::move(h));
  return handles.back().get();
}

// A handle made by a service ends with its last protocol, while a persistent one stays. The record
// is marked dead rather than removed, which lets HandleText still name it.
void DxeCoreState::DropIfEmpty(HandleRecord *handle) {
  if (handle && handle->protocols.empty() && !handle->persistent) handle->alive = false;
}

std::string DxeCoreState::HandleText(EFI_HANDLE handle) const {
  if (!handle) return "null";
  for (const auto &h : handles)
    if (h.get() == handle) {
      std::string s = h->name.empty() ? "handle#" + std::to_string(h->id) : h->name;
      return h->alive ? s : s + " (dead)";
    }
  char buf[40];
  snprintf(buf, sizeof buf, "%p (not a handle)", handle);
  return buf;
}

// ---- DxeCore ---------------------------------------------------------------------

DxeCore::DxeCore() : state_(std::make_unique<DxeCoreState>()) {
  // Checked before g_current is touched, so the living core stays the current one up to the abort.
  if (g_current) {
    fprintf(stderr, "quna: a second DxeCore was created while one lives\n");
    abort();
  }
  // Set before the tables are filled and protocols installed, so that code reached from the
  // constructor finds this core through Current().
  g_current = this;
  state_->core = this;

  FillBootServices(state_->boot);
  state_->boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  state_->boot.Hdr.Revision = kUefiRevision;
  // HeaderSize covers the whole table, not just its header, and it is also the length that
  // UpdateTableCrcs sums.
  state_->boot.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillRuntimeServices(state_->runtime);
  state_->runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  state_->runtime.Hdr.Revision = kUefiRevision;
  state_->runtime.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  state_->system.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  state_->system.Hdr.Revision = kUefiRevision;
  state_->system.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  state_->system.FirmwareVendor = reinterpret_cast<CHAR16 *>(state_->vendor.data());
  state_->system.FirmwareRevision = kFirmwareRevision;
  state_->system.BootServices = &state_->boot;
  state_->system.RuntimeServices = &state_->runtime;
  // Has to follow the last write to the three tables; a field set after this would leave a stale
  // checksum.
  UpdateTableCrcs(*state_);

  FillHiiDatabase(state_->hii_database);
  FillHiiString(state_->hii_string);
  FillHiiConfigRouting(state_->hii_config_routing);
  FillDevicePathUtilities(state_->device_path_utilities);
  FillDevicePathToText(state_->device_path_to_text);

  // Made before other images because CreateImageHandle copies core_image into ParentHandle. The
  // core's own image is created before that field is assigned.
  state_->core_image = CreateImageHandle("DxeCore");
  state_->core_handle = CreateHandle("DxeCoreProtocols");
  // Install takes the handle by pointer and can write to it, so a local copy is passed.
  EFI_HANDLE h = state_->core_handle;
  state_->Install(&h, &EfiHiiDatabaseProtocolGuid, &state_->hii_database);
  state_->Install(&h, &EfiHiiStringProtocolGuid, &state_->hii_string);
  state_->Install(&h, &EfiHiiConfigRoutingProtocolGuid, &state_->hii_config_routing);
  state_->Install(&h, &EfiDevicePathUtilitiesProtocolGuid, &state_->device_path_utilities);
  state_->Install(&h, &EfiDevicePathToTextProtocolGuid, &state_->device_path_to_text);
}

DxeCore::~DxeCore() {
  if (!state_->allow_leaks && !state_->pool.empty()) {
    std::string msg = std::to_string(state_->pool.size()) + " pool block(s), " + std::to_string(state_->pool_bytes) +
                      " bytes, still allocated when the core ends:";
    size_t shown = 0;
    for (const auto &b : state_->pool) {
      // Lists at most 20 blocks: the 21st adds the dots and ends the loop. The total in the first
      // line still counts them all.
      if (++shown > 20) {
        msg += " ...";
        break;
      }
      msg += "\n  allocation #" + std::to_string(b.second.serial) + " of " + std::to_string(b.second.size) +
             " bytes from " + b.second.origin;
    }
    state_->Violation(msg);
  }
  // The report above reads the block list, so the blocks are released after it. A handler that
  // returns still gets the full cleanup.
  state_->ReleasePool();
  g_current = nullptr;
}

DxeCore *DxeCore::Current() { return g_current; }

EFI_SYSTEM_TABLE *DxeCore::SystemTable() { return &state_->system; }
EFI_BOOT_SERVICES *DxeCore::BootServices() { return &state_->boot; }
EFI_RUNTIME_SERVICES *DxeCore::RuntimeServices() { return &state_->runtime; }

EFI_HANDLE DxeCore::CreateHandle(const char *name) { return state_->NewHandle(name, true); }

EFI_HANDLE DxeCore::CreateImageHandle(const char *name, VOID *image_base, UINT64 image_size) {
  EFI_HANDLE h = state_->NewHandle(name, true);
  auto li = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *li = {};
  li->Revision = kLoadedImageRevision;
  li->ParentHandle = state_->core_image;
  li->SystemTable = &state_->system;
  li->ImageBase = image_base;
  li->ImageSize = image_size;
  li->ImageCodeType = EfiBootServicesCode;
  li->ImageDataType = EfiBootServicesData;
  // The interface pointer stays valid after the move below: only ownership passes to
  // loaded_images, and the object stays at its address.
  state_->Install(&h, &EfiLoadedImageProtocolGuid, li.get());
  state_->loaded_images.push_back(std::move(li));
  return h;
}

EFI_HANDLE DxeCore::CreateDeviceHandle(const EFI_DEVICE_PATH_PROTOCOL *path, const char *name) {
  // A length of 0 is taken to mean a malformed path; otherwise it is the number of bytes to copy.
  size_t n = DevicePathBytes(path);
  if (!n) {
    state_->Violation("CreateDeviceHandle with a malformed device path");
    return nullptr;
  }
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  // The copy frees the caller from keeping path alive. The installed pointer refers to the inner
  // buffer, which stays where it is when owned_paths grows.
  state_->owned_paths.emplace_back(p, p + n);
  EFI_HANDLE h = state_->NewHandle(name, true);
  state_->Install(&h, &EfiDevicePathProtocolGuid, state_->owned_paths.back().data());
  return h;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeCore::LoadedImage(EFI_HANDLE image) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(FindProtocol(image, EfiLoadedImageProtocolGuid));
}

void DxeCore::ConnectAll() {
  // Works on a snapshot because starting drivers can add handles and move the list being walked.
  // Children made on the way are reached by the recursive connect instead.
  std::vector<EFI_HANDLE> handles;
  for (const auto &h : state_->handles)
    if (h->alive) handles.push_back(h.get());
  // A driver started for an earlier handle may have destroyed this one, so each is checked again
  // before use.
  for (EFI_HANDLE h : handles)
    if (state_->LiveHandle(h)) ConnectFromHost(*state_, h, true);
}

EFI_STATUS DxeCore::RunEntryPoint(EFI_HANDLE image, EFI_IMAGE_ENTRY_POINT entry) {
  if (!LoadedImage(image)) {
    state_->Violation("RunEntryPoint on a handle without a loaded image protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (state_->tpl != TPL_APPLICATION) state_->Violation("RunEntryPoint above TPL_APPLICATION");
  return entry(image, &state_->system);
}

// Runs the image's own Unload routine and nothing more: the handle and its loaded image protocol
// are not removed here.
EFI_STATUS DxeCore::UnloadImage(EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImage(image);
  if (!li) return EFI_INVALID_PARAMETER;
  if (!li->Unload) return EFI_UNSUPPORTED;
  return li->Unload(image);
}

// A null name brings back the numbered form, and an unknown handle is ignored. Dead handles can be
// renamed too, since liveness is not checked.
void DxeCore::NameHandle(EFI_HANDLE handle, const char *name) {
  for (auto &h : state_->handles)
    if (h.get() == handle) h->name = name ? name : "";
}

std::string DxeCore::HandleName(EFI_HANDLE handle) const { return state_->HandleText(handle); }
bool DxeCore::HandleExists(EFI_HANDLE handle) const { return state_->LiveHandle(handle) != nullptr; }
EFI_HANDLE DxeCore::CoreHandle() const { return state_->core_handle; }

EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, VOID *interface) {
  return state_->Install(handle, &protocol, interface);
}
EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, VOID *interface) {
  return state_->Uninstall(handle, &protocol, interface);
}
// Null means a dead or foreign handle, a missing protocol, or one installed with a null interface;
// HandleExists and ProtocolsOn tell these apart.
VOID *DxeCore::FindProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  ProtocolRecord *p = state_->FindProtocol(state_->LiveHandle(handle), protocol);
  return p ? p->interface : nullptr;
}
std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &protocol) const {
  // Sorting by the protocol's serial gives install order, which can differ from handle order: if
  // handle 2 got the protocol before handle 1, handle 2 comes first.
  std::vector<std::pair<UINT64, EFI_HANDLE>> found;
  for (const auto &h : state_->handles)
    if (h->alive)
      if (ProtocolRecord *p = state_->FindProtocol(h.get(), protocol)) found.push_back({p->serial, h.get()});
  std::sort(found.begin(), found.end());
  std::vector<EFI_HANDLE> out;
  for (auto &f : found) out.push_back(f.second);
  return out;
}
std::vector<DxeOpenInfo> DxeCore::OpenInfo(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  std::vector<DxeOpenInfo> out;
  if (ProtocolRecord *p = state_->FindProtocol(state_->LiveHandle(handle), protocol))
    for (const OpenRecord &o : p->opens) out.push_back({o.agent, o.controller, o.attributes, o.open_count});
  return out;
}

std::vector<EFI_HANDLE> DxeCore::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : state_->handles)
    if (h->alive) out.push_back(h.get());
  return out;
}
std::vector<EFI_GUID> DxeCore::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (HandleRecord *h = state_->LiveHandle(handle))
    for (const ProtocolRecord &p : h->protocols) out.push_back(p.guid);
  return out;
}

EFI_HII_DATABASE_PROTOCOL *DxeCore::HiiDatabase() { return &state_->hii_database; }
EFI_HII_STRING_PROTOCOL *DxeCore::HiiString() { return &state_->hii_string; }
EFI_HII_CONFIG_ROUTING_PROTOCOL *DxeCore::HiiConfigRouting() { return &state_->hii_config_routing; }
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DxeCore::DevicePathUtilities() { return &state_->device_path_utilities; }
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DxeCore::DevicePathToText() { return &state_->device_path_to_text; }

void DxeCore::SetFormBrowser(EFI_FORM_BROWSER2_PROTOCOL *browser) {
  // The old browser goes first because a handle can carry a given protocol once. It is uninstalled
  // by the pointer remembered in browser, so the caller must keep that object alive until then.
  if (state_->browser) state_->Uninstall(state_->core_handle, &EfiFormBrowser2ProtocolGuid, state_->browser);
  state_->browser = browser;
  if (browser) {
    EFI_HANDLE h = state_->core_handle;
    state_->Install(&h, &EfiFormBrowser2ProtocolGuid, browser);
  }
}

std::vector<EFI_HII_HANDLE> DxeCore::PackageLists() const {
  std::vector<EFI_HII_HANDLE> out;
  for (const auto &l : state_->lists)
    if (l->alive) out.push_back(l.get());
  return out;
}
std::vector<UINT8> DxeCore::ExportPackageList(EFI_HII_HANDLE list) const {
  PackageList *l = state_->LiveList(list);
  return l ? state_->ExportList(*l) : std::vector<UINT8>();
}
EFI_HANDLE DxeCore::PackageListDriver(EFI_HII_HANDLE list) const {
  PackageList *l = state_->LiveList(list);
  return l ? l->driver : nullptr;
}
int DxeCore::AddHiiListener(std::function<void(EFI_HII_HANDLE, HiiListChange)> listener) {
  // Ids count upwards and are not reused after a removal, so a stale id cannot remove a newer
  // listener.
  int id = state_->next_listener++;
  state_->listeners[id] = std::move(listener);
  return id;
}
void DxeCore::RemoveHiiListener(int id) { state_->listeners.erase(id); }

size_t DxeCore::OutstandingPoolBlocks() const { return state_->pool.size(); }
size_t DxeCore::OutstandingPoolBytes() const { return state_->pool_bytes; }
size_t DxeCore::PeakPoolBytes() const { return state_->peak_bytes; }
size_t DxeCore::AllocationCount() const { return state_->allocations; }
bool DxeCore::IsPoolBlock(const VOID *buffer) const { return state_->pool.count(buffer) != 0; }
void DxeCore::FailAllocation(size_t nth_from_now) {
  // Stored as an absolute attempt number: after 7 allocations, asking for the 3rd from now sets
  // 10. Zero means no failure is planned.
  state_->fail_at = nth_from_now ? state_->allocations + nth_from_now : 0;
}
void DxeCore::FailAllAllocations(bool on) { state_->fail_all = on; }
VOID *DxeCore::HostAllocatePool(size_t size) { return state_->Allocate(size, "host code", false); }
void DxeCore::HostFreePool(VOID *buffer) { state_->Free(buffer, "host code"); }
GuestPages &DxeCore::GuestMemory() {
  // Created on first use. MemoryMap takes a null here as a sign that no page was taken yet.
  if (!state_->pages) state_->pages = std::make_unique<GuestPages>(kDxeMemoryBase, kDxeMemorySize);
  return *state_->pages;
}

std::vector<DxeMemoryRange> DxeCore::MemoryMap() const {
  const UINT64 pages = kDxeMemorySize / kGuestPageSize;
  if (!state_->pages) return {{kDxeMemoryBase, pages, EfiConventionalMemory}};
  std::vector<DxeMemoryRange> out;
  for (UINT64 i = 0; i < pages; ++i) {
    const UINT64 at = kDxeMemoryBase + i * kGuestPageSize;
    DxeMemoryRange page = {at, 1, EfiConventionalMemory};
    if (state_->pages->IsTaken(at)) {
      auto typed = state_->page_types.find(at);
      // Taken pages with no entry in page_types were not given a type by AllocatePages, which
      // marks them as host pages.
      page.host = typed == state_->page_types.end();
      page.type = page.host ? EfiBootServicesCode : typed->second;
    }
    // Extends the last range while type and owner match: two free pages followed by one host page
    // give a range of 2 and a range of 1.
    if (!out.empty() && out.back().type == page.type && out.back().host == page.host) ++out.back().pages;
    else out.push_back(page);
  }
  return out;
}

void DxeCore::AllowOutstandingPool() { state_->allow_leaks = true; }

const std::vector<DxeServiceCall> &DxeCore::Calls() const { return state_->calls; }
size_t DxeCore::CallCount(const std::string &service) const {
  size_t n = 0;
  for (const auto &c : state_->calls) n += c.service == service;
  return n;
}
std::vector<DxeServiceCall> DxeCore::CallsTo(const std::string &service) const {
  std::vector<DxeServiceCall> out;
  for (const auto &c : state_->calls)
    if (c.service == service) out.push_back(c);
  return out;
}
void DxeCore::ClearCalls() {
  // The running service still holds an index into the record, and clearing it would leave that
  // index past the end.
  if (state_->depth) {
    state_->Violation("ClearCalls inside a service call");
    return;
  }
  state_->calls.clear();
}
void DxeCore::FailCall(const std::string &service, EFI_STATUS status, unsigned nth_from_now) {
  // A request for 0 is treated as 1, because a countdown of 0 in the list means a fault on every
  // call.
  state_->faults.push_back({service, status, nth_from_now ? nth_from_now : 1});
}
void DxeCore::FailEveryCall(const std::string &service, EFI_STATUS status) {
  state_->faults.push_back({service, status, 0});
}
void DxeCore::ClearFaults() {
  // Also drops counted faults that have not fired yet, so a test can start its next part without
  // leftovers.
  state_->faults.clear();
  state_->fail_at = 0;
  state_->fail_all = false;
  state_->crafted_export.reset();
  state_->crafted_languages.reset();
  state_->crafted_block_to_config = nullptr;
}
void DxeCore::CraftExport(std::optional<std::vector<UINT8>> bytes) { state_->crafted_export = std::move(bytes); }
void DxeCore::CraftLanguages(std::optional<std::vector<UINT8>> bytes) { state_->crafted_languages = std::move(bytes); }
void DxeCore::CraftBlockToConfig(std::function<std::u16string(const std::u16string &)> rewrite) {
  state_->crafted_block_to_config = std::move(rewrite);
}

void DxeCore::OnViolation(std::function<void(const std::string &)> handler) {
  state_->violation_handler = std::move(handler);
}

bool DxeCore::RunScenario(const std::function<void()> &body) {
  // Saved rather than assumed to be zero, since a scenario can start inside a service call or at a
  // raised level.
  int depth = state_->depth;
  EFI_TPL tpl = state_->tpl;
  ScenarioEnd end = Machine::RunScenario(body);
  if (end.escaped) {
    // An escape skips the guards of the services it left and ends whatever
    // ran at a raised level: restore both.
    state_->depth = depth;
    state_->tpl = tpl;
  }
  return end.escaped;
}

void DxeEscape(const char *reason, UINT64 value) { Machine::Escape(reason, value); }

std::optional<DxeReset> DxeCore::LastReset() const {
  if (state_->resets.empty()) return std::nullopt;
  return state_->resets.back();
}
size_t DxeCore::ResetCount() const { return state_->resets.size(); }

EFI_TPL DxeCore::CurrentTpl() const { return state_->tpl; }
EFI_TPL DxeCore::RaiseTpl(EFI_TPL new_tpl) { return state_->Raise(new_tpl); }
void DxeCore::RestoreTpl(EFI_TPL old_tpl) { state_->Restore(old_tpl); }
// Notifications at or below the current level stay pending until the level drops.
void DxeCore::RunPendingNotifications() { state_->DispatchAbove(state_->tpl); }
size_t DxeCore::PendingNotifications() const {
  size_t n = 0;
  // An event closed while its notification was pending may still carry the flag, so liveness is
  // checked as well.
  for (const auto &e : state_->events) n += e->alive && e->pending;
  return n;
}
void DxeCore::SignalEvent(EFI_EVENT event) {
  EventRecord *e = state_->LiveEvent(event);
  if (!e) {
    state_->Violation("SignalEvent from host code with a dead or foreign event");
    return;
  }
  state_->Signal(e);
}
size_t DxeCore::LiveEvents() const {
  size_t n = 0;
  for (const auto &e : state_->events) n += e->alive;
  return n;
}

VOID *DxeCore::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : state_->config_tables)
    if (GuidEqual(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

}  // namespace quna
