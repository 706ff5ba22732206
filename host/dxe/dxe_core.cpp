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

DxeCore *g_current = nullptr;

// The tables speak UEFI 2.10; the firmware is revision 1.0 of its vendor.
constexpr UINT32 kUefiRevision = (2 << 16) | 100;
constexpr UINT32 kFirmwareRevision = 0x00010000;
constexpr UINT32 kLoadedImageRevision = 0x1000;  // EFI_LOADED_IMAGE_PROTOCOL_REVISION

}  // namespace

// ---- Text helpers --------------------------------------------------------------

std::string DxeGuidText(const EFI_GUID &guid) {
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
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t Ucs2Length(const CHAR16 *text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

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
  UINT32 crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

void UpdateTableCrcs(DxeCoreState &s) {
  s.System.NumberOfTableEntries = s.ConfigTables.size();
  s.System.ConfigurationTable = s.ConfigTables.empty() ? nullptr : s.ConfigTables.data();
  EFI_TABLE_HEADER *headers[] = {&s.System.Hdr, &s.Boot.Hdr, &s.Runtime.Hdr};
  for (EFI_TABLE_HEADER *h : headers) {
    h->CRC32 = 0;
    h->CRC32 = Crc32(h, h->HeaderSize);
  }
}

// ---- The entry guard -------------------------------------------------------------

ServiceEntry::ServiceEntry(const char *service, EFI_TPL max_tpl)
    : S([service]() -> DxeCoreState & {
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
  Index = S.Calls.size();
  S.Calls.push_back(std::move(call));
  ++S.Depth;
  if (S.Tpl > max_tpl) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s called at TPL %llu, above its highest level %llu", service, (unsigned long long)S.Tpl,
             (unsigned long long)max_tpl);
    S.Violation(buf);
  }
}

ServiceEntry::~ServiceEntry() { --S.Depth; }

ServiceEntry &ServiceEntry::Handle(EFI_HANDLE h) {
  S.Calls[Index].handle = h;
  return *this;
}
ServiceEntry &ServiceEntry::Guid(const EFI_GUID *g) {
  if (g) {
    S.Calls[Index].guid = *g;
    S.Calls[Index].has_guid = true;
  }
  return *this;
}
ServiceEntry &ServiceEntry::Text(const std::string &t) {
  S.Calls[Index].text = t;
  return *this;
}
ServiceEntry &ServiceEntry::Arg(UINT64 a) {
  S.Calls[Index].args.push_back(a);
  return *this;
}

bool ServiceEntry::Faulted() {
  if (FaultChecked) return IsFaulted;
  FaultChecked = true;
  const std::string &name = S.Calls[Index].service;
  for (size_t i = 0; i < S.Faults.size(); ++i) {
    CallFault &f = S.Faults[i];
    if (f.Service != name) continue;
    if (f.Countdown == 0) {
      IsFaulted = true;
      Injected = f.Status;
      break;
    }
    if (--f.Countdown == 0) {
      IsFaulted = true;
      Injected = f.Status;
      S.Faults.erase(S.Faults.begin() + i);
      break;
    }
  }
  if (IsFaulted) {
    S.Calls[Index].status = Injected;
    S.Calls[Index].injected = true;
  }
  return IsFaulted;
}

EFI_STATUS ServiceEntry::Done(EFI_STATUS status) {
  S.Calls[Index].status = status;
  return status;
}

// ---- State helpers ---------------------------------------------------------------

void DxeCoreState::Violation(const std::string &message) {
  if (ViolationHandler) {
    ViolationHandler(message);
    return;
  }
  fprintf(stderr, "quna: DXE core violation: %s\n", message.c_str());
  fflush(stderr);
  abort();
}

HandleRecord *DxeCoreState::LiveHandle(EFI_HANDLE handle) const {
  if (!handle) return nullptr;
  for (const auto &h : Handles)
    if (h.get() == handle) return h->Alive ? h.get() : nullptr;
  return nullptr;
}

EventRecord *DxeCoreState::LiveEvent(EFI_EVENT event) const {
  if (!event) return nullptr;
  for (const auto &e : Events)
    if (e.get() == event) return e->Alive ? e.get() : nullptr;
  return nullptr;
}

ProtocolRecord *DxeCoreState::FindProtocol(HandleRecord *handle, const EFI_GUID &guid) const {
  if (!handle) return nullptr;
  for (ProtocolRecord &p : handle->Protocols)
    if (GuidEqual(p.Guid, guid)) return &p;
  return nullptr;
}

HandleRecord *DxeCoreState::NewHandle(const char *name, bool persistent) {
  auto h = std::make_unique<HandleRecord>();
  h->Id = Handles.size() + 1;
  h->Persistent = persistent;
  if (name) h->Name = name;
  Handles.push_back(std::move(h));
  return Handles.back().get();
}

void DxeCoreState::DropIfEmpty(HandleRecord *handle) {
  if (handle && handle->Protocols.empty() && !handle->Persistent) handle->Alive = false;
}

std::string DxeCoreState::HandleText(EFI_HANDLE handle) const {
  if (!handle) return "null";
  for (const auto &h : Handles)
    if (h.get() == handle) {
      std::string s = h->Name.empty() ? "handle#" + std::to_string(h->Id) : h->Name;
      return h->Alive ? s : s + " (dead)";
    }
  char buf[40];
  snprintf(buf, sizeof buf, "%p (not a handle)", handle);
  return buf;
}

// ---- DxeCore ---------------------------------------------------------------------

DxeCore::DxeCore() : state_(std::make_unique<DxeCoreState>()) {
  if (g_current) {
    fprintf(stderr, "quna: a second DxeCore was created while one lives\n");
    abort();
  }
  g_current = this;
  state_->Core = this;

  FillBootServices(state_->Boot);
  state_->Boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  state_->Boot.Hdr.Revision = kUefiRevision;
  state_->Boot.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  FillRuntimeServices(state_->Runtime);
  state_->Runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  state_->Runtime.Hdr.Revision = kUefiRevision;
  state_->Runtime.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  state_->System.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  state_->System.Hdr.Revision = kUefiRevision;
  state_->System.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  state_->System.FirmwareVendor = reinterpret_cast<CHAR16 *>(state_->Vendor.data());
  state_->System.FirmwareRevision = kFirmwareRevision;
  state_->System.BootServices = &state_->Boot;
  state_->System.RuntimeServices = &state_->Runtime;
  UpdateTableCrcs(*state_);

  FillHiiDatabase(state_->HiiDatabase);
  FillHiiString(state_->HiiString);
  FillHiiConfigRouting(state_->HiiConfigRouting);
  FillDevicePathUtilities(state_->DevicePathUtilities);
  FillDevicePathToText(state_->DevicePathToText);

  state_->CoreImage = CreateImageHandle("DxeCore");
  state_->CoreHandle = CreateHandle("DxeCoreProtocols");
  EFI_HANDLE h = state_->CoreHandle;
  state_->Install(&h, &EfiHiiDatabaseProtocolGuid, &state_->HiiDatabase);
  state_->Install(&h, &EfiHiiStringProtocolGuid, &state_->HiiString);
  state_->Install(&h, &EfiHiiConfigRoutingProtocolGuid, &state_->HiiConfigRouting);
  state_->Install(&h, &EfiDevicePathUtilitiesProtocolGuid, &state_->DevicePathUtilities);
  state_->Install(&h, &EfiDevicePathToTextProtocolGuid, &state_->DevicePathToText);
}

DxeCore::~DxeCore() {
  if (!state_->AllowLeaks && !state_->Pool.empty()) {
    std::string msg = std::to_string(state_->Pool.size()) + " pool block(s), " + std::to_string(state_->PoolBytes) +
                      " bytes, still allocated when the core ends:";
    size_t shown = 0;
    for (const auto &b : state_->Pool) {
      if (++shown > 20) {
        msg += " ...";
        break;
      }
      msg += "\n  allocation #" + std::to_string(b.second.Serial) + " of " + std::to_string(b.second.Size) +
             " bytes from " + b.second.Origin;
    }
    state_->Violation(msg);
  }
  state_->ReleasePool();
  g_current = nullptr;
}

DxeCore *DxeCore::Current() { return g_current; }

EFI_SYSTEM_TABLE *DxeCore::SystemTable() { return &state_->System; }
EFI_BOOT_SERVICES *DxeCore::BootServices() { return &state_->Boot; }
EFI_RUNTIME_SERVICES *DxeCore::RuntimeServices() { return &state_->Runtime; }

EFI_HANDLE DxeCore::CreateHandle(const char *name) { return state_->NewHandle(name, true); }

EFI_HANDLE DxeCore::CreateImageHandle(const char *name, VOID *image_base, UINT64 image_size) {
  EFI_HANDLE h = state_->NewHandle(name, true);
  auto li = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *li = {};
  li->Revision = kLoadedImageRevision;
  li->ParentHandle = state_->CoreImage;
  li->SystemTable = &state_->System;
  li->ImageBase = image_base;
  li->ImageSize = image_size;
  li->ImageCodeType = EfiBootServicesCode;
  li->ImageDataType = EfiBootServicesData;
  state_->Install(&h, &EfiLoadedImageProtocolGuid, li.get());
  state_->LoadedImages.push_back(std::move(li));
  return h;
}

EFI_HANDLE DxeCore::CreateDeviceHandle(const EFI_DEVICE_PATH_PROTOCOL *path, const char *name) {
  size_t n = DevicePathBytes(path);
  if (!n) {
    state_->Violation("CreateDeviceHandle with a malformed device path");
    return nullptr;
  }
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  state_->OwnedPaths.emplace_back(p, p + n);
  EFI_HANDLE h = state_->NewHandle(name, true);
  state_->Install(&h, &EfiDevicePathProtocolGuid, state_->OwnedPaths.back().data());
  return h;
}

EFI_LOADED_IMAGE_PROTOCOL *DxeCore::LoadedImage(EFI_HANDLE image) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(FindProtocol(image, EfiLoadedImageProtocolGuid));
}

void DxeCore::ConnectAll() {
  std::vector<EFI_HANDLE> handles;
  for (const auto &h : state_->Handles)
    if (h->Alive) handles.push_back(h.get());
  for (EFI_HANDLE h : handles)
    if (state_->LiveHandle(h)) ConnectFromHost(*state_, h, true);
}

EFI_STATUS DxeCore::RunEntryPoint(EFI_HANDLE image, EFI_IMAGE_ENTRY_POINT entry) {
  if (!LoadedImage(image)) {
    state_->Violation("RunEntryPoint on a handle without a loaded image protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (state_->Tpl != TPL_APPLICATION) state_->Violation("RunEntryPoint above TPL_APPLICATION");
  return entry(image, &state_->System);
}

EFI_STATUS DxeCore::UnloadImage(EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL *li = LoadedImage(image);
  if (!li) return EFI_INVALID_PARAMETER;
  if (!li->Unload) return EFI_UNSUPPORTED;
  return li->Unload(image);
}

void DxeCore::NameHandle(EFI_HANDLE handle, const char *name) {
  for (auto &h : state_->Handles)
    if (h.get() == handle) h->Name = name ? name : "";
}

std::string DxeCore::HandleName(EFI_HANDLE handle) const { return state_->HandleText(handle); }
bool DxeCore::HandleExists(EFI_HANDLE handle) const { return state_->LiveHandle(handle) != nullptr; }
EFI_HANDLE DxeCore::CoreHandle() const { return state_->CoreHandle; }

EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, VOID *interface) {
  return state_->Install(handle, &protocol, interface);
}
EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, VOID *interface) {
  return state_->Uninstall(handle, &protocol, interface);
}
VOID *DxeCore::FindProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  ProtocolRecord *p = state_->FindProtocol(state_->LiveHandle(handle), protocol);
  return p ? p->Interface : nullptr;
}
std::vector<EFI_HANDLE> DxeCore::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<std::pair<UINT64, EFI_HANDLE>> found;
  for (const auto &h : state_->Handles)
    if (h->Alive)
      if (ProtocolRecord *p = state_->FindProtocol(h.get(), protocol)) found.push_back({p->Serial, h.get()});
  std::sort(found.begin(), found.end());
  std::vector<EFI_HANDLE> out;
  for (auto &f : found) out.push_back(f.second);
  return out;
}
std::vector<DxeOpenInfo> DxeCore::OpenInfo(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  std::vector<DxeOpenInfo> out;
  if (ProtocolRecord *p = state_->FindProtocol(state_->LiveHandle(handle), protocol))
    for (const OpenRecord &o : p->Opens) out.push_back({o.Agent, o.Controller, o.Attributes, o.OpenCount});
  return out;
}

std::vector<EFI_HANDLE> DxeCore::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : state_->Handles)
    if (h->Alive) out.push_back(h.get());
  return out;
}
std::vector<EFI_GUID> DxeCore::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (HandleRecord *h = state_->LiveHandle(handle))
    for (const ProtocolRecord &p : h->Protocols) out.push_back(p.Guid);
  return out;
}

EFI_HII_DATABASE_PROTOCOL *DxeCore::HiiDatabase() { return &state_->HiiDatabase; }
EFI_HII_STRING_PROTOCOL *DxeCore::HiiString() { return &state_->HiiString; }
EFI_HII_CONFIG_ROUTING_PROTOCOL *DxeCore::HiiConfigRouting() { return &state_->HiiConfigRouting; }
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DxeCore::DevicePathUtilities() { return &state_->DevicePathUtilities; }
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DxeCore::DevicePathToText() { return &state_->DevicePathToText; }

void DxeCore::SetFormBrowser(EFI_FORM_BROWSER2_PROTOCOL *browser) {
  if (state_->Browser) state_->Uninstall(state_->CoreHandle, &EfiFormBrowser2ProtocolGuid, state_->Browser);
  state_->Browser = browser;
  if (browser) {
    EFI_HANDLE h = state_->CoreHandle;
    state_->Install(&h, &EfiFormBrowser2ProtocolGuid, browser);
  }
}

std::vector<EFI_HII_HANDLE> DxeCore::PackageLists() const {
  std::vector<EFI_HII_HANDLE> out;
  for (const auto &l : state_->Lists)
    if (l->Alive) out.push_back(l.get());
  return out;
}
std::vector<UINT8> DxeCore::ExportPackageList(EFI_HII_HANDLE list) const {
  PackageList *l = state_->LiveList(list);
  return l ? state_->ExportList(*l) : std::vector<UINT8>();
}
EFI_HANDLE DxeCore::PackageListDriver(EFI_HII_HANDLE list) const {
  PackageList *l = state_->LiveList(list);
  return l ? l->Driver : nullptr;
}
int DxeCore::AddHiiListener(std::function<void(EFI_HII_HANDLE, HiiListChange)> listener) {
  int id = state_->NextListener++;
  state_->Listeners[id] = std::move(listener);
  return id;
}
void DxeCore::RemoveHiiListener(int id) { state_->Listeners.erase(id); }

size_t DxeCore::OutstandingPoolBlocks() const { return state_->Pool.size(); }
size_t DxeCore::OutstandingPoolBytes() const { return state_->PoolBytes; }
size_t DxeCore::PeakPoolBytes() const { return state_->PeakBytes; }
size_t DxeCore::AllocationCount() const { return state_->Allocations; }
bool DxeCore::IsPoolBlock(const VOID *buffer) const { return state_->Pool.count(buffer) != 0; }
void DxeCore::FailAllocation(size_t nth_from_now) {
  state_->FailAt = nth_from_now ? state_->Allocations + nth_from_now : 0;
}
void DxeCore::FailAllAllocations(bool on) { state_->FailAll = on; }
VOID *DxeCore::HostAllocatePool(size_t size) { return state_->Allocate(size, "host code", false); }
void DxeCore::HostFreePool(VOID *buffer) { state_->Free(buffer, "host code"); }
GuestPages &DxeCore::GuestMemory() {
  if (!state_->Pages) state_->Pages = std::make_unique<GuestPages>(kDxeMemoryBase, kDxeMemorySize);
  return *state_->Pages;
}

std::vector<DxeMemoryRange> DxeCore::MemoryMap() const {
  const UINT64 pages = kDxeMemorySize / kGuestPageSize;
  if (!state_->Pages) return {{kDxeMemoryBase, pages, EfiConventionalMemory}};
  std::vector<DxeMemoryRange> out;
  for (UINT64 i = 0; i < pages; ++i) {
    const UINT64 at = kDxeMemoryBase + i * kGuestPageSize;
    DxeMemoryRange page = {at, 1, EfiConventionalMemory};
    if (state_->Pages->IsTaken(at)) {
      auto typed = state_->PageTypes.find(at);
      page.host = typed == state_->PageTypes.end();
      page.type = page.host ? EfiBootServicesCode : typed->second;
    }
    if (!out.empty() && out.back().type == page.type && out.back().host == page.host) ++out.back().pages;
    else out.push_back(page);
  }
  return out;
}

void DxeCore::AllowOutstandingPool() { state_->AllowLeaks = true; }

const std::vector<DxeServiceCall> &DxeCore::Calls() const { return state_->Calls; }
size_t DxeCore::CallCount(const std::string &service) const {
  size_t n = 0;
  for (const auto &c : state_->Calls) n += c.service == service;
  return n;
}
std::vector<DxeServiceCall> DxeCore::CallsTo(const std::string &service) const {
  std::vector<DxeServiceCall> out;
  for (const auto &c : state_->Calls)
    if (c.service == service) out.push_back(c);
  return out;
}
void DxeCore::ClearCalls() {
  if (state_->Depth) {
    state_->Violation("ClearCalls inside a service call");
    return;
  }
  state_->Calls.clear();
}
void DxeCore::FailCall(const std::string &service, EFI_STATUS status, unsigned nth_from_now) {
  state_->Faults.push_back({service, status, nth_from_now ? nth_from_now : 1});
}
void DxeCore::FailEveryCall(const std::string &service, EFI_STATUS status) {
  state_->Faults.push_back({service, status, 0});
}
void DxeCore::ClearFaults() {
  state_->Faults.clear();
  state_->FailAt = 0;
  state_->FailAll = false;
  state_->CraftedExport.reset();
  state_->CraftedLanguages.reset();
  state_->CraftedBlockToConfig = nullptr;
}
void DxeCore::CraftExport(std::optional<std::vector<UINT8>> bytes) { state_->CraftedExport = std::move(bytes); }
void DxeCore::CraftLanguages(std::optional<std::vector<UINT8>> bytes) { state_->CraftedLanguages = std::move(bytes); }
void DxeCore::CraftBlockToConfig(std::function<std::u16string(const std::u16string &)> rewrite) {
  state_->CraftedBlockToConfig = std::move(rewrite);
}

void DxeCore::OnViolation(std::function<void(const std::string &)> handler) {
  state_->ViolationHandler = std::move(handler);
}

bool DxeCore::RunScenario(const std::function<void()> &body) {
  int depth = state_->Depth;
  EFI_TPL tpl = state_->Tpl;
  ScenarioEnd end = Machine::RunScenario(body);
  if (end.escaped) {
    // An escape skips the guards of the services it left and ends whatever
    // ran at a raised level: restore both.
    state_->Depth = depth;
    state_->Tpl = tpl;
  }
  return end.escaped;
}

void DxeEscape(const char *reason, UINT64 value) { Machine::Escape(reason, value); }

std::optional<DxeReset> DxeCore::LastReset() const {
  if (state_->Resets.empty()) return std::nullopt;
  return state_->Resets.back();
}
size_t DxeCore::ResetCount() const { return state_->Resets.size(); }

EFI_TPL DxeCore::CurrentTpl() const { return state_->Tpl; }
EFI_TPL DxeCore::RaiseTpl(EFI_TPL new_tpl) { return state_->Raise(new_tpl); }
void DxeCore::RestoreTpl(EFI_TPL old_tpl) { state_->Restore(old_tpl); }
void DxeCore::RunPendingNotifications() { state_->DispatchAbove(state_->Tpl); }
size_t DxeCore::PendingNotifications() const {
  size_t n = 0;
  for (const auto &e : state_->Events) n += e->Alive && e->Pending;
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
  for (const auto &e : state_->Events) n += e->Alive;
  return n;
}

VOID *DxeCore::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &t : state_->ConfigTables)
    if (GuidEqual(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

}  // namespace quna
