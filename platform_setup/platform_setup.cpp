// Start-up and unload: publish the stored preference, offer the form, pass
// the hand-off table on, and watch for a graphics output.
#include "platform_setup/platform_setup.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/hob/hob.h"
#include "support/uefi/driver_model.h"
#include "support/strings/strings.h"
#include "support/uefi/pi_pei.h"

EFI_HANDLE PlatformDriverHandle = nullptr;
UINT64 ResolutionCount = 0;
ResolutionEntry *ResolutionList = nullptr;
EFI_HII_HANDLE PlatformHiiHandle = nullptr;
EFI_HII_CONFIG_ACCESS_PROTOCOL PlatformConfigAccess = {PlatformSetupExtractConfig, PlatformSetupRouteConfig,
                                                       PlatformSetupCallback};
EFI_EVENT PlatformGraphicsOutputEvent = nullptr;
VOID *PlatformGraphicsOutputRegistration = nullptr;
BOOLEAN PlatformEarlierOutputsTried = FALSE;
VOID *PlatformHobList = nullptr;
PLATFORM_CONFIG_DB_PROTOCOL *PlatformConfigDb = nullptr;

namespace {

// The form's device path: a hardware vendor node under the package list
// GUID, then the end node.
constinit VENDOR_HARDWARE_PATH FormDevicePath = VendorHardwarePath(PlatformPackageListGuid);

EFI_STATUS InstallFormProtocols(EFI_HANDLE *Handle) {
  return DxeBootServices->InstallMultipleProtocolInterfaces(Handle, &EfiDevicePathProtocolGuid, &FormDevicePath,
                                                            &EfiHiiConfigAccessProtocolGuid, &PlatformConfigAccess,
                                                            nullptr);
}

EFI_STATUS UninstallFormProtocols(EFI_HANDLE Handle) {
  return DxeBootServices->UninstallMultipleProtocolInterfaces(Handle, &EfiDevicePathProtocolGuid, &FormDevicePath,
                                                              &EfiHiiConfigAccessProtocolGuid, &PlatformConfigAccess,
                                                              nullptr);
}

// Closes the watch (when no list was built), frees the list and removes the
// package list: what the form's protocols rely on, so only once they are
// gone or were never offered.
VOID ReleaseFormState() {
  if (PlatformGraphicsOutputEvent != nullptr) DxeBootServices->CloseEvent(PlatformGraphicsOutputEvent);
  PlatformGraphicsOutputEvent = nullptr;
  PlatformGraphicsOutputRegistration = nullptr;
  if (ResolutionList != nullptr) PoolFree(ResolutionList);
  ResolutionList = nullptr;
  ResolutionCount = 0;
  if (PlatformHiiHandle != nullptr) DxeHiiDatabase->RemovePackageList(DxeHiiDatabase, PlatformHiiHandle);
  PlatformHiiHandle = nullptr;
}

}  // namespace

VOID PlatformSetupPublishPreference() {
  PlatformSettingsRecord Record;
  UINT64 Flags = 0;
  if (LoadPlatformSettings(&Record, &Flags) != EFI_SUCCESS || (Flags & SETTINGS_HAS_RESOLUTION) == 0) return;
  if (PlatformConfigDb == nullptr) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(DxeBootServices->LocateProtocol(&PlatformConfigDbProtocolGuid, nullptr, &Interface))) return;
    PlatformConfigDb = static_cast<PLATFORM_CONFIG_DB_PROTOCOL *>(Interface);
    if (PlatformConfigDb == nullptr) return;
  }
  // Later boot stages read these tokens; their statuses tell this driver nothing.
  PlatformConfigDb->Set32(PLATFORM_TOKEN_VIDEO_HORIZONTAL, Record.PreferredWidth);
  PlatformConfigDb->Set32(PLATFORM_TOKEN_SETUP_VIDEO_HORIZONTAL, Record.PreferredWidth);
  PlatformConfigDb->Set32(PLATFORM_TOKEN_VIDEO_VERTICAL, Record.PreferredHeight);
  PlatformConfigDb->Set32(PLATFORM_TOKEN_SETUP_VIDEO_VERTICAL, Record.PreferredHeight);
  PlatformConfigDb->Set8(PLATFORM_TOKEN_RESOLUTION_FROM_SETUP, 1);
}

VOID PlatformSetupInstallHandoffTable() {
  // The hand-off HOB holds the table's 8-byte address after its name.
  const UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (FindGuidHob(PlatformHobList, &HandoffTableGuid, &Data, &Size) != EFI_SUCCESS || Size < sizeof(UINT64)) return;
  UINT64 Table;
  CopyBytes(&Table, Data, sizeof(Table));
  DxeBootServices->InstallConfigurationTable(&HandoffTableGuid, reinterpret_cast<VOID *>((UINTN)Table));
}

extern "C" EFI_STATUS EFIAPI PlatformSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A fresh image starts with nothing.
  PlatformDriverHandle = ImageHandle;
  ResolutionCount = 0;
  ResolutionList = nullptr;
  PlatformHiiHandle = nullptr;
  PlatformGraphicsOutputEvent = nullptr;
  PlatformGraphicsOutputRegistration = nullptr;
  PlatformEarlierOutputsTried = FALSE;
  PlatformHobList = nullptr;
  PlatformConfigDb = nullptr;

  DxeServicesStartup(SystemTable);
  // Every one of these is called through later; without one there is no form.
  if (DxeBootServices == nullptr || DxeRuntimeServices == nullptr || DxeHiiString == nullptr ||
      DxeHiiDatabase == nullptr || DxeHiiConfigRouting == nullptr || DxeDevicePathUtilities == nullptr)
    return EFI_NOT_FOUND;
  PlatformHobList = FindConfigurationTable(EfiHobListGuid);

  VOID *Interface = nullptr;
  EFI_STATUS Status = DxeBootServices->HandleProtocol(ImageHandle, &EfiLoadedImageProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->Unload = PlatformSetupUnload;

  PlatformSetupPublishPreference();

  Status = InstallFormProtocols(&PlatformDriverHandle);
  if (EFI_ERROR(Status)) return Status;

  PlatformHiiHandle = RegisterPackageList(&PlatformPackageListGuid, ImageHandle, PlatformFormPackage.Bytes,
                                          PlatformStringPackage.Bytes, nullptr);
  if (PlatformHiiHandle == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CleanUp;
  }
  Status = DxeBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGraphicsOutputInstalled, nullptr,
                                        &PlatformGraphicsOutputEvent);
  if (EFI_ERROR(Status)) {
    PlatformGraphicsOutputEvent = nullptr;  // whatever a failed creation left there is no event
    goto CleanUp;
  }
  Status = DxeBootServices->RegisterProtocolNotify(&EfiGraphicsOutputProtocolGuid, PlatformGraphicsOutputEvent,
                                                   &PlatformGraphicsOutputRegistration);
  if (EFI_ERROR(Status)) goto CleanUp;

  // Graphics outputs installed before this driver started are handled now.
  DxeBootServices->SignalEvent(PlatformGraphicsOutputEvent);
  PlatformSetupInstallHandoffTable();
  return EFI_SUCCESS;

CleanUp:
  // In reverse order: the event, the package list, then the protocols.
  ReleaseFormState();
  UninstallFormProtocols(ImageHandle);
  return Status;
}

EFI_STATUS EFIAPI PlatformSetupUnload(EFI_HANDLE ImageHandle) {
  // While the form's protocols stay installed, the browser may still call
  // into this image: keep everything they use.
  EFI_STATUS Status = UninstallFormProtocols(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  ReleaseFormState();
  return EFI_SUCCESS;
}
