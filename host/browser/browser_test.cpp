#include "host/browser/browser.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quna {
namespace {

// A small driver as the browser's peer: one form set, varstore "Store" of 8
// bytes (u16 number at 0, check box at 2, u8 one-of at 3), callbacks
// recorded, and a configurable action request for the action question.
constexpr EFI_GUID kFormSet = {0x1B2C3D4E, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint16_t kQNumber = 10, kQCheck = 11, kQChoice = 12, kQAction = 20, kQRef = 21, kQOffset = 13;

struct Recorded {
  EFI_BROWSER_ACTION Action;
  uint16_t Question;
  uint64_t Value;
};

struct SampleDriver {
  uint8_t Block[8] = {5, 0, 1, 2, 0, 0, 0, 0};
  std::vector<Recorded> Callbacks;
  std::vector<std::string> Routed;
  std::vector<std::string> Extracted;
  EFI_BROWSER_ACTION_REQUEST ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS ChangingStatus = EFI_SUCCESS;
  std::string Retrieved;  // what BrowserCallback gave during the last CHANGED
  std::function<void()> OnFormOpen;
} *gDriver;

EFI_STATUS EFIAPI DriverExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request, EFI_STRING *Progress,
                                EFI_STRING *Results) {
  gDriver->Extracted.push_back(DxeUtf8(Request));
  auto *routing = DxeCore::Current()->HiiConfigRouting();
  const std::u16string request = std::u16string(Request) + u"&OFFSET=0&WIDTH=8";
  EFI_STATUS s = routing->BlockToConfig(routing, request.c_str(), gDriver->Block, 8, Results, Progress);
  *Progress = const_cast<EFI_STRING>(Request) + std::u16string(Request).size();
  return s;
}

EFI_STATUS EFIAPI DriverRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Config, EFI_STRING *Progress) {
  gDriver->Routed.push_back(DxeUtf8(Config));
  auto *routing = DxeCore::Current()->HiiConfigRouting();
  UINTN size = 8;
  return routing->ConfigToBlock(routing, Config, gDriver->Block, &size, Progress);
}

EFI_STATUS EFIAPI DriverCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                 EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                 EFI_BROWSER_ACTION_REQUEST *Request) {
  gDriver->Callbacks.push_back({Action, Question, Value ? Value->u64 : 0});
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN && gDriver->OnFormOpen) gDriver->OnFormOpen();
  if (Action == EFI_BROWSER_ACTION_CHANGING) return gDriver->ChangingStatus;
  if (Action == EFI_BROWSER_ACTION_CHANGED) {
    EFI_FORM_BROWSER2_PROTOCOL *browser = nullptr;
    DxeCore::Current()->BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                       reinterpret_cast<VOID **>(&browser));
    CHAR16 text[200];
    UINTN size = sizeof text;
    if (browser->BrowserCallback(browser, &size, text, TRUE, &kFormSet, u"Store") == EFI_SUCCESS)
      gDriver->Retrieved = DxeUtf8(text);
    if (Question == kQAction) *Request = gDriver->ActionRequest;
  }
  return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL gAccess = {DriverExtract, DriverRoute, DriverCallback};

// Packages written byte by byte.
struct Bytes {
  std::vector<uint8_t> B;
  Bytes &U8(uint8_t v) { return B.push_back(v), *this; }
  Bytes &U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes &Guid(const EFI_GUID &g) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
    B.insert(B.end(), p, p + 16);
    return *this;
  }
  Bytes &Op(uint8_t op, bool scope, const Bytes &body) {
    U8(op).U8((uint8_t)((body.B.size() + 2) | (scope ? 0x80 : 0)));
    B.insert(B.end(), body.B.begin(), body.B.end());
    return *this;
  }
  Bytes &Question(uint16_t prompt, uint16_t qid, uint16_t varstore, uint16_t offset, uint8_t flags) {
    return U16(prompt).U16(0).U16(qid).U16(varstore).U16(offset).U8(flags);
  }
};

std::vector<uint8_t> Package(uint8_t type, const std::vector<uint8_t> &body) {
  const uint32_t n = (uint32_t)body.size() + 4;
  std::vector<uint8_t> p = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), type};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Strings 1.. in English.
std::vector<uint8_t> StringsPackage(const std::vector<std::u16string> &texts) {
  Bytes b;
  b.U8(0).U8(0).U8(0).U8(0);  // filled by Package(): header is written below instead
  b.B.clear();
  b.U16(52).U16(0).U16(52).U16(0);  // HdrSize, StringInfoOffset (u32 each)
  for (int i = 0; i < 16; ++i) b.U16(0);
  b.U16(1);
  for (char c : std::string("en-US")) b.U8(c);
  b.U8(0);
  for (const auto &t : texts) {
    b.U8(0x14);
    for (char16_t c : t) b.U16(c);
    b.U16(0);
  }
  b.U8(0);
  return Package(0x04, b.B);
}

std::vector<uint8_t> FormsPackage() {
  Bytes f;
  f.Op(0x0E, true, Bytes().Guid(kFormSet).U16(2).U16(0).U8(0))
      .Op(0x24, false, Bytes().Guid(kFormSet).U16(1).U16(8).U8('S').U8('t').U8('o').U8('r').U8('e').U8(0))
      .Op(0x01, true, Bytes().U16(1).U16(3))
      .Op(0x07, false, Bytes().Question(4, kQNumber, 1, 0, 0x04).U8(0x11).U16(1).U16(100).U16(1))
      .Op(0x06, false, Bytes().Question(5, kQCheck, 1, 2, 0x00).U8(0))
      // A signed byte from -3 to 3 in steps of 2.
      .Op(0x07, false, Bytes().Question(13, kQOffset, 1, 4, 0x00).U8(0x00).U8(0xFD).U8(3).U8(2))
      .Op(0x05, true, Bytes().Question(6, kQChoice, 1, 3, 0x04).U8(0x10).U8(0).U8(9).U8(1))
      .Op(0x09, false, Bytes().U16(7).U8(0).U8(0).U8(2))
      .Op(0x09, false, Bytes().U16(8).U8(0).U8(0).U8(3))
      .Op(0x29, false, Bytes())
      .Op(0x0C, true, Bytes().Question(9, kQAction, 0, 0xFFFF, 0x04).U16(0))
      .Op(0x29, false, Bytes())
      .Op(0x0F, false, Bytes().Question(10, kQRef, 0, 0xFFFF, 0x00).U16(2))
      .Op(0x29, false, Bytes())
      .Op(0x01, true, Bytes().U16(2).U16(11))
      .Op(0x03, false, Bytes().U16(12).U16(0).U16(0))
      .Op(0x29, false, Bytes())
      .Op(0x29, false, Bytes());
  return Package(0x02, f.B);
}

std::vector<uint8_t> PackageList(const std::vector<std::vector<uint8_t>> &packages) {
  std::vector<uint8_t> list(20, 0);
  memcpy(list.data(), &kFormSet, 16);
  for (const auto &p : packages) list.insert(list.end(), p.begin(), p.end());
  const std::vector<uint8_t> end = {4, 0, 0, 0xDF};
  list.insert(list.end(), end.begin(), end.end());
  const uint32_t n = (uint32_t)list.size();
  memcpy(list.data() + 16, &n, 4);
  return list;
}

const std::vector<std::u16string> kTexts = {u"English", u"Sample Setup", u"Main",       u"Count",
                                            u"Enabled",   u"Mode",         u"Fast",       u"Slow",
                                            u"Apply",     u"More",         u"More Page",  u"Hello",
                                            u"Offset"};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gDriver = &Driver;
    const VENDOR_DEVICE_PATH path[2] = {
        {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}}, kFormSet},
        {{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}, {}}};
    DriverHandle = Core.CreateDeviceHandle(&path[0].Header, "SampleDriver");
    ASSERT_EQ(EFI_SUCCESS, Core.InstallProtocol(&DriverHandle, EfiHiiConfigAccessProtocolGuid, &gAccess));
    Register(FormsPackage());
  }
  void TearDown() override { gDriver = nullptr; }

  void Register(const std::vector<uint8_t> &forms, EFI_HANDLE driver = nullptr) {
    const std::vector<uint8_t> list = PackageList({StringsPackage(kTexts), forms});
    auto *db = Core.HiiDatabase();
    ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                              driver ? driver : DriverHandle, &List));
  }

  std::vector<EFI_BROWSER_ACTION> ActionsFor(uint16_t question) const {
    std::vector<EFI_BROWSER_ACTION> a;
    for (const Recorded &r : Driver.Callbacks)
      if (r.Question == question) a.push_back(r.Action);
    return a;
  }
  std::string ValueOf(const std::string &prompt) {
    for (const ScreenLine &l : Browser.Screen())
      if (l.Prompt == prompt) return l.Value;
    return "<missing>";
  }

  DxeCore Core;
  SampleDriver Driver;
  FormBrowser Browser{Core};
  EFI_HANDLE DriverHandle = nullptr;
  EFI_HII_HANDLE List = nullptr;
};

TEST_F(BrowserTest, OpensAFormSetFillingItsVarstoreAndCallingFormOpen) {
  const auto menu = Browser.Menu();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].Title, "Sample Setup");
  ASSERT_TRUE(Browser.Open("  Sample Setup ")) << Browser.Error();
  ASSERT_EQ(Driver.Extracted.size(), 1u);
  EXPECT_NE(Driver.Extracted[0].find("&NAME=00530074006f00720065&PATH="), std::string::npos) << Driver.Extracted[0];
  EXPECT_EQ(Browser.FormTitle(), "Main");
  EXPECT_EQ(ValueOf("Count"), "5");
  EXPECT_EQ(ValueOf("Enabled"), "[X]");
  EXPECT_EQ(ValueOf("Mode"), "Fast");
  // FORM_OPEN for each callback question of the form, in order.
  ASSERT_EQ(Driver.Callbacks.size(), 3u);
  EXPECT_EQ(Driver.Callbacks[0].Question, kQNumber);
  EXPECT_EQ(Driver.Callbacks[1].Question, kQChoice);
  EXPECT_EQ(Driver.Callbacks[2].Question, kQAction);
  for (const Recorded &r : Driver.Callbacks) EXPECT_EQ(r.Action, (EFI_BROWSER_ACTION)EFI_BROWSER_ACTION_FORM_OPEN);
}

TEST_F(BrowserTest, ANumberIsItsWholeTextAndItsRangeIsEnforcedBeforeTheDriverSeesIt) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  Driver.Callbacks.clear();
  struct Case {
    std::string Text;
    const char *Error;  // null: accepted
  } cases[] = {
      {"0", "\"0\" is outside the range 1 to 100"},
      {"101", "\"101\" is outside the range 1 to 100"},
      {"-1", "\"-1\" is outside the range 1 to 100"},
      {"-0", "\"-0\" is outside the range 1 to 100"},  // zero, not a negative number
      {"18446744073709551615", "\"18446744073709551615\" is outside the range 1 to 100"},
      {"18446744073709551616", "\"18446744073709551616\" is not a number"},
      {"x", "\"x\" is not a number"},
      {"", "\"\" is not a number"},
      {"-", "\"-\" is not a number"},
      {"--5", "\"--5\" is not a number"},
      {"+5", "\"+5\" is not a number"},
      {" 5", "\" 5\" is not a number"},
      {"5 ", "\"5 \" is not a number"},
      {"5x", "\"5x\" is not a number"},
      {"0x", "\"0x\" is not a number"},
      {"0x1g", "\"0x1g\" is not a number"},
      {std::string("1\0" "2", 3), "\"1\\x002\" is not a number"},
      {"1", nullptr},
      {"100", nullptr},
      {"010", nullptr},  // decimal, not octal
      {"0X1f", nullptr},
      {"0xA", nullptr},
      {"0x20", nullptr},
  };
  int accepted = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(Browser.SetNumber("Count", c.Text), c.Error == nullptr) << c.Text;
    if (c.Error != nullptr) {
      EXPECT_EQ(Browser.Error(), c.Error);
    } else {
      ++accepted;
      EXPECT_EQ(ValueOf("Count"), std::to_string(std::stoul(c.Text, nullptr, c.Text == "010" ? 10 : 0)));
    }
  }
  EXPECT_EQ(ActionsFor(kQNumber).size(), 2u * accepted);  // CHANGING and CHANGED for each accepted
  EXPECT_EQ(ValueOf("Count"), "32");
  EXPECT_EQ(Driver.Block[0], 5) << "nothing reaches the driver's storage before a save";
}

TEST_F(BrowserTest, PlusAndMinusStepANumberOrAnOptionWithinItsBounds) {
  struct Case {
    const char *Prompt;
    int Offset;       // of the value the driver holds before the form opens
    uint8_t Stored;
    int Direction;
    const char *Shown;
  } cases[] = {
      {"Count", 0, 5, 1, "6"},
      {"Count", 0, 5, -1, "4"},
      {"Count", 0, 99, 1, "100"},
      {"Count", 0, 100, 1, "100"},
      {"Count", 0, 2, -1, "1"},
      {"Count", 0, 1, -1, "1"},
      {"Count", 0, 0, 1, "1"},      // stored below the range: to its bound
      {"Count", 0, 200, 1, "100"},  // and above it
      {"Offset", 4, 1, 1, "3"},
      {"Offset", 4, 3, 1, "3"},
      {"Offset", 4, 2, 1, "2"},  // a step would pass the maximum
      {"Offset", 4, 0xFD, -1, "-3"},
      {"Offset", 4, 0xFE, -1, "-2"},
      {"Offset", 4, 0xFF, -1, "-3"},
      {"Offset", 4, 0x80, 1, "-3"},
      {"Offset", 4, 4, -1, "3"},
      {"Mode", 3, 2, 1, "Slow"},
      {"Mode", 3, 3, 1, "Slow"},
      {"Mode", 3, 3, -1, "Fast"},
      {"Mode", 3, 2, -1, "Fast"},
      {"Mode", 3, 9, 1, "Fast"},  // a value of no option: the first, or the last
      {"Mode", 3, 9, -1, "Slow"},
  };
  for (const Case &c : cases) {
    Browser.Close();
    const uint8_t kept = Driver.Block[c.Offset];
    Driver.Block[c.Offset] = c.Stored;
    ASSERT_TRUE(Browser.Open("Sample Setup"));
    EXPECT_TRUE(Browser.Adjust(c.Prompt, c.Direction)) << Browser.Error();
    EXPECT_EQ(ValueOf(c.Prompt), c.Shown) << c.Prompt << " " << (int)c.Stored << " " << c.Direction;
    Driver.Block[c.Offset] = kept;
  }
  EXPECT_FALSE(Browser.Adjust("Enabled", 1));
  EXPECT_EQ(Browser.Error(), "\"Enabled\" is not a number or a list of options");
}

TEST_F(BrowserTest, SaveRoutesTheChangedBlockAndDiscardDropsIt) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.SetNumber("Count", "42"));
  ASSERT_TRUE(Browser.SetCheck("Enabled", false));
  EXPECT_TRUE(Browser.HasUnsavedChanges());
  ASSERT_TRUE(Browser.Save()) << Browser.Error();
  ASSERT_EQ(Driver.Routed.size(), 1u);
  EXPECT_EQ(Driver.Block[0], 42);
  EXPECT_EQ(Driver.Block[2], 0);
  EXPECT_FALSE(Browser.HasUnsavedChanges());

  ASSERT_TRUE(Browser.Choose("Mode", "Slow"));
  EXPECT_EQ(ValueOf("Mode"), "Slow");
  ASSERT_TRUE(Browser.Discard());
  EXPECT_EQ(ValueOf("Mode"), "Fast");
  EXPECT_FALSE(Browser.Choose("Mode", "Medium"));
  EXPECT_EQ(Driver.Routed.size(), 1u);
}

TEST_F(BrowserTest, ADriverThatRefusesChangingKeepsTheOldValue) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  Driver.ChangingStatus = EFI_ACCESS_DENIED;
  EXPECT_FALSE(Browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "5");
  Driver.ChangingStatus = EFI_UNSUPPORTED;  // "go on"
  EXPECT_TRUE(Browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "7");
}

TEST_F(BrowserTest, BrowserCallbackGivesTheUncommittedValuesOnlyWhileAFormIsOpen) {
  EFI_FORM_BROWSER2_PROTOCOL *browser = nullptr;
  ASSERT_EQ(EFI_SUCCESS, Core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                             reinterpret_cast<VOID **>(&browser)));
  CHAR16 text[200];
  UINTN size = sizeof text;
  EXPECT_EQ(EFI_UNSUPPORTED, browser->BrowserCallback(browser, &size, text, TRUE, &kFormSet, u"Store"));
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.SetNumber("Count", "9"));
  EXPECT_EQ(Driver.Retrieved, "OFFSET=0&WIDTH=8&VALUE=0000000002010009") << "no header, the new value";

  UINTN small = 4;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, browser->BrowserCallback(browser, &small, text, TRUE, &kFormSet, u"Store"));
  EXPECT_EQ(small, (Driver.Retrieved.size() + 1) * 2);
  EXPECT_EQ(EFI_NOT_FOUND, browser->BrowserCallback(browser, &size, text, TRUE, &kFormSet, u"Other"));

  const std::u16string store = u"OFFSET=0&WIDTH=1&VALUE=3c";
  UINTN zero = 0;
  EXPECT_EQ(EFI_SUCCESS, browser->BrowserCallback(browser, &zero, const_cast<CHAR16 *>(store.c_str()), FALSE,
                                                  &kFormSet, u"Store"));
  EXPECT_EQ(ValueOf("Count"), "60");
}

TEST_F(BrowserTest, AnActionRequestingSubmitExitSavesThenClosesTheForm) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.SetNumber("Count", "77"));
  Driver.ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  Driver.Callbacks.clear();
  ASSERT_TRUE(Browser.Press("Apply")) << Browser.Error();
  EXPECT_EQ(Driver.Block[0], 77);
  EXPECT_FALSE(Browser.IsOpen());
  // CHANGING, CHANGED for the action, then FORM_CLOSE for every callback question.
  EXPECT_EQ(ActionsFor(kQAction), (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING,
                                                                     EFI_BROWSER_ACTION_CHANGED,
                                                                     EFI_BROWSER_ACTION_FORM_CLOSE}));
  EXPECT_EQ(ActionsFor(kQNumber), (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_FORM_CLOSE}));
}

TEST_F(BrowserTest, DiscardExitDropsTheChanges) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.SetNumber("Count", "77"));
  Driver.ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  ASSERT_TRUE(Browser.Press("Apply"));
  EXPECT_TRUE(Driver.Routed.empty());
  EXPECT_EQ(Driver.Block[0], 5);
}

TEST_F(BrowserTest, ReferencesLeadToTheirFormAndBackReturns) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.Press("More")) << Browser.Error();
  EXPECT_EQ(Browser.FormTitle(), "More Page");
  EXPECT_EQ(Browser.Screen().at(0).Prompt, "Hello");
  EXPECT_FALSE(Browser.Press("Hello"));
  ASSERT_TRUE(Browser.Back());
  EXPECT_EQ(Browser.FormTitle(), "Main");
  ASSERT_TRUE(Browser.Back());
  EXPECT_FALSE(Browser.IsOpen());
}

TEST_F(BrowserTest, AFormIsReadAgainAfterItsDriverUpdatesIt) {
  // During FORM_OPEN the driver replaces its forms package with one whose
  // form has an extra subtitle, as the drivers that build entries at run
  // time do.
  Driver.OnFormOpen = [this] {
    Driver.OnFormOpen = nullptr;
    std::vector<uint8_t> forms = FormsPackage();
    const uint8_t subtitle[] = {0x02, 0x07, 12, 0, 0, 0, 0};
    // After the package header (4), the form set (23), the varstore (28) and the form (6).
    forms.insert(forms.begin() + 4 + 23 + 28 + 6, subtitle, subtitle + 7);
    const uint32_t n = (uint32_t)forms.size();
    forms[0] = n & 0xFF, forms[1] = (n >> 8) & 0xFF;
    const std::vector<uint8_t> list = PackageList({forms});
    auto *db = Core.HiiDatabase();
    ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, List, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data())));
  };
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  EXPECT_EQ(Browser.Screen().at(0).Prompt, "Hello");
}

TEST_F(BrowserTest, AMalformedFormIsReportedAndLeftOutOfTheMenu) {
  std::vector<uint8_t> broken = FormsPackage();
  broken[4 + 1] = 0x7F;  // the form set opcode now runs past the package
  Register(broken, Core.CreateHandle("BrokenDriver"));
  const auto menu = Browser.Menu();
  EXPECT_EQ(menu.size(), 1u);
  ASSERT_EQ(Browser.Problems().size(), 1u);
  EXPECT_NE(Browser.Problems()[0].find("BrokenDriver"), std::string::npos) << Browser.Problems()[0];
}

// A form whose questions declare standard defaults: Count's opcode (42),
// the check box's flag, Mode's default option (Slow); Offset's default lies
// outside its range and a read-only number's is never loaded.
constexpr EFI_GUID kDefaultsSet = {0xDEFA, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 11}};
std::vector<uint8_t> DefaultsPackage() {
  Bytes f;
  f.Op(0x0E, true, Bytes().Guid(kDefaultsSet).U16(2).U16(0).U8(0))
      .Op(0x24, false, Bytes().Guid(kFormSet).U16(1).U16(8).U8('S').U8('t').U8('o').U8('r').U8('e').U8(0))
      .Op(0x01, true, Bytes().U16(1).U16(3))
      .Op(0x07, true, Bytes().Question(4, kQNumber, 1, 0, 0x04).U8(0x11).U16(1).U16(100).U16(1))
      .Op(0x5B, false, Bytes().U16(0).U8(0x01).U16(42))
      .Op(0x29, false, Bytes())
      .Op(0x06, false, Bytes().Question(5, kQCheck, 1, 5, 0x00).U8(0x01))
      .Op(0x05, true, Bytes().Question(6, kQChoice, 1, 3, 0x04).U8(0x10).U8(0).U8(9).U8(1))
      .Op(0x09, false, Bytes().U16(7).U8(0).U8(0).U8(2))
      .Op(0x09, false, Bytes().U16(8).U8(0x10).U8(0).U8(3))
      .Op(0x29, false, Bytes())
      .Op(0x07, true, Bytes().Question(13, kQOffset, 1, 4, 0x00).U8(0x00).U8(0xFD).U8(3).U8(2))
      .Op(0x5B, false, Bytes().U16(0).U8(0x00).U8(9))
      .Op(0x29, false, Bytes())
      .Op(0x07, true, Bytes().Question(12, 30, 1, 6, 0x01).U8(0x00).U8(0).U8(9).U8(1))
      .Op(0x5B, false, Bytes().U16(0).U8(0x00).U8(7))
      .Op(0x29, false, Bytes())
      .Op(0x29, false, Bytes())
      .Op(0x29, false, Bytes());
  return Package(0x02, f.B);
}

TEST_F(BrowserTest, F9LoadsTheDefaultsTheFormDeclaresAndOnlyThose) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  EXPECT_FALSE(Browser.HasDefaults()) << "the sample form declares none";
  Browser.Close();
  std::vector<uint8_t> list = PackageList({StringsPackage(kTexts), DefaultsPackage()});
  memcpy(list.data(), &kDefaultsSet, 16);  // a package list of its own
  auto *db = Core.HiiDatabase();
  EFI_HII_HANDLE second = nullptr;
  ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                            DriverHandle, &second));
  for (const MenuEntry &e : Browser.Menu()) {
    if (GuidEqual(e.FormSetGuid, kDefaultsSet)) {
      ASSERT_TRUE(Browser.Open(e)) << Browser.Error();
    }
  }
  ASSERT_TRUE(Browser.HasDefaults());
  Driver.Callbacks.clear();
  EXPECT_FALSE(Browser.LoadDefaults());
  EXPECT_EQ(Browser.Error(), "the defaults of \"Offset\" are not values they can take");
  EXPECT_EQ(ValueOf("Count"), "42");
  EXPECT_EQ(ValueOf("Enabled"), "[X]");
  EXPECT_EQ(ValueOf("Mode"), "Slow");
  EXPECT_EQ(ValueOf("Offset"), "0");
  EXPECT_EQ(ValueOf("Hello"), "0");
  // Each change as the user's: the callback questions hear of it.
  EXPECT_EQ(ActionsFor(kQNumber), (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED}));
  EXPECT_TRUE(Browser.HasUnsavedChanges());
  EXPECT_EQ(Driver.Block[0], 5) << "loaded, not saved";
}

// String questions hold up to 255 characters: 510 bytes of their varstore.
// A form set whose varstore "Text" of 280 bytes holds "Name" (140 characters
// at 0: exactly the varstore) and "Tail" (140 characters at 1: one byte
// past it).
constexpr EFI_GUID kTextSet = {0x7E47, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
class TextFields : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    Bytes f;
    f.Op(0x0E, true, Bytes().Guid(kTextSet).U16(1).U16(0).U8(0))
        .Op(0x24, false, Bytes().Guid(kTextSet).U16(1).U16(280).U8('T').U8('e').U8('x').U8('t').U8(0))
        .Op(0x01, true, Bytes().U16(1).U16(1))
        .Op(0x1C, false, Bytes().Question(2, 30, 1, 0, 0).U8(0).U8(140).U8(0))
        .Op(0x1C, false, Bytes().Question(3, 31, 1, 1, 0).U8(0).U8(140).U8(0))
        .Op(0x29, false, Bytes())
        .Op(0x29, false, Bytes());
    const std::vector<uint8_t> list = PackageList({StringsPackage({u"Texts", u"Name", u"Tail"}), Package(0x02, f.B)});
    EFI_HANDLE driver = Core.CreateHandle("TextDriver");
    ASSERT_EQ(EFI_SUCCESS, Core.InstallProtocol(&driver, EfiHiiConfigAccessProtocolGuid, &gAccess));
    auto *db = Core.HiiDatabase();
    EFI_HII_HANDLE texts = nullptr;
    const auto *header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data());
    ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, header, driver, &texts));
    ASSERT_TRUE(Browser.Open("Texts")) << Browser.Error();
  }
};

TEST_F(TextFields, AStringQuestionTakesItsWholeSizeAndNoMoreThanItsVarstore) {
  const std::string longest(140, 'q');
  EXPECT_TRUE(Browser.SetText("Name", longest)) << Browser.Error();
  EXPECT_EQ(ValueOf("Name"), longest);
  std::vector<uint8_t> *bytes = Browser.VarStoreBytes(kTextSet, "Text");
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ('q', (*bytes)[278]);
  EXPECT_FALSE(Browser.SetText("Name", longest + "q"));
  EXPECT_NE(Browser.Error().find("0 to 140 characters"), std::string::npos) << Browser.Error();
  EXPECT_TRUE(Browser.SetText("Name", "short"));
  EXPECT_EQ(ValueOf("Name"), "short");
  EXPECT_EQ(0, (*bytes)[278]) << "the rest of the field is cleared";

  EXPECT_FALSE(Browser.SetText("Tail", "t"));
  EXPECT_NE(Browser.Error().find("outside its varstore"), std::string::npos) << Browser.Error();
}

// Typed text is UTF-8; the field holds one UCS-2 unit per character, and
// its length counts characters. U+00E9 takes two bytes of UTF-8, U+20AC
// three, U+1F600 four (and has no UCS-2 form).
TEST_F(TextFields, TextBeyondAsciiIsStoredAsItsCharacters) {
  const auto times = [](const std::string &Piece, size_t N) {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += Piece;
    return out;
  };
  const struct {
    const char *What;
    std::string Text;
    bool Taken;
    std::vector<uint8_t> Head;  // the first bytes of the field
  } cases[] = {
      {"e acute", "caf\xC3\xA9", true, {'c', 0, 'a', 0, 'f', 0, 0xE9, 0x00, 0, 0}},
      {"euro sign", "\xE2\x82\xAC" "5", true, {0xAC, 0x20, '5', 0, 0, 0}},
      {"a replacement character typed", "\xEF\xBF\xBD", true, {0xFD, 0xFF, 0, 0}},
      {"140 two-byte characters", times("\xC3\xA9", 140), true, {0xE9, 0x00, 0xE9, 0x00}},
      {"141 two-byte characters", times("\xC3\xA9", 141), false, {}},
      {"140 three-byte characters", times("\xE2\x82\xAC", 140), true, {0xAC, 0x20}},
      {"beyond 16 bits", "\xF0\x9F\x98\x80", false, {}},
      {"a lone continuation byte", "a\x80", false, {}},
      {"a truncated sequence", "a\xE2\x82", false, {}},
  };
  std::vector<uint8_t> *bytes = Browser.VarStoreBytes(kTextSet, "Text");
  ASSERT_NE(nullptr, bytes);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(Browser.SetText("Name", "before"));
    const std::vector<uint8_t> before = *bytes;
    EXPECT_EQ(c.Taken, Browser.SetText("Name", c.Text)) << Browser.Error();
    if (!c.Taken) {
      EXPECT_EQ(before, *bytes) << "a refused text changes nothing";
      continue;
    }
    EXPECT_EQ(c.Text, ValueOf("Name"));
    EXPECT_EQ(c.Head, std::vector<uint8_t>(bytes->begin(), bytes->begin() + c.Head.size()));
  }
  EXPECT_FALSE(Browser.SetText("Name", "\xF0\x9F\x98\x80"));
  EXPECT_NE(Browser.Error().find("is not UTF-8 text of characters a text field can hold"), std::string::npos)
      << Browser.Error();
}

// The test hooks: faults of BrowserCallback as a faulty browser would answer,
// the record of calls, the varstore bytes and a varstore held without forms.
class BrowserHooks : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    ASSERT_EQ(EFI_SUCCESS, Core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                               reinterpret_cast<VOID **>(&Protocol)));
  }
  EFI_STATUS Retrieve(UINTN *Size, uint8_t *Buffer, const CHAR16 *Name = u"Store") {
    return Protocol->BrowserCallback(Protocol, Size, reinterpret_cast<EFI_STRING>(Buffer), TRUE, &kFormSet, Name);
  }
  EFI_STATUS Store(const std::u16string &Text) {
    UINTN zero = 0;
    return Protocol->BrowserCallback(Protocol, &zero, const_cast<CHAR16 *>(Text.c_str()), FALSE, &kFormSet, u"Store");
  }
  EFI_FORM_BROWSER2_PROTOCOL *Protocol = nullptr;
};

// UTF-16LE bytes of Text, then Tail.
std::vector<uint8_t> Wide(const std::u16string &Text, std::vector<uint8_t> Tail = {}) {
  std::vector<uint8_t> b;
  for (char16_t c : Text) b.insert(b.end(), {(uint8_t)c, (uint8_t)(c >> 8)});
  b.insert(b.end(), Tail.begin(), Tail.end());
  return b;
}

// The sample varstore's results, 39 characters: 80 bytes with the terminator.
const std::u16string kResults = u"OFFSET=0&WIDTH=8&VALUE=0000000002010005";

TEST_F(BrowserHooks, RetrievalFaults) {
  struct Case {
    const char *Name;
    BrowserCallbackFaults Faults;
    UINTN SizeGiven;
    EFI_STATUS Status;
    UINTN SizeAfter;
    std::vector<uint8_t> Written;  // the buffer's start; the byte after it must stay untouched
  };
  BrowserCallbackFaults unsupported, huge, tiny, failing, unterminated, extra, rewritten;
  unsupported.ProbeStatus = EFI_UNSUPPORTED;
  huge.ProbeSize = 0x20000;
  tiny.ProbeSize = 10;
  failing.RetrieveStatus = EFI_DEVICE_ERROR;
  unterminated.Unterminated = true;
  extra.ExtraReported = 1;
  rewritten.Rewrite = [](const std::u16string &built) { return built.substr(0, 6) + u"=1"; };
  const Case cases[] = {
      {"exactly large enough", {}, 80, EFI_SUCCESS, 80, Wide(kResults, {0, 0})},
      {"one byte short", {}, 79, EFI_BUFFER_TOO_SMALL, 80, {}},
      {"probe refused", unsupported, 4, EFI_UNSUPPORTED, 4, {}},
      {"probe refusal leaves a sized retrieval alone", unsupported, 80, EFI_SUCCESS, 80, Wide(kResults, {0, 0})},
      {"probe reports a huge size", huge, 4, EFI_BUFFER_TOO_SMALL, 0x20000, {}},
      {"probe reports a size too small again", tiny, 10, EFI_BUFFER_TOO_SMALL, 10, {}},
      {"sized retrieval fails", failing, 200, EFI_DEVICE_ERROR, 200, {}},
      {"failing retrieval still answers the probe", failing, 4, EFI_BUFFER_TOO_SMALL, 80, {}},
      {"no terminator", unterminated, 78, EFI_SUCCESS, 78, Wide(kResults)},
      {"no terminator, one byte short", unterminated, 77, EFI_BUFFER_TOO_SMALL, 78, {}},
      {"an odd byte reported", extra, 200, EFI_SUCCESS, 81, Wide(kResults, {0, 0, 'x'})},
      {"rewritten results", rewritten, 200, EFI_SUCCESS, 18, Wide(u"OFFSET=1", {0, 0})},
  };
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Browser.SetCallbackFaults(c.Faults);
    std::vector<uint8_t> buffer(256, 0xEE);
    UINTN size = c.SizeGiven;
    EXPECT_EQ(c.Status, Retrieve(&size, buffer.data()));
    EXPECT_EQ(c.SizeAfter, size);
    if (c.Status != EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(256, 0xEE), buffer) << "nothing written";
      continue;
    }
    EXPECT_EQ(c.Written, std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.Written.size()));
    EXPECT_EQ(0xEE, buffer[c.Written.size()]);
  }
  Browser.ClearCallbackFaults();
  std::vector<uint8_t> buffer(4);
  UINTN size = buffer.size();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Retrieve(&size, buffer.data()));
  EXPECT_EQ(80u, size) << "cleared faults report the true size";
}

TEST_F(BrowserHooks, StoreFaultKeepsTheValuesAndEveryCallIsRecorded) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  Browser.ClearCallbackCalls();
  BrowserCallbackFaults f;
  f.StoreStatus = EFI_ACCESS_DENIED;
  Browser.SetCallbackFaults(f);
  EXPECT_EQ(EFI_ACCESS_DENIED, Store(u"OFFSET=0&WIDTH=1&VALUE=3c"));
  EXPECT_EQ(ValueOf("Count"), "5");
  Browser.ClearCallbackFaults();
  EXPECT_EQ(EFI_SUCCESS, Store(u"OFFSET=0&WIDTH=1&VALUE=3c"));
  EXPECT_EQ(ValueOf("Count"), "60");
  std::vector<uint8_t> buffer(8);
  UINTN size = buffer.size();
  EXPECT_EQ(EFI_NOT_FOUND, Retrieve(&size, buffer.data(), u"Other"));

  const auto &calls = Browser.CallbackCalls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_FALSE(calls[0].Retrieve);
  EXPECT_EQ(u"OFFSET=0&WIDTH=1&VALUE=3c", calls[0].Stored);
  EXPECT_EQ(EFI_ACCESS_DENIED, calls[0].Status);
  EXPECT_EQ(EFI_SUCCESS, calls[1].Status);
  EXPECT_TRUE(calls[2].Retrieve);
  EXPECT_EQ("Other", calls[2].Variable);
  EXPECT_EQ(8u, calls[2].SizeGiven);
  EXPECT_EQ(EFI_NOT_FOUND, calls[2].Status);
}

TEST_F(BrowserHooks, VarStoreBytesAreWhatTheFormAndTheDriverSee) {
  EXPECT_EQ(nullptr, Browser.VarStoreBytes(kFormSet, "Store")) << "no form set open";
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  EXPECT_EQ(nullptr, Browser.VarStoreBytes(kFormSet, "Other"));
  std::vector<uint8_t> *bytes = Browser.VarStoreBytes(kFormSet, "Store");
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ((std::vector<uint8_t>{5, 0, 1, 2, 0, 0, 0, 0}), *bytes);
  (*bytes)[0] = 0xFF;  // beyond the question's range
  (*bytes)[7] = 0x80;  // no question there
  EXPECT_EQ(ValueOf("Count"), "255");
  std::vector<uint8_t> buffer(200);
  UINTN size = buffer.size();
  ASSERT_EQ(EFI_SUCCESS, Retrieve(&size, buffer.data()));
  EXPECT_EQ(Wide(u"OFFSET=0&WIDTH=8&VALUE=80000000020100ff", {0, 0}),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
  EXPECT_TRUE(Browser.HasUnsavedChanges());
  Browser.Close();
  EXPECT_EQ(nullptr, Browser.VarStoreBytes(kFormSet, "Store"));
}

TEST_F(BrowserHooks, AHeldVarStoreIsExchangedWithoutAFormSet) {
  // Held in place of the open form set, whose varstore and forms go with it.
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.Press("More"));
  Browser.HoldVarStore(kFormSet, "Held", 3);
  Driver.Extracted.clear();
  EXPECT_EQ(nullptr, Browser.VarStoreBytes(kFormSet, "Store"));
  std::vector<uint8_t> buffer(200);
  UINTN size = buffer.size();
  EXPECT_EQ(EFI_NOT_FOUND, Retrieve(&size, buffer.data()));

  UINTN zero = 0;
  std::u16string text = u"OFFSET=1&WIDTH=2&VALUE=abcd";
  EXPECT_EQ(EFI_SUCCESS, Protocol->BrowserCallback(Protocol, &zero, text.data(), FALSE, &kFormSet, u"Held"));
  ASSERT_NE(nullptr, Browser.VarStoreBytes(kFormSet, "Held"));
  EXPECT_EQ((std::vector<uint8_t>{0, 0xCD, 0xAB}), *Browser.VarStoreBytes(kFormSet, "Held"));
  size = buffer.size();
  EXPECT_EQ(EFI_SUCCESS, Retrieve(&size, buffer.data(), u"Held"));
  EXPECT_EQ(Wide(u"OFFSET=0&WIDTH=3&VALUE=abcd00", {0, 0}), std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
  EXPECT_TRUE(Driver.Extracted.empty()) << "no driver is asked";
  ASSERT_TRUE(Browser.Back());
  EXPECT_FALSE(Browser.IsOpen()) << "no form to go back to";
  size = buffer.size();
  EXPECT_EQ(EFI_UNSUPPORTED, Retrieve(&size, buffer.data(), u"Held"));
}

}  // namespace
}  // namespace quna
