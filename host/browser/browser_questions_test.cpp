// Changing questions: numbers typed and stepped, defaults, text fields, a
// driver that refuses a change.
#include "host/browser/browser_test_fixture.h"

#include <optional>

namespace quna {
namespace {

using namespace browser_test;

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
    int Offset;  // of the value the driver holds before the form opens
    uint8_t Stored;
    int Direction;
    const char *Shown;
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

TEST_F(BrowserTest, ADriverThatRefusesChangingKeepsTheOldValue) {
  ASSERT_TRUE(Browser.Open("Sample Setup"));
  Driver.ChangingStatus = EFI_ACCESS_DENIED;
  EXPECT_FALSE(Browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "5");
  Driver.ChangingStatus = EFI_UNSUPPORTED;  // "go on"
  EXPECT_TRUE(Browser.SetNumber("Count", "7"));
  EXPECT_EQ(ValueOf("Count"), "7");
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
  OpenOwnFormSet(kDefaultsSet, DefaultsPackage());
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
  EXPECT_EQ(ActionsFor(kQNumber),
            (std::vector<EFI_BROWSER_ACTION>{EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_CHANGED}));
  EXPECT_TRUE(Browser.HasUnsavedChanges());
  EXPECT_EQ(Driver.Block[0], 5) << "loaded, not saved";
}

// Each bound of what a default may be, one question at a time: the edges of
// a range taken, one past them refused; an option that exists; a check
// box's 0 or 1; a default opcode before its option's flag.
TEST_F(BrowserTest, ADefaultIsLoadedOnlyWhereItsQuestionCouldTakeIt) {
  const Bytes count = Bytes().Question(4, kQNumber, 1, 0, 0x00).U8(0x11).U16(1).U16(100).U16(1);  // u16, 1 to 100
  const Bytes offset = Bytes().Question(13, kQOffset, 1, 4, 0x00).U8(0x00).U8(0xFD).U8(3).U8(1);  // s8, -3 to 3
  const Bytes mode = Bytes().Question(6, kQChoice, 1, 3, 0x00).U8(0x10).U8(0).U8(9).U8(1);
  const Bytes fast = Bytes().U16(7).U8(0).U8(0).U8(2), slowDefault = Bytes().U16(8).U8(0x10).U8(0).U8(3);
  auto numeric = [](const Bytes &q, uint8_t type, uint16_t value) {
    Bytes d = Bytes().U16(0).U8(type);
    d = type == 0x01 ? d.U16(value) : d.U8((uint8_t)value);
    return Bytes().Op(0x07, true, q).Op(0x5B, false, d).Op(0x29, false, Bytes());
  };
  auto oneOf = [&](const Bytes &first, const Bytes &second, std::optional<uint8_t> opcode) {
    Bytes b;
    b.Op(0x05, true, mode).Op(0x09, false, first).Op(0x09, false, second);
    if (opcode) b.Op(0x5B, false, Bytes().U16(0).U8(0x00).U8(*opcode));
    return b.Op(0x29, false, Bytes());
  };
  auto check = [](uint8_t flags, std::optional<uint8_t> opcode) {
    Bytes b;
    const Bytes q = Bytes().Question(5, kQCheck, 1, 5, 0x00).U8(flags);
    if (!opcode) return b.Op(0x06, false, q);
    return b.Op(0x06, true, q).Op(0x5B, false, Bytes().U16(0).U8(0x04).U8(*opcode)).Op(0x29, false, Bytes());
  };
  struct Case {
    const char *Prompt;
    Bytes Question;
    const char *Shown;  // null: the default is refused
  } cases[] = {
      {"Count", numeric(count, 0x01, 100), "100"},
      {"Count", numeric(count, 0x01, 101), nullptr},
      {"Count", numeric(count, 0x01, 1), "1"},
      {"Count", numeric(count, 0x01, 0), nullptr},
      {"Offset", numeric(offset, 0x00, 0xFD), "-3"},
      {"Offset", numeric(offset, 0x00, 0xFC), nullptr},
      {"Offset", numeric(offset, 0x00, 3), "3"},
      {"Offset", numeric(offset, 0x00, 4), nullptr},
      {"Mode", oneOf(fast, slowDefault, 3), "Slow"},
      {"Mode", oneOf(fast, slowDefault, 9), nullptr},
      {"Mode", oneOf(fast, slowDefault, std::nullopt), "Slow"},
      {"Mode", oneOf(fast, slowDefault, 2), "Fast"},  // the opcode before the option's flag
      {"Enabled", check(0x01, std::nullopt), "[X]"},
      {"Enabled", check(0x00, 1), "[X]"},
      {"Enabled", check(0x00, 2), nullptr},
  };
  uint32_t n = 0;
  for (const Case &c : cases) {
    const EFI_GUID set = {0xDEF00000u + ++n, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 12}};
    Bytes f;
    f.Op(0x0E, true, Bytes().Guid(set).U16(2).U16(0).U8(0))
        .Op(0x24, false, Bytes().Guid(kFormSet).U16(1).U16(8).U8('S').U8('t').U8('o').U8('r').U8('e').U8(0))
        .Op(0x01, true, Bytes().U16(1).U16(3));
    f.B.insert(f.B.end(), c.Question.B.begin(), c.Question.B.end());
    f.Op(0x29, false, Bytes()).Op(0x29, false, Bytes());
    OpenOwnFormSet(set, Package(0x02, f.B));
    ASSERT_TRUE(Browser.IsOpen());
    const std::string before = ValueOf(c.Prompt);
    EXPECT_EQ(Browser.LoadDefaults(), c.Shown != nullptr) << c.Prompt << " case " << n;
    EXPECT_EQ(ValueOf(c.Prompt), c.Shown ? c.Shown : before) << c.Prompt << " case " << n;
    if (!c.Shown) {
      EXPECT_EQ(Browser.Error(), "the defaults of \"" + std::string(c.Prompt) + "\" are not values they can take");
    }
  }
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

}  // namespace
}  // namespace quna
