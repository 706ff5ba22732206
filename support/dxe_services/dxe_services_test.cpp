// The common start-up, pool memory, global variables and the configuration
// table, on the simulated DXE core.
#include "support/dxe_services/dxe_services.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/dxe/alloc_sweep.h"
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

// One simulated core per test, its references taken.
class DxeServicesOnCore : public ::testing::Test {
 protected:
  void SetUp() override { DxeServicesStartup(core.SystemTable()); }

  void SetGlobal(const CHAR16 *Name, const char *Bytes, size_t Size) {
    std::vector<UINT8> Data(Bytes, Bytes + Size);
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(Name, EfiGlobalVariableGuid,
                                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Data));
  }

  quna::DxeCore core;
};

TEST_F(DxeServicesOnCore, PoolHelpersClearAndCopy) {
  UINT8 *Zero = static_cast<UINT8 *>(PoolAllocZero(33));
  ASSERT_NE(nullptr, Zero);
  EXPECT_EQ(std::vector<UINT8>(33, 0), std::vector<UINT8>(Zero, Zero + 33));
  const char Source[] = "abcdef";
  UINT8 *Copy = static_cast<UINT8 *>(PoolAllocCopy(sizeof(Source), Source));
  ASSERT_NE(nullptr, Copy);
  EXPECT_STREQ(Source, reinterpret_cast<char *>(Copy));
  EXPECT_EQ(EfiBootServicesData, core.CallsTo("AllocatePool").back().args.at(0));
  PoolFree(Zero);
  PoolFree(Copy);
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, PoolAllocZero(8));
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, PoolAllocCopy(sizeof(Source), Source));
}

// Room for Size bytes of text and a terminator, in whole characters: an odd
// size is rounded up, so the byte a service writes last is never cut off.
TEST_F(DxeServicesOnCore, WideTextRoomHoldsTheSizeAndATerminator) {
  struct Case {
    UINTN Size, Allocated;
  } Cases[] = {{0, 2}, {1, 4}, {2, 4}, {3, 6}, {4, 6}};
  for (const Case &c : Cases) {
    CHAR16 *Text = PoolAllocWideText(c.Size);
    ASSERT_NE(nullptr, Text);
    EXPECT_EQ(c.Allocated, core.CallsTo("AllocatePool").back().args.at(1)) << "size " << c.Size;
    for (UINTN i = 0; i < c.Allocated / 2; ++i) EXPECT_EQ(0, Text[i]) << "size " << c.Size;
    PoolFree(Text);
  }
}

TEST_F(DxeServicesOnCore, HandleDevicePathIsTheInstalledInstance) {
  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(WithPath);
  ASSERT_NE(nullptr, Path);
  EXPECT_EQ(0, memcmp(EndOnly, Path, sizeof(EndOnly)));
  EXPECT_EQ(Path, HandleDevicePath(WithPath));  // not a copy
  EXPECT_EQ(nullptr, HandleDevicePath(core.CreateHandle("no path")));
  DxeBootServices = nullptr;
  EXPECT_EQ(nullptr, HandleDevicePath(WithPath));
}

TEST_F(DxeServicesOnCore, GlobalVariableIsAlwaysTerminated) {
  SetGlobal(u"PlatformLang", "en-US", 5);  // stored without a terminator
  VOID *Value = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(EFI_SUCCESS, ReadGlobalVariable(u"PlatformLang", &Value, &Size));
  EXPECT_EQ(5u, Size);
  EXPECT_STREQ("en-US", static_cast<const char *>(Value));
  PoolFree(Value);

  Value = &Size;
  EXPECT_EQ(EFI_NOT_FOUND, ReadGlobalVariable(u"Lang", &Value, &Size));
  EXPECT_EQ(nullptr, Value);
  // A size probe answered with success gives no value, so it is not a
  // success that would hand the caller a null buffer.
  core.FailCall("GetVariable", EFI_SUCCESS);
  Value = &Size;
  EXPECT_EQ(EFI_NOT_FOUND, ReadGlobalVariable(u"PlatformLang", &Value, &Size));
  EXPECT_EQ(nullptr, Value);
  core.FailCall("GetVariable", EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(EFI_DEVICE_ERROR, ReadGlobalVariable(u"PlatformLang", &Value, nullptr));
  EXPECT_EQ(nullptr, Value);
  core.FailAllocation(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, ReadGlobalVariable(u"PlatformLang", &Value, nullptr));
  EXPECT_EQ(nullptr, Value);
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReadGlobalVariable(u"PlatformLang", nullptr, nullptr));
  DxeRuntimeServices = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, ReadGlobalVariable(u"PlatformLang", &Value, nullptr));
}

TEST_F(DxeServicesOnCore, GlobalVariableReportsEveryAllocationFailure) {
  SetGlobal(u"PlatformLang", "en-US", 6);
  quna::SweepAllocationFailures(core, [&] {
    VOID *Value = nullptr;
    EFI_STATUS Status = ReadGlobalVariable(u"PlatformLang", &Value, nullptr);
    EXPECT_EQ(Status == EFI_SUCCESS, Value != nullptr);
    if (Value != nullptr) PoolFree(Value);
    return Status == EFI_OUT_OF_RESOURCES;
  });
}

TEST_F(DxeServicesOnCore, ConfigurationTableByGuid) {
  constexpr EFI_GUID First = {0x0A1B2C3D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr EFI_GUID Second = {0x0A1B2C3D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
  int A = 0, B = 0;
  EXPECT_EQ(nullptr, FindConfigurationTable(First));
  ASSERT_EQ(EFI_SUCCESS, core.BootServices()->InstallConfigurationTable(&First, &A));
  ASSERT_EQ(EFI_SUCCESS, core.BootServices()->InstallConfigurationTable(&Second, &B));
  EXPECT_EQ(&A, FindConfigurationTable(First));
  EXPECT_EQ(&B, FindConfigurationTable(Second));  // the last entry is looked at too
  constexpr EFI_GUID Missing = {0x0A1B2C3D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 10}};
  EXPECT_EQ(nullptr, FindConfigurationTable(Missing));
  DxeServicesStartup(nullptr);
  EXPECT_EQ(nullptr, FindConfigurationTable(First));
}

}  // namespace
