// Start-up of the health manager, its configuration access, and the restore
// of the stored strings when a form closes.
#include "health_manager/health_manager.h"
#include "support/dxe_services/dxe_services.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"

EFI_HII_HANDLE HealthManagerHiiHandle = nullptr;
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *HealthDevicePathToText = nullptr;

// The vendor device path of the module's handle.
static constinit VENDOR_HARDWARE_PATH HealthManagerVendorPath = VendorHardwarePath(HealthManagerPackageListGuid);

EFI_HII_CONFIG_ACCESS_PROTOCOL HealthManagerConfigAccess = {HealthExtractConfig, HealthRouteConfig, HealthCallback};

// The forms work only with both HII protocols and the registered list;
// without them no callback may reach the string and form helpers.
static BOOLEAN FormsReady() {
  return DxeHiiDatabase != nullptr && DxeHiiString != nullptr && HealthManagerHiiHandle != nullptr;
}

EFI_STATUS EFIAPI HealthManagerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A fresh image starts with nothing: records of an earlier start lay in
  // another platform's pool.
  HealthManagerHiiHandle = nullptr;
  HealthDevicePathToText = nullptr;
  InstanceList = nullptr;
  InstanceCount = 0;
  DxeServicesStartup(SystemTable);
  if (DxeBootServices == nullptr) return EFI_SUCCESS;

  VOID *ToText = nullptr;
  if (!EFI_ERROR(DxeBootServices->LocateProtocol(&EfiDevicePathToTextProtocolGuid, nullptr, &ToText)))
    HealthDevicePathToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(ToText);

  EFI_HANDLE Handle = nullptr;
  DxeBootServices->InstallMultipleProtocolInterfaces(&Handle, &EfiDevicePathProtocolGuid, &HealthManagerVendorPath,
                                                     &EfiHiiConfigAccessProtocolGuid, &HealthManagerConfigAccess,
                                                     static_cast<const EFI_GUID *>(nullptr));
  HealthManagerHiiHandle = RegisterPackageList(&HealthManagerPackageListGuid, Handle, AllInstancesFormPackage.Bytes,
                                               NeedsConfigurationFormPackage.Bytes, HealthManagerStringPackages.Bytes,
                                               static_cast<const UINT8 *>(nullptr));
  // The form sets are an offer: the boot goes on whatever failed above.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HealthExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                      EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HealthRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                    EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HealthCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                 EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (QuestionId == AllInstancesTriggerQuestion || QuestionId == NeedsConfigurationTriggerQuestion) {
    if (!FormsReady()) return EFI_SUCCESS;
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) BuildInstanceForm(QuestionId == NeedsConfigurationTriggerQuestion);
    else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) RestoreStoredStrings();
    return EFI_SUCCESS;
  }
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  // Only ids of the latest build name records.
  if (QuestionId < FirstInstanceQuestion || (UINTN)(QuestionId - FirstInstanceQuestion) >= InstanceCount)
    return EFI_INVALID_PARAMETER;
  RunEntryAction(QuestionId);
  return EFI_SUCCESS;
}

VOID RestoreStoredStrings() {
  // A list of just the stored string packages: the database replaces the
  // registered string packages by these, so every string made while the form
  // was open is gone.
  EFI_HII_PACKAGE_LIST_HEADER *List = PackageListBuild(&HealthManagerPackageListGuid, HealthManagerStringPackages.Bytes,
                                                       static_cast<const UINT8 *>(nullptr));
  if (List == nullptr) return;
  DxeHiiDatabase->UpdatePackageList(DxeHiiDatabase, HealthManagerHiiHandle, List);
  PoolFree(List);
}
