/*
 * Checks the forms parser against packages assembled byte by byte. A small builder appends opcodes
 * and fills in the package length last, and a shared sample package feeds the reading test, some
 * of the damaged cases and the truncation sweep. Other tests cover the defaults a question ends up
 * with and the message given for each kind of damage. Damage is mostly applied after the length is
 * filled in, so a case that adds bytes must also raise the length, or the parser would not look at
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "host/browser/ifr_model.h"

namespace quna {
namespace {

// Writes IFR by hand, so that the parser is checked against the byte layout
// and not against our own package builders.
struct Ifr {
  // Starts with the 4-byte package header: three length bytes that Done fills in, then the forms
  // package type.
  std::vector<uint8_t> bytes{0, 0, 0, 0x02};
  // The length byte counts the two header bytes as well as the body, and its top bit marks a
  // scope. An empty body with a scope gives 0x82. The body must stay within 125 bytes, or the
  // length would run into the scope bit.
  Ifr &Op(uint8_t op, bool scope, std::initializer_list<uint8_t> body) {
    bytes.push_back(op);
    bytes.push_back((uint8_t)((body.size() + 2) | (scope ? 0x80 : 0)));
    bytes.insert(bytes.end(), body);
    return *this;
  }
  std::vector<uint8_t> Done() {
    // Splits the total size, header included, into three little-endian bytes; the 290-byte sample
    // gives 22 01 00.
    const uint32_t n = (uint32_t)bytes.size();
    bytes[0] = n & 0xFF, bytes[1] = (n >> 8) & 0xFF, bytes[2] = (n >> 16) & 0xFF;
    return bytes;
  }
};

// Written in memory order, since the parser copies the 16 bytes straight into the GUID structure.
#define GUID_BYTES 0xB0, 0xF6, 0x9D, 0xD7, 0x44, 0xEF, 0xBD, 0x43, 0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8
// Has to match the label GUID the parser compares with; otherwise the opcode would be passed over
// and no label statement would appear.
#define LABEL_GUID 0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE
// Expands to the 11 bytes that follow an opcode's own header in every question: prompt, help 0,
// question id, varstore 1, offset and question flags. Each argument fills one byte, so values stay
// below 256. Whatever follows the macro starts at byte 13 of the opcode.
#define Q(prompt, qid, offset, flags) prompt, 0, 0, 0, qid, 0, 1, 0, offset, 0, flags

// A form set with one of each statement the system's forms use.
Ifr SampleIfr() {
  // The scopes must balance: the one-of, the action, the suppress-if, the form and the form set
  // are each closed by a 0x29.
  Ifr f;
  f.Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0x01, GUID_BYTES})                        // form set, one class GUID
      .Op(0x5C, false, {0, 0, 0, 0})                                                  // default store 0
      .Op(0x24, false, {GUID_BYTES, 1, 0, 36, 0, 'M', 'F', 'S', 0})                   // varstore 1, 36 bytes
      .Op(0x01, true, {0x01, 0x10, 2, 0})                                             // form 0x1001
      .Op(0x02, false, {4, 0, 0, 0, 0})                                               // subtitle
      .Op(0x03, false, {5, 0, 0, 0, 6, 0})                                            // text
      .Op(0x07, false, {Q(7, 10, 0, 0x04), 0x11, 1, 0, 0x00, 0x10, 1, 0})             // numeric u16 1..4096 step 1
      .Op(0x06, false, {Q(8, 11, 2, 0x00), 0x00})                                     // check box
      .Op(0x05, true, {Q(9, 12, 4, 0x04), 0x02, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0})  // one-of u32 0..9
      .Op(0x09, false, {20, 0, 0x10, 0x02, 0, 0, 0, 0})                               // option 0 (default)
      .Op(0x09, false, {21, 0, 0x00, 0x02, 5, 0, 0, 0})                               // option 5
      .Op(0x29, false, {})
      .Op(0x5F, false, {LABEL_GUID, 0x00, 0x01, 0x00})  // label 1
      .Op(0x0A, true, {})                               // suppress-if
      .Op(0x46, false, {})                              //   true
      .Op(0x0C, true, {Q(30, 1, 0xFF, 0x04), 0, 0})     //   action
      .Op(0x29, false, {})
      .Op(0x29, false, {})
      .Op(0x0F, false, {Q(31, 13, 0xFF, 0x00), 0x02, 0x10})                    // ref to form 0x1002
      .Op(0x0F, false, {Q(32, 14, 0xFF, 0x00), 0x02, 0x10, 0, 0, GUID_BYTES})  // ref with form set
      .Op(0x1C, false, {Q(33, 15, 8, 0x00), 1, 8, 0})                          // string 1..8 chars
      .Op(0x29, false, {})                                                     // ends form
      .Op(0x29, false, {});                                                    // ends form set
  return f;
}

TEST(IfrParser, ReadsEveryStatementOfASampleForm) {
  const std::vector<uint8_t> pkg = SampleIfr().Done();
  std::vector<FormSet> sets;
  std::string error;
  // Stops the test on failure, because the lines below index into the result.
  ASSERT_TRUE(ParseFormsPackage(pkg.data(), pkg.size(), &sets, &error)) << error;
  ASSERT_EQ(sets.size(), 1u);
  const FormSet &fs = sets[0];
  EXPECT_EQ(fs.title, 2);
  ASSERT_EQ(fs.class_guids.size(), 1u);
  ASSERT_EQ(fs.var_stores.size(), 1u);
  // Four name bytes are stored, and the terminator is not part of the name.
  EXPECT_EQ(fs.var_stores[0].name, "MFS");
  EXPECT_EQ(fs.var_stores[0].size, 36);
  ASSERT_EQ(fs.forms.size(), 1u);
  const auto &st = fs.forms[0].statements;
  // Options, the suppress-if, its condition and the ENDs add no statements of their own, which
  // leaves ten.
  ASSERT_EQ(st.size(), 10u);
  EXPECT_EQ(st[0].kind, StatementKind::Subtitle);
  EXPECT_EQ(st[1].text_two, 6);
  EXPECT_EQ(st[2].kind, StatementKind::Numeric);
  // Flags of 0x11 carry both facts: the low bits hold 1, giving 2 bytes, and the 0x10 bit is the
  // display.
  EXPECT_EQ(st[2].width, 2);
  EXPECT_EQ(st[2].display, 0x10);
  // The stored bytes 00 10 are 0x1000, so a wrong byte order would give 16.
  EXPECT_EQ(st[2].maximum, 4096u);
  EXPECT_TRUE(st[2].question_flags & 0x04);
  EXPECT_EQ(st[3].kind, StatementKind::CheckBox);
  EXPECT_EQ(st[4].kind, StatementKind::OneOf);
  ASSERT_EQ(st[4].options.size(), 2u);
  EXPECT_EQ(st[4].options[1].value, 5u);
  EXPECT_EQ(st[5].kind, StatementKind::Label);
  EXPECT_EQ(st[5].label_number, 1);
  EXPECT_EQ(st[6].kind, StatementKind::Action);
  // The action sits inside the true suppress-if and the reference comes after its END, so the pair
  // shows that the suppression starts and stops.
  EXPECT_TRUE(st[6].suppressed);
  EXPECT_FALSE(st[7].suppressed);
  // This reference is 2 + 11 + 2 = 15 bytes long, which selects form 1.
  EXPECT_EQ(st[7].ref_form, 1);
  EXPECT_EQ(st[7].ref_form_id, 0x1002);
  // Two bytes of question id and a 16-byte GUID bring this one to 33 bytes, hence form 3.
  EXPECT_EQ(st[8].ref_form, 3);
  EXPECT_EQ(st[9].kind, StatementKind::String);
  EXPECT_EQ(st[9].max_size, 8);
}

TEST(IfrParser, KeepsTheStandardDefaultsOfQuestions) {
  // The first numeric holds three defaults, of which only the middle one counts; the string-typed
  // one comes last to show that it does not replace the value already taken.
  Ifr f;
  f.Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0})
      .Op(0x01, true, {1, 0, 2, 0})
      .Op(0x07, true, {Q(7, 10, 0, 0), 0x11, 1, 0, 0, 0x10, 1, 0})  // numeric u16 with a scope
      .Op(0x5B, false, {1, 0, 0x01, 9, 0})                          //   manufacturing default: not loaded
      .Op(0x5B, false, {0, 0, 0x01, 0x2A, 0x01})                    //   standard default 0x012A
      .Op(0x5B, false, {0, 0, 0x07, 3, 0})                          //   a string's, not a number
      .Op(0x29, false, {})
      .Op(0x07, false, {Q(7, 11, 2, 0), 0x11, 1, 0, 0, 0x10, 1, 0})  // numeric without a default
      .Op(0x06, false, {Q(8, 12, 4, 0), 0x01})                       // check box, on by default
      .Op(0x06, false, {Q(8, 13, 5, 0), 0x02})                       // on for manufacturing only
      .Op(0x05, true, {Q(9, 14, 6, 0), 0x00, 0, 9, 1})               // one-of u8
      .Op(0x09, false, {20, 0, 0x00, 0x00, 3})
      .Op(0x09, false, {21, 0, 0x10, 0x00, 5})  //   the default option
      .Op(0x29, false, {})
      .Op(0x29, false, {})
      .Op(0x29, false, {});
  const std::vector<uint8_t> pkg = f.Done();
  std::vector<FormSet> sets;
  std::string error;
  ASSERT_TRUE(ParseFormsPackage(pkg.data(), pkg.size(), &sets, &error)) << error;
  const auto &st = sets.at(0).forms.at(0).statements;
  // Two numerics, two check boxes and one one-of; defaults and options attach to them and are not
  // counted.
  ASSERT_EQ(st.size(), 5u);
  // In statement order: from the default opcode, none declared, from the check box flag,
  // manufacturing only, and from the flagged option.
  const std::optional<uint64_t> expected[] = {0x012A, std::nullopt, 1, std::nullopt, 5};
  // Comparing optionals keeps a missing default distinct from a default of 0.
  for (size_t i = 0; i < st.size(); ++i) EXPECT_EQ(StandardDefault(st[i]), expected[i]) << "statement " << i;
}

struct Malformed {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char *name;
  // Builds the package when the test runs, not when the table is set up.
  std::function<std::vector<uint8_t>()> make;
  // A part of the expected message. Where it names offset 27, that is the 4-byte package header
  // plus a 23-byte form set opcode without class GUIDs, so the damage lies in the opcode after it.
  const char *message;
};

class IfrParserRefuses : public ::testing::TestWithParam<Malformed> {};

TEST_P(IfrParserRefuses, WithAClearMessage) {
  const std::vector<uint8_t> pkg = GetParam().make();
  std::vector<FormSet> sets;
  std::string error;
  // Both checks matter: the refusal itself, and that it came for the intended reason rather than
  // from another check.
  EXPECT_FALSE(ParseFormsPackage(pkg.data(), pkg.size(), &sets, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << "got: " << error;
}

// Keeps the length written for the full sample, so the header claims more than the data holds. The
// truncation sweep further down rewrites the length instead.
std::vector<uint8_t> Truncated(size_t cut) {
  std::vector<uint8_t> p = SampleIfr().Done();
  p.resize(cut);
  return p;
}

// One row per damaged package.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, IfrParserRefuses,
    ::testing::Values(
        Malformed{"LengthPastData", [] { return Truncated(40); }, "package length passes"},
        Malformed{"UnknownOpcode", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x77, false, {}).Op(0x29, false, {}).Done(); }, "unknown opcode 0x77"},
        Malformed{"ZeroLengthOpcode", [] { auto p = Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Done(); p.push_back(0x29); p.push_back(0x00); p[0] += 2; return p; }, "offset 27: opcode length shorter than its header"},
        Malformed{"OneByteOpcode", [] { auto p = Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Done(); p.push_back(0x29); p.push_back(0x81); p[0] += 2; return p; }, "offset 27: opcode length shorter than its header"},
        Malformed{"TruncatedOpcodeHeader", [] { auto p = Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Done(); p.push_back(0x29); p[0] += 1; return p; }, "offset 27: opcode header truncated"},
        Malformed{"OpcodePastPackage", [] { auto p = Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Done(); p[5] = 0xFF; return p; }, "offset 4: opcode length passes the package"},
        Malformed{"OpcodeJustPastPackage", [] { auto p = Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x29, false, {}).Done(); p[28] = 3; return p; }, "offset 27: opcode length passes the package"},
        Malformed{"UnclosedScope", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Done(); }, "scopes left open"},
        Malformed{"ExtraEnd", [] { return Ifr().Op(0x29, false, {}).Done(); }, "end without an open scope"},
        Malformed{"FormSetShorterThanClasses", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0x02}).Op(0x29, false, {}).Done(); }, "class GUIDs"},
        Malformed{"StatementOutsideForm", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x03, false, {5, 0, 0, 0, 6, 0}).Op(0x29, false, {}).Done(); }, "outside a form"},
        Malformed{"ShortNumeric", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x01, true, {1, 0, 2, 0}).Op(0x07, false, {Q(7, 10, 0, 0), 0x03, 1, 2}).Op(0x29, false, {}).Op(0x29, false, {}).Done(); }, "range shorter"},
        Malformed{"OptionOutsideOneOf", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x01, true, {1, 0, 2, 0}).Op(0x09, false, {20, 0, 0, 0, 0}).Op(0x29, false, {}).Op(0x29, false, {}).Done(); }, "outside a one-of"},
        Malformed{"OddReference", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x01, true, {1, 0, 2, 0}).Op(0x0F, false, {Q(31, 13, 0, 0), 1, 2, 3}).Op(0x29, false, {}).Op(0x29, false, {}).Done(); }, "no known length"},
        Malformed{"ShortDefault", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x5B, false, {0, 0}).Op(0x29, false, {}).Done(); }, "default opcode shorter than 5 bytes"},
        Malformed{"DefaultShorterThanItsValue", [] { return Ifr().Op(0x0E, true, {GUID_BYTES, 2, 0, 3, 0, 0}).Op(0x01, true, {1, 0, 2, 0}).Op(0x06, true, {Q(8, 12, 4, 0), 0}).Op(0x5B, false, {0, 0, 0x02, 1, 2, 3}).Op(0x29, false, {}).Op(0x29, false, {}).Op(0x29, false, {}).Done(); }, "default shorter than its value"},
        Malformed{"NotAFormsPackage", [] { auto p = SampleIfr().Done(); p[3] = 0x04; return p; }, "not a forms package"}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

TEST(IfrParser, NoTruncationCrashesOrReadsPastTheEnd) {
  const std::vector<uint8_t> full = SampleIfr().Done();
  // Every cut must fail: inside an opcode the walk reports a fault, and between opcodes the form
  // set's scope is still open, since its END is the very last opcode.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    if (cut == 4) continue;  // a bare header is a valid, empty package
    // A fresh vector of just the kept bytes, so that a memory checker can notice a read past the
    // cut.
    std::vector<uint8_t> p(full.begin(), full.begin() + cut);
    // Makes the header agree with the cut, so that the length check passes and the opcode walk
    // itself meets the damage. Two bytes are enough for the 290-byte sample. Below 4 bytes there
    // is no whole header to patch.
    if (p.size() >= 4) p[0] = (uint8_t)cut, p[1] = (uint8_t)(cut >> 8), p[2] = 0;
    std::vector<FormSet> sets;
    std::string error;
    EXPECT_FALSE(ParseFormsPackage(p.data(), p.size(), &sets, &error)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quna
