// Stand-ins for the platform protocols that the drivers need and this
// firmware does not have: a network controller (VLAN configuration, simple
// network and managed network service binding, with a device path), a
// graphics output, the platform configuration database, HII config routing,
// and an HII database in front of the firmware's that keeps form packages
// out of it. Each counts the calls it gets, so that the report can show what
// a driver did with them.
#pragma once

#include "support/uefi/driver_model.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/hii.h"
#include "support/uefi/network.h"

// The MAC address of the stand-in network controller; the VLAN form's title
// shows it.
inline constexpr UINT8 StandInMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// A new handle with a device path (PCI root, PCI device 3, MAC node), a
// VLAN configuration service, a simple network protocol and a managed network
// service binding. Null when the firmware refuses it.
EFI_HANDLE NetworkControllerInstall(EFI_BOOT_SERVICES *Bs);
VOID NetworkControllerRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller);

// A new handle with a graphics output of four modes: 640x480, 800x600,
// 1024x768 and 800x600 again. QueryMode calls are counted.
EFI_HANDLE GraphicsOutputInstall(EFI_BOOT_SERVICES *Bs);
VOID GraphicsOutputRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle);
UINTN GraphicsQueryModeCalls();

// A new handle with a hardware vendor device path, a driver health protocol
// that reports its driver and Controller (no child) as needing repair, with
// no messages, and answers EFI_UNSUPPORTED for anything else, and a
// component name 2 protocol that names the driver in "en-US" ("Stand-in
// Health Driver") and no controller.
// GetHealthStatus calls about the driver and about Controller (without a
// child) are counted.
EFI_HANDLE HealthDriverInstall(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Controller);
VOID HealthDriverRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle);
UINTN HealthStatusCalls(bool ForController);

// One write to the platform configuration database stand-in.
struct ConfigDbWrite {
  UINTN Token;
  UINT32 Value;
  UINT8 Width;  // 8 or 32 bits
};
#define CONFIG_DB_WRITES_MAX 16
EFI_HANDLE ConfigDbInstall(EFI_BOOT_SERVICES *Bs);
VOID ConfigDbRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle);
UINTN ConfigDbWrites(const ConfigDbWrite **Writes);

// HII config routing whose every operation answers EFI_UNSUPPORTED: enough
// for a driver that only needs the service to be there at start-up.
EFI_HANDLE ConfigRoutingInstall(EFI_BOOT_SERVICES *Bs);
VOID ConfigRoutingRemove(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle);

// Puts an HII database and HII strings in place of the firmware's (on the
// firmware's own handles, so that LocateProtocol finds them). The database
// hands each package list on without its form packages, which this firmware
// refuses, and keeps the whole list for ExportPackageLists and
// UpdatePackageList; the strings hand every call on but NewString, which
// gives ids without keeping the text. EFI_SUCCESS, or why they could not be
// put in place.
EFI_STATUS HiiStandInInstall(EFI_BOOT_SERVICES *Bs);
VOID HiiStandInRemove(EFI_BOOT_SERVICES *Bs);
UINTN HiiFormPackagesHeldBack();
// What the firmware answered to the latest package list handed on
// (EFI_NOT_STARTED before the first).
EFI_STATUS HiiLastRegistration();
// The HII handle of the latest package list the firmware took, or null.
EFI_HII_HANDLE HiiLastHandle();
UINTN HiiStringsMade();
// The text of the Index-th string made since the stand-ins were put in place
// (at most HII_STRINGS_KEPT of them, each cut at HII_STRING_KEPT_SIZE
// characters), or null.
#define HII_STRINGS_KEPT 8
#define HII_STRING_KEPT_SIZE 160
const CHAR16 *HiiStringMade(UINTN Index);
// How many opcodes of this kind the form packages of the kept lists hold.
UINTN HiiKeptOpcodes(UINT8 Opcode);
// How many packages of the kept lists come after an END package (an update
// that kept one in the middle of a list hides what follows it).
UINTN HiiKeptPackagesPastTheEnd();
