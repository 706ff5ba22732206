// HealthManager: the "Driver Health Manager" form sets. Every driver health
// instance of the system is listed with its state and messages; an entry can
// repair, reconnect or reboot, or lead into the driver's own configuration
// form set. This header joins the module's files and its tests.
#pragma once

#include "support/hii_forms/packages.h"
#include "support/uefi/device_path.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/hii.h"
#include "support/uefi/system_table.h"

// Identities of the module's forms.
inline constexpr EFI_GUID HealthManagerPackageListGuid = {
    0xEBF8ED7C, 0x0DD1, 0x4787, {0x84, 0xF1, 0xF4, 0x8D, 0x53, 0x7D, 0xCA, 0xCF}};
inline constexpr EFI_GUID AllInstancesFormSetGuid = {
    0xCFB3B000, 0x0B63, 0x444B, {0xB1, 0xD1, 0x12, 0xD5, 0xD9, 0x5D, 0xC4, 0xFC}};
inline constexpr EFI_GUID NeedsConfigurationFormSetGuid = {
    0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};

inline constexpr EFI_FORM_ID InstanceListFormId = 0x1001;
inline constexpr UINT16 InstanceListStartLabel = 0x2000;
inline constexpr UINT16 InstanceListEndLabel = 0x2001;
inline constexpr EFI_QUESTION_ID AllInstancesTriggerQuestion = 1;
inline constexpr EFI_QUESTION_ID NeedsConfigurationTriggerQuestion = 2;
// Question ids from here upwards name records: q names the record at q - 3.
inline constexpr EFI_QUESTION_ID FirstInstanceQuestion = 3;

// Strings of the stored string packages.
enum HealthManagerString : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_FORM_SET_TITLE = 2,
  STR_FORM_SET_HELP = 3,
  STR_EMPTY = 4,
  STR_REPAIR_REQUIRED = 5,
  STR_CONFIGURATION_REQUIRED = 6,
  STR_FAILED = 7,
  STR_RECONNECT_REQUIRED = 8,
  STR_REBOOT_REQUIRED = 9,
  STR_HEALTHY = 10,
};

// The stored packages (packages.cpp).
inline constexpr UINTN HEALTH_FORM_PACKAGE_SIZE = 134;
inline constexpr UINTN HEALTH_STRING_PACKAGES_SIZE = 824;
extern const PackageArray<HEALTH_FORM_PACKAGE_SIZE> AllInstancesFormPackage;
extern const PackageArray<HEALTH_FORM_PACKAGE_SIZE> NeedsConfigurationFormPackage;
// English then French.
extern const PackageArray<HEALTH_STRING_PACKAGES_SIZE> HealthManagerStringPackages;

// One reported instance: a whole driver (no controller), a controller, or a
// child of a controller.
struct HealthInstance {
  EFI_DRIVER_HEALTH_PROTOCOL *DriverHealth;
  EFI_HANDLE DriverHandle;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE ChildHandle;
  EFI_DRIVER_HEALTH_HII_MESSAGE *MessageList;  // owned; null when none
  EFI_HII_HANDLE FormHiiHandle;                // the driver's forms; not owned
  EFI_DRIVER_HEALTH_STATUS HealthStatus;
};

// Module-wide state.
extern EFI_HII_HANDLE HealthManagerHiiHandle;
extern EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *HealthDevicePathToText;
extern HealthInstance *InstanceList;
extern UINTN InstanceCount;

// Entry point and the configuration access instance.
// Unmangled: the image build names it as the entry symbol.
extern "C" EFI_STATUS EFIAPI HealthManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern EFI_HII_CONFIG_ACCESS_PROTOCOL HealthManagerConfigAccess;
EFI_STATUS EFIAPI HealthExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                      EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI HealthRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                    EFI_STRING *Progress);
EFI_STATUS EFIAPI HealthCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                 EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// Puts the stored string packages back, dropping every string made while a
// form was open.
VOID RestoreStoredStrings();

// Collection.
enum HealthProbeResult {
  // The driver answered: as a whole it is not healthy (nothing added; its
  // controllers come next), or the controller's record was added.
  PROBE_ANSWERED,
  PROBE_DRIVER_HEALTHY,  // the whole driver is healthy: its controllers need no probe
  PROBE_FAILED,          // no protocol, or GetHealthStatus failed: nothing added
};
// Frees the records and their message lists; the list is then empty.
VOID FreeInstanceList();
VOID RebuildInstanceList();
HealthProbeResult ProbeHealthInstance(EFI_HANDLE DriverHandle, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
// New pool strings, or null.
CHAR16 *DriverDisplayName(const HealthInstance *Record);
CHAR16 *ControllerDisplayName(const HealthInstance *Record);
// The name-line and state-text string ids of a record (0 when a string could
// not be stored).
VOID ComposeEntryTexts(const HealthInstance *Record, EFI_STRING_ID *NameLine, EFI_STRING_ID *StateText);
// A new pool text of the handle's device path, or null.
CHAR16 *HandleDevicePathText(EFI_HANDLE Handle);

// The form and its actions.
VOID BuildInstanceForm(BOOLEAN NeedsConfigurationOnly);
VOID RunEntryAction(EFI_QUESTION_ID QuestionId);
EFI_STATUS EFIAPI RepairProgressNotify(UINTN Value, UINTN Limit);
// The form set of the driver-health class in a package list (ListSize bytes
// as exported); FALSE, with a zero GUID, when there is none.
BOOLEAN FindDriverHealthFormSet(const UINT8 *List, UINTN ListSize, EFI_GUID *FormSetId);
