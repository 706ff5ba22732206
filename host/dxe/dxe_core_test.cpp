// The core's own rules where the modules depend on them: the tables and the
// configuration table, the call recorder and fault injection, the reset escape.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"

using namespace dxe_test;

namespace {

TEST(DxeCoreTables, HeadersCarrySignaturesAndCrcs) {
  DxeCore core;
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  EXPECT_EQ(core.BootServices(), st->BootServices);
  EXPECT_EQ(core.RuntimeServices(), st->RuntimeServices);
  const struct {
    EFI_TABLE_HEADER *hdr;
    UINT64 signature;
    UINT32 size;
  } cases[] = {{&st->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE)},
               {&core.BootServices()->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES)},
               {&core.RuntimeServices()->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES)}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.signature, c.hdr->Signature);
    EXPECT_EQ(c.size, c.hdr->HeaderSize);
    UINT32 crc = c.hdr->CRC32, again = 0;
    c.hdr->CRC32 = 0;
    EXPECT_EQ(EFI_SUCCESS, core.BootServices()->CalculateCrc32(c.hdr, c.hdr->HeaderSize, &again));
    c.hdr->CRC32 = crc;
    EXPECT_EQ(crc, again);
  }
}

// 0xCBF43926 is the published check value of CRC-32 for the nine digits. The length 9 leaves out
// the string's terminating zero; a length of 0 is refused.
TEST(DxeCoreTables, Crc32MatchesTheStandardCheckValue) {
  DxeCore core;
  char text[] = "123456789";
  UINT32 crc = 0;
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->CalculateCrc32(text, 9, &crc));
  EXPECT_EQ(0xCBF43926u, crc);
  EXPECT_EQ(EFI_INVALID_PARAMETER, core.BootServices()->CalculateCrc32(text, 0, &crc));
}

TEST(DxeCoreTables, ConfigurationTableIsUpdatedInTheSystemTable) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  // Only the addresses of these two matter: they tell the first table from its replacement.
  int a = 1, b = 2;
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, &a));
  ASSERT_EQ(1u, st->NumberOfTableEntries);
  EXPECT_TRUE(GuidEqual(kTestProtocolGuid, st->ConfigurationTable[0].VendorGuid));
  EXPECT_EQ(&a, st->ConfigurationTable[0].VendorTable);
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, &b));  // replaces
  EXPECT_EQ(1u, st->NumberOfTableEntries);
  EXPECT_EQ(&b, core.FindConfigurationTable(kTestProtocolGuid));
  // Adding or replacing an entry changes fields that the header's CRC covers, so the core has to
  // refresh the CRC after each change. A stale one would differ from this recomputed value.
  UINT32 crc = st->Hdr.CRC32, again = 0;
  st->Hdr.CRC32 = 0;
  bs->CalculateCrc32(st, st->Hdr.HeaderSize, &again);
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(crc, again);
  EXPECT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&kTestProtocolGuid, nullptr));  // deletes
  EXPECT_EQ(0u, st->NumberOfTableEntries);
  // The entry is gone after the delete above, so a second delete finds nothing to remove.
  EXPECT_EQ(EFI_NOT_FOUND, bs->InstallConfigurationTable(&kTestProtocolGuid, nullptr));
}

// ---- Recorder and faults ---------------------------------------------------------------

TEST(DxeCoreRecorder, RecordsEachCallWithItsKeyArgumentsAndStatus) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  core.ClearCalls();
  VOID *iface = nullptr;
  bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface);
  bs->LocateProtocol(&kTestProtocolGuid, nullptr, &iface);
  ASSERT_EQ(2u, core.CallCount("LocateProtocol"));
  auto calls = core.CallsTo("LocateProtocol");
  EXPECT_TRUE(GuidEqual(EfiHiiDatabaseProtocolGuid, calls[0].guid));
  EXPECT_EQ(EFI_SUCCESS, calls[0].status);
  EXPECT_EQ(EFI_NOT_FOUND, calls[1].status);
  // The handle it found, the GUID, the registration key, the status.
  EXPECT_EQ("LocateProtocol(DxeCoreProtocols, EFI_HII_DATABASE_PROTOCOL, 0x0) = 0x0", calls[0].ToString());
}

TEST(DxeCoreRecorder, FailsTheNthCallOfANamedService) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  core.FailCall("LocateProtocol", EFI_DEVICE_ERROR, 2);
  VOID *iface = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  EXPECT_EQ(EFI_DEVICE_ERROR, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  EXPECT_EQ(nullptr, iface);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&EfiHiiDatabaseProtocolGuid, nullptr, &iface));
  EXPECT_TRUE(core.CallsTo("LocateProtocol")[1].injected);
  // Every call, until cleared; the protocols' functions by their qualified names.
  core.FailEveryCall("HiiDatabase.ExportPackageLists", EFI_OUT_OF_RESOURCES);
  UINTN size = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(EFI_OUT_OF_RESOURCES,
              core.HiiDatabase()->ExportPackageLists(core.HiiDatabase(), nullptr, &size, nullptr));
  core.ClearFaults();
  EXPECT_EQ(EFI_SUCCESS, core.HiiDatabase()->ExportPackageLists(core.HiiDatabase(), nullptr, &size, nullptr));
  // A pointer-returning function gives null.
  core.FailCall("DevicePathUtilities.CreateDeviceNode", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(nullptr, core.DevicePathUtilities()->CreateDeviceNode(1, 1, 6));
}

TEST(DxeCoreRecorder, TheCommonStartUpFindsEveryCoreProtocol) {
  DxeCore core;
  // These are the protocols that a new core publishes by itself, without any set-up by the test.
  const EFI_GUID *guids[] = {&EfiHiiStringProtocolGuid, &EfiHiiDatabaseProtocolGuid, &EfiHiiConfigRoutingProtocolGuid,
                             &EfiDevicePathUtilitiesProtocolGuid, &EfiDevicePathToTextProtocolGuid};
  for (const EFI_GUID *g : guids) {
    VOID *iface = nullptr;
    EXPECT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(g, nullptr, &iface)) << quna::DxeGuidText(*g);
    EXPECT_NE(nullptr, iface);
  }
  VOID *browser = nullptr;
  // The form browser is not among them: it is found only after the test has supplied one.
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr, &browser));
  EFI_FORM_BROWSER2_PROTOCOL fb = {};
  core.SetFormBrowser(&fb);
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr, &browser));
  EXPECT_EQ(&fb, browser);
  // Takes the browser out again while fb still exists, because fb is destroyed before the core.
  core.SetFormBrowser(nullptr);
}

// ---- Images, entry points and reset ------------------------------------------------------

std::vector<std::string> g_reset_steps;

EFI_STATUS EFIAPI EntryThatResets(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  g_reset_steps.push_back("before");
  St->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  g_reset_steps.push_back("after");  // never reached
  return EFI_SUCCESS;
}

TEST(DxeCoreReset, ResetSystemEndsTheScenarioAndIsRecorded) {
  DxeCore core;
  g_reset_steps.clear();
  EFI_HANDLE image = core.CreateImageHandle("Resetter");
  EFI_LOADED_IMAGE_PROTOCOL *li = core.LoadedImage(image);
  ASSERT_NE(nullptr, li);
  EXPECT_EQ(core.SystemTable(), li->SystemTable);
  EXPECT_EQ(0u, core.ResetCount());
  bool escaped = core.RunScenario([&] { core.RunEntryPoint(image, EntryThatResets); });
  EXPECT_TRUE(escaped);
  EXPECT_EQ((std::vector<std::string>{"before"}), g_reset_steps);
  ASSERT_TRUE(core.LastReset().has_value());
  EXPECT_EQ(EfiResetWarm, core.LastReset()->type);
  EXPECT_EQ(1u, core.CallCount("ResetSystem"));
  EXPECT_FALSE(core.RunScenario([] {}));
}

}  // namespace
