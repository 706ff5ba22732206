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
  h->protocols.push_back({*guid, interface, ++install_serial, {}});
  *handle = h;
  // Each registration for this protocol learns of the install, and its event
  // is signalled once per install.
  std::vector<EventRecord *> signal;
  for (auto &r : registrations)
    if (r->alive && GuidEqual(r->guid, *guid)) {
      r->fresh.push_back({h, interface});
      signal.push_back(r->event);
    }
  for (EventRecord *e : signal)
    if (e->alive) Signal(e);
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
  if (!p || p->interface != interface) return EFI_NOT_FOUND;
  std::vector<EFI_HANDLE> drivers;
  for (const OpenRecord &o : p->opens)
    if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
        std::find(drivers.begin(), drivers.end(), o.agent) == drivers.end())
      drivers.push_back(o.agent);
  if (!drivers.empty()) {
    // The handle must outlive the drivers' Stop, whatever they uninstall.
    bool persistent = h->persistent;
    h->persistent = true;
    for (EFI_HANDLE d : drivers) Disconnect(*this, handle, d, nullptr);
    h->persistent = persistent;
    p = FindProtocol(h, *guid);
    if (!p || p->interface != interface) {
      DropIfEmpty(h);
      return EFI_NOT_FOUND;
    }
  }
  for (const OpenRecord &o : p->opens)
    if (o.attributes & kHoldingOpens) {
      if (!drivers.empty()) Connect(*this, handle, nullptr, nullptr, true, 0);
      return EFI_ACCESS_DENIED;
    }
  h->protocols.erase(h->protocols.begin() + (p - h->protocols.data()));
  for (auto &r : registrations) {
    auto &f = r->fresh;
    f.erase(std::remove_if(
                f.begin(), f.end(),
                [&](const std::pair<HandleRecord *, VOID *> &x) { return x.first == h && GuidEqual(r->guid, *guid); }),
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
  for (OpenRecord &o : p->opens) {
    if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      if (o.agent == agent && (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) {
        // The same driver already holds it: the interface, and EFI_ALREADY_STARTED.
        *interface = p->interface;
        return EFI_ALREADY_STARTED;
      }
      if (o.agent != agent) by_driver_other = true;
    }
    if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) exclusive = true;
  }
  if (attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    // A full core would try to disconnect the other holders of an exclusive
    // open; this one refuses.
    if (exclusive || by_driver_other) return EFI_ACCESS_DENIED;
  }
  *interface = p->interface;
  for (OpenRecord &o : p->opens)
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.open_count;
      return EFI_SUCCESS;
    }
  p->opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCoreState::Close(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  HandleRecord *h = LiveHandle(handle);
  if (!h || !guid || !LiveHandle(agent) || (controller && !LiveHandle(controller))) return EFI_INVALID_PARAMETER;
  ProtocolRecord *p = FindProtocol(h, *guid);
  if (!p) return EFI_NOT_FOUND;
  size_t before = p->opens.size();
  p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                [&](const OpenRecord &o) { return o.agent == agent && o.controller == controller; }),
                 p->opens.end());
  return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The live handles carrying guid, in install order of the protocol.
std::vector<HandleRecord *> HandlesByProtocol(DxeCoreState &s, const EFI_GUID &guid) {
  std::vector<std::pair<UINT64, HandleRecord *>> found;
  for (const auto &h : s.handles)
    if (h->alive)
      if (ProtocolRecord *p = s.FindProtocol(h.get(), guid)) found.push_back({p->serial, h.get()});
  std::sort(found.begin(), found.end());
  std::vector<HandleRecord *> out;
  for (auto &f : found) out.push_back(f.second);
  return out;
}

NotifyRegistration *LiveRegistration(DxeCoreState &s, VOID *key) {
  for (const auto &r : s.registrations)
    if (r.get() == key) return r->alive ? r.get() : nullptr;
  return nullptr;
}

// The search of LocateHandle and LocateHandleBuffer.
EFI_STATUS Search(DxeCoreState &s, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                  std::vector<EFI_HANDLE> &out) {
  switch (type) {
    case AllHandles:
      for (const auto &h : s.handles)
        if (h->alive) out.push_back(h.get());
      break;
    case ByProtocol:
      if (!protocol) return EFI_INVALID_PARAMETER;
      for (HandleRecord *h : HandlesByProtocol(s, *protocol)) out.push_back(h);
      break;
    case ByRegisterNotify: {
      NotifyRegistration *r = LiveRegistration(s, key);
      if (!r) return EFI_INVALID_PARAMETER;
      // One handle per call: the next one installed since the last call.
      while (!r->fresh.empty()) {
        HandleRecord *h = r->fresh.front().first;
        r->fresh.erase(r->fresh.begin());
        if (h->alive && s.FindProtocol(h, r->guid)) {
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
