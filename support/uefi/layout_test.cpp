// Every interface header carries static_asserts of its layout; including them
// all here makes the host build check them. The runtime checks below cover
// what a static_assert cannot: GUID byte order in memory.
#include <gtest/gtest.h>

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
