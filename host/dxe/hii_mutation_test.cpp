// Mutated package lists and configuration strings against the database, the
// string codec and config routing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;

namespace {

// Mutated inputs never crash the parsers or read past their buffers (the
// sanitizers watch), and whatever is accepted exports as it was registered.
TEST(DxeHiiRobustness, MutatedListsAndConfigStrings) {
  DxeCore core;
  EFI_HII_DATABASE_PROTOCOL *db = core.HiiDatabase();
  EFI_HII_STRING_PROTOCOL *str = core.HiiString();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *r = core.HiiConfigRouting();
  const Bytes seed =
      List({StringPackage("en-US", {Ucs2(u"One"), Skip1(2), Dup(1), Skip2(3), Ucs2(u"Z"), End()}), FormPackage(7)});
  const std::string hdr = Header(kVenGuid, "Data", VendorPath());
  const std::string seed_config = hdr + "&OFFSET=1&WIDTH=2&VALUE=a0b1&OFFSET=0&WIDTH=1&VALUE=7";
  unsigned state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; ++round) {
    Bytes list = seed;
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) list[next() % list.size()] = (UINT8)next();
    if (next() % 4 == 0) list.resize(20 + next() % (list.size() - 19));
    // The list is copied to a buffer of exactly the bytes it has, whatever its header claims.
    UINT32 claimed;
    memcpy(&claimed, &list[16], 4);
    if (claimed > list.size()) {
      claimed = (UINT32)list.size();
      memcpy(&list[16], &claimed, 4);
    }
    Bytes exact(list.begin(), list.begin() + std::max<UINT32>(claimed, 20));
    memcpy(&exact[0], &round, sizeof round);  // a GUID of its own
    EFI_HII_HANDLE h = nullptr;
    if (db->NewPackageList(db, Hdr(exact), nullptr, &h) == EFI_SUCCESS) {
      Bytes back = core.ExportPackageList(h);
      ASSERT_LE(back.size(), exact.size() + 4);
      CHAR16 buf[8];
      for (EFI_STRING_ID id = 1; id < 12; ++id) {
        UINTN size = sizeof buf;
        str->GetString(str, "en-US", h, id, buf, &size, nullptr);
      }
      EFI_STRING_ID id;
      str->NewString(str, h, &id, "en-US", nullptr, u"N", nullptr);
      db->RemovePackageList(db, h);
    }
    std::u16string config = U(seed_config);
    for (int k = 0, n = 1 + next() % 3; k < n; ++k) {
      size_t at = next() % config.size();
      const char16_t picks[] = u"&=0aF9GUIDOFFSETWIDTHVALUE";
      if (next() % 3 == 0) config.erase(at, 1);
      else config[at] = picks[next() % (sizeof picks / 2 - 1)];
    }
    UINT8 block[4] = {};
    UINTN size = sizeof block;
    EFI_STRING progress = nullptr;
    r->ConfigToBlock(r, config.c_str(), block, &size, &progress);
    ASSERT_TRUE(progress >= config.c_str() && progress <= config.c_str() + config.size());
    EFI_STRING out = nullptr;
    r->BlockToConfig(r, config.c_str(), block, sizeof block, &out, &progress);
    ASSERT_TRUE(progress >= config.c_str() && progress <= config.c_str() + config.size());
    if (out) core.BootServices()->FreePool(out);
  }
  EXPECT_EQ(0u, core.OutstandingPoolBlocks());
}

}  // namespace
