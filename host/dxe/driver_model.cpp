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

std::vector<EFI_DRIVER_BINDING_PROTOCOL *> BindingsByVersion(DxeCoreState &s) {
  std::vector<std::pair<HandleRecord *, EFI_DRIVER_BINDING_PROTOCOL *>> all;
  for (HandleRecord *h : HandlesByProtocol(s, EfiDriverBindingProtocolGuid))
    all.push_back(
        {h, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(s.FindProtocol(h, EfiDriverBindingProtocolGuid)->interface)});
  std::stable_sort(all.begin(), all.end(),
                   [](const auto &a, const auto &b) { return a.second->Version > b.second->Version; });
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> out;
  for (auto &a : all) out.push_back(a.second);
  return out;
}

bool BindingStillInstalled(DxeCoreState &s, EFI_DRIVER_BINDING_PROTOCOL *b) {
  for (HandleRecord *h : HandlesByProtocol(s, EfiDriverBindingProtocolGuid))
    if (s.FindProtocol(h, EfiDriverBindingProtocolGuid)->interface == b) return true;
  return false;
}

// The children of controller: the controllers of its protocols' by-child opens
// (by agent, or by any agent when agent is null), in open order.
std::vector<EFI_HANDLE> Children(DxeCoreState &s, HandleRecord *controller, EFI_HANDLE agent) {
  std::vector<EFI_HANDLE> out;
  for (const ProtocolRecord &p : controller->protocols)
    for (const OpenRecord &o : p.opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!agent || o.agent == agent) &&
          s.LiveHandle(o.controller) && std::find(out.begin(), out.end(), o.controller) == out.end())
        out.push_back(o.controller);
  return out;
}

}  // namespace

EFI_STATUS Connect(DxeCoreState &s, EFI_HANDLE controller, EFI_HANDLE *driver_image_handle,
                   EFI_DEVICE_PATH_PROTOCOL *remaining, bool recursive, int depth) {
  if (!s.LiveHandle(controller)) return EFI_INVALID_PARAMETER;
  if (depth > kMaxConnectDepth) {
    s.Violation("ConnectController recursion deeper than " + std::to_string(kMaxConnectDepth) + " controllers");
    return EFI_DEVICE_ERROR;
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> tried;
  bool started = false;
  for (;;) {
    // The candidates, rebuilt after each Start (a Start may install drivers):
    // the given driver images first, in their order, then every binding by
    // Version, highest first.
    std::vector<EFI_DRIVER_BINDING_PROTOCOL *> order;
    std::vector<EFI_DRIVER_BINDING_PROTOCOL *> all = BindingsByVersion(s);
    if (driver_image_handle)
      for (EFI_HANDLE *d = driver_image_handle; *d; ++d)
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
      if (b->Supported(b, controller, remaining) != EFI_SUCCESS) continue;
      if (!BindingStillInstalled(s, b)) continue;
      if (b->Start(b, controller, remaining) == EFI_SUCCESS) started = true;
      any = true;
      break;
    }
    if (!any) break;
    if (!s.LiveHandle(controller)) return started ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (recursive)
    if (HandleRecord *c = s.LiveHandle(controller))
      for (EFI_HANDLE child : Children(s, c, nullptr)) Connect(s, child, nullptr, nullptr, true, depth + 1);
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Disconnect(DxeCoreState &s, EFI_HANDLE controller, EFI_HANDLE driver_image_handle, EFI_HANDLE child_handle) {
  HandleRecord *c = s.LiveHandle(controller);
  if (!c) return EFI_INVALID_PARAMETER;
  if (child_handle && !s.LiveHandle(child_handle)) return EFI_INVALID_PARAMETER;
  if (driver_image_handle && !s.LiveHandle(driver_image_handle)) return EFI_INVALID_PARAMETER;
  // The drivers that manage the controller: the agents of its by-driver opens.
  std::vector<EFI_HANDLE> drivers;
  for (const ProtocolRecord &p : c->protocols)
    for (const OpenRecord &o : p.opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (!driver_image_handle || o.agent == driver_image_handle) &&
          std::find(drivers.begin(), drivers.end(), o.agent) == drivers.end())
        drivers.push_back(o.agent);
  bool failed = false;
  for (EFI_HANDLE agent : drivers) {
    c = s.LiveHandle(controller);
    if (!c) break;
    HandleRecord *a = s.LiveHandle(agent);
    ProtocolRecord *bp = a ? s.FindProtocol(a, EfiDriverBindingProtocolGuid) : nullptr;
    if (!bp) {
      failed = true;
      continue;
    }
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(bp->interface);
    std::vector<EFI_HANDLE> children = Children(s, c, agent);
    bool child_valid = child_handle && std::find(children.begin(), children.end(), child_handle) != children.end();
    if (child_handle && !child_valid) continue;
    EFI_STATUS st = EFI_SUCCESS;
    size_t to_stop = 0;
    // The children first, then the controller itself with no children.
    if (!children.empty()) {
      if (child_handle) {
        to_stop = 1;
        st = binding->Stop(binding, controller, 1, &child_handle);
      } else {
        to_stop = children.size();
        st = binding->Stop(binding, controller, children.size(), children.data());
      }
    }
    if (st == EFI_SUCCESS && (!child_handle || children.size() == to_stop))
      st = binding->Stop(binding, controller, 0, nullptr);
    if (EFI_ERROR(st)) failed = true;
  }
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS ConnectFromHost(DxeCoreState &s, EFI_HANDLE controller, bool recursive) {
  return Connect(s, controller, nullptr, nullptr, recursive, 0);
}

}  // namespace quna
