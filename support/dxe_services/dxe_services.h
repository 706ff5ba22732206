// The firmware services a DXE module works with: the system table and its
// service tables, and the HII and device-path protocols that every DXE module
// of this system uses. Each module holds its own copy of these references
// (module-wide state, as in a separate image).
#pragma once

#include "support/uefi/device_path.h"
#include "support/uefi/hii.h"
#include "support/uefi/system_table.h"

// Set by DxeServicesStartup and kept for the life of the module. A reference
// whose lookup failed stays null, and the support helpers that need it fail
// (EFI_NOT_FOUND, null or 0) instead of calling through it.
extern EFI_SYSTEM_TABLE *DxeSystemTable;
extern EFI_BOOT_SERVICES *DxeBootServices;
extern EFI_RUNTIME_SERVICES *DxeRuntimeServices;
extern EFI_HII_STRING_PROTOCOL *DxeHiiString;
extern EFI_HII_DATABASE_PROTOCOL *DxeHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *DxeHiiConfigRouting;
extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DxeDevicePathUtilities;

// The form browser, located on first use by the browser exchange helpers
// (hii_config.h) and kept from then on; cleared by DxeServicesStartup.
extern EFI_FORM_BROWSER2_PROTOCOL *DxeFormBrowser;

// The common first step of every DXE entry point: keeps the system table and
// its two service tables, and locates the HII string, HII database, HII
// config routing and device-path utilities protocols. Lookup results are not
// looked at: a failed lookup leaves its reference null. A null system table
// leaves every reference null.
VOID DxeServicesStartup(EFI_SYSTEM_TABLE *SystemTable);
