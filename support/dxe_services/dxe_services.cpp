// The module-wide references and the common start-up of a DXE module.
#include "support/dxe_services/dxe_services.h"

// All of these stay null until DxeServicesStartup runs, and a protocol pointer is still null
// afterwards if its lookup failed.
EFI_SYSTEM_TABLE *DxeSystemTable = nullptr;
EFI_BOOT_SERVICES *DxeBootServices = nullptr;
EFI_RUNTIME_SERVICES *DxeRuntimeServices = nullptr;
EFI_HII_STRING_PROTOCOL *DxeHiiString = nullptr;
EFI_HII_DATABASE_PROTOCOL *DxeHiiDatabase = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *DxeHiiConfigRouting = nullptr;
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DxeDevicePathUtilities = nullptr;
EFI_FORM_BROWSER2_PROTOCOL *DxeFormBrowser = nullptr;

namespace {

// The interface, or null when the lookup fails: a failing LocateProtocol may
// leave anything in its output.
template <typename Protocol>
Protocol *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  // This covers start-up with a null system table, which leaves DxeBootServices null but still
  // runs every lookup.
  if (DxeBootServices == nullptr || DxeBootServices->LocateProtocol == nullptr) return nullptr;
  if (EFI_ERROR(DxeBootServices->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<Protocol *>(Interface);
}

}  // namespace

// DxeBootServices must be set before the first Locate, which reads it. Each protocol is looked up
// once per call, so one installed later is not noticed unless start-up runs again.
VOID DxeServicesStartup(EFI_SYSTEM_TABLE *SystemTable) {
  DxeSystemTable = SystemTable;
  DxeBootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  DxeRuntimeServices = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  DxeHiiString = Locate<EFI_HII_STRING_PROTOCOL>(EfiHiiStringProtocolGuid);
  DxeHiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(EfiHiiDatabaseProtocolGuid);
  DxeHiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(EfiHiiConfigRoutingProtocolGuid);
  DxeDevicePathUtilities = Locate<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>(EfiDevicePathUtilitiesProtocolGuid);
  // The form browser is not looked up here, and a repeated start-up clears any pointer stored
  // since.
  DxeFormBrowser = nullptr;
}
