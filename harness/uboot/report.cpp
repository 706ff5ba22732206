// The check application's console lines and protocol names.
#include "harness/uboot/report.h"

#include "support/dxe_services/dxe_services.h"
#include "support/strings/strings.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/network.h"
#include "support/uefi/platform_config_db.h"
#include "vlan_setup/vlan_setup.h"

VOID ReportText(const CHAR16 *Text) {
  if (DxeSystemTable == nullptr || DxeSystemTable->ConOut == nullptr) return;
  CHAR16 Line[REPORT_LINE_SIZE + 32];
  WideFormatNarrowPattern(Line, sizeof(Line), REPORT_PREFIX "%s\r\n", Text);
  DxeSystemTable->ConOut->OutputString(DxeSystemTable->ConOut, Line);
}

namespace {

// The loaded image device path protocol (UEFI 2.10, section 9.2): the file
// path an image was loaded from, which the firmware installs on its handle.
constexpr EFI_GUID LoadedImageDevicePathGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

struct NamedGuid {
  const EFI_GUID *Guid;
  const CHAR8 *Name;
};

// The protocols a driver of this system installs or that this application
// sets up for one.
const NamedGuid ProtocolNames[] = {
    {&EfiDriverBindingProtocolGuid, "DriverBinding"},
    {&EfiComponentNameProtocolGuid, "ComponentName"},
    {&EfiComponentName2ProtocolGuid, "ComponentName2"},
    {&EfiDevicePathProtocolGuid, "DevicePath"},
    {&EfiHiiConfigAccessProtocolGuid, "HiiConfigAccess"},
    {&EfiLoadedImageProtocolGuid, "LoadedImage"},
    {&LoadedImageDevicePathGuid, "LoadedImageDevicePath"},
    {&EfiDriverHealthProtocolGuid, "DriverHealth"},
    {&EfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
    {&EfiVlanConfigProtocolGuid, "VlanConfig"},
    {&EfiSimpleNetworkProtocolGuid, "SimpleNetwork"},
    {&EfiManagedNetworkServiceBindingProtocolGuid, "ManagedNetworkServiceBinding"},
    {&EfiHiiConfigRoutingProtocolGuid, "HiiConfigRouting"},
    {&EfiHiiDatabaseProtocolGuid, "HiiDatabase"},
    {&EfiHiiStringProtocolGuid, "HiiString"},
    {&PlatformConfigDbProtocolGuid, "PlatformConfigDb"},
    {&VlanContextGuid, "VlanContext"},
};

}  // namespace

const CHAR8 *ProtocolName(const EFI_GUID *Guid) {
  for (const NamedGuid &Entry : ProtocolNames)
    if (GuidEqual(*Entry.Guid, *Guid)) return Entry.Name;
  return nullptr;
}
