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
//   state.Status = EfiDriverHealthStatusRepairRequired;
//   state.Messages = {{hii, 1}};
//   state.AfterRepair = EfiDriverHealthStatusHealthy;
//   disk.OfferComponentName2("en-US;fr-FR").DriverNames["en-US"] = u"Disk Driver";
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
// A strings package in Language holding Strings as ids 1, 2, ...
std::vector<UINT8> HiiStringsPackage(const std::string &Language, const std::vector<std::u16string> &Strings);
// A forms package with one form set (title and help string 1) of the given
// class GUIDs (at most 3), one form 1 holding a text statement for each of
// Texts (none: an empty form), and the closing end opcodes.
std::vector<UINT8> HiiFormSetPackage(const EFI_GUID &FormSet, const std::vector<EFI_GUID> &Classes,
                                     const std::vector<EFI_STRING_ID> &Texts = {});
// A package list: the header, the packages and the end package.
std::vector<UINT8> HiiPackageList(const EFI_GUID &ListGuid, const std::vector<std::vector<UINT8>> &Packages);

// Reading HII from host code, as a form browser would.
// String Id of List in Language; nullopt when the list has none in it.
std::optional<std::u16string> HiiStringOf(DxeCore &Core, EFI_HII_HANDLE List, EFI_STRING_ID Id, const char *Language);
// The opcodes strictly between label Start and label End of form FormId of
// form set FormSet in an exported package list; nullopt when the form or a
// label is missing.
std::optional<std::vector<std::vector<UINT8>>> OpcodesBetweenLabels(const std::vector<UINT8> &List,
                                                                    const EFI_GUID &FormSet, EFI_FORM_ID FormId,
                                                                    UINT16 Start, UINT16 End);

// The "Lang" (ISO 639-2) and "PlatformLang" (RFC 4646) global variables, as
// terminated ASCII; a null value removes the variable.
void SetLanguageVariables(DxeCore &Core, const char *Lang, const char *PlatformLang);

// One of the component name protocols of a driver, and what it answers.
struct ComponentNameModel {
  std::map<std::string, std::u16string> DriverNames;  // by language
  // By (controller, child, language); a controller-level name has a null child.
  std::map<std::tuple<EFI_HANDLE, EFI_HANDLE, std::string>, std::u16string> ControllerNames;
  // Answer success with a null name.
  bool NullNames = false;
  // Every language asked for, in order.
  std::vector<std::string> LanguagesAsked;
};

class HealthDriverModel {
 public:
  // The driver's handle (with Path as its device path when given) carrying
  // the driver health protocol.
  HealthDriverModel(DxeCore &Core, const char *Name, const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr);
  ~HealthDriverModel();
  HealthDriverModel(const HealthDriverModel &) = delete;
  HealthDriverModel &operator=(const HealthDriverModel &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_DRIVER_HEALTH_PROTOCOL *Protocol();

  // What GetHealthStatus reports for the whole driver (no controller).
  void SetDriverState(EFI_DRIVER_HEALTH_STATUS State) { DriverState = State; }
  void FailDriverState(EFI_STATUS Status) { DriverStatus = Status; }

  // The state of one controller (Child null) or one child. A pair the
  // driver has no instance for answers EFI_UNSUPPORTED: it does not manage it.
  struct InstanceState {
    EFI_STATUS Result = EFI_SUCCESS;  // what GetHealthStatus returns
    EFI_DRIVER_HEALTH_STATUS Status = EfiDriverHealthStatusHealthy;
    // Messages as (package list, string id); the list handed out ends with a
    // null entry. No messages: no list (null).
    std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>> Messages;
    // Hand out a list whose first entry is already the end.
    bool EmptyMessageList = false;
    EFI_HII_HANDLE FormList = nullptr;
    // What Repair does: the state from then on, its result and the progress
    // notifications it sends (1..RepairSteps of RepairSteps).
    std::optional<EFI_DRIVER_HEALTH_STATUS> AfterRepair;
    // The messages from then on, when a repair changes them (a device
    // repaired to health has nothing left to say).
    std::optional<std::vector<std::pair<EFI_HII_HANDLE, EFI_STRING_ID>>> MessagesAfterRepair;
    EFI_STATUS RepairResult = EFI_SUCCESS;
    UINTN RepairSteps = 2;
  };
  InstanceState &Instance(EFI_HANDLE Controller, EFI_HANDLE Child = nullptr);

  // Registers a package list of the driver (on its handle) through the HII
  // database; null when the database refuses it.
  EFI_HII_HANDLE RegisterPackageList(const std::vector<UINT8> &List);

  // Installs EFI_COMPONENT_NAME2_PROTOCOL (RFC 4646) or
  // EFI_COMPONENT_NAME_PROTOCOL (ISO 639-2) on the driver's handle; a null
  // Languages gives a protocol without a language list.
  ComponentNameModel &OfferComponentName2(const char *Languages);
  ComponentNameModel &OfferComponentName(const char *Languages);

  // Record of the calls.
  struct StatusQuery {
    EFI_HANDLE Controller, Child;
    bool WantedMessages, WantedForm;
  };
  std::vector<StatusQuery> Queries;
  struct RepairCall {
    EFI_HANDLE Controller, Child;
    bool HadNotify;
    std::vector<std::pair<UINTN, UINTN>> Notifications;  // (Value, Limit) as sent
  };
  std::vector<RepairCall> Repairs;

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
  ComponentNameModel &OfferNames(bool Iso639, const char *Languages);

  DxeCore &Core;
  EFI_HANDLE Handle_ = nullptr;
  std::unique_ptr<Thunk> Health;
  std::vector<std::unique_ptr<NameThunk>> Names;
  EFI_STATUS DriverStatus = EFI_SUCCESS;
  EFI_DRIVER_HEALTH_STATUS DriverState = EfiDriverHealthStatusHealthy;
  std::map<std::pair<EFI_HANDLE, EFI_HANDLE>, InstanceState> Instances;
};

}  // namespace quna
