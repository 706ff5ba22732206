#include "host/devices/network_controller.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace quna {

namespace {

std::vector<uint8_t> Node(uint8_t Type, uint8_t SubType, const std::vector<uint8_t> &Data) {
  size_t Length = 4 + Data.size();
  std::vector<uint8_t> Bytes = {Type, SubType, (uint8_t)Length, (uint8_t)(Length >> 8)};
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}

// The functions of the simple network protocol that nothing here serves.
template <typename... Arguments>
EFI_STATUS EFIAPI Unsupported(Arguments...) {
  return EFI_UNSUPPORTED;
}

}  // namespace

std::vector<uint8_t> PciRootNode(uint32_t Uid) {
  uint32_t Hid = EISA_PNP_ID(0x0A03);
  return Node(ACPI_DEVICE_PATH, ACPI_DP,
              {(uint8_t)Hid, (uint8_t)(Hid >> 8), (uint8_t)(Hid >> 16), (uint8_t)(Hid >> 24), (uint8_t)Uid,
               (uint8_t)(Uid >> 8), (uint8_t)(Uid >> 16), (uint8_t)(Uid >> 24)});
}

std::vector<uint8_t> PciNode(uint8_t Device, uint8_t Function) {
  return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device});
}

std::vector<uint8_t> MacNode(const std::vector<uint8_t> &Mac, uint8_t IfType) {
  std::vector<uint8_t> Data(33, 0);
  std::copy_n(Mac.begin(), std::min<size_t>(Mac.size(), 32), Data.begin());
  Data[32] = IfType;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Data);
}

std::vector<uint8_t> VlanNode(uint16_t VlanId) {
  return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {(uint8_t)VlanId, (uint8_t)(VlanId >> 8)});
}

std::vector<uint8_t> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

std::vector<uint8_t> DevicePathOf(const std::vector<std::vector<uint8_t>> &Nodes) {
  std::vector<uint8_t> Path;
  for (const auto &N : Nodes) Path.insert(Path.end(), N.begin(), N.end());
  std::vector<uint8_t> End = EndNode();
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

struct ManagedNetworkInstance {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  NetworkController *Owner;
  EFI_HANDLE Handle;
};

// Each protocol instance sits first in a record that leads back to its
// controller.
struct NetworkController::Internals {
  struct {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
  } Snp;
  EFI_SIMPLE_NETWORK_MODE Mode;
  struct {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    NetworkController *Owner;
  } Binding;
  struct {
    EFI_VLAN_CONFIG_PROTOCOL Protocol;
    NetworkController *Owner;
  } Vlan;

  static NetworkController *VlanOwner(EFI_VLAN_CONFIG_PROTOCOL *This) {
    return reinterpret_cast<decltype(Vlan) *>(This)->Owner;
  }
  static NetworkController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<decltype(Binding) *>(This)->Owner;
  }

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
    return reinterpret_cast<ManagedNetworkInstance *>(This)->Owner->GetModeData(Config, Mode);
  }
};

NetworkController::NetworkController(DxeCore &Core, NetworkControllerOptions Options)
    : Core_(Core), Options_(std::move(Options)), In_(std::make_unique<Internals>()) {
  Internals &I = *In_;
  std::memset(&I.Mode, 0, sizeof(I.Mode));
  I.Mode.State = EfiSimpleNetworkInitialized;
  I.Mode.HwAddressSize = Options_.HwAddressSize;
  I.Mode.MediaHeaderSize = 14;
  I.Mode.MaxPacketSize = 1500;
  I.Mode.IfType = 1;
  I.Mode.MediaPresentSupported = TRUE;
  I.Mode.MediaPresent = TRUE;
  std::copy_n(Options_.Mac.begin(), std::min<size_t>(Options_.Mac.size(), 32), I.Mode.CurrentAddress.Addr);
  std::copy_n(Options_.Mac.begin(), std::min<size_t>(Options_.Mac.size(), 32), I.Mode.PermanentAddress.Addr);
  std::memset(I.Mode.BroadcastAddress.Addr, 0xFF, std::min<size_t>(Options_.Mac.size(), 32));

  EFI_SIMPLE_NETWORK_PROTOCOL &Snp = I.Snp.Protocol;
  Snp = {};
  Snp.Revision = 0x00010000;
  Snp.Start = Unsupported;
  Snp.Stop = Unsupported;
  Snp.Initialize = Unsupported;
  Snp.Reset = Unsupported;
  Snp.Shutdown = Unsupported;
  Snp.ReceiveFilters = Unsupported;
  Snp.StationAddress = Unsupported;
  Snp.Statistics = Unsupported;
  Snp.MCastIpToMac = Unsupported;
  Snp.NvData = Unsupported;
  Snp.GetStatus = Unsupported;
  Snp.Transmit = Unsupported;
  Snp.Receive = Unsupported;
  Snp.Mode = &I.Mode;
  I.Binding.Protocol = {Internals::CreateChild, Internals::DestroyChild};
  I.Binding.Owner = this;
  I.Vlan.Protocol = {Internals::Set, Internals::Find, Internals::Remove};
  I.Vlan.Owner = this;

  std::vector<std::vector<uint8_t>> Nodes = {PciRootNode(), PciNode(Options_.PciDevice, Options_.PciFunction)};
  ParentPath_ = DevicePathOf(Nodes);
  Nodes.push_back(MacNode(Options_.Mac));
  for (const auto &N : Options_.ExtraNodes) Nodes.push_back(N);
  Path_ = Options_.RawDevicePath.empty() ? DevicePathOf(Nodes) : Options_.RawDevicePath;

  Controller_ = Core_.CreateHandle("nic");
  if (Options_.DevicePath) Core_.InstallProtocol(&Controller_, EfiDevicePathProtocolGuid, Path_.data());
  if (Options_.SimpleNetwork == SimpleNetworkPlace::OnController)
    Core_.InstallProtocol(&Controller_, EfiSimpleNetworkProtocolGuid, &I.Snp.Protocol);
  if (Options_.SimpleNetwork == SimpleNetworkPlace::OnParent) {
    Parent_ = Core_.CreateHandle("nic-parent");
    if (Options_.RawDevicePath.empty()) Core_.InstallProtocol(&Parent_, EfiDevicePathProtocolGuid, ParentPath_.data());
    Core_.InstallProtocol(&Parent_, EfiSimpleNetworkProtocolGuid, &I.Snp.Protocol);
  }
  if (Options_.ManagedNetwork)
    Core_.InstallProtocol(&Controller_, EfiManagedNetworkServiceBindingProtocolGuid, &I.Binding.Protocol);
  if (Options_.VlanConfig) Core_.InstallProtocol(&Controller_, EfiVlanConfigProtocolGuid, &I.Vlan.Protocol);
  if (Options_.KeepVlans) LoadKeptVlans();
}

std::u16string VlanVariableName(const std::vector<uint8_t> &Mac) {
  std::u16string Name;
  for (uint8_t B : Mac) {
    Name.push_back(u"0123456789ABCDEF"[B >> 4]);
    Name.push_back(u"0123456789ABCDEF"[B & 0xF]);
  }
  return Name;
}

// A malformed list is not taken in part: the controller starts without VLANs
// and says why, and the variable is only replaced once the user changes the list.
void NetworkController::LoadKeptVlans() {
  std::vector<UINT8> Data;
  if (!Core_.GetVariable(VlanVariableName(Options_.Mac).c_str(), EfiVlanConfigProtocolGuid, &Data)) return;
  if (Data.size() % sizeof(EFI_VLAN_FIND_DATA) != 0) {
    KeptVlansProblem_ = "the kept VLAN list has " + std::to_string(Data.size()) + " bytes, not a multiple of " +
                        std::to_string(sizeof(EFI_VLAN_FIND_DATA));
    return;
  }
  std::vector<EFI_VLAN_FIND_DATA> Kept(Data.size() / sizeof(EFI_VLAN_FIND_DATA));
  if (!Data.empty()) std::memcpy(Kept.data(), Data.data(), Data.size());
  for (const EFI_VLAN_FIND_DATA &V : Kept)
    if (V.VlanId > VLAN_ID_MAX || V.Priority > VLAN_PRIORITY_MAX) {
      KeptVlansProblem_ = "the kept VLAN list holds VLAN " + std::to_string(V.VlanId) + " with priority " +
                          std::to_string(V.Priority) + ", outside the ranges";
      return;
    }
  for (const EFI_VLAN_FIND_DATA &V : Kept) AddVlan(V.VlanId, V.Priority);
}

void NetworkController::StoreKeptVlans() {
  if (!Options_.KeepVlans) return;
  std::vector<UINT8> Data(Vlans_.size() * sizeof(EFI_VLAN_FIND_DATA), 0);
  // Field by field, so that the padding byte is always zero.
  for (size_t i = 0; i < Vlans_.size(); ++i) {
    UINT8 *Entry = Data.data() + i * sizeof(EFI_VLAN_FIND_DATA);
    std::memcpy(Entry + offsetof(EFI_VLAN_FIND_DATA, VlanId), &Vlans_[i].Id, sizeof(UINT16));
    Entry[offsetof(EFI_VLAN_FIND_DATA, Priority)] = Vlans_[i].Priority;
  }
  // No VLAN left: the variable goes (an empty write deletes it).
  Core_.SetVariable(VlanVariableName(Options_.Mac).c_str(), EfiVlanConfigProtocolGuid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Data);
  KeptVlansProblem_.clear();
}

// Takes back every interface it installed, so that the core never reaches
// into a model that is gone. A protocol that a driver still holds cannot be
// uninstalled: a test must let go of the controller first.
NetworkController::~NetworkController() {
  Internals &I = *In_;
  bool Stuck = false;
  auto Take = [&](EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
    if (Handle != nullptr && Core_.FindProtocol(Handle, Guid) == Interface)
      Stuck |= EFI_ERROR(Core_.UninstallProtocol(Handle, Guid, Interface));
  };
  for (const Vlan &V : Vlans_) DropVlanChild(V.Child);
  for (auto &Child : ManagedChildren_) Take(Child.first, EfiManagedNetworkProtocolGuid, &Child.second->Protocol);
  Take(Controller_, EfiVlanConfigProtocolGuid, &I.Vlan.Protocol);
  Take(Controller_, EfiManagedNetworkServiceBindingProtocolGuid, &I.Binding.Protocol);
  Take(Controller_, EfiSimpleNetworkProtocolGuid, &I.Snp.Protocol);
  Take(Controller_, EfiDevicePathProtocolGuid, Path_.data());
  Take(Parent_, EfiSimpleNetworkProtocolGuid, &I.Snp.Protocol);
  Take(Parent_, EfiDevicePathProtocolGuid, ParentPath_.data());
  if (Stuck) {
    fprintf(stderr, "NetworkController: destroyed while a driver still holds it; its interfaces stay allocated\n");
    // The core may still call through them.
    In_.release();
    new std::vector<uint8_t>(std::move(Path_));
    new std::vector<uint8_t>(std::move(ParentPath_));
    for (auto &Child : ManagedChildren_) Child.second.release();
  }
}

EFI_VLAN_CONFIG_PROTOCOL *NetworkController::VlanConfig() { return &In_->Vlan.Protocol; }
EFI_SIMPLE_NETWORK_MODE &NetworkController::Mode() { return In_->Mode; }

EFI_HANDLE NetworkController::VlanChild(uint16_t Id) const {
  for (const Vlan &V : Vlans_)
    if (V.Id == Id) return V.Child;
  return nullptr;
}

void NetworkController::AddVlan(uint16_t Id, uint8_t Priority) {
  for (Vlan &V : Vlans_)
    if (V.Id == Id) {
      V.Priority = Priority;
      return;
    }
  Vlans_.push_back({Id, Priority, MakeVlanChild(Id)});
}

void NetworkController::RemoveVlan(uint16_t Id) {
  auto It = std::find_if(Vlans_.begin(), Vlans_.end(), [Id](const Vlan &V) { return V.Id == Id; });
  if (It == Vlans_.end()) return;
  DropVlanChild(It->Child);
  Vlans_.erase(It);
}

void NetworkController::SetModeDataResult(EFI_STATUS Status, bool FillsMode) {
  ModeDataStatus_ = Status;
  ModeDataFillsMode_ = FillsMode;
}

std::vector<NetworkCall> NetworkController::CallsTo(const std::string &Operation) const {
  std::vector<NetworkCall> Found;
  for (const NetworkCall &C : Calls_)
    if (C.Operation == Operation) Found.push_back(C);
  return Found;
}

void NetworkController::ClearFaults() {
  Faults_.clear();
  FindReturnsNoEntries_ = false;
}

// Records the call; *Failed tells whether an injected fault answers it.
EFI_STATUS NetworkController::Record(NetworkCall Call, bool *Failed) {
  auto Fault = Faults_.find(Call.Operation);
  *Failed = Fault != Faults_.end();
  Call.Status = *Failed ? Fault->second : EFI_SUCCESS;
  Calls_.push_back(Call);
  return Call.Status;
}

EFI_STATUS NetworkController::Set(uint16_t Id, uint8_t Priority) {
  bool Failed;
  EFI_STATUS Status = Record({"Set", Id, Priority}, &Failed);
  if (Failed) return Status;
  if (Id > VLAN_ID_MAX || Priority > VLAN_PRIORITY_MAX) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    AddVlan(Id, Priority);
    StoreKeptVlans();
  }
  Calls_.back().Status = Status;
  return Status;
}

EFI_STATUS NetworkController::Find(uint16_t *Id, uint16_t *Count, EFI_VLAN_FIND_DATA **Entries) {
  bool Failed;
  EFI_STATUS Status = Record({"Find", Id != nullptr ? *Id : (uint16_t)0, 0, Id == nullptr}, &Failed);
  if (Failed) return Status;
  std::vector<EFI_VLAN_FIND_DATA> Found;
  if (Count == nullptr || Entries == nullptr || (Id != nullptr && *Id > VLAN_ID_MAX)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    for (const Vlan &V : Vlans_)
      if (Id == nullptr || V.Id == *Id) Found.push_back({V.Id, V.Priority});
    if (Found.empty()) {
      Status = EFI_NOT_FOUND;
    } else {
      *Count = (uint16_t)Found.size();
      *Entries = nullptr;
      if (!FindReturnsNoEntries_) {
        *Entries = static_cast<EFI_VLAN_FIND_DATA *>(Core_.HostAllocatePool(Found.size() * sizeof(Found[0])));
        std::copy(Found.begin(), Found.end(), *Entries);
      }
    }
  }
  Calls_.back().Status = Status;
  return Status;
}

EFI_STATUS NetworkController::Remove(uint16_t Id) {
  bool Failed;
  EFI_STATUS Status = Record({"Remove", Id}, &Failed);
  if (Failed) return Status;
  bool Known = std::any_of(Vlans_.begin(), Vlans_.end(), [Id](const Vlan &V) { return V.Id == Id; });
  if (Id > VLAN_ID_MAX) Status = EFI_INVALID_PARAMETER;
  else if (!Known) Status = EFI_NOT_FOUND;
  else RemoveVlan(Id), StoreKeptVlans();
  Calls_.back().Status = Status;
  return Status;
}

EFI_STATUS NetworkController::CreateChild(EFI_HANDLE *Child) {
  bool Failed;
  EFI_STATUS Status = Record({"CreateChild"}, &Failed);
  if (Failed) return Status;
  if (Child == nullptr) {
    Calls_.back().Status = EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;
  }
  auto Instance = std::make_unique<ManagedNetworkInstance>();
  Instance->Protocol = {};
  Instance->Protocol.GetModeData = Internals::GetModeData;
  Instance->Owner = this;
  EFI_HANDLE Handle = *Child;
  Status = Core_.InstallProtocol(&Handle, EfiManagedNetworkProtocolGuid, &Instance->Protocol);
  if (!EFI_ERROR(Status)) {
    Instance->Handle = Handle;
    ManagedChildren_[Handle] = std::move(Instance);
    *Child = Handle;
  }
  Calls_.back().Status = Status;
  return Status;
}

EFI_STATUS NetworkController::DestroyChild(EFI_HANDLE Child) {
  bool Failed;
  EFI_STATUS Status = Record({"DestroyChild"}, &Failed);
  if (Failed) return Status;
  auto It = ManagedChildren_.find(Child);
  if (It == ManagedChildren_.end()) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = Core_.UninstallProtocol(Child, EfiManagedNetworkProtocolGuid, &It->second->Protocol);
    if (!EFI_ERROR(Status)) ManagedChildren_.erase(It);
  }
  Calls_.back().Status = Status;
  return Status;
}

EFI_STATUS NetworkController::GetModeData(EFI_MANAGED_NETWORK_CONFIG_DATA *Config, EFI_SIMPLE_NETWORK_MODE *Mode) {
  bool Failed;
  EFI_STATUS Status = Record({"GetModeData"}, &Failed);
  if (Failed) return Status;
  if (Config != nullptr) std::memset(Config, 0, sizeof(*Config));
  if (Mode != nullptr && ModeDataFillsMode_) *Mode = In_->Mode;
  Calls_.back().Status = ModeDataStatus_;
  return ModeDataStatus_;
}

EFI_HANDLE NetworkController::MakeVlanChild(uint16_t Id) {
  if (!Options_.DevicePath) return nullptr;
  // The controller's path without its end node, the VLAN node, the end.
  std::vector<uint8_t> Path(Path_.begin(), Path_.end() - std::min<size_t>(Path_.size(), 4));
  std::vector<uint8_t> Tail = VlanNode(Id), End = EndNode();
  Path.insert(Path.end(), Tail.begin(), Tail.end());
  Path.insert(Path.end(), End.begin(), End.end());
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(Core_.InstallProtocol(&Child, EfiDevicePathProtocolGuid, Path.data()))) return nullptr;
  Core_.NameHandle(Child, ("vlan" + std::to_string(Id)).c_str());
  VlanPaths_[Child] = std::move(Path);  // the vector's buffer moves with it
  return Child;
}

void NetworkController::DropVlanChild(EFI_HANDLE Child) {
  auto It = VlanPaths_.find(Child);
  if (It == VlanPaths_.end()) return;
  Core_.UninstallProtocol(Child, EfiDevicePathProtocolGuid, It->second.data());
  VlanPaths_.erase(It);
}

}  // namespace quna
