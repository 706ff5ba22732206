// Config routing: ConfigToBlock and BlockToConfig as the UEFI specification's
// examples show them, a crafted result, a whole varstore's round trip, and the
// refusal of malformed requests and responses.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;

namespace {

struct Routing : ::testing::Test {
  DxeCore core;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *r = core.HiiConfigRouting();
  std::string hdr = Header(kVenGuid, "VlanNvData", VendorPath());
};

TEST_F(Routing, ConfigToBlockWritesEachElementAtItsOffsetInReverseByteOrder) {
  UINT8 block[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::u16string resp = U(hdr + "&OFFSET=3&WIDTH=1&VALUE=7&OFFSET=0&WIDTH=2&VALUE=AA55");
  UINTN size = sizeof block;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->ConfigToBlock(r, resp.c_str(), block, &size, &progress));
  const UINT8 expected[6] = {0x55, 0xAA, 0x02, 0x07, 0x04, 0x05};
  EXPECT_EQ(0, memcmp(expected, block, 6));
  EXPECT_EQ(resp.c_str() + resp.size(), progress);
  EXPECT_EQ(6u, size);
}

TEST_F(Routing, BlockToConfigWritesLowerCaseValuesInReverseByteOrder) {
  const UINT8 block[6] = {0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01};
  std::string upper_hdr = hdr;
  for (char &c : upper_hdr)
    if (c >= 'a' && c <= 'f') c -= 32;
  upper_hdr.replace(0, 5, "GUID=");
  std::u16string req = U(upper_hdr + "&OFFSET=0&WIDTH=3&OFFSET=0005&WIDTH=1");
  EFI_STRING config = nullptr, progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress));
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=3&VALUE=ab3412&OFFSET=0005&WIDTH=1&VALUE=01", A(config));
  EXPECT_EQ(req.c_str() + req.size(), progress);
  EXPECT_TRUE(core.IsPoolBlock(config));
  core.BootServices()->FreePool(config);
}

TEST_F(Routing, CraftedBlockToConfigRewritesTheResultUntilCleared) {
  const UINT8 block[1] = {0x5A};
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=1");
  std::u16string built;
  core.CraftBlockToConfig([&](const std::u16string &b) {
    built = b;
    return std::u16string(u"GUID=00");
  });
  auto convert = [&] {
    EFI_STRING config = nullptr, progress = nullptr;
    EFI_STATUS status = r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress);
    std::string text = status == EFI_SUCCESS ? A(config) : "(status " + std::to_string(status) + ")";
    if (config) core.BootServices()->FreePool(config);
    return text;
  };
  EXPECT_EQ("GUID=00", convert());
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", A(built.c_str()));
  // A refused request never reaches the rewrite.
  built.clear();
  req = U(hdr + "&OFFSET=1&WIDTH=1");
  EXPECT_EQ("(status " + std::to_string(EFI_DEVICE_ERROR) + ")", convert());
  EXPECT_TRUE(built.empty());
  req = U(hdr + "&OFFSET=0&WIDTH=1");
  core.CraftBlockToConfig();
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", convert());
  core.CraftBlockToConfig([](const std::u16string &) { return std::u16string(u"x"); });
  core.ClearFaults();
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", convert());
}

TEST_F(Routing, RoundTripOfAWholeVarstore) {
  UINT8 state[104];
  for (int i = 0; i < 104; ++i) state[i] = (UINT8)(i * 37 + 5);
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=0000000000000068");
  EFI_STRING config = nullptr, progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->BlockToConfig(r, req.c_str(), state, sizeof state, &config, &progress));
  UINT8 back[104] = {};
  UINTN size = sizeof back;
  ASSERT_EQ(EFI_SUCCESS, r->ConfigToBlock(r, config, back, &size, &progress));
  EXPECT_EQ(0, memcmp(state, back, sizeof state));
  EXPECT_EQ(0, *progress);
  core.BootServices()->FreePool(config);
}

TEST_F(Routing, BlockToConfigRefusesMalformedRequests) {
  const UINT8 block[6] = {};
  const struct {
    std::string request;
    EFI_STATUS status;
    int progress;  // offset into the request; -1: the terminator
  } cases[] = {
      {"GUIX=00", EFI_NOT_FOUND, 0},
      {hdr.substr(0, 40), EFI_NOT_FOUND, 0},  // a cut header
      {hdr + "&OFFSET=0&WIDTH=2&VALUE=0000", EFI_INVALID_PARAMETER, (int)hdr.size() + 17},
      {hdr + "&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=0&WIDTH=1&OFFSET=1", EFI_INVALID_PARAMETER, (int)hdr.size() + 17},
      {hdr + "&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=0&WIDTH=1x", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=4&WIDTH=3", EFI_DEVICE_ERROR, (int)hdr.size()},  // past the block
      {hdr + "&OFFSET=0&WIDTH=6", EFI_SUCCESS, -1},
      {hdr, EFI_SUCCESS, -1},
  };
  for (const auto &c : cases) {
    std::u16string req = U(c.request);
    EFI_STRING config = nullptr, progress = nullptr;
    EXPECT_EQ(c.status, r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress)) << c.request;
    EXPECT_EQ(req.c_str() + (c.progress < 0 ? req.size() : (size_t)c.progress), progress) << c.request;
    if (config) core.BootServices()->FreePool(config);
    EXPECT_EQ(c.status == EFI_SUCCESS, config != nullptr);
  }
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=1");
  EFI_STRING config = nullptr, progress = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->BlockToConfig(r, req.c_str(), nullptr, 6, &config, &progress));
  EXPECT_EQ(req.c_str(), progress);
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->BlockToConfig(r, nullptr, block, 6, &config, &progress));
  core.FailAllocation(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, r->BlockToConfig(r, req.c_str(), block, 6, &config, &progress));
  EXPECT_EQ(req.c_str(), progress);
}

TEST_F(Routing, ConfigToBlockStopsAtTheFirstElementThatIsNotABlockConfig) {
  const struct {
    std::string tail;
    EFI_STATUS status;
    int progress;  // offset after the header; -1: the terminator
    Bytes block;   // what the 4-byte block holds afterwards (it starts as 00 11 22 33)
    UINTN size;    // *BlockSize afterwards
  } cases[] = {
      {"&OFFSET=1&WIDTH=1&VALUE=aa&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, 26, {0x00, 0xAA, 0x22, 0x33}, 4},
      {"&OFFSET=1&WIDTH=1&VALUE=aa&WIDTH=1", EFI_INVALID_PARAMETER, 26, {0x00, 0xAA, 0x22, 0x33}, 4},
      {"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0, {0x00, 0x11, 0x22, 0x33}, 4},
      {"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, 0, {0x00, 0x11, 0x22, 0x33}, 4},  // 3 digits > 1 byte
      {"&OFFSET=0&WIDTH=1&VALUE=0012", EFI_SUCCESS, -1, {0x12, 0x11, 0x22, 0x33}, 4},          // leading zeros
      {"&OFFSET=0&WIDTH=2&VALUE=5", EFI_SUCCESS, -1, {0x05, 0x00, 0x22, 0x33}, 4},             // zero-extended
      {"&OFFSET=2&WIDTH=4&VALUE=01020304", EFI_BUFFER_TOO_SMALL, -1, {0x00, 0x11, 0x22, 0x33}, 6},
      {"&OFFSET=0&WIDTH=1&VALUE=ff&ALTCFG=0000", EFI_INVALID_PARAMETER, 26, {0xFF, 0x11, 0x22, 0x33}, 4},
  };
  for (const auto &c : cases) {
    std::u16string resp = U(hdr + c.tail);
    UINT8 block[4] = {0x00, 0x11, 0x22, 0x33};
    UINTN size = sizeof block;
    EFI_STRING progress = nullptr;
    EXPECT_EQ(c.status, r->ConfigToBlock(r, resp.c_str(), block, &size, &progress)) << c.tail;
    EXPECT_EQ(resp.c_str() + (c.progress < 0 ? resp.size() : hdr.size() + (size_t)c.progress), progress) << c.tail;
    EXPECT_EQ(c.block, Bytes(block, block + 4)) << c.tail;
    EXPECT_EQ(c.size, size) << c.tail;
  }
  std::u16string bad = U("GUID=12&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=00");
  UINT8 block[4];
  UINTN size = 4;
  EFI_STRING progress = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->ConfigToBlock(r, bad.c_str(), block, &size, &progress));
  EXPECT_EQ(bad.c_str(), progress);
}

}  // namespace
