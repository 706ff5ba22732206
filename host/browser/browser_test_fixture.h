// The form browser's tests share one small driver as its peer, and the
// packages it registers, written byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "host/browser/browser.h"
#include "host/common/text.h"

namespace quna::browser_test {

// A small driver as the browser's peer: one form set, varstore "Store" of 8
// bytes (u16 number at 0, check box at 2, u8 one-of at 3), callbacks
// recorded, and a configurable action request for the action question.
constexpr EFI_GUID kFormSet = {0x1B2C3D4E, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint16_t kQNumber = 10, kQCheck = 11, kQChoice = 12, kQAction = 20, kQRef = 21, kQOffset = 13;

struct Recorded {
  EFI_BROWSER_ACTION action;
  uint16_t question;
  uint64_t value;
};

// State of the peer behind the protocol functions below, which the tests preset and read. The
// block starts as Count 5 (05 00), Enabled 1 and Mode 2, which is "Fast"; the last four bytes are
// 0.
struct SampleDriver {
  uint8_t block[8] = {5, 0, 1, 2, 0, 0, 0, 0};
  std::vector<Recorded> callbacks;
  std::vector<std::string> routed;
  std::vector<std::string> extracted;
  EFI_BROWSER_ACTION_REQUEST action_request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Any value other than EFI_SUCCESS has the driver refuse a change.
  EFI_STATUS changing_status = EFI_SUCCESS;
  std::string retrieved;  // what BrowserCallback gave during the last CHANGED
  std::function<void()> on_form_open;
};
// The protocol functions are plain functions that ignore their protocol argument, so they reach
// the fixture's driver through this pointer. It is set between SetUp() and TearDown(), which
// allows one fixture at a time.
inline SampleDriver *g_driver = nullptr;

// Expects a request that holds only a header, which is why the element for all 8 bytes is added
// here.
inline EFI_STATUS EFIAPI DriverExtract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request,
                                       EFI_STRING *Progress, EFI_STRING *Results) {
  g_driver->extracted.push_back(DxeUtf8(Request));
  auto *routing = DxeCore::Current()->HiiConfigRouting();
  const std::u16string request = std::u16string(Request) + u"&OFFSET=0&WIDTH=8";
  // BlockToConfig sets Progress to a place in the local request, which dies on return. The line
  // after moves it to the end of the caller's own string, which reports the whole request as
  // handled.
  EFI_STATUS s = routing->BlockToConfig(routing, request.c_str(), g_driver->block, 8, Results, Progress);
  *Progress = const_cast<EFI_STRING>(Request) + std::u16string(Request).size();
  return s;
}

inline EFI_STATUS EFIAPI DriverRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Config,
                                     EFI_STRING *Progress) {
  g_driver->routed.push_back(DxeUtf8(Config));
  auto *routing = DxeCore::Current()->HiiConfigRouting();
  UINTN size = 8;
  return routing->ConfigToBlock(routing, Config, g_driver->block, &size, Progress);
}

// Records every action, then acts on three: FORM_OPEN runs the hook, CHANGING may be vetoed, and
// CHANGED reads the uncommitted block back from the browser.
inline EFI_STATUS EFIAPI DriverCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                        EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                        EFI_BROWSER_ACTION_REQUEST *Request) {
  g_driver->callbacks.push_back({Action, Question, Value ? Value->u64 : 0});
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN && g_driver->on_form_open) g_driver->on_form_open();
  if (Action == EFI_BROWSER_ACTION_CHANGING) return g_driver->changing_status;
  if (Action == EFI_BROWSER_ACTION_CHANGED) {
    EFI_FORM_BROWSER2_PROTOCOL *browser = nullptr;
    DxeCore::Current()->BootServices()->LocateProtocol(&EfiFormBrowser2ProtocolGuid, nullptr,
                                                       reinterpret_cast<VOID **>(&browser));
    CHAR16 text[200];
    UINTN size = sizeof text;
    if (browser->BrowserCallback(browser, &size, text, TRUE, &kFormSet, u"Store") == EFI_SUCCESS)
      g_driver->retrieved = DxeUtf8(text);
    if (Question == kQAction) *Request = g_driver->action_request;
  }
  return EFI_SUCCESS;
}

inline EFI_HII_CONFIG_ACCESS_PROTOCOL g_access = {DriverExtract, DriverRoute, DriverCallback};

// Packages written byte by byte.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes &U8(uint8_t v) { return b.push_back(v), *this; }
  Bytes &U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  Bytes &Guid(const EFI_GUID &g) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
    b.insert(b.end(), p, p + 16);
    return *this;
  }
  // Writes an opcode with its two-byte header. The length counts that header and leaves the top
  // bit for the scope flag: the form set's body of 21 bytes gives 23, or 0x97 with scope. The body
  // must stay within 125 bytes, and an opened scope needs a closing Op later.
  Bytes &Op(uint8_t op, bool scope, const Bytes &body) {
    U8(op).U8((uint8_t)((body.b.size() + 2) | (scope ? 0x80 : 0)));
    b.insert(b.end(), body.b.begin(), body.b.end());
    return *this;
  }
  Bytes &Question(uint16_t prompt, uint16_t qid, uint16_t varstore, uint16_t offset, uint8_t flags) {
    return U16(prompt).U16(0).U16(qid).U16(varstore).U16(offset).U8(flags);
  }
};

// The length is 24 bits wide and includes the 4-byte header it stands in.
inline std::vector<uint8_t> Package(uint8_t type, const std::vector<uint8_t> &body) {
  const uint32_t n = (uint32_t)body.size() + 4;
  std::vector<uint8_t> p = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), type};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Strings 1.. in English.
inline std::vector<uint8_t> StringsPackage(const std::vector<std::u16string> &texts) {
  Bytes b;
  b.U8(0).U8(0).U8(0).U8(0);  // filled by Package(): header is written below instead
  b.b.clear();
  // 52 is where the first string starts: 4 bytes of package header, 8 for these two fields, 32
  // zero bytes, 2 for the language name's id and 6 for "en-US" with its null. A language tag of
  // another length would change it.
  b.U16(52).U16(0).U16(52).U16(0);  // HdrSize, StringInfoOffset (u32 each)
  for (int i = 0; i < 16; ++i) b.U16(0);
  b.U16(1);
  for (char c : std::string("en-US")) b.U8(c);
  b.U8(0);
  // The strings carry no id; each takes the next one by its place, so the order of texts matters.
  for (const auto &t : texts) {
    b.U8(0x14);
    for (char16_t c : t) b.U16(c);
    b.U16(0);
  }
  b.U8(0);
  return Package(0x04, b.b);
}

// The first number given to Question() is a text's place in kTexts counted from 1, so 4 is
// "Count". The three questions with flags 0x04 are the ones the tests expect FORM_OPEN for. An Op
// with an empty body closes the innermost open scope. One test inserts bytes after the first form
// by counting 4 + 23 + 28 + 6, so the opcodes up to there must keep their sizes.
inline std::vector<uint8_t> FormsPackage() {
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
  return Package(0x02, f.b);
}

// The total is known only at the end, so its four bytes at 16 are left zero and filled in last. It
// covers the 20-byte header and the 4-byte end package.
inline std::vector<uint8_t> PackageList(const std::vector<std::vector<uint8_t>> &packages) {
  std::vector<uint8_t> list(20, 0);
  memcpy(list.data(), &kFormSet, 16);
  for (const auto &p : packages) list.insert(list.end(), p.begin(), p.end());
  const std::vector<uint8_t> end = {4, 0, 0, 0xDF};
  list.insert(list.end(), end.begin(), end.end());
  const uint32_t n = (uint32_t)list.size();
  memcpy(list.data() + 16, &n, 4);
  return list;
}

// New texts go at the end; inserting one earlier would shift the ids used in FormsPackage().
inline const std::vector<std::u16string> kTexts = {u"English",   u"Sample Setup", u"Main",  u"Count", u"Enabled",
                                                   u"Mode",      u"Fast",         u"Slow",  u"Apply", u"More",
                                                   u"More Page", u"Hello",        u"Offset"};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_driver = &driver;
    // The first node is exactly 20 bytes, so the end node follows without a gap, as a device path
    // must. This path ends up in the PATH part of the browser's headers.
    const VENDOR_DEVICE_PATH path[2] = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}}, kFormSet},
                                        {{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}, {}}};
    driver_handle = core.CreateDeviceHandle(&path[0].Header, "SampleDriver");
    ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&driver_handle, EfiHiiConfigAccessProtocolGuid, &g_access));
    Register(FormsPackage());
  }
  void TearDown() override { g_driver = nullptr; }

  // Registers forms together with the shared strings. Each call replaces list_handle, so it names
  // the list registered last.
  void Register(const std::vector<uint8_t> &forms, EFI_HANDLE owner = nullptr) {
    const std::vector<uint8_t> list = PackageList({StringsPackage(kTexts), forms});
    auto *db = core.HiiDatabase();
    ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                              owner ? owner : driver_handle, &list_handle));
  }

  std::vector<EFI_BROWSER_ACTION> ActionsFor(uint16_t question) const {
    std::vector<EFI_BROWSER_ACTION> a;
    for (const Recorded &r : driver.callbacks)
      if (r.question == question) a.push_back(r.action);
    return a;
  }
  // Gives the first line with that prompt; a suppressed statement has no line and reads
  // "<missing>".
  std::string ValueOf(const std::string &prompt) {
    for (const ScreenLine &l : browser.Screen())
      if (l.prompt == prompt) return l.value;
    return "<missing>";
  }
  // Registers forms (form set `set`) in a package list of its own, under the
  // sample driver, and opens that form set.
  void OpenOwnFormSet(const EFI_GUID &set, const std::vector<uint8_t> &forms) {
    browser.Close();
    std::vector<uint8_t> list = PackageList({StringsPackage(kTexts), forms});
    // PackageList() stamps kFormSet on each list; a GUID of its own keeps this one apart from the
    // sample driver's.
    memcpy(list.data(), &set, 16);
    auto *db = core.HiiDatabase();
    EFI_HII_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()),
                                              driver_handle, &handle));
    for (const MenuEntry &e : browser.Menu()) {
      if (GuidEqual(e.form_set_guid, set)) {
        EXPECT_TRUE(browser.Open(e)) << browser.Error();
        return;
      }
    }
    ADD_FAILURE() << "form set " << GuidText(set) << " is not in the menu";
  }

  // The browser is built on core, so core must be declared first: it is then constructed before
  // the browser and destroyed after it.
  DxeCore core;
  SampleDriver driver;
  FormBrowser browser{core};
  EFI_HANDLE driver_handle = nullptr;
  EFI_HII_HANDLE list_handle = nullptr;
};

}  // namespace quna::browser_test
