// A simulated network controller for the DXE core: a handle with a device
// path (PciRoot/Pci/MAC) and any subset of the network stack's protocols on
// it, so that every way a driver can learn the controller's MAC address can
// be reached:
//
//   - the simple network protocol, with a mode that reports the address
//     size and the current address, on the controller or on a parent handle
//     whose path is the controller's without the MAC node;
//   - the managed network service binding, whose children carry a managed
//     network protocol answering GetModeData (EFI_NOT_STARTED included);
//   - the VLAN config protocol: Set, Find (a pool array the caller frees)
//     and Remove, with one child handle per VLAN whose device path is the
//     controller's followed by the VLAN node. With keep_vlans the list lives
//     in a non-volatile variable of its own, as a network stack keeps it, so
//     that a controller with the same MAC finds it again at the next boot.
//
// Every call of these protocols is recorded and can be made to fail.
// Everything is installed through the DxeCore's host API; the controller is
// meant to live inside the core's lifetime (declare it after the core).
//
//   DxeCore core;
//   NetworkController nic(core, {.simple_network = SimpleNetworkPlace::OnParent});
//   nic.FailCall("Find", EFI_DEVICE_ERROR);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/network.h"

namespace quna {

// Device-path nodes as bytes, for composing paths in tests.
std::vector<uint8_t> PciRootNode(uint32_t uid = 0);
std::vector<uint8_t> PciNode(uint8_t device, uint8_t function);
std::vector<uint8_t> MacNode(const std::vector<uint8_t> &mac, uint8_t if_type = 1);
std::vector<uint8_t> VlanNode(uint16_t vlan_id);
std::vector<uint8_t> EndNode();
// The nodes, one after another, and the end node.
std::vector<uint8_t> DevicePathOf(const std::vector<std::vector<uint8_t>> &nodes);

enum class SimpleNetworkPlace { None, OnController, OnParent };

struct NetworkControllerOptions {
  std::vector<uint8_t> mac = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  // What the mode reports as the address size; above 32 models a broken
  // driver (CurrentAddress holds 32 bytes).
  uint32_t hw_address_size = 6;
  uint8_t pci_device = 3;
  uint8_t pci_function = 0;
  SimpleNetworkPlace simple_network = SimpleNetworkPlace::OnController;
  bool managed_network = false;
  bool vlan_config = true;
  bool device_path = true;
  // Nodes put between the MAC node and the end node (a VLAN node makes the
  // controller itself a VLAN device).
  std::vector<std::vector<uint8_t>> extra_nodes;
  // Installed verbatim as the controller's device path instead of the one
  // made from the fields above (malformed paths included); the parent then
  // gets none.
  std::vector<uint8_t> raw_device_path;
  // Keep the VLANs configured through the protocol in the variable
  // VlanVariableName(mac) of EfiVlanConfigProtocolGuid (non-volatile), and
  // start with the ones it holds.
  bool keep_vlans = false;
};

// The variable that keeps a controller's VLANs: the MAC address in upper-case
// hex ("525400123456"). Its data is one EFI_VLAN_FIND_DATA per VLAN.
std::u16string VlanVariableName(const std::vector<uint8_t> &mac);

// One call of the controller's protocols.
struct NetworkCall {
  std::string operation;   // "Set", "Find", "Remove", "CreateChild", "DestroyChild", "GetModeData"
  uint16_t vlan_id = 0;    // Set, Remove; Find with a given ID
  uint8_t priority = 0;    // Set
  bool all_vlans = false;  // Find without an ID
  EFI_STATUS status = EFI_SUCCESS;
};

struct ManagedNetworkInstance;

class NetworkController {
 public:
  NetworkController(DxeCore &core, NetworkControllerOptions options = {});
  ~NetworkController();
  NetworkController(const NetworkController &) = delete;
  NetworkController &operator=(const NetworkController &) = delete;

  EFI_HANDLE Controller() const { return controller_; }
  EFI_HANDLE Parent() const { return parent_; }  // null unless the simple network is on the parent
  const std::vector<uint8_t> &PathBytes() const { return path_; }
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig();
  EFI_SIMPLE_NETWORK_MODE &Mode();  // the mode every way of asking reports

  // The VLANs as the service keeps them, in the order they were first set.
  struct Vlan {
    uint16_t id;
    uint8_t priority;
    EFI_HANDLE child;  // carries the controller's path and the VLAN node
  };
  const std::vector<Vlan> &Vlans() const { return vlans_; }
  EFI_HANDLE VlanChild(uint16_t id) const;  // null when not configured
  // Configures a VLAN from host code (not recorded, never failed).
  void AddVlan(uint16_t id, uint8_t priority);
  void RemoveVlan(uint16_t id);

  // Managed network: what GetModeData returns, and whether it fills the
  // mode it is given (a real service fills it also when not started).
  void SetModeDataResult(EFI_STATUS status, bool fills_mode = true);
  size_t LiveManagedChildren() const { return managed_children_.size(); }

  const std::vector<NetworkCall> &Calls() const { return calls_; }
  std::vector<NetworkCall> CallsTo(const std::string &operation) const;
  size_t CallCount(const std::string &operation) const { return CallsTo(operation).size(); }
  void ClearCalls() { calls_.clear(); }
  // Every call of operation from now returns status and does nothing.
  void FailCall(const std::string &operation, EFI_STATUS status) { faults_[operation] = status; }
  // Find succeeds with the count but hands back no array.
  void SetFindReturnsNoEntries(bool on) { find_returns_no_entries_ = on; }
  void ClearFaults();
  // Why the kept VLAN list was not taken (a malformed variable), empty when
  // it was or when there was none; the variable stays as it was until the
  // list changes.
  const std::string &KeptVlansProblem() const { return kept_vlans_problem_; }

  // The protocol thunks' way back to the model.
  struct Internals;

 private:
  EFI_STATUS Record(NetworkCall call, bool *failed);
  EFI_STATUS Set(uint16_t id, uint8_t priority);
  EFI_STATUS Find(uint16_t *id, uint16_t *count, EFI_VLAN_FIND_DATA **entries);
  EFI_STATUS Remove(uint16_t id);
  EFI_STATUS CreateChild(EFI_HANDLE *child);
  EFI_STATUS DestroyChild(EFI_HANDLE child);
  EFI_STATUS GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA *config, EFI_SIMPLE_NETWORK_MODE *mode);
  EFI_HANDLE MakeVlanChild(uint16_t id);
  void DropVlanChild(EFI_HANDLE child);
  void LoadKeptVlans();
  void StoreKeptVlans();

  DxeCore &core_;
  NetworkControllerOptions options_;
  EFI_HANDLE controller_ = nullptr;
  EFI_HANDLE parent_ = nullptr;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> parent_path_;
  std::unique_ptr<Internals> in_;
  std::vector<Vlan> vlans_;
  std::map<EFI_HANDLE, std::vector<uint8_t>> vlan_paths_;
  std::map<EFI_HANDLE, std::unique_ptr<ManagedNetworkInstance>> managed_children_;
  std::vector<NetworkCall> calls_;
  std::map<std::string, EFI_STATUS> faults_;
  bool find_returns_no_entries_ = false;
  EFI_STATUS mode_data_status_ = EFI_SUCCESS;
  bool mode_data_fills_mode_ = true;
  std::string kept_vlans_problem_;
};

}  // namespace quna
