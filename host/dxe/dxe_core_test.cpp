// Tests of the simulated core's own rules, where the modules depend on them.
#include <gtest/gtest.h>

#include "host/dxe/dxe_core.h"

using quna::DxeCore;

TEST(DxeCore, TablesCarryTheirSignaturesAndCrcs) {
  DxeCore core;
  EFI_SYSTEM_TABLE *st = core.SystemTable();
  EXPECT_EQ(EFI_SYSTEM_TABLE_SIGNATURE, st->Hdr.Signature);
  EXPECT_EQ(core.BootServices(), st->BootServices);
  EXPECT_EQ(core.RuntimeServices(), st->RuntimeServices);
  UINT32 crc = st->Hdr.CRC32;
  st->Hdr.CRC32 = 0;
  UINT32 again = 0;
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->CalculateCrc32(st, st->Hdr.HeaderSize, &again));
  st->Hdr.CRC32 = crc;
  EXPECT_EQ(crc, again);
}
