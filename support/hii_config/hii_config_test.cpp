// Configuration headers and the exchange with the form browser,
// on the simulated DXE core.
#include "support/hii_config/hii_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/browser/browser.h"
#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "support/strings/strings.h"
#include "support/uefi/system_guids.h"

namespace {

constexpr const EFI_GUID &VlanGuid = VlanFormSetGuid;
constexpr CHAR16 VlanName[] = u"VlanNvData";
// The GUID digits follow the bytes in memory, so the first three fields come out little-endian:
// 0xD79DF6B0 gives b0f69dd7 and 0xEF44 gives 44ef, while the last eight bytes keep their written
// order. Each name character takes four digits, "V" being 0056. PATH is empty here so that tests
// can append the path digits they expect.
constexpr CHAR16 VlanHeader[] =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";

// A null result becomes readable text, because building a std::u16string from a null pointer is
// undefined; a helper that fails then shows up as a mismatch in the comparison.
std::u16string Text(const CHAR16 *s) { return s == nullptr ? u"(null)" : std::u16string(s); }

// The simulated form browser, showing the VLAN varstore (its 8 bytes zero).
class HiiConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    browser.HoldVarStore(VlanGuid, "VlanNvData", 8);
    DxeServicesStartup(core.SystemTable());
  }

  // The browser hands out Values as the varstore's current values.
  void HandOut(const std::u16string &Values) {
    faults.rewrite = [Values](const std::u16string &) { return Values; };
    browser.SetCallbackFaults(faults);
  }
  void Fault(const std::function<void(quna::BrowserCallbackFaults &)> &Change) {
    Change(faults);
    browser.SetCallbackFaults(faults);
  }
  // The results of every store the browser was asked for.
  std::vector<std::u16string> Stores() const {
    std::vector<std::u16string> Texts;
    for (const quna::BrowserCallbackCall &Call : browser.CallbackCalls())
      if (!Call.retrieve) Texts.push_back(Call.stored);
    return Texts;
  }
  std::vector<UINT8> Held() { return *browser.VarStoreBytes(VlanGuid, "VlanNvData"); }

  void SweepAllocationFailures(const std::function<bool()> &Step) { quna::SweepAllocationFailures(core, Step); }

  // Declared before browser, which is constructed from it: members are built in this order and
  // destroyed in reverse.
  quna::DxeCore core;
  quna::FormBrowser browser{core};
  quna::BrowserCallbackFaults faults;
};

TEST_F(HiiConfig, HeaderOfVlanNvData) {
  CHAR16 *Header = ConfigHeaderBuild(&VlanGuid, VlanName, nullptr);
  ASSERT_NE(nullptr, Header);
  EXPECT_EQ(std::u16string(VlanHeader), Text(Header));
  PoolFree(Header);
}

TEST_F(HiiConfig, HeaderPathFromTheHandle) {
  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  CHAR16 *Header = ConfigHeaderBuild(&VlanGuid, VlanName, WithPath);
  ASSERT_NE(nullptr, Header);
  // The path is taken over whole, its end node included, with two digits per byte: four bytes give
  // eight digits.
  EXPECT_EQ(std::u16string(VlanHeader) + u"7fff0400", Text(Header));
  PoolFree(Header);

  // A vendor node's GUID bytes come out lower case too.
  const UINT8 Vendor[] = {0x01, 0x04, 0x14, 0x00, 0xB0, 0xF6, 0x9D, 0xD7, 0x44, 0xEF, 0xBD, 0x43,
                          0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8, 0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE VendorPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Vendor));
  Header = ConfigHeaderBuild(&VlanGuid, VlanName, VendorPath);
  ASSERT_NE(nullptr, Header);
  EXPECT_EQ(std::u16string(VlanHeader) + u"01041400b0f69dd744efbd43979743e93bcf5fa87fff0400", Text(Header));
  PoolFree(Header);

  // A handle without a device path is a failure, unlike a null handle, which gives a header with
  // an empty PATH.
  EXPECT_EQ(nullptr, ConfigHeaderBuild(&VlanGuid, VlanName, core.CreateHandle("no path")));
}

TEST_F(HiiConfig, HeaderMatchLooksAtGuidAndNameOnly) {
  struct Case {
    const char16_t *Text;
    bool Match;
  } Cases[] = {
      {VlanHeader, true},
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=0104"
       u"&OFFSET=0&WIDTH=0068",
       true},
      // Upper-case digits in the GUID.
      {u"GUID=B0F69DD744EFBD43979743E93BCF5FA8&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
      // "VlanNvDat": a proper prefix of the name.
      {u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e007600440061007400&PATH=", false},
      // Another GUID.
      {u"GUID=b1f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=", false},
      {u"OFFSET=0&WIDTH=0068", false},
      {u"", false},
  };
  // The index in the message counts from 0, so case 2 is the upper-case GUID and case 3 the
  // shortened name, whose value has 38 digits against the 40 of the reference.
  for (const Case &c : Cases)
    EXPECT_EQ(c.Match, ConfigHeaderMatch(c.Text, &VlanGuid, VlanName) != FALSE) << "case " << (&c - Cases);
  // Null text is turned away before the reference header is built, so this call allocates nothing.
  EXPECT_FALSE(ConfigHeaderMatch(nullptr, &VlanGuid, VlanName));
}

TEST_F(HiiConfig, BlockRequestKeepsTheWidthUpperCase) {
  CHAR16 *Request = BlockRequestBuild(VlanHeader, 104);
  ASSERT_NE(nullptr, Request);
  EXPECT_EQ(std::u16string(VlanHeader) + u"&OFFSET=0&WIDTH=0000000000000068", Text(Request));
  PoolFree(Request);
  // 104 is 0x68 and has no letter digits, so it cannot show the case of the width; 0xABCDEF can.
  // The header "H" also shows that the text in front is copied without being parsed.
  Request = BlockRequestBuild(u"H", 0xABCDEF);
  ASSERT_NE(nullptr, Request);
  EXPECT_EQ(u"H&OFFSET=0&WIDTH=0000000000ABCDEF", Text(Request));
  PoolFree(Request);
}

TEST_F(HiiConfig, ResultsFromTheBrowser) {
  HandOut(u"OFFSET=0&WIDTH=0002&VALUE=0102");
  CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(u"OFFSET=0&WIDTH=0002&VALUE=0102", Text(Results));
  PoolFree(Results);

  // A size probe answered with success: an empty string, not null.
  Fault([](auto &f) { f.probe_status = EFI_SUCCESS; });
  Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(u"", Text(Results));
  PoolFree(Results);

  Fault([](auto &f) { f.probe_status = EFI_UNSUPPORTED; });
  EXPECT_EQ(nullptr, BrowserResultsGet(&VlanGuid, VlanName));
  Fault([](auto &f) {
    f.probe_status = EFI_BUFFER_TOO_SMALL;
    f.retrieve_status = EFI_DEVICE_ERROR;
  });
  EXPECT_EQ(nullptr, BrowserResultsGet(&VlanGuid, VlanName));
}

// The size the probe reports is believed up to the longest string the
// support library handles, 1000000 characters (2000000 bytes); a size the
// sized retrieval then finds too small is a failure.
TEST_F(HiiConfig, ResultsSizeIsCapped) {
  HandOut(u"OFFSET=0&WIDTH=0001&VALUE=07");
  struct Case {
    UINTN Reported;
    bool Got;
  } Cases[] = {{2000000, true}, {2000001, false}, {~(UINTN)0, false}, {4, false}};
  for (const Case &c : Cases) {
    Fault([&](auto &f) { f.probe_size = c.Reported; });
    CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
    EXPECT_EQ(c.Got, Results != nullptr) << "reported " << c.Reported;
    if (Results != nullptr) {
      EXPECT_EQ(u"OFFSET=0&WIDTH=0001&VALUE=07", Text(Results));
      PoolFree(Results);
    }
  }
}

// Results that the browser leaves unterminated, or of an odd size, still come
// back as a terminated string of the text it wrote.
TEST_F(HiiConfig, ResultsAreAlwaysTerminated) {
  HandOut(u"OFFSET=0&WIDTH=0001&VALUE=07");
  Fault([](auto &f) { f.unterminated = true; });
  CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(u"OFFSET=0&WIDTH=0001&VALUE=07", Text(Results));
  PoolFree(Results);
  Fault([](auto &f) { f.extra_reported = 1; });  // an odd size: the last byte of a character
  Results = BrowserResultsGet(&VlanGuid, VlanName);
  ASSERT_NE(nullptr, Results);
  EXPECT_EQ(28u + 1, WideLength(Results));
  PoolFree(Results);
}

TEST_F(HiiConfig, BrowserLocatedOnceAndKept) {
  HandOut(u"");
  for (int i = 0; i < 3; ++i) {
    CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
    ASSERT_NE(nullptr, Results);
    PoolFree(Results);
  }
  size_t Lookups = 0;
  for (const auto &Call : core.CallsTo("LocateProtocol"))
    if (Call.has_guid && GuidEqual(Call.guid, EfiFormBrowser2ProtocolGuid)) ++Lookups;
  EXPECT_EQ(1u, Lookups);

  // Without a browser there is nothing to exchange, and nothing is kept.
  core.SetFormBrowser(nullptr);
  DxeServicesStartup(core.SystemTable());
  EXPECT_EQ(nullptr, BrowserResultsGet(&VlanGuid, VlanName));
  EXPECT_EQ(nullptr, DxeFormBrowser);
  CHAR16 Values[] = u"OFFSET=0&WIDTH=0001&VALUE=00";
  EXPECT_EQ(nullptr, BrowserResultsSet(&VlanGuid, VlanName, Values));
}

TEST_F(HiiConfig, ResultsSetHandsBackTheCallersText) {
  CHAR16 Values[] = u"OFFSET=0&WIDTH=0001&VALUE=05";
  EXPECT_EQ(Values, BrowserResultsSet(&VlanGuid, VlanName, Values));
  EXPECT_EQ(std::vector<std::u16string>{u"OFFSET=0&WIDTH=0001&VALUE=05"}, Stores());
  EXPECT_EQ((std::vector<UINT8>{5, 0, 0, 0, 0, 0, 0, 0}), Held());
  Fault([](auto &f) { f.store_status = EFI_INVALID_PARAMETER; });
  EXPECT_EQ(nullptr, BrowserResultsSet(&VlanGuid, VlanName, Values));
}

// The block goes to the browser through config routing: the browser gets the
// response from its 57th character on (placeholder header and "&" cut), and
// reading it back gives the same block.
TEST_F(HiiConfig, BlockRoundTripThroughTheBrowser) {
  browser.HoldVarStore(VlanGuid, "VlanNvData", 6);
  const UINT8 Block[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0xA5};
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  // VALUE lists the block from its last byte to its first, so a5 leads. The width has 16 digits
  // because BlockRequestBuild writes it that way.
  EXPECT_EQ(std::vector<std::u16string>{u"OFFSET=0&WIDTH=0000000000000006&VALUE=a50403020100"}, Stores());
  EXPECT_EQ(std::vector<UINT8>(Block, Block + 6), Held());

  // The filler 0xEE does not occur in Block, so a byte the read missed would fail the comparison.
  UINT8 Read[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x5A};  // the last byte is a sentinel
  EXPECT_TRUE(BrowserBlockRead(&VlanGuid, VlanName, Read, sizeof(Block)));
  EXPECT_EQ(0, memcmp(Block, Read, sizeof(Block)));
  EXPECT_EQ(0x5A, Read[6]);
}

TEST_F(HiiConfig, BlockReadReportsWhetherItFilledTheBlock) {
  UINT8 Block[4] = {9, 9, 9, 9};
  Fault([](auto &f) { f.probe_status = EFI_UNSUPPORTED; });  // no form open
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(9, Block[0]);

  Fault([](auto &f) { f.probe_status = EFI_BUFFER_TOO_SMALL; });
  HandOut(u"OFFSET=0&WIDTH=0001&VALUE=07");
  core.FailCall("ConfigRouting.ConfigToBlock", EFI_INVALID_PARAMETER);
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));

  EXPECT_TRUE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(7, Block[0]);
  EXPECT_EQ(9, Block[1]);
}

// The response of config routing is cut after our 55-character header and
// the "&" that follows it; one that does not start that way is not ours to
// cut, and the browser gets nothing.
TEST_F(HiiConfig, BlockWriteChecksTheHeaderBeforeCuttingIt) {
  const UINT8 Block[2] = {1, 2};
  const std::u16string Values = u"OFFSET=0&WIDTH=0000000000000002&VALUE=0201";
  // In a response as built, the header fills indexes 0 to 54, "&" is at 55 and the values begin at
  // 56. Cutting therefore needs at least 56 characters: 55 give no store, while exactly 56 give a
  // store of the empty string.
  struct Case {
    const char *Name;
    std::function<std::u16string(const std::u16string &)> Rewrite;
    std::vector<std::u16string> Stores;
  } Cases[] = {
      {"as built", [](const std::u16string &Built) { return Built; }, {Values}},
      {"a foreign header", [](std::u16string Built) { return Built.replace(3, 1, u"X"); }, {}},
      {"shorter than the header", [](const std::u16string &) { return u"GUID=00"; }, {}},
      {"two characters short of the header", [](const std::u16string &Built) { return Built.substr(0, 53); }, {}},
      {"the header alone", [](const std::u16string &Built) { return Built.substr(0, 55); }, {}},
      {"the header and \"&\"", [](const std::u16string &Built) { return Built.substr(0, 56); }, {u""}},
      {"another mark after the header", [](std::u16string Built) { return Built.replace(55, 1, u";"); }, {}},
  };
  for (const Case &c : Cases) {
    core.CraftBlockToConfig(c.Rewrite);
    // Calls pile up over the loop, so they are cleared to leave only the stores of this case.
    browser.ClearCallbackCalls();
    BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
    EXPECT_EQ(c.Stores, Stores()) << c.Name;
  }
  core.CraftBlockToConfig();

  browser.ClearCallbackCalls();
  core.FailCall("ConfigRouting.BlockToConfig", EFI_DEVICE_ERROR);
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  EXPECT_TRUE(Stores().empty());
}

TEST_F(HiiConfig, MissingServicesAreNeverCalled) {
  UINT8 Block[2] = {3, 3};
  HandOut(u"OFFSET=0&WIDTH=0001&VALUE=07");
  // Values are ready in the browser, so only the missing routing protocol can make the read fail.
  DxeHiiConfigRouting = nullptr;
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(3, Block[0]);
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  EXPECT_TRUE(Stores().empty());

  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  // The handle does have a path; null comes from the missing utilities, without which its size
  // cannot be found.
  DxeDevicePathUtilities = nullptr;
  EXPECT_EQ(nullptr, ConfigHeaderBuild(&VlanGuid, VlanName, WithPath));
}

TEST_F(HiiConfig, EveryAllocationFailureIsReported) {
  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  // Turns a result into the sweep's answer, true for failure, and frees a string that was returned
  // so that successful runs do not leak.
  auto Released = [](CHAR16 *Text) {
    if (Text == nullptr) return true;
    PoolFree(Text);
    return false;
  };
  SweepAllocationFailures([&] { return Released(ConfigHeaderBuild(&VlanGuid, VlanName, WithPath)); });
  // The text does match, so FALSE can only mean that the reference header could not be built.
  SweepAllocationFailures([&] { return !ConfigHeaderMatch(VlanHeader, &VlanGuid, VlanName); });
  SweepAllocationFailures([&] { return Released(BlockRequestBuild(VlanHeader, 104)); });
  HandOut(u"OFFSET=0&WIDTH=0001&VALUE=07");
  SweepAllocationFailures([&] { return Released(BrowserResultsGet(&VlanGuid, VlanName)); });
  SweepAllocationFailures([&] {
    UINT8 Block[1] = {0};
    bool Filled = BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block));
    // The block starts at zero in each run, so a failed read must also have left it untouched.
    EXPECT_EQ(Filled ? 7 : 0, Block[0]);
    return !Filled;
  });
  SweepAllocationFailures([&] {
    const UINT8 Block[1] = {5};
    // BrowserBlockWrite returns nothing, so failure shows as no new store. The count is taken
    // afresh because earlier runs leave their calls recorded.
    size_t Before = Stores().size();
    BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
    return Stores().size() == Before;
  });
}

}  // namespace
