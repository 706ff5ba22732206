// Varstores: saving and discarding, BrowserCallback, and its fault hooks.
#include "host/browser/browser_test_fixture.h"

namespace quna {
namespace {

using namespace browser_test;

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
  EXPECT_EQ(EFI_SUCCESS,
            browser->BrowserCallback(browser, &zero, const_cast<CHAR16 *>(store.c_str()), FALSE, &kFormSet, u"Store"));
  EXPECT_EQ(ValueOf("Count"), "60");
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
  EXPECT_EQ(Wide(u"OFFSET=0&WIDTH=3&VALUE=abcd00", {0, 0}),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
  EXPECT_TRUE(Driver.Extracted.empty()) << "no driver is asked";
  ASSERT_TRUE(Browser.Back());
  EXPECT_FALSE(Browser.IsOpen()) << "no form to go back to";
  size = buffer.size();
  EXPECT_EQ(EFI_UNSUPPORTED, Retrieve(&size, buffer.data(), u"Held"));
}

}  // namespace
}  // namespace quna
