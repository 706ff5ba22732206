// Varstores: saving and discarding, BrowserCallback, and its fault hooks.
#include "host/browser/browser_test_fixture.h"

namespace quna {
namespace {

using namespace browser_test;

// All three questions lie in one varstore, so two changes are routed as a single block. Save()
// makes the routed bytes the saved ones; the later Discard() returns to those and routes nothing.
TEST_F(BrowserTest, SaveRoutesTheChangedBlockAndDiscardDropsIt) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  ASSERT_TRUE(browser.SetNumber("Count", "42"));
  ASSERT_TRUE(browser.SetCheck("Enabled", false));
  EXPECT_TRUE(browser.HasUnsavedChanges());
  ASSERT_TRUE(browser.Save()) << browser.Error();
  ASSERT_EQ(driver.routed.size(), 1u);
  EXPECT_EQ(driver.block[0], 42);
  EXPECT_EQ(driver.block[2], 0);
  EXPECT_FALSE(browser.HasUnsavedChanges());

  ASSERT_TRUE(browser.Choose("Mode", "Slow"));
  EXPECT_EQ(ValueOf("Mode"), "Slow");
  ASSERT_TRUE(browser.Discard());
  EXPECT_EQ(ValueOf("Mode"), "Fast");
  // Not one of the options, so the choice is refused.
  EXPECT_FALSE(browser.Choose("Mode", "Medium"));
  EXPECT_EQ(driver.routed.size(), 1u);
}

// Follows a value that is changed but never saved: the driver sees it from inside its CHANGED
// callback, and a store made through the protocol shows up on the form.
TEST_F(BrowserTest, BrowserCallbackGivesTheUncommittedValuesOnlyWhileAFormIsOpen) {
  EFI_FORM_BROWSER2_PROTOCOL *protocol = nullptr;
  ASSERT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                             reinterpret_cast<VOID **>(&protocol)));
  CHAR16 text[200];
  UINTN size = sizeof text;
  // Refused before a form is active; size keeps its 400 bytes for the call with the unknown name
  // below.
  EXPECT_EQ(EFI_UNSUPPORTED, protocol->BrowserCallback(protocol, &size, text, TRUE, &kFormSet, u"Store"));
  ASSERT_TRUE(browser.Open("Sample Setup"));
  ASSERT_TRUE(browser.SetNumber("Count", "9"));
  // VALUE is written with the highest byte first, so the block 09 00 01 02 00 00 00 00 reads
  // backwards.
  EXPECT_EQ(driver.retrieved, "OFFSET=0&WIDTH=8&VALUE=0000000002010009") << "no header, the new value";

  UINTN small = 4;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, protocol->BrowserCallback(protocol, &small, text, TRUE, &kFormSet, u"Store"));
  // 39 characters and the terminator, two bytes each: 80.
  EXPECT_EQ(small, (driver.retrieved.size() + 1) * 2);
  EXPECT_EQ(EFI_NOT_FOUND, protocol->BrowserCallback(protocol, &size, text, TRUE, &kFormSet, u"Other"));

  const std::u16string store = u"OFFSET=0&WIDTH=1&VALUE=3c";
  // A store takes its length from the text's terminator, so a size of 0 does not matter, though
  // the pointer must not be null.
  UINTN zero = 0;
  EXPECT_EQ(EFI_SUCCESS, protocol->BrowserCallback(protocol, &zero, const_cast<CHAR16 *>(store.c_str()), FALSE,
                                                   &kFormSet, u"Store"));
  // 0x3c is 60. Only byte 0 is written; the high byte of Count stays 0.
  EXPECT_EQ(ValueOf("Count"), "60");
}

// The test hooks: faults of BrowserCallback as a faulty browser would answer,
// the record of calls, the varstore bytes and a varstore held without forms.
class BrowserHooks : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    ASSERT_EQ(EFI_SUCCESS, core.BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                               reinterpret_cast<VOID **>(&protocol)));
  }
  // Size is in bytes and comes back as the call leaves it. The buffer is an array of bytes so that
  // odd sizes can be tried.
  EFI_STATUS Retrieve(UINTN *size, uint8_t *buffer, const CHAR16 *name = u"Store") {
    return protocol->BrowserCallback(protocol, size, reinterpret_cast<EFI_STRING>(buffer), TRUE, &kFormSet, name);
  }
  EFI_STATUS Store(const std::u16string &text) {
    UINTN zero = 0;
    return protocol->BrowserCallback(protocol, &zero, const_cast<CHAR16 *>(text.c_str()), FALSE, &kFormSet, u"Store");
  }
  EFI_FORM_BROWSER2_PROTOCOL *protocol = nullptr;
};

// UTF-16LE bytes of text, then tail.
std::vector<uint8_t> Wide(const std::u16string &text, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> b;
  // Low byte first: "O" gives 4F 00.
  for (char16_t c : text) b.insert(b.end(), {(uint8_t)c, (uint8_t)(c >> 8)});
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// The sample varstore's results, 39 characters: 80 bytes with the terminator.
const std::u16string kResults = u"OFFSET=0&WIDTH=8&VALUE=0000000002010005";

// Each case sets at most one fault, makes one retrieval and checks status, size and bytes. The
// expected values follow the order in Answer(): the size check comes before the retrieval status,
// and a probe fault acts only when the buffer is too small.
TEST_F(BrowserHooks, RetrievalFaults) {
  struct Case {
    const char *name;
    BrowserCallbackFaults faults;
    UINTN size_given;
    EFI_STATUS status;
    UINTN size_after;
    std::vector<uint8_t> written;  // the buffer's start; the byte after it must stay untouched
  };
  BrowserCallbackFaults unsupported, huge, tiny, failing, unterminated, extra, rewritten;
  unsupported.probe_status = EFI_UNSUPPORTED;
  huge.probe_size = 0x20000;
  // The same 10 bytes the case passes in, so a caller that retries with the reported size gets no
  // further.
  tiny.probe_size = 10;
  failing.retrieve_status = EFI_DEVICE_ERROR;
  unterminated.unterminated = true;
  // 80 bytes become 81, and the last one is the filler 'x'.
  extra.extra_reported = 1;
  // Keeps "OFFSET" and appends "=1": 8 characters, so 18 bytes with the terminator.
  rewritten.rewrite = [](const std::u16string &built) { return built.substr(0, 6) + u"=1"; };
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
  ASSERT_TRUE(browser.Open("Sample Setup"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    browser.SetCallbackFaults(c.faults);
    // The 0xEE pattern makes stray writes visible, both on failure and just past the last byte
    // expected.
    std::vector<uint8_t> buffer(256, 0xEE);
    UINTN size = c.size_given;
    EXPECT_EQ(c.status, Retrieve(&size, buffer.data()));
    EXPECT_EQ(c.size_after, size);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(256, 0xEE), buffer) << "nothing written";
      continue;
    }
    EXPECT_EQ(c.written, std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.written.size()));
    EXPECT_EQ(0xEE, buffer[c.written.size()]);
  }
  browser.ClearCallbackFaults();
  std::vector<uint8_t> buffer(4);
  UINTN size = buffer.size();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, Retrieve(&size, buffer.data()));
  EXPECT_EQ(80u, size) << "cleared faults report the true size";
}

// A failing store must leave the varstore as it was. The same text succeeds once the fault is
// cleared, which shows that the fault alone caused the refusal.
TEST_F(BrowserHooks, StoreFaultKeepsTheValuesAndEveryCallIsRecorded) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  // Starts the record at zero, so that the indices below count the calls made here.
  browser.ClearCallbackCalls();
  BrowserCallbackFaults f;
  f.store_status = EFI_ACCESS_DENIED;
  browser.SetCallbackFaults(f);
  EXPECT_EQ(EFI_ACCESS_DENIED, Store(u"OFFSET=0&WIDTH=1&VALUE=3c"));
  EXPECT_EQ(ValueOf("Count"), "5");
  browser.ClearCallbackFaults();
  EXPECT_EQ(EFI_SUCCESS, Store(u"OFFSET=0&WIDTH=1&VALUE=3c"));
  EXPECT_EQ(ValueOf("Count"), "60");
  std::vector<uint8_t> buffer(8);
  UINTN size = buffer.size();
  // A call refused for an unknown name is recorded as well, with the size of 8 it was given.
  EXPECT_EQ(EFI_NOT_FOUND, Retrieve(&size, buffer.data(), u"Other"));

  const auto &calls = browser.CallbackCalls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_FALSE(calls[0].retrieve);
  EXPECT_EQ(u"OFFSET=0&WIDTH=1&VALUE=3c", calls[0].stored);
  EXPECT_EQ(EFI_ACCESS_DENIED, calls[0].status);
  EXPECT_EQ(EFI_SUCCESS, calls[1].status);
  EXPECT_TRUE(calls[2].retrieve);
  EXPECT_EQ("Other", calls[2].variable);
  EXPECT_EQ(8u, calls[2].size_given);
  EXPECT_EQ(EFI_NOT_FOUND, calls[2].status);
}

// Writes straight into the varstore bypass the question's checks: Count allows 1 to 100, yet 0xFF
// is shown as 255. Byte 7 belongs to no question, but BrowserCallback sends the whole block and so
// carries it.
TEST_F(BrowserHooks, VarStoreBytesAreWhatTheFormAndTheDriverSee) {
  EXPECT_EQ(nullptr, browser.VarStoreBytes(kFormSet, "Store")) << "no form set open";
  ASSERT_TRUE(browser.Open("Sample Setup"));
  EXPECT_EQ(nullptr, browser.VarStoreBytes(kFormSet, "Other"));
  std::vector<uint8_t> *bytes = browser.VarStoreBytes(kFormSet, "Store");
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ((std::vector<uint8_t>{5, 0, 1, 2, 0, 0, 0, 0}), *bytes);
  (*bytes)[0] = 0xFF;  // beyond the question's range
  (*bytes)[7] = 0x80;  // no question there
  EXPECT_EQ(ValueOf("Count"), "255");
  std::vector<uint8_t> buffer(200);
  UINTN size = buffer.size();
  ASSERT_EQ(EFI_SUCCESS, Retrieve(&size, buffer.data()));
  // The first byte comes last in VALUE: ff at the end is byte 0, 80 at the front is byte 7.
  EXPECT_EQ(Wide(u"OFFSET=0&WIDTH=8&VALUE=80000000020100ff", {0, 0}),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
  EXPECT_TRUE(browser.HasUnsavedChanges());
  browser.Close();
  EXPECT_EQ(nullptr, browser.VarStoreBytes(kFormSet, "Store"));
}

TEST_F(BrowserHooks, AHeldVarStoreIsExchangedWithoutAFormSet) {
  // Held in place of the open form set, whose varstore and forms go with it.
  ASSERT_TRUE(browser.Open("Sample Setup"));
  // Moves on to a second form, so that there is a way back which HoldVarStore() has to drop.
  ASSERT_TRUE(browser.Press("More"));
  browser.HoldVarStore(kFormSet, "Held", 3);
  driver.extracted.clear();
  EXPECT_EQ(nullptr, browser.VarStoreBytes(kFormSet, "Store"));
  std::vector<uint8_t> buffer(200);
  UINTN size = buffer.size();
  EXPECT_EQ(EFI_NOT_FOUND, Retrieve(&size, buffer.data()));

  UINTN zero = 0;
  std::u16string text = u"OFFSET=1&WIDTH=2&VALUE=abcd";
  EXPECT_EQ(EFI_SUCCESS, protocol->BrowserCallback(protocol, &zero, text.data(), FALSE, &kFormSet, u"Held"));
  ASSERT_NE(nullptr, browser.VarStoreBytes(kFormSet, "Held"));
  // Two bytes at offset 1: abcd is stored low byte first as CD AB, and byte 0 is left alone.
  EXPECT_EQ((std::vector<uint8_t>{0, 0xCD, 0xAB}), *browser.VarStoreBytes(kFormSet, "Held"));
  size = buffer.size();
  EXPECT_EQ(EFI_SUCCESS, Retrieve(&size, buffer.data(), u"Held"));
  EXPECT_EQ(Wide(u"OFFSET=0&WIDTH=3&VALUE=abcd00", {0, 0}),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + size));
  EXPECT_TRUE(driver.extracted.empty()) << "no driver is asked";
  // With no earlier form to return to, Back() closes the browser, and the held varstore stops
  // answering.
  ASSERT_TRUE(browser.Back());
  EXPECT_FALSE(browser.IsOpen()) << "no form to go back to";
  size = buffer.size();
  EXPECT_EQ(EFI_UNSUPPORTED, Retrieve(&size, buffer.data(), u"Held"));
}

}  // namespace
}  // namespace quna
