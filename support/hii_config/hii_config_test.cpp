// Configuration headers and the exchange with the form browser,
// on the simulated DXE core.
#include "support/hii_config/hii_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/dxe/alloc_sweep.h"
#include "host/dxe/dxe_core.h"
#include "support/strings/strings.h"

namespace {

constexpr EFI_GUID VlanGuid = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
constexpr CHAR16 VlanName[] = u"VlanNvData";
constexpr CHAR16 VlanHeader[] =
    u"GUID=b0f69dd744efbd43979743e93bcf5fa8&NAME=0056006c0061006e004e00760044006100740061&PATH=";

std::u16string Text(const CHAR16 *s) { return s == nullptr ? u"(null)" : std::u16string(s); }

// A form browser that holds one varstore's current values as text without
// a header, the way the browser hands them out.
struct TestBrowser {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  std::u16string Values;
  EFI_STATUS ProbeStatus = EFI_BUFFER_TOO_SMALL;  // the size probe's answer
  EFI_STATUS Status = EFI_SUCCESS;                // every other answer
  bool Unterminated = false;                      // fills the reported size, no terminator
  UINTN ExtraReported = 0;                        // bytes reported beyond the text
  std::vector<std::u16string> Stored;
};
TestBrowser *Browser = nullptr;

EFI_STATUS EFIAPI TestBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Data,
                                      BOOLEAN Retrieve, const EFI_GUID *, const CHAR16 *) {
  if (!Retrieve) {
    if (Browser->Status == EFI_SUCCESS) Browser->Stored.push_back(Data);
    return Browser->Status;
  }
  UINTN Needed = (Browser->Values.size() + (Browser->Unterminated ? 0 : 1)) * 2 + Browser->ExtraReported;
  if (*Size < Needed) {
    if (Browser->ProbeStatus == EFI_BUFFER_TOO_SMALL) *Size = Needed;
    return Browser->ProbeStatus;
  }
  if (Browser->Status != EFI_SUCCESS) return Browser->Status;
  memset(Data, 'x', Needed);  // whatever lies beyond the text is the browser's
  memcpy(Data, Browser->Values.data(), Browser->Values.size() * 2);
  if (!Browser->Unterminated) Data[Browser->Values.size()] = 0;
  *Size = Needed;
  return EFI_SUCCESS;
}

class HiiConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    browser.Protocol = {nullptr, TestBrowserCallback};
    Browser = &browser;
    core.SetFormBrowser(&browser.Protocol);
    DxeServicesStartup(core.SystemTable());
  }
  void TearDown() override {
    core.SetFormBrowser(nullptr);
    Browser = nullptr;
  }

  void SweepAllocationFailures(const std::function<bool()> &Step) { quna::SweepAllocationFailures(core, Step); }

  quna::DxeCore core;
  TestBrowser browser;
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
  for (const Case &c : Cases)
    EXPECT_EQ(c.Match, ConfigHeaderMatch(c.Text, &VlanGuid, VlanName) != FALSE) << "case " << (&c - Cases);
  EXPECT_FALSE(ConfigHeaderMatch(nullptr, &VlanGuid, VlanName));
}

TEST_F(HiiConfig, BlockRequestKeepsTheWidthUpperCase) {
  CHAR16 *Request = BlockRequestBuild(VlanHeader, 104);
  ASSERT_NE(nullptr, Request);
  EXPECT_EQ(std::u16string(VlanHeader) + u"&OFFSET=0&WIDTH=0000000000000068", Text(Request));
  PoolFree(Request);
  Request = BlockRequestBuild(u"H", 0xABCDEF);
  ASSERT_NE(nullptr, Request);
  EXPECT_EQ(u"H&OFFSET=0&WIDTH=0000000000ABCDEF", Text(Request));
  PoolFree(Request);
}

TEST_F(HiiConfig, ResultsFromTheBrowser) {
  browser.Values = u"OFFSET=0&WIDTH=0002&VALUE=0102";
  CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(browser.Values, Text(Results));
  PoolFree(Results);

  // A size probe answered with success: an empty string, not null.
  browser.ProbeStatus = EFI_SUCCESS;
  Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(u"", Text(Results));
  PoolFree(Results);

  browser.ProbeStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(nullptr, BrowserResultsGet(&VlanGuid, VlanName));
  browser.ProbeStatus = EFI_BUFFER_TOO_SMALL;
  browser.Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(nullptr, BrowserResultsGet(&VlanGuid, VlanName));
}

// Results that the browser leaves unterminated, or of an odd size, still come
// back as a terminated string of the text it wrote.
TEST_F(HiiConfig, ResultsAreAlwaysTerminated) {
  browser.Values = u"OFFSET=0&WIDTH=0001&VALUE=07";
  browser.Unterminated = true;
  CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
  EXPECT_EQ(browser.Values, Text(Results));
  PoolFree(Results);
  browser.ExtraReported = 1;  // an odd size: the last byte of a character
  Results = BrowserResultsGet(&VlanGuid, VlanName);
  ASSERT_NE(nullptr, Results);
  EXPECT_EQ(browser.Values.size() + 1, WideLength(Results));
  PoolFree(Results);
}

TEST_F(HiiConfig, BrowserLocatedOnceAndKept) {
  browser.Values = u"";
  for (int i = 0; i < 3; ++i) {
    CHAR16 *Results = BrowserResultsGet(&VlanGuid, VlanName);
    ASSERT_NE(nullptr, Results);
    PoolFree(Results);
  }
  size_t Lookups = 0;
  for (const auto &Call : core.CallsTo("LocateProtocol"))
    if (Call.HasGuid && GuidEqual(Call.Guid, EfiFormBrowser2ProtocolGuid)) ++Lookups;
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
  ASSERT_EQ(1u, browser.Stored.size());
  EXPECT_EQ(std::u16string(Values), browser.Stored[0]);
  browser.Status = EFI_INVALID_PARAMETER;
  EXPECT_EQ(nullptr, BrowserResultsSet(&VlanGuid, VlanName, Values));
}

// The block goes to the browser through config routing: the browser gets the
// response from its 57th character on (placeholder header and "&" cut), and
// reading it back gives the same block.
TEST_F(HiiConfig, BlockRoundTripThroughTheBrowser) {
  const UINT8 Block[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0xA5};
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  ASSERT_EQ(1u, browser.Stored.size());
  EXPECT_EQ(u"OFFSET=0&WIDTH=0000000000000006&VALUE=a50403020100", browser.Stored[0]);

  browser.Values = browser.Stored[0];
  UINT8 Read[7] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x5A};  // the last byte is a sentinel
  EXPECT_TRUE(BrowserBlockRead(&VlanGuid, VlanName, Read, sizeof(Block)));
  EXPECT_EQ(0, memcmp(Block, Read, sizeof(Block)));
  EXPECT_EQ(0x5A, Read[6]);
}

TEST_F(HiiConfig, BlockReadReportsWhetherItFilledTheBlock) {
  UINT8 Block[4] = {9, 9, 9, 9};
  browser.ProbeStatus = EFI_UNSUPPORTED;  // no form open
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(9, Block[0]);

  browser.ProbeStatus = EFI_BUFFER_TOO_SMALL;
  browser.Values = u"OFFSET=0&WIDTH=0001&VALUE=07";
  core.FailCall("ConfigRouting.ConfigToBlock", EFI_INVALID_PARAMETER);
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));

  EXPECT_TRUE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(7, Block[0]);
  EXPECT_EQ(9, Block[1]);
}

// A routing protocol whose BlockToConfig answers with another header: the
// response is not cut blindly, and the browser gets nothing.
const EFI_HII_CONFIG_ROUTING_PROTOCOL *CoreRouting = nullptr;
EFI_STATUS EFIAPI ForeignHeaderBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *Request,
                                             const UINT8 *Block, UINTN Size, EFI_STRING *Config,
                                             EFI_STRING *Progress) {
  EFI_STATUS Status = CoreRouting->BlockToConfig(CoreRouting, Request, Block, Size, Config, Progress);
  if (Status == EFI_SUCCESS) (*Config)[3] = u'X';  // "GUIX=..."
  return Status;
}
EFI_STATUS EFIAPI ShortBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const UINT8 *, UINTN,
                                     EFI_STRING *Config, EFI_STRING *) {
  // Shorter than the header: must not be read past its end.
  *Config = static_cast<CHAR16 *>(PoolAllocCopy(sizeof(u"GUID=00"), u"GUID=00"));
  return EFI_SUCCESS;
}

TEST_F(HiiConfig, BlockWriteChecksTheHeaderBeforeCuttingIt) {
  const UINT8 Block[2] = {1, 2};
  CoreRouting = DxeHiiConfigRouting;
  for (auto Convert : {ForeignHeaderBlockToConfig, ShortBlockToConfig}) {
    EFI_HII_CONFIG_ROUTING_PROTOCOL Routing = *CoreRouting;
    Routing.BlockToConfig = Convert;
    DxeHiiConfigRouting = &Routing;
    BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
    EXPECT_TRUE(browser.Stored.empty());
  }
  DxeHiiConfigRouting = const_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(CoreRouting);

  core.FailCall("ConfigRouting.BlockToConfig", EFI_DEVICE_ERROR);
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  EXPECT_TRUE(browser.Stored.empty());
}

TEST_F(HiiConfig, MissingServicesAreNeverCalled) {
  UINT8 Block[2] = {3, 3};
  browser.Values = u"OFFSET=0&WIDTH=0001&VALUE=07";
  DxeHiiConfigRouting = nullptr;
  EXPECT_FALSE(BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block)));
  EXPECT_EQ(3, Block[0]);
  BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
  EXPECT_TRUE(browser.Stored.empty());

  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  DxeDevicePathUtilities = nullptr;
  EXPECT_EQ(nullptr, ConfigHeaderBuild(&VlanGuid, VlanName, WithPath));
}

TEST_F(HiiConfig, EveryAllocationFailureIsReported) {
  const UINT8 EndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE WithPath = core.CreateDeviceHandle(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(EndOnly));
  auto Released = [](CHAR16 *Text) {
    if (Text == nullptr) return true;
    PoolFree(Text);
    return false;
  };
  SweepAllocationFailures([&] { return Released(ConfigHeaderBuild(&VlanGuid, VlanName, WithPath)); });
  SweepAllocationFailures([&] { return !ConfigHeaderMatch(VlanHeader, &VlanGuid, VlanName); });
  SweepAllocationFailures([&] { return Released(BlockRequestBuild(VlanHeader, 104)); });
  browser.Values = u"OFFSET=0&WIDTH=0001&VALUE=07";
  SweepAllocationFailures([&] { return Released(BrowserResultsGet(&VlanGuid, VlanName)); });
  SweepAllocationFailures([&] {
    UINT8 Block[1] = {0};
    bool Filled = BrowserBlockRead(&VlanGuid, VlanName, Block, sizeof(Block));
    EXPECT_EQ(Filled ? 7 : 0, Block[0]);
    return !Filled;
  });
  SweepAllocationFailures([&] {
    const UINT8 Block[1] = {5};
    size_t Before = browser.Stored.size();
    BrowserBlockWrite(&VlanGuid, VlanName, Block, sizeof(Block));
    return browser.Stored.size() == Before;
  });
}

}  // namespace
