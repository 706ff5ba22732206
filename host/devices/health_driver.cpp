// Driver models for the driver health manager.
#include "host/devices/health_driver.h"

#include <string.h>

#include <stdexcept>
#include <type_traits>

#include "support/hii_forms/hii_forms.h"

namespace quna {

namespace {

void PutU16(std::vector<UINT8> &out, UINT16 value) {
  out.push_back((UINT8)value);
  out.push_back((UINT8)(value >> 8));
}
void PutGuid(std::vector<UINT8> &out, const EFI_GUID &guid) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof(EFI_GUID));
}
// Prefixes body with a package header of type.
std::vector<UINT8> Package(UINT8 type, const std::vector<UINT8> &body) {
  UINT32 length = (UINT32)(4 + body.size());
  std::vector<UINT8> out = {(UINT8)length, (UINT8)(length >> 8), (UINT8)(length >> 16), type};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A protocol instance followed by the record it belongs to, so that a
// service can find its model from This.
template <typename P>
struct Owned {
  P protocol;
  void *owner;
};
template <typename P>
void *OwnerOf(P *instance) {
  static_assert(std::is_standard_layout_v<Owned<P>>);
  return reinterpret_cast<Owned<P> *>(instance)->owner;
}

}  // namespace

std::vector<UINT8> HiiStringsPackage(const std::string &language, const std::vector<std::u16string> &strings) {
  std::vector<UINT8> body;
  UINT32 header_size = (UINT32)(sizeof(EFI_HII_STRING_PACKAGE_HDR) + language.size() + 1);
  for (int i = 0; i < 2; ++i)
    for (int b = 0; b < 4; ++b) body.push_back((UINT8)(header_size >> (8 * b)));
  body.insert(body.end(), 32, 0);  // language window
  PutU16(body, 0);                 // no language name string
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  for (const std::u16string &text : strings) {
    body.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) PutU16(body, c);
    PutU16(body, 0);
  }
  body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

std::vector<UINT8> HiiFormSetPackage(const EFI_GUID &form_set, const std::vector<EFI_GUID> &classes,
                                     const std::vector<EFI_STRING_ID> &texts) {
  if (classes.size() > 3) throw std::invalid_argument("a form set has at most 3 class GUIDs");
  std::vector<UINT8> body;
  // The opcode header, the form set's GUID, title and help strings and the
  // class count, then a GUID per class.
  constexpr size_t kFormSetWithoutClasses = 2 + sizeof(EFI_GUID) + 2 + 2 + 1;
  body.push_back(EFI_IFR_FORM_SET_OP);
  body.push_back((UINT8)((kFormSetWithoutClasses + sizeof(EFI_GUID) * classes.size()) | EFI_IFR_SCOPE_BIT));
  PutGuid(body, form_set);
  PutU16(body, 1);
  PutU16(body, 1);
  body.push_back((UINT8)classes.size());
  for (const EFI_GUID &class_guid : classes) PutGuid(body, class_guid);
  body.insert(body.end(), {EFI_IFR_FORM_OP, 6 | EFI_IFR_SCOPE_BIT, 1, 0, 1, 0});
  for (EFI_STRING_ID text : texts) {
    // The header, the prompt, no help, no second text.
    body.insert(body.end(), {EFI_IFR_TEXT_OP, 8});
    PutU16(body, text);
    PutU16(body, 0);
    PutU16(body, 0);
  }
  body.insert(body.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  return Package(EFI_HII_PACKAGE_FORMS, body);
}

std::vector<UINT8> HiiPackageList(const EFI_GUID &list_guid, const std::vector<std::vector<UINT8>> &packages) {
  std::vector<UINT8> out;
  PutGuid(out, list_guid);
  out.insert(out.end(), 4, 0);
  for (const auto &p : packages) out.insert(out.end(), p.begin(), p.end());
  out.insert(out.end(), {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END});
  UINT32 total = (UINT32)out.size();
  memcpy(out.data() + 16, &total, 4);
  return out;
}

std::optional<std::u16string> HiiStringOf(DxeCore &core, EFI_HII_HANDLE list, EFI_STRING_ID id, const char *language) {
  EFI_HII_STRING_PROTOCOL *strings = core.HiiString();
  CHAR16 probe = 0;
  UINTN size = 0;
  if (strings->GetString(strings, language, list, id, &probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return std::nullopt;
  std::vector<CHAR16> text(size / sizeof(CHAR16) + 1, 0);
  if (EFI_ERROR(strings->GetString(strings, language, list, id, text.data(), &size, nullptr))) return std::nullopt;
  return std::u16string(text.data());
}

std::optional<std::vector<std::vector<UINT8>>> OpcodesBetweenLabels(const std::vector<UINT8> &list,
                                                                    const EFI_GUID &form_set, EFI_FORM_ID form_id,
                                                                    UINT16 start, UINT16 end) {
  auto is_label = [](const UINT8 *op, size_t length, UINT16 number) {
    // The opcode header, the label GUID, the extended opcode, the number.
    constexpr size_t kGuid = 2, kExtend = kGuid + sizeof(EFI_GUID), kNumber = kExtend + 1, kLength = kNumber + 2;
    return op[0] == EFI_IFR_GUID_OP && length == kLength && memcmp(op + kGuid, &LabelGuid, sizeof LabelGuid) == 0 &&
           op[kExtend] == EFI_IFR_EXTEND_OP_LABEL && (op[kNumber] | (op[kNumber + 1] << 8)) == number;
  };
  HiiWalk packages = HiiPackageWalk(list.data(), list.size());
  const UINT8 *package;
  UINTN package_length;
  UINT8 type;
  while (HiiNextPackage(&packages, &package, &package_length, &type)) {
    if (type != EFI_HII_PACKAGE_FORMS) continue;
    bool in_form_set = false, in_form = false, collecting = false;
    std::vector<std::vector<UINT8>> found;
    HiiWalk opcodes = HiiOpcodeWalk(package, package_length);
    const UINT8 *code;
    UINTN length;
    while (HiiNextOpcode(&opcodes, &code, &length)) {
      if (code[0] == EFI_IFR_FORM_SET_OP && length >= 18) in_form_set = memcmp(code + 2, &form_set, 16) == 0;
      if (code[0] == EFI_IFR_FORM_OP && length >= 4) in_form = (code[2] | (code[3] << 8)) == form_id;
      if (!in_form_set || !in_form) continue;
      if (collecting && is_label(code, length, end)) return found;
      if (collecting) found.emplace_back(code, code + length);
      if (!collecting && is_label(code, length, start)) collecting = true;
    }
  }
  return std::nullopt;
}

void SetLanguageVariables(DxeCore &core, const char *lang, const char *platform_lang) {
  const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  auto set = [&](const CHAR16 *name, const char *value) {
    std::vector<UINT8> data;
    if (value != nullptr) data.assign(value, value + strlen(value) + 1);
    core.SetVariable(name, EfiGlobalVariableGuid, value != nullptr ? attributes : 0, data);
  };
  set(u"Lang", lang);
  set(u"PlatformLang", platform_lang);
}

struct HealthDriverModel::Thunk {
  Owned<EFI_DRIVER_HEALTH_PROTOCOL> health;
};

struct HealthDriverModel::NameThunk {
  bool iso639;
  std::optional<std::string> languages;
  Owned<EFI_COMPONENT_NAME_PROTOCOL> iso;
  Owned<EFI_COMPONENT_NAME2_PROTOCOL> rfc;
  ComponentNameModel model;
};

HealthDriverModel::HealthDriverModel(DxeCore &core, const char *name, const EFI_DEVICE_PATH_PROTOCOL *path)
    : core_(core) {
  handle_ = path != nullptr ? core.CreateDeviceHandle(path, name) : core.CreateHandle(name);
  health_ = std::make_unique<Thunk>();
  health_->health = {{GetHealthStatus, Repair}, this};
  if (EFI_ERROR(core.InstallProtocol(&handle_, EfiDriverHealthProtocolGuid, &health_->health.protocol)))
    throw std::runtime_error("cannot install the driver health protocol");
}

HealthDriverModel::~HealthDriverModel() {
  // The core may outlive the model within a test: take the interfaces away.
  if (DxeCore::Current() != &core_) return;
  core_.UninstallProtocol(handle_, EfiDriverHealthProtocolGuid, &health_->health.protocol);
  for (auto &n : names_) {
    if (n->iso639) core_.UninstallProtocol(handle_, EfiComponentNameProtocolGuid, &n->iso.protocol);
    else core_.UninstallProtocol(handle_, EfiComponentName2ProtocolGuid, &n->rfc.protocol);
  }
}

EFI_DRIVER_HEALTH_PROTOCOL *HealthDriverModel::Protocol() { return &health_->health.protocol; }

HealthDriverModel::InstanceState &HealthDriverModel::Instance(EFI_HANDLE controller, EFI_HANDLE child) {
  return instances_[{controller, child}];
}

EFI_HII_HANDLE HealthDriverModel::RegisterPackageList(const std::vector<UINT8> &list) {
  EFI_HII_DATABASE_PROTOCOL *db = core_.HiiDatabase();
  EFI_HII_HANDLE hii = nullptr;
  if (EFI_ERROR(
          db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), handle_, &hii)))
    return nullptr;
  return hii;
}

EFI_STATUS EFIAPI HealthDriverModel::GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                                     EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                                     EFI_HII_HANDLE *FormHiiHandle) {
  auto *self = static_cast<HealthDriverModel *>(OwnerOf(This));
  self->queries.push_back({ControllerHandle, ChildHandle, MessageList != nullptr, FormHiiHandle != nullptr});
  if (HealthStatus == nullptr) return EFI_INVALID_PARAMETER;
  if (ControllerHandle == nullptr) {
    if (ChildHandle != nullptr) return EFI_INVALID_PARAMETER;
    if (EFI_ERROR(self->driver_status_)) return self->driver_status_;
    *HealthStatus = self->driver_state_;
    if (MessageList != nullptr) *MessageList = nullptr;
    if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
    return EFI_SUCCESS;
  }
  auto it = self->instances_.find({ControllerHandle, ChildHandle});
  if (it == self->instances_.end()) return EFI_UNSUPPORTED;
  const InstanceState &state = it->second;
  if (EFI_ERROR(state.result)) return state.result;
  *HealthStatus = state.status;
  if (MessageList != nullptr) {
    *MessageList = nullptr;
    if (!state.messages.empty() || state.empty_message_list) {
      // A pool array the caller frees, ended by a null entry.
      size_t count = state.messages.size() + 1;
      auto *list = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(
          self->core_.HostAllocatePool(count * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE)));
      memset(list, 0, count * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE));
      for (size_t i = 0; i < state.messages.size(); ++i) {
        list[i].HiiHandle = state.messages[i].first;
        list[i].StringId = state.messages[i].second;
        constexpr UINT64 kFirstMessageCode = 0x1000;  // a code of the driver's own, one per message
        list[i].MessageCode = kFirstMessageCode + i;
      }
      *MessageList = list;
    }
  }
  if (FormHiiHandle != nullptr) *FormHiiHandle = state.form_list;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HealthDriverModel::Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify) {
  auto *self = static_cast<HealthDriverModel *>(OwnerOf(This));
  self->repairs.push_back({ControllerHandle, ChildHandle, RepairNotify != nullptr, {}});
  auto it = self->instances_.find({ControllerHandle, ChildHandle});
  if (it == self->instances_.end()) return EFI_UNSUPPORTED;
  InstanceState &state = it->second;
  if (RepairNotify != nullptr) {
    for (UINTN step = 1; step <= state.repair_steps; ++step) {
      RepairNotify(step, state.repair_steps);
      self->repairs.back().notifications.push_back({step, state.repair_steps});
    }
  }
  if (state.after_repair) state.status = *state.after_repair;
  if (state.messages_after_repair) state.messages = *state.messages_after_repair;
  return state.repair_result;
}

template <typename P>
EFI_STATUS EFIAPI HealthDriverModel::GetDriverName(P *This, const CHAR8 *Language, CHAR16 **DriverName) {
  auto *n = static_cast<NameThunk *>(OwnerOf(This));
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  n->model.languages_asked.push_back(Language);
  if (n->model.null_names) {
    *DriverName = nullptr;
    return EFI_SUCCESS;
  }
  auto it = n->model.driver_names.find(Language);
  if (it == n->model.driver_names.end()) return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16 *>(it->second.c_str());
  return EFI_SUCCESS;
}

template <typename P>
EFI_STATUS EFIAPI HealthDriverModel::GetControllerName(P *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                       const CHAR8 *Language, CHAR16 **ControllerName) {
  auto *n = static_cast<NameThunk *>(OwnerOf(This));
  if (Language == nullptr || ControllerName == nullptr || ControllerHandle == nullptr) return EFI_INVALID_PARAMETER;
  n->model.languages_asked.push_back(Language);
  if (n->model.null_names) {
    *ControllerName = nullptr;
    return EFI_SUCCESS;
  }
  auto it = n->model.controller_names.find({ControllerHandle, ChildHandle, Language});
  if (it == n->model.controller_names.end()) return EFI_UNSUPPORTED;
  *ControllerName = const_cast<CHAR16 *>(it->second.c_str());
  return EFI_SUCCESS;
}

ComponentNameModel &HealthDriverModel::OfferNames(bool iso639, const char *languages) {
  auto n = std::make_unique<NameThunk>();
  n->iso639 = iso639;
  if (languages != nullptr) n->languages = languages;
  const CHAR8 *list = n->languages ? n->languages->c_str() : nullptr;
  n->iso = {{GetDriverName<EFI_COMPONENT_NAME_PROTOCOL>, GetControllerName<EFI_COMPONENT_NAME_PROTOCOL>, list},
            n.get()};
  n->rfc = {{GetDriverName<EFI_COMPONENT_NAME2_PROTOCOL>, GetControllerName<EFI_COMPONENT_NAME2_PROTOCOL>, list},
            n.get()};
  EFI_STATUS status = iso639 ? core_.InstallProtocol(&handle_, EfiComponentNameProtocolGuid, &n->iso.protocol)
                             : core_.InstallProtocol(&handle_, EfiComponentName2ProtocolGuid, &n->rfc.protocol);
  if (EFI_ERROR(status)) throw std::runtime_error("cannot install a component name protocol");
  names_.push_back(std::move(n));
  return names_.back()->model;
}

ComponentNameModel &HealthDriverModel::OfferComponentName2(const char *languages) {
  return OfferNames(false, languages);
}
ComponentNameModel &HealthDriverModel::OfferComponentName(const char *languages) { return OfferNames(true, languages); }

}  // namespace quna
