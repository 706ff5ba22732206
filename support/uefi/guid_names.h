// The names of the GUIDs this tree knows, for every report people read: the
// simulator's commands and the harness's console lines alike. A name is one
// word, so that a report's "key=value" fields can carry it.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/device_path.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/hii.h"
#include "support/uefi/ifr.h"
#include "support/uefi/network.h"
#include "support/uefi/platform_config_db.h"
#include "support/uefi/s3.h"
#include "support/uefi/system_guids.h"
#include "support/uefi/system_table.h"

struct GuidNameEntry {
  const EFI_GUID *Guid;
  const CHAR8 *Name;
};

inline constexpr GuidNameEntry GuidNames[] = {
    {&EfiPeiS3Resume2PpiGuid, "EFI_PEI_S3_RESUME2_PPI"},
    {&EfiPeiEndOfPeiPhasePpiGuid, "EFI_PEI_END_OF_PEI_PHASE_PPI"},
    {&EfiPeiMmAccessPpiGuid, "EFI_PEI_MM_ACCESS_PPI"},
    {&EfiPeiMmCommunicationPpiGuid, "EFI_PEI_MM_COMMUNICATION_PPI"},
    {&MpServicesPpiGuid, "EFI_PEI_MP_SERVICES_PPI"},
    // Also the name of the HOB that describes SMRAM.
    {&S3ResumeContextAddressGuid, "S3ResumeContextAddress"},
    {&S3ResumeContextGuid, "S3ResumeContext"},
    {&ExecutorEntryAddressGuid, "ExecutorEntryAddress"},
    {&ExecutorContextGuid, "ExecutorContext"},
    {&SavedMtrrStateGuid, "SavedMtrrState"},
    {&SmmResumeDoneSignalGuid, "SmmResumeDoneSignal"},
    {&ScriptDoneSignalGuid, "ScriptDoneSignal"},
    {&ResumeCompleteSignalGuid, "ResumeCompleteSignal"},
    {&S3WakeCallerIdGuid, "S3WakeCallerId"},
    {&MeasurementPpiGuid, "MeasurementPpi"},
    {&CcEventHobGuid, "CcEventHob"},
    {&EfiHobListGuid, "EFI_HOB_LIST"},
    {&EfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
    {&EfiDevicePathUtilitiesProtocolGuid, "EFI_DEVICE_PATH_UTILITIES_PROTOCOL"},
    {&EfiDevicePathToTextProtocolGuid, "EFI_DEVICE_PATH_TO_TEXT_PROTOCOL"},
    {&EfiDriverHealthProtocolGuid, "EFI_DRIVER_HEALTH_PROTOCOL"},
    {&EfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
    {&EfiLoadedImageDevicePathProtocolGuid, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
    {&EfiDriverBindingProtocolGuid, "EFI_DRIVER_BINDING_PROTOCOL"},
    {&EfiComponentNameProtocolGuid, "EFI_COMPONENT_NAME_PROTOCOL"},
    {&EfiComponentName2ProtocolGuid, "EFI_COMPONENT_NAME2_PROTOCOL"},
    {&EfiGraphicsOutputProtocolGuid, "EFI_GRAPHICS_OUTPUT_PROTOCOL"},
    {&EfiHiiDatabaseProtocolGuid, "EFI_HII_DATABASE_PROTOCOL"},
    {&EfiHiiStringProtocolGuid, "EFI_HII_STRING_PROTOCOL"},
    {&EfiHiiConfigRoutingProtocolGuid, "EFI_HII_CONFIG_ROUTING_PROTOCOL"},
    {&EfiHiiConfigAccessProtocolGuid, "EFI_HII_CONFIG_ACCESS_PROTOCOL"},
    {&EfiFormBrowser2ProtocolGuid, "EFI_FORM_BROWSER2_PROTOCOL"},
    {&EfiHiiPlatformSetupFormsetGuid, "EFI_HII_PLATFORM_SETUP_FORMSET_GUID"},
    {&EfiHiiDriverHealthFormsetGuid, "EFI_HII_DRIVER_HEALTH_FORMSET_GUID"},
    {&EfiSimpleNetworkProtocolGuid, "EFI_SIMPLE_NETWORK_PROTOCOL"},
    {&EfiManagedNetworkServiceBindingProtocolGuid, "EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL"},
    {&EfiManagedNetworkProtocolGuid, "EFI_MANAGED_NETWORK_PROTOCOL"},
    {&EfiVlanConfigProtocolGuid, "EFI_VLAN_CONFIG_PROTOCOL"},
    {&PlatformConfigDbProtocolGuid, "PlatformConfigDbProtocol"},
    {&EfiGlobalVariableGuid, "EFI_GLOBAL_VARIABLE"},
    {&PlatformSettingsGuid, "PlatformSettings"},
    {&VlanFormSetGuid, "VlanFormSet"},
    {&VlanContextGuid, "VlanContext"},
};

// The GUID's name, or null for one this tree does not know.
inline const CHAR8 *KnownGuidName(const EFI_GUID &Guid) {
  for (const GuidNameEntry &Entry : GuidNames)
    if (GuidEqual(*Entry.Guid, Guid)) return Entry.Name;
  return nullptr;
}
