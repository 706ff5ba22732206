// The driver model: ConnectController tries the driver bindings in their
// order and DisconnectController stops the drivers that manage a controller,
// its children first.
#include <algorithm>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// Deeper than any controller tree of the platform: a driver that makes a
// child of each child it is given would recurse for ever.
constexpr int kMaxConnectDepth = 64;

std::vector<EFI_DRIVER_BINDING_PROTOCOL *> BindingsByVersion(DxeCoreState &S) {
  std::vector<std::pair<HandleRecord *, EFI_DRIVER_BINDING_PROTOCOL *>> all;
  for (HandleRecord *h : HandlesByProtocol(S, EfiDriverBindingProtocolGuid))
    all.push_back(
        {h, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(S.FindProtocol(h, EfiDriverBindingProtocolGuid)->Interface)});
  std::stable_sort(all.begin(), all.end(),
                   [](const auto &a, const auto &b) { return a.second->Version > b.second->Version; });
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> out;
  for (auto &a : all) out.push_back(a.second);
  return out;
}

bool BindingStillInstalled(DxeCoreState &S, EFI_DRIVER_BINDING_PROTOCOL *B) {
  for (HandleRecord *h : HandlesByProtocol(S, EfiDriverBindingProtocolGuid))
    if (S.FindProtocol(h, EfiDriverBindingProtocolGuid)->Interface == B) return true;
  return false;
}

// The children of Controller: the controllers of its protocols' by-child opens
// (by Agent, or by any agent when Agent is null), in open order.
std::vector<EFI_HANDLE> Children(DxeCoreState &S, HandleRecord *Controller, EFI_HANDLE Agent) {
  std::vector<EFI_HANDLE> out;
  for (const ProtocolRecord &p : Controller->Protocols)
    for (const OpenRecord &o : p.Opens)
      if ((o.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!Agent || o.Agent == Agent) &&
          S.LiveHandle(o.Controller) && std::find(out.begin(), out.end(), o.Controller) == out.end())
        out.push_back(o.Controller);
  return out;
}

}  // namespace

EFI_STATUS Connect(DxeCoreState &S, EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                   EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive, int Depth) {
  if (!S.LiveHandle(Controller)) return EFI_INVALID_PARAMETER;
  if (Depth > kMaxConnectDepth) {
    S.Violation("ConnectController recursion deeper than " + std::to_string(kMaxConnectDepth) + " controllers");
    return EFI_DEVICE_ERROR;
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> tried;
  bool started = false;
  for (;;) {
    // The candidates, rebuilt after each Start (a Start may install drivers):
    // the given driver images first, in their order, then every binding by
    // Version, highest first.
    std::vector<EFI_DRIVER_BINDING_PROTOCOL *> order;
    std::vector<EFI_DRIVER_BINDING_PROTOCOL *> all = BindingsByVersion(S);
    if (DriverImageHandle)
      for (EFI_HANDLE *d = DriverImageHandle; *d; ++d)
        for (EFI_DRIVER_BINDING_PROTOCOL *b : all)
          if ((b->ImageHandle == *d || b->DriverBindingHandle == *d) &&
              std::find(order.begin(), order.end(), b) == order.end())
            order.push_back(b);
    for (EFI_DRIVER_BINDING_PROTOCOL *b : all)
      if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
    bool any = false;
    for (EFI_DRIVER_BINDING_PROTOCOL *b : order) {
      if (std::find(tried.begin(), tried.end(), b) != tried.end()) continue;
      tried.push_back(b);
      if (b->Supported(b, Controller, Remaining) != EFI_SUCCESS) continue;
      if (!BindingStillInstalled(S, b)) continue;
      if (b->Start(b, Controller, Remaining) == EFI_SUCCESS) started = true;
      any = true;
      break;
    }
    if (!any) break;
    if (!S.LiveHandle(Controller)) return started ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (Recursive)
    if (HandleRecord *c = S.LiveHandle(Controller))
      for (EFI_HANDLE child : Children(S, c, nullptr)) Connect(S, child, nullptr, nullptr, true, Depth + 1);
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Disconnect(DxeCoreState &S, EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  HandleRecord *c = S.LiveHandle(Controller);
  if (!c) return EFI_INVALID_PARAMETER;
  if (ChildHandle && !S.LiveHandle(ChildHandle)) return EFI_INVALID_PARAMETER;
  if (DriverImageHandle && !S.LiveHandle(DriverImageHandle)) return EFI_INVALID_PARAMETER;
  // The drivers that manage the controller: the agents of its by-driver opens.
  std::vector<EFI_HANDLE> drivers;
  for (const ProtocolRecord &p : c->Protocols)
    for (const OpenRecord &o : p.Opens)
      if ((o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (!DriverImageHandle || o.Agent == DriverImageHandle) &&
          std::find(drivers.begin(), drivers.end(), o.Agent) == drivers.end())
        drivers.push_back(o.Agent);
  bool failed = false;
  for (EFI_HANDLE agent : drivers) {
    c = S.LiveHandle(Controller);
    if (!c) break;
    HandleRecord *a = S.LiveHandle(agent);
    ProtocolRecord *bp = a ? S.FindProtocol(a, EfiDriverBindingProtocolGuid) : nullptr;
    if (!bp) {
      failed = true;
      continue;
    }
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(bp->Interface);
    std::vector<EFI_HANDLE> children = Children(S, c, agent);
    bool child_valid = ChildHandle && std::find(children.begin(), children.end(), ChildHandle) != children.end();
    if (ChildHandle && !child_valid) continue;
    EFI_STATUS st = EFI_SUCCESS;
    size_t to_stop = 0;
    // The children first, then the controller itself with no children.
    if (!children.empty()) {
      if (ChildHandle) {
        to_stop = 1;
        st = binding->Stop(binding, Controller, 1, &ChildHandle);
      } else {
        to_stop = children.size();
        st = binding->Stop(binding, Controller, children.size(), children.data());
      }
    }
    if (st == EFI_SUCCESS && (!ChildHandle || children.size() == to_stop))
      st = binding->Stop(binding, Controller, 0, nullptr);
    if (EFI_ERROR(st)) failed = true;
  }
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS ConnectFromHost(DxeCoreState &S, EFI_HANDLE Controller, bool Recursive) {
  return Connect(S, Controller, nullptr, nullptr, Recursive, 0);
}

}  // namespace quna
