#include "host/devices/platform_config_db_model.h"

#include <gtest/gtest.h>

#include "support/uefi/pi_pei.h"

namespace quna {
namespace {

TEST(PlatformConfigDbModel, RecordsEveryWriteAndRefusesTheRest) {
  DxeCore core;
  PlatformConfigDbModel db(core);
  VOID *found = nullptr;
  ASSERT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(&PlatformConfigDbProtocolGuid, nullptr, &found));
  auto *p = static_cast<PLATFORM_CONFIG_DB_PROTOCOL *>(found);
  EXPECT_EQ(EFI_SUCCESS, p->Set32(42, 1280));
  EXPECT_EQ(EFI_SUCCESS, p->Set8(54, 1));
  db.SetResult(EFI_INVALID_PARAMETER);
  EXPECT_EQ(EFI_INVALID_PARAMETER, p->Set32(42, 1024));
  ASSERT_EQ(3u, db.Writes().size());
  EXPECT_EQ(32u, db.Writes()[0].bits);
  EXPECT_EQ(8u, db.Writes()[1].bits);
  EXPECT_EQ(1024u, db.Value(42));
  EXPECT_EQ(1u, db.Value(54));
  EXPECT_FALSE(db.Value(43).has_value());

  EXPECT_EQ(EFI_UNSUPPORTED, p->Other0To14[3]());
  EXPECT_EQ(EFI_UNSUPPORTED, p->Other16());
  EXPECT_EQ(2u, db.UnsupportedCalls());
}

TEST(HobListModel, ListStartsWithTheHandOffTableAndEnds) {
  DxeCore core;
  HobListModel hobs;
  const EFI_GUID name = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  hobs.AddGuidHob(name, {0xAA, 0xBB, 0xCC});
  // A length of 0 would keep a walker that adds lengths on the same HOB forever; the list still
  // stores its 8 header bytes.
  hobs.AddRawHob(EFI_HOB_TYPE_UNUSED, 0, {});
  VOID *list = hobs.Install(core);
  EXPECT_EQ(list, core.FindConfigurationTable(EfiHobListGuid));

  auto *bytes = static_cast<const UINT8 *>(list);
  auto *phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(EFI_HOB_TYPE_HANDOFF, phit->Header.HobType);
  auto *guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(bytes + phit->Header.HobLength);
  EXPECT_EQ(EFI_HOB_TYPE_GUID_EXTENSION, guid->Header.HobType);
  EXPECT_EQ(32u, guid->Header.HobLength);  // 24 + 3, rounded up to 8
  EXPECT_TRUE(GuidEqual(name, guid->Name));
  // Offset 25 is the 24-byte header plus index 1 of the data.
  EXPECT_EQ(0xBB, bytes[phit->Header.HobLength + 25]);
  auto *raw = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(bytes + phit->Header.HobLength + 32);
  EXPECT_EQ(0u, raw->HobLength);
  // 40 is the 32-byte GUID HOB plus the 8 bytes stored for the raw one, whose own length field
  // cannot be used to step over it.
  auto *end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(bytes + phit->Header.HobLength + 40);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, end->HobType);
  EXPECT_EQ(reinterpret_cast<UINTN>(end), phit->EfiEndOfHobList);
}

}  // namespace
}  // namespace quna
