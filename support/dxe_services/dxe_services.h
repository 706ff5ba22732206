// The firmware services a DXE module works with: the system table and its
// service tables, the HII and device-path protocols that every DXE module
// of this system uses, pool memory, global variables and the configuration
// table. Each module holds its own copy of these references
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

// Pool buffers of type EfiBootServicesData; null when there is no memory.
VOID *PoolAlloc(UINTN Size);
VOID *PoolAllocZero(UINTN Size);
VOID *PoolAllocCopy(UINTN Size, const VOID *Source);
// Zeroed room for Size bytes of UCS-2 text, rounded up to whole characters,
// and one character more: the text stays terminated whatever a service
// writes within Size. Null when there is no memory.
CHAR16 *PoolAllocWideText(UINTN Size);
// Buffer must not be null.
VOID PoolFree(VOID *Buffer);

// The device path installed on Handle (the installed instance, not a copy:
// never freed by the caller), or null.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle);

// Reads the global variable Name. On success *Value is a new buffer with the
// value as stored, followed by one zero byte so that a text value is always
// terminated, and *Size (when Size is not null) the stored size. On failure
// *Value is null and the status is GetVariable's, or EFI_OUT_OF_RESOURCES.
EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Value, UINTN *Size);

// The table the system table's configuration table lists under Guid, or
// null when there is none (or no system table).
VOID *FindConfigurationTable(const EFI_GUID &Guid);
