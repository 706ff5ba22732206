/*
 * Models a network controller for drivers running on the DxeCore: it builds device paths, installs
 * the protocols its options ask for, and answers their VLAN and service binding calls. A driver's
 * call enters a static function in Internals, which finds the owning controller and passes the
 * call to the method of the same name. That method logs the call through Record, stops there if a
 * fault is injected, and otherwise does the work and corrects the logged status. The VLAN list is
 * the shared state: Set and Remove change it and write it to a variable, from which a later
 * controller with the same MAC can start.
 */
#include "host/devices/network_controller.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace quna {

namespace {

// The length counts the four header bytes too and is stored low byte first: 8 data bytes give 12,
// written as 0x0C, 0x00.
std::vector<uint8_t> Node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t> &data) {
  size_t length = 4 + data.size();
  std::vector<uint8_t> bytes = {type, sub_type, (uint8_t)length, (uint8_t)(length >> 8)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// The functions of the simple network protocol that nothing here serves.
template <typename... Arguments>
EFI_STATUS EFIAPI Unsupported(Arguments...) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::vector<uint8_t> PciRootNode(uint32_t uid) {
  uint32_t hid = EISA_PNP_ID(0x0A03);
  return Node(ACPI_DEVICE_PATH, ACPI_DP,
              {(uint8_t)hid, (uint8_t)(hid >> 8), (uint8_t)(hid >> 16), (uint8_t)(hid >> 24), (uint8_t)uid,
               (uint8_t)(uid >> 8), (uint8_t)(uid >> 16), (uint8_t)(uid >> 24)});
}

// The function byte comes before the device byte in the node, the reverse of the parameter order.
std::vector<uint8_t> PciNode(uint8_t device, uint8_t function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

// The address field is always 32 bytes, padded with zeros or cut to fit, and the interface type
// follows at offset 32. The node is therefore 37 bytes long whatever the length of mac.
std::vector<uint8_t> MacNode(const std::vector<uint8_t> &mac, uint8_t if_type) {
  std::vector<uint8_t> data(33, 0);
  std::copy_n(mac.begin(), std::min<size_t>(mac.size(), 32), data.begin());
  data[32] = if_type;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, data);
}

std::vector<uint8_t> VlanNode(uint16_t vlan_id) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {(uint8_t)vlan_id, (uint8_t)(vlan_id >> 8)});
}

std::vector<uint8_t> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// The nodes must not include an end node, since one is appended here; an empty list gives a path
// of just the end node.
std::vector<uint8_t> DevicePathOf(const std::vector<std::vector<uint8_t>> &nodes) {
  std::vector<uint8_t> path;
  for (const auto &n : nodes) path.insert(path.end(), n.begin(), n.end());
  std::vector<uint8_t> end = EndNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

// The protocol must stay the first member: GetModeData gets only the protocol pointer and casts it
// to this record to reach the owner.
struct ManagedNetworkInstance {
  EFI_MANAGED_NETWORK_PROTOCOL protocol;
  NetworkController *owner;
  EFI_HANDLE handle;
};

// Each protocol instance sits first in a record that leads back to its
// controller.
struct NetworkController::Internals {
  struct {
    EFI_SIMPLE_NETWORK_PROTOCOL protocol;
  } snp;
  // The installed simple network protocol points straight at this structure, so it has to live as
  // long as that protocol is installed.
  EFI_SIMPLE_NETWORK_MODE mode;
  struct {
    EFI_SERVICE_BINDING_PROTOCOL protocol;
    NetworkController *owner;
  } binding;
  struct {
    EFI_VLAN_CONFIG_PROTOCOL protocol;
    NetworkController *owner;
  } vlan;

  // The cast works because protocol is the first member of the record, so both have the same
  // address. A member placed before it would make owner read from the wrong place.
  static NetworkController *VlanOwner(EFI_VLAN_CONFIG_PROTOCOL *instance) {
    return reinterpret_cast<decltype(vlan) *>(instance)->owner;
  }
  static NetworkController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *instance) {
    return reinterpret_cast<decltype(binding) *>(instance)->owner;
  }

  // Protocol tables hold plain function pointers with the EFIAPI calling convention, which a
  // member function can't fill; hence these static functions that only find the owner and forward.
  static EFI_STATUS EFIAPI Set(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority) {
    return VlanOwner(This)->Set(VlanId, Priority);
  }
  static EFI_STATUS EFIAPI Find(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                EFI_VLAN_FIND_DATA **Entries) {
    return VlanOwner(This)->Find(VlanId, NumberOfVlan, Entries);
  }
  static EFI_STATUS EFIAPI Remove(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId) {
    return VlanOwner(This)->Remove(VlanId);
  }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    return BindingOwner(This)->CreateChild(Child);
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    return BindingOwner(This)->DestroyChild(Child);
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    return reinterpret_cast<ManagedNetworkInstance *>(This)->owner->GetModeData(Config, Mode);
  }
};

NetworkController::NetworkController(DxeCore &core, NetworkControllerOptions options)
    : core_(core), options_(std::move(options)), in_(std::make_unique<Internals>()) {
  Internals &i = *in_;
  std::memset(&i.mode, 0, sizeof(i.mode));
  i.mode.State = EfiSimpleNetworkInitialized;
  // The reported address size is an option of its own and isn't derived from the length of mac, so
  // the two can differ.
  i.mode.HwAddressSize = options_.hw_address_size;
  i.mode.MediaHeaderSize = 14;
  i.mode.MaxPacketSize = 1500;
  i.mode.IfType = 1;
  i.mode.MediaPresentSupported = TRUE;
  i.mode.MediaPresent = TRUE;
  // At most 32 bytes are copied, the size of the address field; the bytes after a shorter MAC stay
  // zero from the memset above.
  std::copy_n(options_.mac.begin(), std::min<size_t>(options_.mac.size(), 32), i.mode.CurrentAddress.Addr);
  std::copy_n(options_.mac.begin(), std::min<size_t>(options_.mac.size(), 32), i.mode.PermanentAddress.Addr);
  // Only as many bytes as the MAC has are set: a 6-byte MAC gives six 0xFF bytes followed by
  // zeros.
  std::memset(i.mode.BroadcastAddress.Addr, 0xFF, std::min<size_t>(options_.mac.size(), 32));

  EFI_SIMPLE_NETWORK_PROTOCOL &snp = i.snp.protocol;
  snp = {};
  snp.Revision = 0x00010000;
  snp.Start = Unsupported;
  snp.Stop = Unsupported;
  snp.Initialize = Unsupported;
  snp.Reset = Unsupported;
  snp.Shutdown = Unsupported;
  snp.ReceiveFilters = Unsupported;
  snp.StationAddress = Unsupported;
  snp.Statistics = Unsupported;
  snp.MCastIpToMac = Unsupported;
  snp.NvData = Unsupported;
  snp.GetStatus = Unsupported;
  snp.Transmit = Unsupported;
  snp.Receive = Unsupported;
  snp.Mode = &i.mode;
  i.binding.protocol = {Internals::CreateChild, Internals::DestroyChild};
  i.binding.owner = this;
  i.vlan.protocol = {Internals::Set, Internals::Find, Internals::Remove};
  i.vlan.owner = this;

  std::vector<std::vector<uint8_t>> nodes = {PciRootNode(), PciNode(options_.pci_device, options_.pci_function)};
  // Taken before the MAC node is added, so the parent's path ends at the PCI node and is a prefix
  // of the path built for the controller.
  parent_path_ = DevicePathOf(nodes);
  nodes.push_back(MacNode(options_.mac));
  for (const auto &n : options_.extra_nodes) nodes.push_back(n);
  // A raw path replaces the built one completely, extra nodes included, and is used byte for byte
  // without adding an end node.
  path_ = options_.raw_device_path.empty() ? DevicePathOf(nodes) : options_.raw_device_path;

  controller_ = core_.CreateHandle("nic");
  // The core is given the address of the vector's buffer, not a copy made here, so path_ must not
  // be resized or reassigned while the protocol is installed. The same holds for parent_path_.
  if (options_.device_path) core_.InstallProtocol(&controller_, EfiDevicePathProtocolGuid, path_.data());
  if (options_.simple_network == SimpleNetworkPlace::OnController)
    core_.InstallProtocol(&controller_, EfiSimpleNetworkProtocolGuid, &i.snp.protocol);
  if (options_.simple_network == SimpleNetworkPlace::OnParent) {
    parent_ = core_.CreateHandle("nic-parent");
    // With a raw controller path the parent gets no device path at all, only the simple network
    // protocol.
    if (options_.raw_device_path.empty())
      core_.InstallProtocol(&parent_, EfiDevicePathProtocolGuid, parent_path_.data());
    core_.InstallProtocol(&parent_, EfiSimpleNetworkProtocolGuid, &i.snp.protocol);
  }
  if (options_.managed_network)
    core_.InstallProtocol(&controller_, EfiManagedNetworkServiceBindingProtocolGuid, &i.binding.protocol);
  if (options_.vlan_config) core_.InstallProtocol(&controller_, EfiVlanConfigProtocolGuid, &i.vlan.protocol);
  // Must come after path_ is set, because adding a VLAN derives the child's device path from it.
  if (options_.keep_vlans) LoadKeptVlans();
}

// Two uppercase digits per byte without separators: the bytes 0x52, 0x0A give "520A". Loading and
// storing both use this name, so changing the format would lose lists already kept.
std::u16string VlanVariableName(const std::vector<uint8_t> &mac) {
  std::u16string name;
  for (uint8_t b : mac) {
    name.push_back(u"0123456789ABCDEF"[b >> 4]);
    name.push_back(u"0123456789ABCDEF"[b & 0xF]);
  }
  return name;
}

// A malformed list is not taken in part: the controller starts without VLANs
// and says why, and the variable is only replaced once the user changes the list.
void NetworkController::LoadKeptVlans() {
  std::vector<UINT8> data;
  // A missing variable is the normal first start: no VLANs and no problem text.
  if (!core_.GetVariable(VlanVariableName(options_.mac).c_str(), EfiVlanConfigProtocolGuid, &data)) return;
  // With 4-byte entries, 10 bytes leave a remainder of 2 and are refused. An empty value passes
  // and yields no VLANs.
  if (data.size() % sizeof(EFI_VLAN_FIND_DATA) != 0) {
    kept_vlans_problem_ = "the kept VLAN list has " + std::to_string(data.size()) + " bytes, not a multiple of " +
                          std::to_string(sizeof(EFI_VLAN_FIND_DATA));
    return;
  }
  std::vector<EFI_VLAN_FIND_DATA> kept(data.size() / sizeof(EFI_VLAN_FIND_DATA));
  if (!data.empty()) std::memcpy(kept.data(), data.data(), data.size());
  // The whole list is checked before the first VLAN is added, so a bad last entry can't leave the
  // earlier ones in place.
  for (const EFI_VLAN_FIND_DATA &v : kept)
    if (v.VlanId > VLAN_ID_MAX || v.Priority > VLAN_PRIORITY_MAX) {
      kept_vlans_problem_ = "the kept VLAN list holds VLAN " + std::to_string(v.VlanId) + " with priority " +
                            std::to_string(v.Priority) + ", outside the ranges";
      return;
    }
  // AddVlan is used rather than Set, so loading records no call and writes nothing back. If an id
  // occurs twice, the later priority wins.
  for (const EFI_VLAN_FIND_DATA &v : kept) AddVlan(v.VlanId, v.Priority);
}

void NetworkController::StoreKeptVlans() {
  if (!options_.keep_vlans) return;
  // Entries are packed in list order: two VLANs take 8 bytes, with the second at offset 4. An
  // empty list gives empty data.
  std::vector<UINT8> data(vlans_.size() * sizeof(EFI_VLAN_FIND_DATA), 0);
  // Field by field, so that the padding byte is always zero.
  for (size_t i = 0; i < vlans_.size(); ++i) {
    UINT8 *entry = data.data() + i * sizeof(EFI_VLAN_FIND_DATA);
    std::memcpy(entry + offsetof(EFI_VLAN_FIND_DATA, VlanId), &vlans_[i].id, sizeof(UINT16));
    entry[offsetof(EFI_VLAN_FIND_DATA, Priority)] = vlans_[i].priority;
  }
  // No VLAN left: the variable goes (an empty write deletes it).
  core_.SetVariable(VlanVariableName(options_.mac).c_str(), EfiVlanConfigProtocolGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
  kept_vlans_problem_.clear();
}

// Takes back every interface it installed, so that the core never reaches
// into a model that is gone. A protocol that a driver still holds cannot be
// uninstalled: a test must let go of the controller first.
NetworkController::~NetworkController() {
  Internals &i = *in_;
  bool stuck = false;
  // Uninstalls an interface only if the core still finds this very pointer on the handle. That
  // lets the calls below name every possible place without checking which options were set, and
  // skips a parent that was never created.
  auto take = [&](EFI_HANDLE handle, const EFI_GUID &guid, VOID *interface) {
    if (handle != nullptr && core_.FindProtocol(handle, guid) == interface)
      stuck |= EFI_ERROR(core_.UninstallProtocol(handle, guid, interface));
  };
  // DropVlanChild changes vlan_paths_, not vlans_, so this loop's iteration stays valid.
  for (const Vlan &v : vlans_) DropVlanChild(v.child);
  for (auto &child : managed_children_) take(child.first, EfiManagedNetworkProtocolGuid, &child.second->protocol);
  take(controller_, EfiVlanConfigProtocolGuid, &i.vlan.protocol);
  take(controller_, EfiManagedNetworkServiceBindingProtocolGuid, &i.binding.protocol);
  take(controller_, EfiSimpleNetworkProtocolGuid, &i.snp.protocol);
  take(controller_, EfiDevicePathProtocolGuid, path_.data());
  take(parent_, EfiSimpleNetworkProtocolGuid, &i.snp.protocol);
  take(parent_, EfiDevicePathProtocolGuid, parent_path_.data());
  if (stuck) {
    fprintf(stderr, "NetworkController: destroyed while a driver still holds it; its interfaces stay allocated\n");
    // The core may still call through them.
    in_.release();
    // Moving a vector hands over its buffer, so the bytes stay at the address the core was given.
    // The new vector is deliberately never deleted.
    new std::vector<uint8_t>(std::move(path_));
    new std::vector<uint8_t>(std::move(parent_path_));
    for (auto &child : managed_children_) child.second.release();
  }
}

EFI_VLAN_CONFIG_PROTOCOL *NetworkController::VlanConfig() { return &in_->vlan.protocol; }
// Returns the live structure, so a change made through this reference is what drivers see at their
// next read of the mode.
EFI_SIMPLE_NETWORK_MODE &NetworkController::Mode() { return in_->mode; }

// Null means either that the VLAN doesn't exist or that it has no child handle, as when the
// controller offers no device path.
EFI_HANDLE NetworkController::VlanChild(uint16_t id) const {
  for (const Vlan &v : vlans_)
    if (v.id == id) return v.child;
  return nullptr;
}

// An existing id only gets the new priority and keeps its child handle and place in the list.
// Nothing is stored here; Set does that afterwards.
void NetworkController::AddVlan(uint16_t id, uint8_t priority) {
  for (Vlan &v : vlans_)
    if (v.id == id) {
      v.priority = priority;
      return;
    }
  vlans_.push_back({id, priority, MakeVlanChild(id)});
}

// An unknown id is ignored. As with AddVlan, the kept variable isn't touched; Remove stores the
// list itself.
void NetworkController::RemoveVlan(uint16_t id) {
  auto it = std::find_if(vlans_.begin(), vlans_.end(), [id](const Vlan &v) { return v.id == id; });
  if (it == vlans_.end()) return;
  DropVlanChild(it->child);
  vlans_.erase(it);
}

// Both settings apply to GetModeData calls that no injected fault answers, and ClearFaults doesn't
// reset them.
void NetworkController::SetModeDataResult(EFI_STATUS status, bool fills_mode) {
  mode_data_status_ = status;
  mode_data_fills_mode_ = fills_mode;
}

std::vector<NetworkCall> NetworkController::CallsTo(const std::string &operation) const {
  std::vector<NetworkCall> found;
  for (const NetworkCall &c : calls_)
    if (c.operation == operation) found.push_back(c);
  return found;
}

void NetworkController::ClearFaults() {
  faults_.clear();
  find_returns_no_entries_ = false;
}

// Records the call; *failed tells whether an injected fault answers it.
EFI_STATUS NetworkController::Record(NetworkCall call, bool *failed) {
  // A fault isn't used up by a call: it answers each call of that operation until it is taken out
  // of the table.
  auto fault = faults_.find(call.operation);
  *failed = fault != faults_.end();
  // Success is only provisional when no fault applies. The caller must write its real result to
  // calls_.back() before returning, or the log would show a success that didn't happen.
  call.status = *failed ? fault->second : EFI_SUCCESS;
  calls_.push_back(call);
  return call.status;
}

EFI_STATUS NetworkController::Set(uint16_t id, uint8_t priority) {
  bool failed;
  EFI_STATUS status = Record({"Set", id, priority}, &failed);
  // An injected fault returns before any work, so the VLAN list and the kept variable stay as they
  // were.
  if (failed) return status;
  if (id > VLAN_ID_MAX || priority > VLAN_PRIORITY_MAX) {
    status = EFI_INVALID_PARAMETER;
  } else {
    AddVlan(id, priority);
    StoreKeptVlans();
  }
  calls_.back().status = status;
  return status;
}

EFI_STATUS NetworkController::Find(uint16_t *id, uint16_t *count, EFI_VLAN_FIND_DATA **entries) {
  bool failed;
  // A null id is logged as 0 with the last field true, which keeps a request for all VLANs
  // distinct from one for VLAN 0.
  EFI_STATUS status = Record({"Find", id != nullptr ? *id : (uint16_t)0, 0, id == nullptr}, &failed);
  if (failed) return status;
  std::vector<EFI_VLAN_FIND_DATA> found;
  if (count == nullptr || entries == nullptr || (id != nullptr && *id > VLAN_ID_MAX)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // A null id selects all VLANs, in the order they were added; otherwise at most one matches,
    // because AddVlan keeps ids unique.
    for (const Vlan &v : vlans_)
      if (id == nullptr || v.id == *id) found.push_back({v.id, v.priority});
    if (found.empty()) {
      status = EFI_NOT_FOUND;
    } else {
      *count = (uint16_t)found.size();
      *entries = nullptr;
      // With this switch set, the caller gets success and a non-zero count but a null array.
      if (!find_returns_no_entries_) {
        *entries = static_cast<EFI_VLAN_FIND_DATA *>(core_.HostAllocatePool(found.size() * sizeof(found[0])));
        std::copy(found.begin(), found.end(), *entries);
      }
    }
  }
  calls_.back().status = status;
  return status;
}

EFI_STATUS NetworkController::Remove(uint16_t id) {
  bool failed;
  EFI_STATUS status = Record({"Remove", id}, &failed);
  if (failed) return status;
  bool known = std::any_of(vlans_.begin(), vlans_.end(), [id](const Vlan &v) { return v.id == id; });
  // The range is tested first, so an id above the maximum answers EFI_INVALID_PARAMETER rather
  // than EFI_NOT_FOUND.
  if (id > VLAN_ID_MAX) status = EFI_INVALID_PARAMETER;
  else if (!known) status = EFI_NOT_FOUND;
  else RemoveVlan(id), StoreKeptVlans();
  calls_.back().status = status;
  return status;
}

EFI_STATUS NetworkController::CreateChild(EFI_HANDLE *child) {
  bool failed;
  EFI_STATUS status = Record({"CreateChild"}, &failed);
  if (failed) return status;
  if (child == nullptr) {
    calls_.back().status = EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;
  }
  // Allocated on its own because the core keeps the protocol's address: moving the pointer into
  // the map later doesn't move the record.
  auto instance = std::make_unique<ManagedNetworkInstance>();
  instance->protocol = {};
  instance->protocol.GetModeData = Internals::GetModeData;
  instance->owner = this;
  // Works on a copy so that the caller's handle is written only on success. A null handle makes
  // the core create a new one; otherwise the protocol is added to the given handle.
  EFI_HANDLE handle = *child;
  status = core_.InstallProtocol(&handle, EfiManagedNetworkProtocolGuid, &instance->protocol);
  if (!EFI_ERROR(status)) {
    instance->handle = handle;
    managed_children_[handle] = std::move(instance);
    *child = handle;
  }
  calls_.back().status = status;
  return status;
}

EFI_STATUS NetworkController::DestroyChild(EFI_HANDLE child) {
  bool failed;
  EFI_STATUS status = Record({"DestroyChild"}, &failed);
  if (failed) return status;
  auto it = managed_children_.find(child);
  if (it == managed_children_.end()) {
    // Only handles made by CreateChild and not yet destroyed are known here; others are refused
    // without asking the core.
    status = EFI_INVALID_PARAMETER;
  } else {
    status = core_.UninstallProtocol(child, EfiManagedNetworkProtocolGuid, &it->second->protocol);
    // If the core refuses to uninstall, the record stays in the map, so its protocol remains valid
    // and the call can be repeated.
    if (!EFI_ERROR(status)) managed_children_.erase(it);
  }
  calls_.back().status = status;
  return status;
}

EFI_STATUS NetworkController::GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA *config, EFI_SIMPLE_NETWORK_MODE *mode) {
  bool failed;
  EFI_STATUS status = Record({"GetModeData"}, &failed);
  if (failed) return status;
  // The outputs are filled even when the configured status is an error. Either pointer may be
  // null, and config is only ever zeroed.
  if (config != nullptr) std::memset(config, 0, sizeof(*config));
  if (mode != nullptr && mode_data_fills_mode_) *mode = in_->mode;
  calls_.back().status = mode_data_status_;
  return mode_data_status_;
}

// For VLAN 5, the controller's path loses its last 4 bytes and gains a 6-byte VLAN node and a new
// end node, ending up 6 bytes longer. A null result still leaves the VLAN in the list, only
// without a handle.
EFI_HANDLE NetworkController::MakeVlanChild(uint16_t id) {
  if (!options_.device_path) return nullptr;
  // The controller's path without its end node, the VLAN node, the end.
  std::vector<uint8_t> path(path_.begin(), path_.end() - std::min<size_t>(path_.size(), 4));
  std::vector<uint8_t> tail = VlanNode(id), end = EndNode();
  path.insert(path.end(), tail.begin(), tail.end());
  path.insert(path.end(), end.begin(), end.end());
  EFI_HANDLE child = nullptr;
  if (EFI_ERROR(core_.InstallProtocol(&child, EfiDevicePathProtocolGuid, path.data()))) return nullptr;
  core_.NameHandle(child, ("vlan" + std::to_string(id)).c_str());
  vlan_paths_[child] = std::move(path);  // the vector's buffer moves with it
  return child;
}

void NetworkController::DropVlanChild(EFI_HANDLE child) {
  // A VLAN without a child handle has no entry here, so dropping a null child does nothing.
  auto it = vlan_paths_.find(child);
  if (it == vlan_paths_.end()) return;
  core_.UninstallProtocol(child, EfiDevicePathProtocolGuid, it->second.data());
  vlan_paths_.erase(it);
}

}  // namespace quna
