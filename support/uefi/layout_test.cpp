// Every interface header carries static_asserts of its layout; including them
// all here makes the host build check them. The runtime checks below cover
// what a static_assert cannot: GUID byte order in memory, and the GUID values
// against their registry form.
#include <gtest/gtest.h>
#include <stdio.h>

#include "support/uefi/acpi.h"
#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/tdx.h"
#include "support/uefi/device_path.h"
#include "support/uefi/driver_health.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/graphics_output.h"
#include "support/uefi/hii.h"
#include "support/uefi/ifr.h"
#include "support/uefi/network.h"
#include "support/uefi/platform_config_db.h"
#include "support/uefi/s3.h"
#include "support/uefi/system_table.h"

TEST(UefiBase, GuidByteOrderIsLittleEndianFields) {
  constexpr EFI_GUID g = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
  const UINT8 *b = reinterpret_cast<const UINT8 *>(&g);
  const UINT8 expected[16] = {0xB0, 0xF6, 0x9D, 0xD7, 0x44, 0xEF, 0xBD, 0x43,
                              0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8};
  EXPECT_EQ(0, memcmp(b, expected, 16));
}

TEST(UefiBase, ErrorCodesHaveTheTopBit) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ULL);
  EXPECT_TRUE(EFI_ERROR(EFI_NOT_FOUND));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

// The GUIDs of the protocols and tables that the modules find on the firmware,
// against their registry form in the UEFI and PI specifications. A wrong value
// is invisible on the simulated platform, which shares the constant, and
// makes the lookup fail on every real firmware.
TEST(UefiGuids, FirmwareInterfacesHaveTheirSpecifiedValues) {
  struct Case {
    const EFI_GUID *Guid;
    const char *Registry;
  };
  const Case cases[] = {
      {&EfiDevicePathProtocolGuid, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
      {&EfiDevicePathUtilitiesProtocolGuid, "0379BE4E-D706-437D-B037-EDB82FB772A4"},
      {&EfiDevicePathToTextProtocolGuid, "8B843E20-8132-4852-90CC-551A4E4A7F1C"},
      {&EfiHiiDatabaseProtocolGuid, "EF9FC172-A1B2-4693-B327-6D32FC416042"},
      {&EfiHiiStringProtocolGuid, "0FD96974-23AA-4CDC-B9CB-98D17750322A"},
      {&EfiHiiConfigRoutingProtocolGuid, "587E72D7-CC50-4F79-8209-CA291FC1A10F"},
      {&EfiHiiConfigAccessProtocolGuid, "330D4706-F2A0-4E4F-A369-B66FA8D54385"},
      {&EfiFormBrowser2ProtocolGuid, "B9D4C360-BCFB-4F9B-9298-53C136982258"},
      {&EfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
      {&EfiDriverBindingProtocolGuid, "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
      {&EfiComponentNameProtocolGuid, "107A772C-D5E1-11D4-9A46-0090273FC14D"},
      {&EfiComponentName2ProtocolGuid, "6A7A5CFF-E8D9-4F70-BADA-75AB3025CE14"},
      {&EfiDriverHealthProtocolGuid, "2A534210-9280-41D8-AE79-CADA01A2B127"},
      {&EfiGraphicsOutputProtocolGuid, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
      {&EfiSimpleNetworkProtocolGuid, "A19832B9-AC25-11D3-9A2D-0090273FC14D"},
      {&EfiManagedNetworkServiceBindingProtocolGuid, "F36FF770-A7E1-42CF-9ED2-56F0F271F44C"},
      {&EfiManagedNetworkProtocolGuid, "7AB33A91-ACE5-4326-B572-E7EE33D39F16"},
      {&EfiVlanConfigProtocolGuid, "9E23D768-D2F3-4366-9FC3-3A7ABA864374"},
      {&EfiHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {&EfiGlobalVariableGuid, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
  };
  for (const Case &c : cases) {
    unsigned d1, d2, d3, b[8];
    ASSERT_EQ(11, sscanf(c.Registry, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                         &b[4], &b[5], &b[6], &b[7]))
        << c.Registry;
    EFI_GUID expected = {d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
    for (int i = 0; i < 8; ++i) expected.Data4[i] = static_cast<UINT8>(b[i]);
    EXPECT_TRUE(GuidEqual(expected, *c.Guid)) << c.Registry;
  }
}
