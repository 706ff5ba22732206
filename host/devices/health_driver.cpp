// Driver models for the driver health manager.
#include "host/devices/health_driver.h"

#include <string.h>

#include <stdexcept>
#include <type_traits>

#include "support/hii_forms/hii_forms.h"

namespace quna {

namespace {

void PutU16(std::vector<UINT8> &Out, UINT16 Value) {
  Out.push_back((UINT8)Value);
  Out.push_back((UINT8)(Value >> 8));
}
void PutGuid(std::vector<UINT8> &Out, const EFI_GUID &Guid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Guid);
  Out.insert(Out.end(), Bytes, Bytes + sizeof(EFI_GUID));
}
// Prefixes Body with a package header of Type.
std::vector<UINT8> Package(UINT8 Type, const std::vector<UINT8> &Body) {
  UINT32 Length = (UINT32)(4 + Body.size());
  std::vector<UINT8> Out = {(UINT8)Length, (UINT8)(Length >> 8), (UINT8)(Length >> 16), Type};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// A protocol instance followed by the record it belongs to, so that a
// service can find its model from This.
template <typename P>
struct Owned {
  P Protocol;
  void *Owner;
};
template <typename P>
void *OwnerOf(P *This) {
  static_assert(std::is_standard_layout_v<Owned<P>>);
  return reinterpret_cast<Owned<P> *>(This)->Owner;
}

}  // namespace

std::vector<UINT8> HiiStringsPackage(const std::string &Language, const std::vector<std::u16string> &Strings) {
  std::vector<UINT8> Body;
  UINT32 HeaderSize = (UINT32)(sizeof(EFI_HII_STRING_PACKAGE_HDR) + Language.size() + 1);
  for (int i = 0; i < 2; ++i)
    for (int b = 0; b < 4; ++b) Body.push_back((UINT8)(HeaderSize >> (8 * b)));
  Body.insert(Body.end(), 32, 0);  // language window
  PutU16(Body, 0);                 // no language name string
  Body.insert(Body.end(), Language.begin(), Language.end());
  Body.push_back(0);
  for (const std::u16string &Text : Strings) {
    Body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : Text) PutU16(Body, c);
    PutU16(Body, 0);
  }
  Body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, Body);
}

std::vector<UINT8> HiiFormSetPackage(const EFI_GUID &FormSet, const std::vector<EFI_GUID> &Classes,
                                     const std::vector<EFI_STRING_ID> &Texts) {
  if (Classes.size() > 3) throw std::invalid_argument("a form set has at most 3 class GUIDs");
  std::vector<UINT8> Body;
  // The opcode header, the form set's GUID, title and help strings and the
  // class count, then a GUID per class.
  constexpr size_t kFormSetWithoutClasses = 2 + sizeof(EFI_GUID) + 2 + 2 + 1;
  Body.push_back(EFI_IFR_FORM_SET_OP);
  Body.push_back((UINT8)((kFormSetWithoutClasses + sizeof(EFI_GUID) * Classes.size()) | EFI_IFR_SCOPE_BIT));
  PutGuid(Body, FormSet);
  PutU16(Body, 1);
  PutU16(Body, 1);
  Body.push_back((UINT8)Classes.size());
  for (const EFI_GUID &Class : Classes) PutGuid(Body, Class);
  Body.insert(Body.end(), {EFI_IFR_FORM_OP, 6 | EFI_IFR_SCOPE_BIT, 1, 0, 1, 0});
  for (EFI_STRING_ID Text : Texts) {
    // The header, the prompt, no help, no second text.
    Body.insert(Body.end(), {EFI_IFR_TEXT_OP, 8});
    PutU16(Body, Text);
    PutU16(Body, 0);
    PutU16(Body, 0);
  }
  Body.insert(Body.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  return Package(EFI_HII_PACKAGE_FORMS, Body);
}

std::vector<UINT8> HiiPackageList(const EFI_GUID &ListGuid, const std::vector<std::vector<UINT8>> &Packages) {
  std::vector<UINT8> Out;
  PutGuid(Out, ListGuid);
  Out.insert(Out.end(), 4, 0);
  for (const auto &P : Packages) Out.insert(Out.end(), P.begin(), P.end());
  Out.insert(Out.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  UINT32 Total = (UINT32)Out.size();
  memcpy(Out.data() + 16, &Total, 4);
  return Out;
}

std::optional<std::u16string> HiiStringOf(DxeCore &Core, EFI_HII_HANDLE List, EFI_STRING_ID Id, const char *Language) {
  EFI_HII_STRING_PROTOCOL *Strings = Core.HiiString();
  CHAR16 Probe = 0;
  UINTN Size = 0;
  if (Strings->GetString(Strings, Language, List, Id, &Probe, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  std::vector<CHAR16> Text(Size / sizeof(CHAR16) + 1, 0);
  if (EFI_ERROR(Strings->GetString(Strings, Language, List, Id, Text.data(), &Size, nullptr))) return std::nullopt;
  return std::u16string(Text.data());
}

std::optional<std::vector<std::vector<UINT8>>> OpcodesBetweenLabels(const std::vector<UINT8> &List,
                                                                    const EFI_GUID &FormSet, EFI_FORM_ID FormId,
                                                                    UINT16 Start, UINT16 End) {
  auto IsLabel = [](const UINT8 *Op, size_t Length, UINT16 Number) {
    // The opcode header, the label GUID, the extended opcode, the number.
    constexpr size_t kGuid = 2, kExtend = kGuid + sizeof(EFI_GUID), kNumber = kExtend + 1, kLength = kNumber + 2;
    return Op[0] == EFI_IFR_GUID_OP && Length == kLength && memcmp(Op + kGuid, &LabelGuid, sizeof LabelGuid) == 0 &&
           Op[kExtend] == EFI_IFR_EXTEND_OP_LABEL && (Op[kNumber] | (Op[kNumber + 1] << 8)) == Number;
  };
  HiiWalk Packages = HiiPackageWalk(List.data(), List.size());
  const UINT8 *Package;
  UINTN PackageLength;
  UINT8 Type;
  while (HiiNextPackage(&Packages, &Package, &PackageLength, &Type)) {
    if (Type != EFI_HII_PACKAGE_FORMS) continue;
    bool InFormSet = false, InForm = false, Collecting = false;
    std::vector<std::vector<UINT8>> Found;
    HiiWalk Opcodes = HiiOpcodeWalk(Package, PackageLength);
    const UINT8 *Code;
    UINTN Length;
    while (HiiNextOpcode(&Opcodes, &Code, &Length)) {
      if (Code[0] == EFI_IFR_FORM_SET_OP && Length >= 18) InFormSet = memcmp(Code + 2, &FormSet, 16) == 0;
      if (Code[0] == EFI_IFR_FORM_OP && Length >= 4) InForm = (Code[2] | (Code[3] << 8)) == FormId;
      if (!InFormSet || !InForm) continue;
      if (Collecting && IsLabel(Code, Length, End)) return Found;
      if (Collecting) Found.emplace_back(Code, Code + Length);
      if (!Collecting && IsLabel(Code, Length, Start)) Collecting = true;
    }
  }
  return std::nullopt;
}

void SetLanguageVariables(DxeCore &Core, const char *Lang, const char *PlatformLang) {
  const UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  auto Set = [&](const CHAR16 *Name, const char *Value) {
    std::vector<UINT8> Data;
    if (Value != nullptr) Data.assign(Value, Value + strlen(Value) + 1);
    Core.SetVariable(Name, EfiGlobalVariableGuid, Value != nullptr ? Attributes : 0, Data);
  };
  Set(u"Lang", Lang);
  Set(u"PlatformLang", PlatformLang);
}

struct HealthDriverModel::Thunk {
  Owned<EFI_DRIVER_HEALTH_PROTOCOL> Health;
};

struct HealthDriverModel::NameThunk {
  bool Iso639;
  std::optional<std::string> Languages;
  Owned<EFI_COMPONENT_NAME_PROTOCOL> Iso;
  Owned<EFI_COMPONENT_NAME2_PROTOCOL> Rfc;
  ComponentNameModel Model;
};

HealthDriverModel::HealthDriverModel(DxeCore &Core, const char *Name, const EFI_DEVICE_PATH_PROTOCOL *Path)
    : Core(Core) {
  Handle_ = Path != nullptr ? Core.CreateDeviceHandle(Path, Name) : Core.CreateHandle(Name);
  Health = std::make_unique<Thunk>();
  Health->Health = {{GetHealthStatus, Repair}, this};
  if (EFI_ERROR(Core.InstallProtocol(&Handle_, EfiDriverHealthProtocolGuid, &Health->Health.Protocol)))
    throw std::runtime_error("cannot install the driver health protocol");
}

HealthDriverModel::~HealthDriverModel() {
  // The core may outlive the model within a test: take the interfaces away.
  if (DxeCore::Current() != &Core) return;
  Core.UninstallProtocol(Handle_, EfiDriverHealthProtocolGuid, &Health->Health.Protocol);
  for (auto &N : Names) {
    if (N->Iso639) Core.UninstallProtocol(Handle_, EfiComponentNameProtocolGuid, &N->Iso.Protocol);
    else Core.UninstallProtocol(Handle_, EfiComponentName2ProtocolGuid, &N->Rfc.Protocol);
  }
}

EFI_DRIVER_HEALTH_PROTOCOL *HealthDriverModel::Protocol() { return &Health->Health.Protocol; }

HealthDriverModel::InstanceState &HealthDriverModel::Instance(EFI_HANDLE Controller, EFI_HANDLE Child) {
  return Instances[{Controller, Child}];
}

EFI_HII_HANDLE HealthDriverModel::RegisterPackageList(const std::vector<UINT8> &List) {
  EFI_HII_DATABASE_PROTOCOL *Db = Core.HiiDatabase();
  EFI_HII_HANDLE Hii = nullptr;
  if (EFI_ERROR(
          Db->NewPackageList(Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Handle_, &Hii)))
    return nullptr;
  return Hii;
}

EFI_STATUS EFIAPI HealthDriverModel::GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                                     EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                                     EFI_HII_HANDLE *FormHiiHandle) {
  auto *Self = static_cast<HealthDriverModel *>(OwnerOf(This));
  Self->Queries.push_back({ControllerHandle, ChildHandle, MessageList != nullptr, FormHiiHandle != nullptr});
  if (HealthStatus == nullptr) return EFI_INVALID_PARAMETER;
  if (ControllerHandle == nullptr) {
    if (ChildHandle != nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(Self->DriverStatus)) return Self->DriverStatus;
    *HealthStatus = Self->DriverState;
    if (MessageList != nullptr) *MessageList = nullptr;
    if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
    return EFI_SUCCESS;
  }
  auto It = Self->Instances.find({ControllerHandle, ChildHandle});
  if (It == Self->Instances.end()) return EFI_UNSUPPORTED;
  const InstanceState &State = It->second;
  if (EFI_ERROR(State.Result)) return State.Result;
  *HealthStatus = State.Status;
  if (MessageList != nullptr) {
    *MessageList = nullptr;
    if (!State.Messages.empty() || State.EmptyMessageList) {
      // A pool array the caller frees, ended by a null entry.
      size_t Count = State.Messages.size() + 1;
      auto *List = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(
          Self->Core.HostAllocatePool(Count * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE)));
      memset(List, 0, Count * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE));
      for (size_t i = 0; i < State.Messages.size(); ++i) {
        List[i].HiiHandle = State.Messages[i].first;
        List[i].StringId = State.Messages[i].second;
        constexpr UINT64 kFirstMessageCode = 0x1000;  // a code of the driver's own, one per message
        List[i].MessageCode = kFirstMessageCode + i;
      }
      *MessageList = List;
    }
  }
  if (FormHiiHandle != nullptr) *FormHiiHandle = State.FormList;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HealthDriverModel::Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify) {
  auto *Self = static_cast<HealthDriverModel *>(OwnerOf(This));
  Self->Repairs.push_back({ControllerHandle, ChildHandle, RepairNotify != nullptr, {}});
  auto It = Self->Instances.find({ControllerHandle, ChildHandle});
  if (It == Self->Instances.end()) return EFI_UNSUPPORTED;
  InstanceState &State = It->second;
  if (RepairNotify != nullptr) {
    for (UINTN Step = 1; Step <= State.RepairSteps; ++Step) {
      RepairNotify(Step, State.RepairSteps);
      Self->Repairs.back().Notifications.push_back({Step, State.RepairSteps});
    }
  }
  if (State.AfterRepair) State.Status = *State.AfterRepair;
  if (State.MessagesAfterRepair) State.Messages = *State.MessagesAfterRepair;
  return State.RepairResult;
}

template <typename P>
EFI_STATUS EFIAPI HealthDriverModel::GetDriverName(P *This, const CHAR8 *Language, CHAR16 **DriverName) {
  auto *N = static_cast<NameThunk *>(OwnerOf(This));
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  N->Model.LanguagesAsked.push_back(Language);
  if (N->Model.NullNames) {
    *DriverName = nullptr;
    return EFI_SUCCESS;
  }
  auto It = N->Model.DriverNames.find(Language);
  if (It == N->Model.DriverNames.end()) return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16 *>(It->second.c_str());
  return EFI_SUCCESS;
}

template <typename P>
EFI_STATUS EFIAPI HealthDriverModel::GetControllerName(P *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                       const CHAR8 *Language, CHAR16 **ControllerName) {
  auto *N = static_cast<NameThunk *>(OwnerOf(This));
  if (Language == nullptr || ControllerName == nullptr || ControllerHandle == nullptr) return EFI_INVALID_PARAMETER;
  N->Model.LanguagesAsked.push_back(Language);
  if (N->Model.NullNames) {
    *ControllerName = nullptr;
    return EFI_SUCCESS;
  }
  auto It = N->Model.ControllerNames.find({ControllerHandle, ChildHandle, Language});
  if (It == N->Model.ControllerNames.end()) return EFI_UNSUPPORTED;
  *ControllerName = const_cast<CHAR16 *>(It->second.c_str());
  return EFI_SUCCESS;
}

ComponentNameModel &HealthDriverModel::OfferNames(bool Iso639, const char *Languages) {
  auto N = std::make_unique<NameThunk>();
  N->Iso639 = Iso639;
  if (Languages != nullptr) N->Languages = Languages;
  const CHAR8 *List = N->Languages ? N->Languages->c_str() : nullptr;
  N->Iso = {{GetDriverName<EFI_COMPONENT_NAME_PROTOCOL>, GetControllerName<EFI_COMPONENT_NAME_PROTOCOL>, List},
            N.get()};
  N->Rfc = {{GetDriverName<EFI_COMPONENT_NAME2_PROTOCOL>, GetControllerName<EFI_COMPONENT_NAME2_PROTOCOL>, List},
            N.get()};
  EFI_STATUS Status = Iso639 ? Core.InstallProtocol(&Handle_, EfiComponentNameProtocolGuid, &N->Iso.Protocol)
                             : Core.InstallProtocol(&Handle_, EfiComponentName2ProtocolGuid, &N->Rfc.Protocol);
  if (EFI_ERROR(Status)) throw std::runtime_error("cannot install a component name protocol");
  Names.push_back(std::move(N));
  return Names.back()->Model;
}

ComponentNameModel &HealthDriverModel::OfferComponentName2(const char *Languages) {
  return OfferNames(false, Languages);
}
ComponentNameModel &HealthDriverModel::OfferComponentName(const char *Languages) { return OfferNames(true, Languages); }

}  // namespace quna
