// Moving between forms: opening, references, back, action requests, a
// form its driver updates, a malformed one.
#include "host/browser/browser_test_fixture.h"

namespace quna {
namespace {

using namespace browser_test;

TEST_F(BrowserTest, OpensAFormSetFillingItsVarstoreAndCallingFormOpen) {
  const auto menu = browser.Menu();
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].title, "Sample Setup");
  ASSERT_TRUE(browser.Open("  Sample Setup ")) << browser.Error();
  ASSERT_EQ(driver.extracted.size(), 1u);
  EXPECT_NE(driver.extracted[0].find("&NAME=00530074006f00720065&PATH="), std::string::npos) << driver.extracted[0];
  EXPECT_EQ(browser.FormTitle(), "Main");
  EXPECT_EQ(ValueOf("Count"), "5");
  EXPECT_EQ(ValueOf("Enabled"), "[X]");
  EXPECT_EQ(ValueOf("Mode"), "Fast");
  // FORM_OPEN for each callback question of the form, in order.
  ASSERT_EQ(driver.callbacks.size(), 3u);
  EXPECT_EQ(driver.callbacks[0].question, kQNumber);
  EXPECT_EQ(driver.callbacks[1].question, kQChoice);
  EXPECT_EQ(driver.callbacks[2].question, kQAction);
  for (const Recorded &r : driver.callbacks) EXPECT_EQ(r.action, (EFI_BROWSER_ACTION)EFI_BROWSER_ACTION_FORM_OPEN);
}

TEST_F(BrowserTest, AnActionRequestingSubmitExitSavesThenClosesTheForm) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  ASSERT_TRUE(browser.SetNumber("Count", "77"));
  driver.action_request = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  driver.callbacks.clear();
  ASSERT_TRUE(browser.Press("Apply")) << browser.Error();
  EXPECT_EQ(driver.block[0], 77);
  EXPECT_FALSE(browser.IsOpen());
  // CHANGING, CHANGED for the action, then FORM_CLOSE for every callback question.
  EXPECT_EQ(ActionsFor(kQAction),
            (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED,
                                             EFI_BROWSER_ACTION_FORM_CLOSE}));
  EXPECT_EQ(ActionsFor(kQNumber), (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_FORM_CLOSE}));
}

TEST_F(BrowserTest, DiscardExitDropsTheChanges) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  ASSERT_TRUE(browser.SetNumber("Count", "77"));
  driver.action_request = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  ASSERT_TRUE(browser.Press("Apply"));
  EXPECT_TRUE(driver.routed.empty());
  EXPECT_EQ(driver.block[0], 5);
}

TEST_F(BrowserTest, ReferencesLeadToTheirFormAndBackReturns) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  ASSERT_TRUE(browser.Press("More")) << browser.Error();
  EXPECT_EQ(browser.FormTitle(), "More Page");
  EXPECT_EQ(browser.Screen().at(0).prompt, "Hello");
  EXPECT_FALSE(browser.Press("Hello"));
  ASSERT_TRUE(browser.Back());
  EXPECT_EQ(browser.FormTitle(), "Main");
  ASSERT_TRUE(browser.Back());
  EXPECT_FALSE(browser.IsOpen());
}

TEST_F(BrowserTest, AFormIsReadAgainAfterItsDriverUpdatesIt) {
  // During FORM_OPEN the driver replaces its forms package with one whose
  // form has an extra subtitle, as the drivers that build entries at run
  // time do.
  driver.on_form_open = [this] {
    driver.on_form_open = nullptr;
    std::vector<uint8_t> forms = FormsPackage();
    const uint8_t subtitle[] = {0x02, 0x07, 12, 0, 0, 0, 0};
    // After the package header (4), the form set (23), the varstore (28) and the form (6).
    forms.insert(forms.begin() + 4 + 23 + 28 + 6, subtitle, subtitle + 7);
    const uint32_t n = (uint32_t)forms.size();
    forms[0] = n & 0xFF, forms[1] = (n >> 8) & 0xFF;
    const std::vector<uint8_t> list = PackageList({forms});
    auto *db = core.HiiDatabase();
    ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, list_handle,
                                                 reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data())));
  };
  ASSERT_TRUE(browser.Open("Sample Setup"));
  EXPECT_EQ(browser.Screen().at(0).prompt, "Hello");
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
    const char *name;
    std::vector<uint8_t> bytes;
    std::string why;  // empty: read, its form set in the menu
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
    core.CraftExport(c.bytes);
    const std::vector<MenuEntry> menu = browser.Menu();
    if (c.why.empty()) {
      EXPECT_EQ(menu.size(), 1u) << c.name;
      EXPECT_TRUE(browser.Problems().empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(menu.empty()) << c.name;
    ASSERT_EQ(browser.Problems().size(), 1u) << c.name;
    EXPECT_EQ(browser.Problems()[0], "package list of SampleDriver: " + c.why) << c.name;
  }
  core.CraftExport();
}

TEST_F(BrowserTest, AMalformedFormIsReportedAndLeftOutOfTheMenu) {
  std::vector<uint8_t> broken = FormsPackage();
  broken[4 + 1] = 0x7F;  // the form set opcode now runs past the package
  Register(broken, core.CreateHandle("BrokenDriver"));
  const auto menu = browser.Menu();
  EXPECT_EQ(menu.size(), 1u);
  ASSERT_EQ(browser.Problems().size(), 1u);
  EXPECT_NE(browser.Problems()[0].find("BrokenDriver"), std::string::npos) << browser.Problems()[0];
}

}  // namespace
}  // namespace quna
