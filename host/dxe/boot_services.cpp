// The boot services as firmware code calls them: each opens with its
// ServiceEntry (record, TPL rule, injected fault) and checks its arguments,
// then does its work in the protocol database (protocol_database.cpp), the
// driver model (driver_model.cpp), the events, the pool or the pages.
// Services that no module uses return EFI_UNSUPPORTED.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// The number of bytes of path before its first end node (instance or entire).
size_t InstanceBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  size_t n = 0;
  for (;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    if (node->Type == END_DEVICE_PATH_TYPE) return n;
    n += DevicePathNodeLength(node);
  }
}

// ---- The services ---------------------------------------------------------------------

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  ServiceEntry e("RaiseTPL", TPL_HIGH_LEVEL);
  e.Arg(NewTpl);
  return e.state.Raise(NewTpl);
}

VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  ServiceEntry e("RestoreTPL", TPL_HIGH_LEVEL);
  e.Arg(OldTpl);
  e.state.Restore(OldTpl);
}

// Conventional, persistent and unaccepted memory and the undefined types
// below the OEM range are free memory or no memory at all: nothing a caller
// can allocate as.
constexpr UINT32 kPersistentMemory = 14, kUnacceptedMemory = 15, kFirstUndefinedType = 16;
constexpr UINT32 kFirstOemType = 0x70000000U;
bool AllocatableType(UINT32 type) {
  return !(type == EfiConventionalMemory || type == kPersistentMemory || type == kUnacceptedMemory ||
           (type >= kFirstUndefinedType && type < kFirstOemType));
}

// The core's pages, or null (a violation: the host had the range in use)
// when they cannot be mapped; nothing may be thrown through firmware frames.
GuestPages *Pages(DxeCoreState &s) {
  try {
    return &s.core->GuestMemory();
  } catch (const std::exception &e) {
    s.Violation(std::string("the DXE core's pages: ") + e.what());
    return nullptr;
  }
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  ServiceEntry e("AllocatePages", TPL_NOTIFY);
  e.Arg(Type).Arg(MemoryType).Arg(Pages).Arg(Memory ? *Memory : 0);
  if (e.Faulted()) return e.Result();
  if (!Memory || Type > AllocateAddress || !AllocatableType(MemoryType)) return e.Done(EFI_INVALID_PARAMETER);
  // No request for nothing is met: the pages would have no address.
  if (Pages == 0) return e.Done(EFI_NOT_FOUND);
  GuestPages *pages = quna::Pages(e.state);
  if (!pages) return e.Done(EFI_OUT_OF_RESOURCES);
  std::optional<uint64_t> got;
  if (Type == AllocateAddress) {
    if (pages->AllocateAt(*Memory, Pages)) got = *Memory;  // whole free pages of guest memory only
  } else {
    got = pages->Allocate(Pages, Type == AllocateMaxAddress ? *Memory : UINT64_MAX);
  }
  if (!got) return e.Done(Type == AllocateAnyPages ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND);
  memset(reinterpret_cast<VOID *>(*got), 0xAF, Pages * kGuestPageSize);
  for (UINTN i = 0; i < Pages; ++i) e.state.page_types[*got + i * kGuestPageSize] = MemoryType;
  *Memory = *got;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  ServiceEntry e("FreePages", TPL_NOTIFY);
  e.Arg(Memory).Arg(Pages);
  if (e.Faulted()) return e.Result();
  if (Memory % kGuestPageSize) return e.Done(EFI_INVALID_PARAMETER);
  GuestPages *pages = quna::Pages(e.state);
  if (!pages || !pages->Free(Memory, Pages)) return e.Done(EFI_NOT_FOUND);
  for (UINTN i = 0; i < Pages; ++i) e.state.page_types.erase(Memory + i * kGuestPageSize);
  return e.Done(EFI_SUCCESS);
}

// The unsupported services still open a ServiceEntry, so the call is recorded and held to its TPL
// rule. They leave their output arguments untouched.
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  ServiceEntry e("GetMemoryMap", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  ServiceEntry e("AllocatePool", TPL_NOTIFY);
  e.Arg(PoolType).Arg(Size);
  if (e.Faulted()) {
    if (Buffer) *Buffer = nullptr;
    return e.Result();
  }
  if (!Buffer) return e.Done(EFI_INVALID_PARAMETER);
  *Buffer = nullptr;
  if (!AllocatableType(PoolType)) return e.Done(EFI_INVALID_PARAMETER);
  *Buffer = e.state.Allocate(Size, "AllocatePool");
  return e.Done(*Buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  ServiceEntry e("FreePool", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Buffer);
  if (e.Faulted()) return e.Result();
  return e.Done(e.state.Free(Buffer, "FreePool"));
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                EFI_EVENT *Event) {
  ServiceEntry e("CreateEvent", TPL_NOTIFY);
  e.Arg(Type).Arg(NotifyTpl);
  if (e.Faulted()) return e.Result();
  if (!Event) return e.Done(EFI_INVALID_PARAMETER);
  const UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if ((Type & ~known) || ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL))) return e.Done(EFI_INVALID_PARAMETER);
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (!NotifyFunction) return e.Done(EFI_INVALID_PARAMETER);
    if (NotifyTpl != TPL_APPLICATION && NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY)
      return e.Done(EFI_INVALID_PARAMETER);
  }
  auto rec = std::make_unique<EventRecord>();
  rec->type = Type;
  rec->notify_tpl = NotifyTpl;
  rec->function = NotifyFunction;
  rec->context = NotifyContext;
  *Event = rec.get();
  e.state.events.push_back(std::move(rec));
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  ServiceEntry e("SetTimer", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  ServiceEntry e("WaitForEvent", TPL_APPLICATION);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  ServiceEntry e("SignalEvent", TPL_HIGH_LEVEL);
  e.Arg((UINT64)(uintptr_t)Event);
  if (e.Faulted()) return e.Result();
  EventRecord *ev = e.state.LiveEvent(Event);
  if (!ev) return e.Done(EFI_INVALID_PARAMETER);
  e.state.Signal(ev);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  ServiceEntry e("CloseEvent", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Event);
  if (e.Faulted()) return e.Result();
  EventRecord *ev = e.state.LiveEvent(Event);
  if (!ev) return e.Done(EFI_INVALID_PARAMETER);
  e.state.CloseEventRecord(ev);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  ServiceEntry e("CheckEvent", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Event);
  if (e.Faulted()) return e.Result();
  EventRecord *ev = e.state.LiveEvent(Event);
  if (!ev || (ev->type & EVT_NOTIFY_SIGNAL)) return e.Done(EFI_INVALID_PARAMETER);
  if (ev->signaled) {
    ev->signaled = false;
    return e.Done(EFI_SUCCESS);
  }
  return e.Done(EFI_NOT_READY);
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  ServiceEntry e("InstallProtocolInterface", TPL_NOTIFY);
  e.Handle(Handle ? *Handle : nullptr).Guid(Protocol).Arg(InterfaceType).Arg((UINT64)(uintptr_t)Interface);
  if (e.Faulted()) return e.Result();
  if (InterfaceType != EFI_NATIVE_INTERFACE) return e.Done(EFI_INVALID_PARAMETER);
  return e.Done(e.state.Install(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  ServiceEntry e("ReinstallProtocolInterface", TPL_NOTIFY);
  e.Handle(Handle).Guid(Protocol);
  if (e.Faulted()) return e.Result();
  HandleRecord *h = e.state.LiveHandle(Handle);
  if (!h || !Protocol) return e.Done(EFI_INVALID_PARAMETER);
  ProtocolRecord *p = e.state.FindProtocol(h, *Protocol);
  if (!p || p->interface != OldInterface) return e.Done(EFI_NOT_FOUND);
  bool persistent = h->persistent;
  h->persistent = true;  // the handle lives on through a reinstall
  EFI_STATUS st = e.state.Uninstall(Handle, Protocol, OldInterface);
  if (!EFI_ERROR(st)) {
    EFI_HANDLE handle = Handle;
    st = e.state.Install(&handle, Protocol, NewInterface);
    // The drivers that were stopped for the old interface start again.
    if (!EFI_ERROR(st)) Connect(e.state, Handle, nullptr, nullptr, true, 0);
  }
  h->persistent = persistent;
  e.state.DropIfEmpty(h);
  return e.Done(st);
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  ServiceEntry e("UninstallProtocolInterface", TPL_NOTIFY);
  e.Handle(Handle).Guid(Protocol).Arg((UINT64)(uintptr_t)Interface);
  if (e.Faulted()) return e.Result();
  return e.Done(e.state.Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  ServiceEntry e("HandleProtocol", TPL_NOTIFY);
  e.Handle(Handle).Guid(Protocol);
  if (e.Faulted()) return e.Result();
  return e.Done(
      e.state.Open(Handle, Protocol, Interface, e.state.core_image, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL));
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  ServiceEntry e("RegisterProtocolNotify", TPL_NOTIFY);
  e.Guid(Protocol).Arg((UINT64)(uintptr_t)Event);
  if (e.Faulted()) return e.Result();
  EventRecord *ev = e.state.LiveEvent(Event);
  if (!Protocol || !ev || !Registration) return e.Done(EFI_INVALID_PARAMETER);
  auto r = std::make_unique<NotifyRegistration>();
  r->guid = *Protocol;
  r->event = ev;
  *Registration = r.get();
  e.state.registrations.push_back(std::move(r));
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  ServiceEntry e("LocateHandle", TPL_NOTIFY);
  e.Guid(Protocol).Arg(SearchType).Arg(BufferSize ? *BufferSize : 0);
  if (e.Faulted()) return e.Result();
  if (!BufferSize) return e.Done(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  // A ByRegisterNotify search consumes what it finds: check the buffer first.
  if (SearchType == ByRegisterNotify && *BufferSize < sizeof(EFI_HANDLE)) {
    NotifyRegistration *r = LiveRegistration(e.state, SearchKey);
    if (!r) return e.Done(EFI_INVALID_PARAMETER);
    bool any = false;
    for (auto &f : r->fresh) any |= f.first->alive && e.state.FindProtocol(f.first, r->guid);
    if (!any) return e.Done(EFI_NOT_FOUND);
    *BufferSize = sizeof(EFI_HANDLE);
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  EFI_STATUS st = Search(e.state, SearchType, Protocol, SearchKey, found);
  if (EFI_ERROR(st)) return e.Done(st);
  size_t need = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < need) {
    *BufferSize = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (!Buffer) return e.Done(EFI_INVALID_PARAMETER);
  *BufferSize = need;
  memcpy(Buffer, found.data(), need);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                     EFI_HANDLE *Device) {
  ServiceEntry e("LocateDevicePath", TPL_NOTIFY);
  e.Guid(Protocol);
  if (e.Faulted()) return e.Result();
  if (!Protocol || !DevicePath || !*DevicePath || !Device) return e.Done(EFI_INVALID_PARAMETER);
  if (!DevicePathBytes(*DevicePath)) return e.Done(EFI_INVALID_PARAMETER);
  // The handle whose device path is the longest prefix of the given path's
  // first instance, among the handles that carry Protocol.
  const UINT8 *source = reinterpret_cast<const UINT8 *>(*DevicePath);
  size_t source_bytes = InstanceBytes(*DevicePath);
  HandleRecord *best = nullptr;
  size_t best_bytes = 0;
  for (HandleRecord *h : HandlesByProtocol(e.state, *Protocol)) {
    ProtocolRecord *dp = e.state.FindProtocol(h, EfiDevicePathProtocolGuid);
    if (!dp || !dp->interface) continue;
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->interface);
    if (!DevicePathBytes(path)) continue;
    size_t n = InstanceBytes(path);
    if (n > source_bytes || memcmp(path, source, n) != 0) continue;
    // A prefix must end on a node boundary of the source.
    size_t off = 0;
    while (off < n) off += DevicePathNodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(source + off));
    if (off != n) continue;
    if (!best || n > best_bytes) {
      best = h;
      best_bytes = n;
    }
  }
  if (!best) return e.Done(EFI_NOT_FOUND);
  *Device = best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(source) + best_bytes);
  e.Handle(best);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  ServiceEntry e("InstallConfigurationTable", TPL_NOTIFY);
  e.Guid(Guid).Arg((UINT64)(uintptr_t)Table);
  if (e.Faulted()) return e.Result();
  if (!Guid) return e.Done(EFI_INVALID_PARAMETER);
  auto &t = e.state.config_tables;
  auto it = std::find_if(t.begin(), t.end(),
                         [&](const EFI_CONFIGURATION_TABLE &c) { return GuidEqual(c.VendorGuid, *Guid); });
  if (!Table) {
    if (it == t.end()) return e.Done(EFI_NOT_FOUND);
    t.erase(it);
  } else if (it != t.end()) {
    it->VendorTable = Table;
  } else {
    t.push_back({*Guid, Table});
  }
  UpdateTableCrcs(e.state);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  ServiceEntry e("LoadImage", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  ServiceEntry e("StartImage", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  ServiceEntry e("Exit", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  ServiceEntry e("UnloadImage", TPL_CALLBACK);
  e.Handle(ImageHandle);
  if (e.Faulted()) return e.Result();
  ProtocolRecord *p = e.state.FindProtocol(e.state.LiveHandle(ImageHandle), EfiLoadedImageProtocolGuid);
  if (!p) return e.Done(EFI_INVALID_PARAMETER);
  auto *li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p->interface);
  if (!li->Unload) return e.Done(EFI_UNSUPPORTED);
  return e.Done(li->Unload(ImageHandle));
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE, UINTN) {
  ServiceEntry e("ExitBootServices", TPL_APPLICATION);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  ServiceEntry e("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  ServiceEntry e("Stall", TPL_HIGH_LEVEL);
  e.Arg(Microseconds);
  if (e.Faulted()) return e.Result();
  return e.Done(EFI_SUCCESS);  // simulated time does not pass
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16 *) {
  ServiceEntry e("SetWatchdogTimer", TPL_CALLBACK);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  ServiceEntry e("ConnectController", TPL_CALLBACK);
  e.Handle(ControllerHandle).Arg((UINT64)(uintptr_t)(DriverImageHandle ? *DriverImageHandle : nullptr)).Arg(Recursive);
  if (e.Faulted()) return e.Result();
  return e.Done(Connect(e.state, ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive, 0));
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  ServiceEntry e("DisconnectController", TPL_CALLBACK);
  e.Handle(ControllerHandle).Arg((UINT64)(uintptr_t)DriverImageHandle).Arg((UINT64)(uintptr_t)ChildHandle);
  if (e.Faulted()) return e.Result();
  return e.Done(Disconnect(e.state, ControllerHandle, DriverImageHandle, ChildHandle));
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  ServiceEntry e("OpenProtocol", TPL_NOTIFY);
  e.Handle(Handle)
      .Guid(Protocol)
      .Arg((UINT64)(uintptr_t)AgentHandle)
      .Arg((UINT64)(uintptr_t)ControllerHandle)
      .Arg(Attributes);
  if (e.Faulted()) return e.Result();
  return e.Done(e.state.Open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  ServiceEntry e("CloseProtocol", TPL_NOTIFY);
  e.Handle(Handle).Guid(Protocol).Arg((UINT64)(uintptr_t)AgentHandle).Arg((UINT64)(uintptr_t)ControllerHandle);
  if (e.Faulted()) return e.Result();
  return e.Done(e.state.Close(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  ServiceEntry e("OpenProtocolInformation", TPL_NOTIFY);
  e.Handle(Handle).Guid(Protocol);
  if (e.Faulted()) return e.Result();
  HandleRecord *h = e.state.LiveHandle(Handle);
  if (!h || !Protocol || !EntryBuffer || !EntryCount) return e.Done(EFI_INVALID_PARAMETER);
  ProtocolRecord *p = e.state.FindProtocol(h, *Protocol);
  if (!p) return e.Done(EFI_NOT_FOUND);
  size_t n = p->opens.size();
  auto *buf = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      e.state.Allocate(n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), "OpenProtocolInformation"));
  if (!buf) return e.Done(EFI_OUT_OF_RESOURCES);
  for (size_t i = 0; i < n; ++i)
    buf[i] = {p->opens[i].agent, p->opens[i].controller, p->opens[i].attributes, p->opens[i].open_count};
  *EntryBuffer = buf;
  *EntryCount = n;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  ServiceEntry e("ProtocolsPerHandle", TPL_NOTIFY);
  e.Handle(Handle);
  if (e.Faulted()) return e.Result();
  HandleRecord *h = e.state.LiveHandle(Handle);
  if (!h || !ProtocolBuffer || !ProtocolBufferCount) return e.Done(EFI_INVALID_PARAMETER);
  size_t n = h->protocols.size();
  auto **buf = static_cast<EFI_GUID **>(e.state.Allocate(n * sizeof(EFI_GUID *), "ProtocolsPerHandle"));
  if (!buf) return e.Done(EFI_OUT_OF_RESOURCES);
  for (size_t i = 0; i < n; ++i) buf[i] = &h->protocols[i].guid;
  *ProtocolBuffer = buf;
  *ProtocolBufferCount = n;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  ServiceEntry e("LocateHandleBuffer", TPL_NOTIFY);
  e.Guid(Protocol).Arg(SearchType);
  if (e.Faulted()) return e.Result();
  if (!NoHandles || !Buffer) return e.Done(EFI_INVALID_PARAMETER);
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS st = Search(e.state, SearchType, Protocol, SearchKey, found);
  if (EFI_ERROR(st)) return e.Done(st);
  auto *buf = static_cast<EFI_HANDLE *>(e.state.Allocate(found.size() * sizeof(EFI_HANDLE), "LocateHandleBuffer"));
  if (!buf) return e.Done(EFI_OUT_OF_RESOURCES);
  memcpy(buf, found.data(), found.size() * sizeof(EFI_HANDLE));
  *Buffer = buf;
  *NoHandles = found.size();
  e.Arg(found.size());
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  ServiceEntry e("LocateProtocol", TPL_NOTIFY);
  e.Guid(Protocol).Arg((UINT64)(uintptr_t)Registration);
  if (e.Faulted()) {
    if (Interface) *Interface = nullptr;
    return e.Result();
  }
  if (!Protocol || !Interface) return e.Done(EFI_INVALID_PARAMETER);
  *Interface = nullptr;
  if (Registration) {
    NotifyRegistration *r = LiveRegistration(e.state, Registration);
    if (!r) return e.Done(EFI_NOT_FOUND);
    // The next interface installed since the last call, if it is still there.
    while (!r->fresh.empty()) {
      auto f = r->fresh.front();
      r->fresh.erase(r->fresh.begin());
      ProtocolRecord *p = f.first->alive ? e.state.FindProtocol(f.first, r->guid) : nullptr;
      if (p && p->interface == f.second) {
        *Interface = p->interface;
        e.Handle(f.first);
        return e.Done(EFI_SUCCESS);
      }
    }
    return e.Done(EFI_NOT_FOUND);
  }
  std::vector<HandleRecord *> hs = HandlesByProtocol(e.state, *Protocol);
  if (hs.empty()) return e.Done(EFI_NOT_FOUND);
  *Interface = e.state.FindProtocol(hs.front(), *Protocol)->interface;
  e.Handle(hs.front());
  return e.Done(EFI_SUCCESS);
}

struct GuidInterface {
  const EFI_GUID *guid;
  VOID *interface;
};

// The record of the two variadic services: the first GUID, every GUID's name
// in Text ("DevicePath,HiiConfigAccess"), and the interfaces as Args.
void RecordPairs(ServiceEntry &e, const std::vector<GuidInterface> &pairs) {
  std::string names;
  for (const GuidInterface &p : pairs) {
    if (!names.empty()) names += ",";
    names += DxeGuidText(*p.guid);
    e.Arg((UINT64)(uintptr_t)p.interface);
  }
  if (!pairs.empty()) e.Guid(pairs.front().guid);
  e.Text(names);
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  ServiceEntry e("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  std::vector<GuidInterface> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  for (;;) {
    const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
    if (!g) break;
    VOID *i = __builtin_va_arg(ap, VOID *);
    pairs.push_back({g, i});
    if (pairs.size() > 64) break;
  }
  __builtin_ms_va_end(ap);
  e.Handle(Handle ? *Handle : nullptr);
  RecordPairs(e, pairs);
  if (e.Faulted()) return e.Result();
  if (!Handle) return e.Done(EFI_INVALID_PARAMETER);
  if (pairs.size() > 64) {
    e.state.Violation("InstallMultipleProtocolInterfaces with more than 64 pairs: a missing null terminator?");
    return e.Done(EFI_INVALID_PARAMETER);
  }
  // Notifications wait until every interface is in place.
  EFI_TPL old = e.state.Raise(std::max<EFI_TPL>(e.state.tpl, TPL_NOTIFY));
  EFI_HANDLE handle = *Handle;
  EFI_STATUS st = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    if (GuidEqual(*pairs[done].guid, EfiDevicePathProtocolGuid) && pairs[done].interface) {
      // A device path that some handle already carries, exactly: refused.
      auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pairs[done].interface);
      if (DevicePathBytes(path)) {
        for (const auto &h : e.state.handles) {
          if (!h->alive) continue;
          ProtocolRecord *dp = e.state.FindProtocol(h.get(), EfiDevicePathProtocolGuid);
          if (!dp || !dp->interface) continue;
          size_t n = DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->interface));
          if (n && InstanceBytes(path) == InstanceBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->interface)) &&
              memcmp(path, dp->interface, InstanceBytes(path)) == 0) {
            st = EFI_ALREADY_STARTED;
            break;
          }
        }
      }
      if (EFI_ERROR(st)) break;
    }
    st = e.state.Install(&handle, pairs[done].guid, pairs[done].interface);
    if (EFI_ERROR(st)) break;
  }
  if (EFI_ERROR(st)) {
    // All or nothing: take back what was installed (a new handle disappears with it).
    for (size_t i = done; i-- > 0;) e.state.Uninstall(handle, pairs[i].guid, pairs[i].interface);
  } else {
    *Handle = handle;
  }
  e.state.Restore(old);
  return e.Done(st);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  ServiceEntry e("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  std::vector<GuidInterface> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, Handle);
  for (;;) {
    const EFI_GUID *g = __builtin_va_arg(ap, const EFI_GUID *);
    if (!g) break;
    VOID *i = __builtin_va_arg(ap, VOID *);
    pairs.push_back({g, i});
    if (pairs.size() > 64) break;
  }
  __builtin_ms_va_end(ap);
  e.Handle(Handle);
  RecordPairs(e, pairs);
  if (e.Faulted()) return e.Result();
  if (pairs.size() > 64) {
    e.state.Violation("UninstallMultipleProtocolInterfaces with more than 64 pairs: a missing null terminator?");
    return e.Done(EFI_INVALID_PARAMETER);
  }
  HandleRecord *h = e.state.LiveHandle(Handle);
  if (!h) return e.Done(EFI_INVALID_PARAMETER);
  // Keep the handle alive while its protocols come and go, so that a failure
  // can put them back on the same handle.
  bool persistent = h->persistent;
  h->persistent = true;
  size_t done = 0;
  EFI_STATUS st = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    st = e.state.Uninstall(Handle, pairs[done].guid, pairs[done].interface);
    if (EFI_ERROR(st)) break;
  }
  if (EFI_ERROR(st)) {
    for (size_t i = 0; i < done; ++i) {
      EFI_HANDLE handle = Handle;
      e.state.Install(&handle, pairs[i].guid, pairs[i].interface);
    }
    st = EFI_INVALID_PARAMETER;
  }
  h->persistent = persistent;
  e.state.DropIfEmpty(h);
  return e.Done(st);
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  ServiceEntry e("CalculateCrc32", TPL_HIGH_LEVEL);
  e.Arg(DataSize);
  if (e.Faulted()) return e.Result();
  // An empty range is an invalid argument here, not a checksum of nothing.
  if (!Data || !DataSize || !Crc32Out) return e.Done(EFI_INVALID_PARAMETER);
  *Crc32Out = Crc32(Data, DataSize);
  return e.Done(EFI_SUCCESS);
}

VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  ServiceEntry e("CopyMem", TPL_HIGH_LEVEL);
  e.Arg(Length);
  // memmove, because CopyMem allows the two ranges to overlap. A length of 0 skips the call, so
  // the pointers may then be null.
  if (Length) memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  ServiceEntry e("SetMem", TPL_HIGH_LEVEL);
  e.Arg(Size).Arg(Value);
  // As in CopyMem, a size of 0 leaves Buffer unused, and there is no status through which to
  // report a fault.
  if (Size) memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *EventGroup,
                                  EFI_EVENT *) {
  ServiceEntry e("CreateEventEx", TPL_NOTIFY);
  e.Guid(EventGroup);
  return e.Done(EFI_UNSUPPORTED);
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES &bs) {
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;
}

}  // namespace quna
