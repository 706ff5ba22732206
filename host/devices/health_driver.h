// Driver models for the driver health manager: a driver that offers
// EFI_DRIVER_HEALTH_PROTOCOL (with a driver-level state and per-controller
// and per-child states, message lists whose strings live in the driver's own
// package list, configuration form sets, and a Repair that changes what the
// driver reports), and its two component name protocols with their language
// lists. Everything is installed through the DxeCore's API.
//
//   DxeCore core;
//   HealthDriverModel disk(core, "DiskDriver");
//   disk.SetDriverState(EfiDriverHealthStatusRepairRequired);
//   EFI_HANDLE ctrl = core.CreateHandle("Disk0");
//   EFI_HII_HANDLE hii = disk.RegisterPackageList(HiiPackageList(guid, {HiiStringsPackage("en-US", {u"Bad sector"})}));
//   auto &state = disk.Instance(ctrl);
//   state.status = EfiDriverHealthStatusRepairRequired;
//   state.messages = {{hii, 1}};
//   state.after_repair = EfiDriverHealthStatusHealthy;
//   disk.OfferComponentName2("en-US;fr-FR").driver_names["en-US"] = u"Disk Driver";
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/driver_model.h"

namespace quna {

// Package building for drivers' own HII lists.
// A strings package in language holding strings as ids 1, 2, ...
std::vector<UINT8> HiiStringsPackage(const std::string &language, const std::vector<std::u16string> &strings);
// A forms package with one form set (title and help string 1) of the given
// class GUIDs (at most 3), one form 1 holding a text statement for each of
// texts (none: an empty form), and the closing end opcodes.
std::vector<UINT8> HiiFormSetPackage(const EFI_GUID &form_set, const std::vector<EFI_GUID> &classes,
                                     const std::vector<EFI_STRING_ID> &texts = {});
// A package list: the header, the packages and the end package.
std::vector<UINT8> HiiPackageList(const EFI_GUID &list_guid, const std::vector<std::vector<UINT8>> &packages);

// Reading HII from host code, as a form browser would.
// String id of list in language; nullopt when the list has none in it.
std::optional<std::u16string> HiiStringOf(DxeCore &core, EFI_HII_HANDLE list, EFI_STRING_ID id, const char *language);
// The opcodes strictly between label start and label end of form form_id of
// form set form_set in an exported package list; nullopt when the form or a
// label is missing.
std::optional<std::vector<std::vector<UINT8>>> OpcodesBetweenLabels(const std::vector<UINT8> &list,
                                                                    const EFI_GUID &form_set, EFI_FORM_ID form_id,
                                                                    UINT16 start, UINT16 end);

// The "Lang" (ISO 639-2) and "PlatformLang" (RFC 4646) global variables, as
// terminated ASCII; a null value removes the variable.
void SetLanguageVariables(DxeCore &core, const char *lang, const char *platform_lang);

// One of the component name protocols of a driver, and what it answers.
struct ComponentNameModel {
  std::map<std::string, std::u16string> driver_names;  // by language
  // By (controller, child, language); a controller-level name has a null child.
  std::map<std::tuple<EFI_HANDLE, EFI_HANDLE, std::string>, std::u16string> controller_names;
  // Answer success with a null name.
  bool null_names = false;
  // Every language asked for, in order.
  std::vector<std::string> languages_asked;
};

class HealthDriverModel {
 public:
  // The driver's handle (with path as its device path when given) carrying
  // the driver health protocol.
  HealthDriverModel(DxeCore &core, const char *name, const EFI_DEVICE_PATH_PROTOCOL *path = nullptr);
  ~HealthDriverModel();
  HealthDriverModel(const HealthDriverModel &) = delete;
  HealthDriverModel &operator=(const HealthDriverModel &) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_DRIVER_HEALTH_PROTOCOL *Protocol();

  // What GetHealthStatus reports for the whole driver (no controller).
  void SetDriverState(EFI_DRIVER_HEALTH_STATUS state) { driver_state_ = state; }
  void FailDriverState(EFI_STATUS status) { driver_status_ = status; }

  // The state of one controller (child null) or one child. A pair the
  // driver has no instance for answers EFI_UNSUPPORTED: it does not manage it.
  struct InstanceState {
    EFI_STATUS result = EFI_SUCCESS;  // what GetHealthStatus returns
    EFI_DRIVER_HEALTH_STATUS status = EfiDriverHealthStatusHealthy;
    // Messages as (package list, string id); the list handed out ends with a
    // null entry. No messages: no list (null).
    std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> messages;
    // Hand out a list whose first entry is already the end.
    bool empty_message_list = false;
    EFI_HII_HANDLE form_list = nullptr;
    // What Repair does: the state from then on, its result and the progress
    // notifications it sends (1..repair_steps of repair_steps).
    std::optional<EFI_DRIVER_HEALTH_STATUS> after_repair;
    // The messages from then on, when a repair changes them (a device
    // repaired to health has nothing left to say).
    std::optional<std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>>> messages_after_repair;
    EFI_STATUS repair_result = EFI_SUCCESS;
    UINTN repair_steps = 2;
  };
  InstanceState &Instance(EFI_HANDLE controller, EFI_HANDLE child = nullptr);

  // Registers a package list of the driver (on its handle) through the HII
  // database; null when the database refuses it.
  EFI_HII_HANDLE RegisterPackageList(const std::vector<UINT8> &list);

  // Installs EFI_COMPONENT_NAME2_PROTOCOL (RFC 4646) or
  // EFI_COMPONENT_NAME_PROTOCOL (ISO 639-2) on the driver's handle; a null
  // languages gives a protocol without a language list.
  ComponentNameModel &OfferComponentName2(const char *languages);
  ComponentNameModel &OfferComponentName(const char *languages);

  // Record of the calls.
  struct StatusQuery {
    EFI_HANDLE controller, child;
    bool wanted_messages, wanted_form;
  };
  std::vector<StatusQuery> queries;
  struct RepairCall {
    EFI_HANDLE controller, child;
    bool had_notify;
    std::vector<std::pair<UINTN, UINTN>> notifications;  // (Value, Limit) as sent
  };
  std::vector<RepairCall> repairs;

 private:
  struct Thunk;
  struct NameThunk;
  static EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                           EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList, EFI_HII_HANDLE *FormHiiHandle);
  static EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                  EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify);
  template <typename P>
  static EFI_STATUS EFIAPI GetDriverName(P *This, const CHAR8 *Language, CHAR16 **DriverName);
  template <typename P>
  static EFI_STATUS EFIAPI GetControllerName(P *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                             const CHAR8 *Language, CHAR16 **ControllerName);
  ComponentNameModel &OfferNames(bool iso639, const char *languages);

  DxeCore &core_;
  EFI_HANDLE handle_ = nullptr;
  std::unique_ptr<Thunk> health_;
  std::vector<std::unique_ptr<NameThunk>> names_;
  EFI_STATUS driver_status_ = EFI_SUCCESS;
  EFI_DRIVER_HEALTH_STATUS driver_state_ = EfiDriverHealthStatusHealthy;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, InstanceState> instances_;
};

}  // namespace quna
