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
//     controller's followed by the VLAN node. With KeepVlans the list lives
//     in a non-volatile variable of its own, as a network stack keeps it, so
//     that a controller with the same MAC finds it again at the next boot.
//
// Every call of these protocols is recorded and can be made to fail.
// Everything is installed through the DxeCore's host API; the controller is
// meant to live inside the core's lifetime (declare it after the core).
//
//   DxeCore core;
//   NetworkController nic(core, {.SimpleNetwork = SimpleNetworkPlace::OnParent});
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
std::vector<uint8_t> PciRootNode(uint32_t Uid = 0);
std::vector<uint8_t> PciNode(uint8_t Device, uint8_t Function);
std::vector<uint8_t> MacNode(const std::vector<uint8_t> &Mac, uint8_t IfType = 1);
std::vector<uint8_t> VlanNode(uint16_t VlanId);
std::vector<uint8_t> EndNode();
// The nodes, one after another, and the end node.
std::vector<uint8_t> DevicePathOf(const std::vector<std::vector<uint8_t>> &Nodes);

enum class SimpleNetworkPlace { None, OnController, OnParent };

struct NetworkControllerOptions {
  std::vector<uint8_t> Mac = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  // What the mode reports as the address size; above 32 models a broken
  // driver (CurrentAddress holds 32 bytes).
  uint32_t HwAddressSize = 6;
  uint8_t PciDevice = 3;
  uint8_t PciFunction = 0;
  SimpleNetworkPlace SimpleNetwork = SimpleNetworkPlace::OnController;
  bool ManagedNetwork = false;
  bool VlanConfig = true;
  bool DevicePath = true;
  // Nodes put between the MAC node and the end node (a VLAN node makes the
  // controller itself a VLAN device).
  std::vector<std::vector<uint8_t>> ExtraNodes;
  // Installed verbatim as the controller's device path instead of the one
  // made from the fields above (malformed paths included); the parent then
  // gets none.
  std::vector<uint8_t> RawDevicePath;
  // Keep the VLANs configured through the protocol in the variable
  // VlanVariableName(Mac) of EfiVlanConfigProtocolGuid (non-volatile), and
  // start with the ones it holds.
  bool KeepVlans = false;
};

// The variable that keeps a controller's VLANs: the MAC address in upper-case
// hex ("525400123456"). Its data is one EFI_VLAN_FIND_DATA per VLAN.
std::u16string VlanVariableName(const std::vector<uint8_t> &Mac);

// One call of the controller's protocols.
struct NetworkCall {
  std::string Operation;  // "Set", "Find", "Remove", "CreateChild", "DestroyChild", "GetModeData"
  uint16_t VlanId = 0;    // Set, Remove; Find with a given ID
  uint8_t Priority = 0;   // Set
  bool AllVlans = false;  // Find without an ID
  EFI_STATUS Status = EFI_SUCCESS;
};

struct ManagedNetworkInstance;

class NetworkController {
 public:
  NetworkController(DxeCore &Core, NetworkControllerOptions Options = {});
  ~NetworkController();
  NetworkController(const NetworkController &) = delete;
  NetworkController &operator=(const NetworkController &) = delete;

  EFI_HANDLE Controller() const { return Controller_; }
  EFI_HANDLE Parent() const { return Parent_; }  // null unless the simple network is on the parent
  const std::vector<uint8_t> &PathBytes() const { return Path_; }
  EFI_VLAN_CONFIG_PROTOCOL *VlanConfig();
  EFI_SIMPLE_NETWORK_MODE &Mode();  // the mode every way of asking reports

  // The VLANs as the service keeps them, in the order they were first set.
  struct Vlan {
    uint16_t Id;
    uint8_t Priority;
    EFI_HANDLE Child;  // carries the controller's path and the VLAN node
  };
  const std::vector<Vlan> &Vlans() const { return Vlans_; }
  EFI_HANDLE VlanChild(uint16_t Id) const;  // null when not configured
  // Configures a VLAN from host code (not recorded, never failed).
  void AddVlan(uint16_t Id, uint8_t Priority);
  void RemoveVlan(uint16_t Id);

  // Managed network: what GetModeData returns, and whether it fills the
  // mode it is given (a real service fills it also when not started).
  void SetModeDataResult(EFI_STATUS Status, bool FillsMode = true);
  size_t LiveManagedChildren() const { return ManagedChildren_.size(); }

  const std::vector<NetworkCall> &Calls() const { return Calls_; }
  std::vector<NetworkCall> CallsTo(const std::string &Operation) const;
  size_t CallCount(const std::string &Operation) const { return CallsTo(Operation).size(); }
  void ClearCalls() { Calls_.clear(); }
  // Every call of Operation from now returns Status and does nothing.
  void FailCall(const std::string &Operation, EFI_STATUS Status) { Faults_[Operation] = Status; }
  // Find succeeds with the count but hands back no array.
  void SetFindReturnsNoEntries(bool On) { FindReturnsNoEntries_ = On; }
  void ClearFaults();
  // Why the kept VLAN list was not taken (a malformed variable), empty when
  // it was or when there was none; the variable stays as it was until the
  // list changes.
  const std::string &KeptVlansProblem() const { return KeptVlansProblem_; }

  // The protocol thunks' way back to the model.
  struct Internals;

 private:
  EFI_STATUS Record(NetworkCall Call, bool *Failed);
  EFI_STATUS Set(uint16_t Id, uint8_t Priority);
  EFI_STATUS Find(uint16_t *Id, uint16_t *Count, EFI_VLAN_FIND_DATA **Entries);
  EFI_STATUS Remove(uint16_t Id);
  EFI_STATUS CreateChild(EFI_HANDLE *Child);
  EFI_STATUS DestroyChild(EFI_HANDLE Child);
  EFI_STATUS GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA *Config, EFI_SIMPLE_NETWORK_MODE *Mode);
  EFI_HANDLE MakeVlanChild(uint16_t Id);
  void DropVlanChild(EFI_HANDLE Child);
  void LoadKeptVlans();
  void StoreKeptVlans();

  DxeCore &Core_;
  NetworkControllerOptions Options_;
  EFI_HANDLE Controller_ = nullptr;
  EFI_HANDLE Parent_ = nullptr;
  std::vector<uint8_t> Path_;
  std::vector<uint8_t> ParentPath_;
  std::unique_ptr<Internals> In_;
  std::vector<Vlan> Vlans_;
  std::map<EFI_HANDLE, std::vector<uint8_t>> VlanPaths_;
  std::map<EFI_HANDLE, std::unique_ptr<ManagedNetworkInstance>> ManagedChildren_;
  std::vector<NetworkCall> Calls_;
  std::map<std::string, EFI_STATUS> Faults_;
  bool FindReturnsNoEntries_ = false;
  EFI_STATUS ModeDataStatus_ = EFI_SUCCESS;
  bool ModeDataFillsMode_ = true;
  std::string KeptVlansProblem_;
};

}  // namespace quna
