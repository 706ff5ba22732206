// Changing questions: numbers typed and stepped, defaults, text fields, a
// driver that refuses a change.
#include "host/browser/browser_test_fixture.h"

#include <optional>

namespace quna {
namespace {

using namespace browser_test;

// Parsing comes first and the range second, so the message tells which of the two refused the
// text. 18446744073709551615 is UINT64_MAX: it still parses and fails on the range, while one more
// trips the parser's overflow check and is no number at all.
TEST_F(BrowserTest, ANumberIsItsWholeTextAndItsRangeIsEnforcedBeforeTheDriverSeesIt) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  driver.callbacks.clear();
  // The text is a std::string so that one case can hold a NUL. That case passes its length, 3,
  // because a plain literal would end at the NUL, and splits the literal so that the 2 is not read
  // as part of the octal escape.
  struct Case {
    std::string text;
    const char *error;  // null: accepted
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
      {std::string("1\0"
                   "2",
                   3),
       "\"1\\x002\" is not a number"},
      {"1", nullptr},
      {"100", nullptr},
      {"010", nullptr},  // decimal, not octal
      {"0X1f", nullptr},
      {"0xA", nullptr},
      {"0x20", nullptr},
  };
  // Counts the changes that went through, for the check on the driver's callbacks after the loop.
  int accepted = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(browser.SetNumber("Count", c.text), c.error == nullptr) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(browser.Error(), c.error);
    } else {
      ++accepted;
      // Base 0 lets stoul read the 0x forms, but it would take 010 as octal 8. The browser takes
      // it as decimal 10, so that case asks for base 10.
      EXPECT_EQ(ValueOf("Count"), std::to_string(std::stoul(c.text, nullptr, c.text == "010" ? 10 : 0)));
    }
  }
  // A text refused by the parser or the range returns before Change, where both callbacks are
  // made, so refused cases must add nothing to this count.
  EXPECT_EQ(ActionsFor(kQNumber).size(), 2u * accepted);  // CHANGING and CHANGED for each accepted
  // The last accepted text is 0x20, which is shown in decimal whatever base it was typed in.
  EXPECT_EQ(ValueOf("Count"), "32");
  EXPECT_EQ(driver.block[0], 5) << "nothing reaches the driver's storage before a save";
}

// Offset runs from -3 to 3 in steps of 2 and is stored as one signed byte. 0xFF is -1, so minus
// gives -3; 0xFE is -2 with only 1 left above the minimum, so it stays. 0x80 is -128, below the
// range, and comes to -3 even though the direction was plus.
TEST_F(BrowserTest, PlusAndMinusStepANumberOrAnOptionWithinItsBounds) {
  struct Case {
    const char *prompt;
    int offset;  // of the value the driver holds before the form opens
    uint8_t stored;
    int direction;
    const char *shown;
  } cases[] = {
      {"Count", 0, 5, 1, "6"},       {"Count", 0, 5, -1, "4"},
      {"Count", 0, 99, 1, "100"},    {"Count", 0, 100, 1, "100"},
      {"Count", 0, 2, -1, "1"},      {"Count", 0, 1, -1, "1"},
      {"Count", 0, 0, 1, "1"},      // stored below the range: to its bound
      {"Count", 0, 200, 1, "100"},  // and above it
      {"Offset", 4, 1, 1, "3"},      {"Offset", 4, 3, 1, "3"},
      {"Offset", 4, 2, 1, "2"},  // a step would pass the maximum
      {"Offset", 4, 0xFD, -1, "-3"}, {"Offset", 4, 0xFE, -1, "-2"},
      {"Offset", 4, 0xFF, -1, "-3"}, {"Offset", 4, 0x80, 1, "-3"},
      {"Offset", 4, 4, -1, "3"},     {"Mode", 3, 2, 1, "Slow"},
      {"Mode", 3, 3, 1, "Slow"},     {"Mode", 3, 3, -1, "Fast"},
      {"Mode", 3, 2, -1, "Fast"},    {"Mode", 3, 9, 1, "Fast"},  // a value of no option: the first, or the last
      {"Mode", 3, 9, -1, "Slow"},
  };
  for (const Case &c : cases) {
    browser.Close();
    const uint8_t kept = driver.block[c.offset];
    // The byte is planted before Open, so that the form starts from it. Values such as 0 or 200
    // for Count could not be put there through SetNumber, which refuses them.
    driver.block[c.offset] = c.stored;
    ASSERT_TRUE(browser.Open("Sample Setup"));
    // Adjust succeeds even when the step has no room and nothing changes: being at the bound is
    // not an error.
    EXPECT_TRUE(browser.Adjust(c.prompt, c.direction)) << browser.Error();
    EXPECT_EQ(ValueOf(c.prompt), c.shown) << c.prompt << " " << (int)c.stored << " " << c.direction;
    // Puts the driver's own byte back, so that the next case does not start from this one's value.
    driver.block[c.offset] = kept;
  }
  // The form of the last case is still open here. A check box is found by its prompt, but Adjust
  // handles just option lists and numbers.
  EXPECT_FALSE(browser.Adjust("Enabled", 1));
  EXPECT_EQ(browser.Error(), "\"Enabled\" is not a number or a list of options");
}

// Change asks the driver with CHANGING before it copies the number into the varstore, so a refusal
// needs no undoing. EFI_UNSUPPORTED is the one error status that does not stop the change.
TEST_F(BrowserTest, ADriverThatRefusesChangingKeepsTheOldValue) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  driver.changing_status = EFI_ACCESS_DENIED;
  EXPECT_FALSE(browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "5");
  driver.changing_status = EFI_UNSUPPORTED;  // "go on"
  EXPECT_TRUE(browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "7");
}

// A form whose questions declare standard defaults: Count's opcode (42),
// the check box's flag, Mode's default option (Slow); Offset's default lies
// outside its range and a read-only number's is never loaded.
constexpr EFI_GUID kDefaultsSet = {0xDEFA, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 11}};
// An Op written with true opens a scope that a later 0x29 closes. A default opcode has to stand
// inside its question's scope, so the numbers are opened with true and closed after it; the last
// two 0x29 close the form and the form set. A scope left open or closed twice would shift what
// follows into the wrong parent.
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
  return Package(0x02, f.b);
}

// LoadDefaults goes on past a default that its question cannot take and names it at the end. So
// the call fails because of Offset, whose default 9 is above 3, and yet the other defaults are in
// place.
TEST_F(BrowserTest, F9LoadsTheDefaultsTheFormDeclaresAndOnlyThose) {
  ASSERT_TRUE(browser.Open("Sample Setup"));
  EXPECT_FALSE(browser.HasDefaults()) << "the sample form declares none";
  OpenOwnFormSet(kDefaultsSet, DefaultsPackage());
  ASSERT_TRUE(browser.HasDefaults());
  driver.callbacks.clear();
  EXPECT_FALSE(browser.LoadDefaults());
  EXPECT_EQ(browser.Error(), "the defaults of \"Offset\" are not values they can take");
  EXPECT_EQ(ValueOf("Count"), "42");
  EXPECT_EQ(ValueOf("Enabled"), "[X]");
  EXPECT_EQ(ValueOf("Mode"), "Slow");
  EXPECT_EQ(ValueOf("Offset"), "0");
  // Its default of 7 lies within its range of 0 to 9. The read-only flag alone keeps it out, and
  // since that is tested before the range, the prompt is not in the error either.
  EXPECT_EQ(ValueOf("Hello"), "0");
  // Each change as the user's: the callback questions hear of it.
  EXPECT_EQ(ActionsFor(kQNumber),
            (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED}));
  // The failed return does not roll anything back: the defaults that were taken count as edits
  // waiting for a save.
  EXPECT_TRUE(browser.HasUnsavedChanges());
  EXPECT_EQ(driver.block[0], 5) << "loaded, not saved";
}

// Each bound of what a default may be, one question at a time: the edges of
// a range taken, one past them refused; an option that exists; a check
// box's 0 or 1; a default opcode before its option's flag.
TEST_F(BrowserTest, ADefaultIsLoadedOnlyWhereItsQuestionCouldTakeIt) {
  const Bytes count = Bytes().Question(4, kQNumber, 1, 0, 0x00).U8(0x11).U16(1).U16(100).U16(1);  // u16, 1 to 100
  const Bytes offset = Bytes().Question(13, kQOffset, 1, 4, 0x00).U8(0x00).U8(0xFD).U8(3).U8(1);  // s8, -3 to 3
  const Bytes mode = Bytes().Question(6, kQChoice, 1, 3, 0x00).U8(0x10).U8(0).U8(9).U8(1);
  // Slow carries the default flag (0x10) and Fast does not, so a list without a default opcode
  // falls back to Slow's value, 3.
  const Bytes fast = Bytes().U16(7).U8(0).U8(0).U8(2), slow_default = Bytes().U16(8).U8(0x10).U8(0).U8(3);
  // The default's value must be as wide as its type says: two bytes for type 0x01, one for 0x00.
  // For Offset the byte is read as signed, so 0xFD is -3, the minimum, and 0xFC is -4, one below
  // it.
  auto numeric = [](const Bytes &q, uint8_t type, uint16_t value) {
    Bytes d = Bytes().U16(0).U8(type);
    d = type == 0x01 ? d.U16(value) : d.U8((uint8_t)value);
    return Bytes().Op(0x07, true, q).Op(0x5B, false, d).Op(0x29, false, Bytes());
  };
  // The opcode comes after both options but before the 0x29 that closes the list, so it belongs to
  // the question and not to an option.
  auto one_of = [&](const Bytes &first, const Bytes &second, std::optional<uint8_t> opcode) {
    Bytes b;
    b.Op(0x05, true, mode).Op(0x09, false, first).Op(0x09, false, second);
    if (opcode) b.Op(0x5B, false, Bytes().U16(0).U8(0x00).U8(*opcode));
    return b.Op(0x29, false, Bytes());
  };
  // With no opcode the check box opens no scope and must not be followed by a 0x29, which would
  // close the form instead. With one, it needs both.
  auto check = [](uint8_t flags, std::optional<uint8_t> opcode) {
    Bytes b;
    const Bytes q = Bytes().Question(5, kQCheck, 1, 5, 0x00).U8(flags);
    if (!opcode) return b.Op(0x06, false, q);
    return b.Op(0x06, true, q).Op(0x5B, false, Bytes().U16(0).U8(0x04).U8(*opcode)).Op(0x29, false, Bytes());
  };
  struct Case {
    const char *prompt;
    Bytes question;
    const char *shown;  // null: the default is refused
  } cases[] = {
      {"Count", numeric(count, 0x01, 100), "100"},
      {"Count", numeric(count, 0x01, 101), nullptr},
      {"Count", numeric(count, 0x01, 1), "1"},
      {"Count", numeric(count, 0x01, 0), nullptr},
      {"Offset", numeric(offset, 0x00, 0xFD), "-3"},
      {"Offset", numeric(offset, 0x00, 0xFC), nullptr},
      {"Offset", numeric(offset, 0x00, 3), "3"},
      {"Offset", numeric(offset, 0x00, 4), nullptr},
      {"Mode", one_of(fast, slow_default, 3), "Slow"},
      {"Mode", one_of(fast, slow_default, 9), nullptr},
      {"Mode", one_of(fast, slow_default, std::nullopt), "Slow"},
      {"Mode", one_of(fast, slow_default, 2), "Fast"},  // the opcode before the option's flag
      {"Enabled", check(0x01, std::nullopt), "[X]"},
      {"Enabled", check(0x00, 1), "[X]"},
      {"Enabled", check(0x00, 2), nullptr},
  };
  uint32_t n = 0;
  for (const Case &c : cases) {
    // The counter goes into the GUID, so that no two cases register the same form set. It also
    // numbers the case in the failure messages.
    const EFI_GUID set = {0xDEF00000u + ++n, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 12}};
    Bytes f;
    f.Op(0x0E, true, Bytes().Guid(set).U16(2).U16(0).U8(0))
        .Op(0x24, false, Bytes().Guid(kFormSet).U16(1).U16(8).U8('S').U8('t').U8('o').U8('r').U8('e').U8(0))
        .Op(0x01, true, Bytes().U16(1).U16(3));
    // The question's bytes go in while the form's scope is still open; the two 0x29 after them
    // close the form and the form set.
    f.b.insert(f.b.end(), c.question.b.begin(), c.question.b.end());
    f.Op(0x29, false, Bytes()).Op(0x29, false, Bytes());
    OpenOwnFormSet(set, Package(0x02, f.b));
    ASSERT_TRUE(browser.IsOpen());
    // Read before the defaults are loaded, because a refused default must leave just this value
    // behind.
    const std::string before = ValueOf(c.prompt);
    // The form holds a single question, so the result speaks for that question alone. A default
    // equal to the present value would also give true, without a change being made.
    EXPECT_EQ(browser.LoadDefaults(), c.shown != nullptr) << c.prompt << " case " << n;
    EXPECT_EQ(ValueOf(c.prompt), c.shown ? c.shown : before) << c.prompt << " case " << n;
    if (!c.shown) {
      EXPECT_EQ(browser.Error(), "the defaults of \"" + std::string(c.prompt) + "\" are not values they can take");
    }
  }
}

// String questions hold up to 255 characters: 510 bytes of their varstore.
// A form set whose varstore "Text" of 280 bytes holds "Name" (140 characters
// at 0: exactly the varstore) and "Tail" (140 characters at 1: one byte
// past it).
constexpr EFI_GUID kTextSet = {0x7E47, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Adds a driver handle with a form set of its own to the base fixture and leaves that form open,
// so that a test can call SetText at once.
class TextFields : public BrowserTest {
 protected:
  void SetUp() override {
    // The base comes first: the lines below already use the core and the browser it provides.
    BrowserTest::SetUp();
    Bytes f;
    f.Op(0x0E, true, Bytes().Guid(kTextSet).U16(1).U16(0).U8(0))
        .Op(0x24, false, Bytes().Guid(kTextSet).U16(1).U16(280).U8('T').U8('e').U8('x').U8('t').U8(0))
        .Op(0x01, true, Bytes().U16(1).U16(1))
        .Op(0x1C, false, Bytes().Question(2, 30, 1, 0, 0).U8(0).U8(140).U8(0))
        .Op(0x1C, false, Bytes().Question(3, 31, 1, 1, 0).U8(0).U8(140).U8(0))
        .Op(0x29, false, Bytes())
        .Op(0x29, false, Bytes());
    // The order of the strings matters, since the opcodes above refer to them by number: 1 is the
    // title Texts, 2 the prompt Name and 3 the prompt Tail.
    const std::vector<uint8_t> list = PackageList({StringsPackage({u"Texts", u"Name", u"Tail"}), Package(0x02, f.b)});
    EFI_HANDLE text_driver = core.CreateHandle("TextDriver");
    // The access protocol is on the handle before the package list is registered under that same
    // handle.
    ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&text_driver, EfiHiiConfigAccessProtocolGuid, &g_access));
    auto *db = core.HiiDatabase();
    EFI_HII_HANDLE texts = nullptr;
    // The header is a view into the list's bytes, not a copy, so the vector must live at least
    // until NewPackageList returns.
    const auto *header = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data());
    ASSERT_EQ(EFI_SUCCESS, db->NewPackageList(db, header, text_driver, &texts));
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on the
    // form being open.
    ASSERT_TRUE(browser.Open("Texts")) << browser.Error();
  }
};

// A character takes two bytes, so 140 of them fill all 280 bytes of the varstore, and the last one
// starts at byte 2 * 139 = 278.
TEST_F(TextFields, AStringQuestionTakesItsWholeSizeAndNoMoreThanItsVarstore) {
  const std::string longest(140, 'q');
  EXPECT_TRUE(browser.SetText("Name", longest)) << browser.Error();
  EXPECT_EQ(ValueOf("Name"), longest);
  // The pointer is to the browser's live copy of the varstore. SetText writes into that buffer in
  // place, so the later checks through it see the new bytes.
  std::vector<uint8_t> *bytes = browser.VarStoreBytes(kTextSet, "Text");
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ('q', (*bytes)[278]);
  EXPECT_FALSE(browser.SetText("Name", longest + "q"));
  EXPECT_NE(browser.Error().find("0 to 140 characters"), std::string::npos) << browser.Error();
  EXPECT_TRUE(browser.SetText("Name", "short"));
  EXPECT_EQ(ValueOf("Name"), "short");
  // SetText builds a zeroed buffer as wide as the whole field and Change copies all of it. Without
  // that, the tail of the longer text would stay behind the 10 bytes of the new one.
  EXPECT_EQ(0, (*bytes)[278]) << "the rest of the field is cleared";

  // One character passes the length check, but Change measures the whole field and not the text
  // typed: offset 1 plus 280 bytes is 281, more than the varstore's 280.
  EXPECT_FALSE(browser.SetText("Tail", "t"));
  EXPECT_NE(browser.Error().find("outside its varstore"), std::string::npos) << browser.Error();
}

// Typed text is UTF-8; the field holds one UCS-2 unit per character, and
// its length counts characters. U+00E9 takes two bytes of UTF-8, U+20AC
// three, U+1F600 four (and has no UCS-2 form).
TEST_F(TextFields, TextBeyondAsciiIsStoredAsItsCharacters) {
  const auto times = [](const std::string &piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The heads list the low byte of a character first, so U+20AC is 0xAC, 0x20. The 5 after the
  // euro sign is a separate literal, because the hexadecimal escape before it would otherwise
  // swallow it as another digit.
  const struct {
    const char *what;
    std::string text;
    bool taken;
    std::vector<uint8_t> head;  // the first bytes of the field
  } cases[] = {
      {"e acute", "caf\xC3\xA9", true, {'c', 0, 'a', 0, 'f', 0, 0xE9, 0x00, 0, 0}},
      {"euro sign",
       "\xE2\x82\xAC"
       "5",
       true,
       {0xAC, 0x20, '5', 0, 0, 0}},
      {"a replacement character typed", "\xEF\xBF\xBD", true, {0xFD, 0xFF, 0, 0}},
      {"140 two-byte characters", times("\xC3\xA9", 140), true, {0xE9, 0x00, 0xE9, 0x00}},
      {"141 two-byte characters", times("\xC3\xA9", 141), false, {}},
      {"140 three-byte characters", times("\xE2\x82\xAC", 140), true, {0xAC, 0x20}},
      {"beyond 16 bits", "\xF0\x9F\x98\x80", false, {}},
      {"a lone continuation byte", "a\x80", false, {}},
      {"a truncated sequence", "a\xE2\x82", false, {}},
  };
  std::vector<uint8_t> *bytes = browser.VarStoreBytes(kTextSet, "Text");
  ASSERT_NE(nullptr, bytes);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Gives the field a known content, which a refused text must leave alone. It is also longer
    // than the short accepted texts, so the zeros that end their heads show that the old
    // characters were cleared.
    ASSERT_TRUE(browser.SetText("Name", "before"));
    // This has to be a copy, since the pointer leads to the bytes that the next call may change.
    const std::vector<uint8_t> before = *bytes;
    // What is compared is the number of U+FFFD before and after decoding. A typed one counts once
    // on both sides and is taken; the lone byte 0x80 adds one that was not typed and is refused.
    EXPECT_EQ(c.taken, browser.SetText("Name", c.text)) << browser.Error();
    if (!c.taken) {
      EXPECT_EQ(before, *bytes) << "a refused text changes nothing";
      continue;
    }
    // Reading the field back must give the same UTF-8 that was typed.
    EXPECT_EQ(c.text, ValueOf("Name"));
    EXPECT_EQ(c.head, std::vector<uint8_t>(bytes->begin(), bytes->begin() + c.head.size()));
  }
  // The loop checks just that such a text is refused. This shows that it fails on its encoding and
  // not on its length.
  EXPECT_FALSE(browser.SetText("Name", "\xF0\x9F\x98\x80"));
  EXPECT_NE(browser.Error().find("is not UTF-8 text of characters a text field can hold"), std::string::npos)
      << browser.Error();
}

}  // namespace
}  // namespace quna
