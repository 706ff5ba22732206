// Moving between forms: opening, references, back, action requests, a
// form its driver updates, a malformed one.
#include "host/browser/browser_test_fixture.h"

namespace quna {
namespace {

using namespace browser_test;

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

TEST_F(BrowserTest, AnActionRequestingSubmitExitSavesThenClosesTheForm) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  ASSERT_TRUE(Browser.SetNumber("Count", "77"));
  Driver.ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  Driver.Callbacks.clear();
  ASSERT_TRUE(Browser.Press("Apply")) << Browser.Error();
  EXPECT_EQ(Driver.Block[0], 77);
  EXPECT_FALSE(Browser.IsOpen());
  // CHANGING, CHANGED for the action, then FORM_CLOSE for every callback question.
  EXPECT_EQ(ActionsFor(kQAction),
            (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED,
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
    ASSERT_EQ(EFI_SUCCESS,
              db->UpdatePackageList(db, List, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data())));
  };
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  EXPECT_EQ(Browser.Screen().at(0).Prompt, "Hello");
}

// The package list as the database hands it out, read through the bounded
// walk: each fault is named with where it lies, and the list left out.
TEST_F(BrowserTest, AMalformedPackageListIsReportedWithItsFault) {
  const std::vector<uint8_t> good = PackageList({StringsPackage(kTexts), FormsPackage()});
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> list = good;
    std::copy(bytes.begin(), bytes.end(), list.begin() + at);
    return list;
  };
  auto declared = [](std::vector<uint8_t> list, uint32_t length) {
    memcpy(list.data() + 16, &length, 4);
    return list;
  };
  const uint32_t size = (uint32_t)good.size();
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    std::string Why;  // empty: read, its form set in the menu
  } cases[] = {
      {"nothing", {}, "package list cannot be exported"},
      {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 19),
       "package list cannot be exported"},
      {"longer than its data", declared(good, size + 1), "package list length passes its data"},
      {"a package header cut short", declared(std::vector<uint8_t>(good.begin(), good.begin() + 23), 23),
       "package header truncated at offset 20"},
      {"a package shorter than its header", with(20, {3, 0, 0}), "package length shorter than its header at offset 20"},
      {"a package past the list", with(20, {0xFF, 0xFF, 0}), "package length passes the list at offset 20"},
      {"the end package cut short", declared(good, size - 1),
       "package header truncated at offset " + std::to_string(size - 4)},
      // The forms package, last before the end package, one byte past the list's length.
      {"a package one byte past the list", declared(good, size - 5),
       "package length passes the list at offset " + std::to_string(size - 4 - FormsPackage().size())},
      {"no end package", declared(std::vector<uint8_t>(good.begin(), good.end() - 4), size - 4), ""},
  };
  for (const Case &c : cases) {
    Core.CraftExport(c.Bytes);
    const std::vector<MenuEntry> menu = Browser.Menu();
    if (c.Why.empty()) {
      EXPECT_EQ(menu.size(), 1u) << c.Name;
      EXPECT_TRUE(Browser.Problems().empty()) << c.Name;
      continue;
    }
    EXPECT_TRUE(menu.empty()) << c.Name;
    ASSERT_EQ(Browser.Problems().size(), 1u) << c.Name;
    EXPECT_EQ(Browser.Problems()[0], "package list of SampleDriver: " + c.Why) << c.Name;
  }
  Core.CraftExport();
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

}  // namespace
}  // namespace quna
