// The handle and protocol database: installs, uninstalls (which ask the
// drivers holding a protocol to let it go), opens and closes, and the
// searches of LocateHandle and its relatives.
#include <algorithm>

#include "host/dxe/dxe_core_state.h"

namespace quna {

EFI_STATUS DxeCoreState::Install(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *interface) {
  if (!handle || !guid) return EFI_INVALID_PARAMETER;
  HandleRecord *h = nullptr;
  if (*handle) {
    h = LiveHandle(*handle);
    if (!h) return EFI_INVALID_PARAMETER;
    if (FindProtocol(h, *guid)) return EFI_INVALID_PARAMETER;
  } else {
    h = NewHandle(nullptr, false);
  }
  h->Protocols.push_back({*guid, interface, ++InstallSerial, {}});
  *handle = h;
  // Each registration for this protocol learns of the install, and its event
  // is signalled once per install.
  std::vector<EventRecord *> signal;
  for (auto &r : Registrations)
    if (r->Alive && GuidEqual(r->Guid, *guid)) {
      r->Fresh.push_back({h, interface});
      signal.push_back(r->Event);
    }
  for (EventRecord *e : signal)
    if (e->Alive) Signal(e);
  return EFI_SUCCESS;
}

namespace {
// The opens that hold a protocol for a driver.
constexpr UINT32 kHoldingOpens =
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
}  // namespace

// A protocol that a driver holds (by driver, exclusively or for a child)
// cannot simply go: the drivers that hold it by driver are asked to stop
// (DisconnectController of the handle for each of them); when an open that
// holds it is left after that, the handle is connected again and the
// uninstall is refused with EFI_ACCESS_DENIED. Opens that only look at the
// protocol (by handle, get, test) go with it.
EFI_STATUS DxeCoreState::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
  HandleRecord *h = LiveHandle(handle);
  if (!h || !guid) return EFI_INVALID_PARAMETER;
  ProtocolRecord *p = FindProtocol(h, *guid);
  if (!p || p->Interface != interface) return EFI_NOT_FOUND;
  std::vector<EFI_HANDLE> drivers;
  for (const OpenRecord &o : p->Opens)
    if ((o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
        std::find(drivers.begin(), drivers.end(), o.Agent) == drivers.end())
      drivers.push_back(o.Agent);
  if (!drivers.empty()) {
    // The handle must outlive the drivers' Stop, whatever they uninstall.
    bool persistent = h->Persistent;
    h->Persistent = true;
    for (EFI_HANDLE d : drivers) Disconnect(*this, handle, d, nullptr);
    h->Persistent = persistent;
    p = FindProtocol(h, *guid);
    if (!p || p->Interface != interface) {
      DropIfEmpty(h);
      return EFI_NOT_FOUND;
    }
  }
  for (const OpenRecord &o : p->Opens)
    if (o.Attributes & kHoldingOpens) {
      if (!drivers.empty()) Connect(*this, handle, nullptr, nullptr, true, 0);
      return EFI_ACCESS_DENIED;
    }
  h->Protocols.erase(h->Protocols.begin() + (p - h->Protocols.data()));
  for (auto &r : Registrations) {
    auto &f = r->Fresh;
    f.erase(std::remove_if(
                f.begin(), f.end(),
                [&](const std::pair<HandleRecord *, VOID *> &x) { return x.first == h && GuidEqual(r->Guid, *guid); }),
            f.end());
  }
  DropIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreState::Open(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface, EFI_HANDLE agent,
                              EFI_HANDLE controller, UINT32 attributes) {
  if (!guid) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!interface) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  HandleRecord *h = LiveHandle(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL: break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!LiveHandle(agent) || !LiveHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!LiveHandle(agent) || !LiveHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!LiveHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    default: return EFI_INVALID_PARAMETER;
  }
  ProtocolRecord *p = FindProtocol(h, *guid);
  if (!p) return EFI_UNSUPPORTED;
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  bool by_driver_other = false, exclusive = false;
  for (OpenRecord &o : p->Opens) {
    if (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      if (o.Agent == agent && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        // The same driver already holds it: the interface, and EFI_ALREADY_STARTED.
        *interface = p->Interface;
        return EFI_ALREADY_STARTED;
      }
      if (o.Agent != agent) by_driver_other = true;
    }
    if (o.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) exclusive = true;
  }
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    // A full core would try to disconnect the other holders of an exclusive
    // open; this one refuses.
    if (exclusive || by_driver_other) return EFI_ACCESS_DENIED;
  }
  *interface = p->Interface;
  for (OpenRecord &o : p->Opens)
    if (o.Agent == agent && o.Controller == controller && o.Attributes == attributes) {
      ++o.OpenCount;
      return EFI_SUCCESS;
    }
  p->Opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreState::Close(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleRecord *h = LiveHandle(handle);
  if (!h || !guid || !LiveHandle(agent) || (controller && !LiveHandle(controller))) return EFI_INVALID_PARAMETER;
  ProtocolRecord *p = FindProtocol(h, *guid);
  if (!p) return EFI_NOT_FOUND;
  size_t before = p->Opens.size();
  p->Opens.erase(std::remove_if(p->Opens.begin(), p->Opens.end(),
                                [&](const OpenRecord &o) { return o.Agent == agent && o.Controller == controller; }),
                 p->Opens.end());
  return p->Opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The live handles carrying guid, in install order of the protocol.
std::vector<HandleRecord *> HandlesByProtocol(DxeCoreState &s, const EFI_GUID &guid) {
  std::vector<std::pair<UINT64, HandleRecord *>> found;
  for (const auto &h : s.Handles)
    if (h->Alive)
      if (ProtocolRecord *p = s.FindProtocol(h.get(), guid)) found.push_back({p->Serial, h.get()});
  std::sort(found.begin(), found.end());
  std::vector<HandleRecord *> out;
  for (auto &f : found) out.push_back(f.second);
  return out;
}

NotifyRegistration *LiveRegistration(DxeCoreState &s, VOID *key) {
  for (const auto &r : s.Registrations)
    if (r.get() == key) return r->Alive ? r.get() : nullptr;
  return nullptr;
}

// The search of LocateHandle and LocateHandleBuffer.
EFI_STATUS Search(DxeCoreState &s, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                  std::vector<EFI_HANDLE> &out) {
  switch (type) {
    case AllHandles:
      for (const auto &h : s.Handles)
        if (h->Alive) out.push_back(h.get());
      break;
    case ByProtocol:
      if (!protocol) return EFI_INVALID_PARAMETER;
      for (HandleRecord *h : HandlesByProtocol(s, *protocol)) out.push_back(h);
      break;
    case ByRegisterNotify: {
      NotifyRegistration *r = LiveRegistration(s, key);
      if (!r) return EFI_INVALID_PARAMETER;
      // One handle per call: the next one installed since the last call.
      while (!r->Fresh.empty()) {
        HandleRecord *h = r->Fresh.front().first;
        r->Fresh.erase(r->Fresh.begin());
        if (h->Alive && s.FindProtocol(h, r->Guid)) {
          out.push_back(h);
          break;
        }
      }
      break;
    }
    default: return EFI_INVALID_PARAMETER;
  }
  return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace quna
