// The common start-up on the simulated DXE core.
#include "support/dxe_services/dxe_services.h"

#include <gtest/gtest.h>

#include "host/dxe/dxe_core.h"

namespace {

TEST(DxeServices, StartupKeepsTablesAndProtocols) {
  quna::DxeCore core;
  DxeServicesStartup(core.SystemTable());
  EXPECT_EQ(core.SystemTable(), DxeSystemTable);
  EXPECT_EQ(core.BootServices(), DxeBootServices);
  EXPECT_EQ(core.RuntimeServices(), DxeRuntimeServices);
  EXPECT_EQ(core.HiiString(), DxeHiiString);
  EXPECT_EQ(core.HiiDatabase(), DxeHiiDatabase);
  EXPECT_EQ(core.HiiConfigRouting(), DxeHiiConfigRouting);
  EXPECT_EQ(core.DevicePathUtilities(), DxeDevicePathUtilities);
  EXPECT_EQ(nullptr, DxeFormBrowser);
}

// Lookups are made in the order HII string, HII database, config routing,
// device-path utilities; a failed one leaves its reference null, whatever the
// failing call left in its output, and the others are still made.
TEST(DxeServices, FailedLookupLeavesItsReferenceNull) {
  for (unsigned Failing = 1; Failing <= 4; ++Failing) {
    quna::DxeCore core;
    core.FailCall("LocateProtocol", EFI_NOT_FOUND, Failing);
    DxeServicesStartup(core.SystemTable());
    VOID *References[] = {DxeHiiString, DxeHiiDatabase, DxeHiiConfigRouting, DxeDevicePathUtilities};
    VOID *Expected[] = {core.HiiString(), core.HiiDatabase(), core.HiiConfigRouting(), core.DevicePathUtilities()};
    for (unsigned i = 0; i < 4; ++i)
      EXPECT_EQ(i + 1 == Failing ? nullptr : Expected[i], References[i]) << "lookup " << Failing << " failing";
    EXPECT_EQ(4u, core.CallCount("LocateProtocol"));
  }
}

TEST(DxeServices, NoSystemTableLeavesEverythingNull) {
  DxeServicesStartup(nullptr);
  EXPECT_EQ(nullptr, DxeSystemTable);
  EXPECT_EQ(nullptr, DxeBootServices);
  EXPECT_EQ(nullptr, DxeRuntimeServices);
  EXPECT_EQ(nullptr, DxeHiiString);
  EXPECT_EQ(nullptr, DxeHiiDatabase);
  EXPECT_EQ(nullptr, DxeHiiConfigRouting);
  EXPECT_EQ(nullptr, DxeDevicePathUtilities);
}

}  // namespace
