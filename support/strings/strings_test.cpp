// The UCS-2 and 8-bit string primitives: results, every failure code, the
// order in which the checks decide, and that a failure writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/strings/strings.h"

namespace {

using std::u16string;

const char *StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    default: return "other status";
  }
}

// --- WideLengthBounded and WideLength -------------------------------------

TEST(WideLengthBounded, Table) {
  struct Case {
    const CHAR16 *string;
    UINTN maximum;
    UINTN expected;
  } cases[] = {
      {u"abc", 2, 2}, {u"abc", 3, 3},  {u"abc", 4, 3}, {u"abc", 1000, 3}, {u"abc", 1, 1},
      {u"abc", 0, 0}, {nullptr, 5, 0}, {u"", 0, 0},    {u"", 1, 0},       {u"", 7, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, WideLengthBounded(c.string, c.maximum))
        << (c.string ? std::string(c.string, c.string + WideLength(c.string)) : "null") << " max " << c.maximum;
}

TEST(WideLengthBounded, NeverLooksPastTheMaximum) {
  // No terminator anywhere: the walk must stop at index maximum - 1.
  CHAR16 unterminated[4] = {u'x', u'y', u'z', u'w'};
  EXPECT_EQ(4u, WideLengthBounded(unterminated, 4));
  EXPECT_EQ(2u, WideLengthBounded(unterminated, 2));
}

TEST(WideLength, CountsUpToTheTerminator) {
  EXPECT_EQ(0u, WideLength(u""));
  EXPECT_EQ(5u, WideLength(u"hello"));
  const CHAR16 high[] = {0xFF00, 0x00FF, 0};  // a character is zero only when both bytes are
  EXPECT_EQ(2u, WideLength(high));
}

// --- WideCopyChecked and WideAppendChecked ---------------------------------

// A destination buffer with a sentinel-filled tail: every case checks that
// nothing beyond what the operation may write has changed.
constexpr CHAR16 kFill = 0x7E7E;
constexpr size_t kBig = WIDE_STRING_MAX + 8;

struct CheckedCase {
  const char *name;
  const CHAR16 *initial;  // the destination's string before the call, or null for all fill
  UINTN size;             // destination size passed, in characters
  const CHAR16 *source;   // null means the null pointer; see sourceAt
  long sourceAt;          // >= 0: the source is this index inside the destination buffer
  bool nullDestination;
  EFI_STATUS expected;
  const CHAR16 *result;  // the destination's string on success
};

class CheckedStringTest : public ::testing::Test {
 protected:
  void Run(EFI_STATUS (*operation)(CHAR16 *, UINTN, const CHAR16 *), const CheckedCase &c) {
    static u16string buffer;  // large enough for the WIDE_STRING_MAX cases, allocated once
    buffer.assign(kBig, kFill);
    if (c.initial) std::copy(c.initial, c.initial + WideLength(c.initial) + 1, buffer.begin());
    if (c.sourceAt >= 0) {
      // A source inside the destination buffer: the string "xy" placed there.
      buffer[c.sourceAt] = u'x';
      buffer[c.sourceAt + 1] = u'y';
      buffer[c.sourceAt + 2] = 0;
    }
    const u16string before = buffer;
    const CHAR16 *source = c.sourceAt >= 0 ? buffer.data() + c.sourceAt : c.source;
    CHAR16 *destination = c.nullDestination ? nullptr : buffer.data();
    const EFI_STATUS status = operation(destination, c.size, source);
    EXPECT_EQ(c.expected, status) << c.name << ": got " << StatusName(status) << ", expected "
                                  << StatusName(c.expected);
    if (status != EFI_SUCCESS) {
      EXPECT_TRUE(before == buffer) << c.name << ": a failure wrote into the destination";
      return;
    }
    const size_t length = WideLength(c.result);
    EXPECT_TRUE(u16string(buffer.data(), length + 1) == u16string(c.result, length + 1)) << c.name;
    // Beyond the terminator, everything is as before.
    EXPECT_TRUE(std::equal(buffer.begin() + length + 1, buffer.end(), before.begin() + length + 1)) << c.name;
  }
};

TEST_F(CheckedStringTest, CopyTable) {
  const CheckedCase cases[] = {
      {"plain copy", nullptr, 10, u"abc", -1, false, EFI_SUCCESS, u"abc"},
      {"empty source", nullptr, 1, u"", -1, false, EFI_SUCCESS, u""},
      {"4 characters into 5", nullptr, 5, u"abcd", -1, false, EFI_SUCCESS, u"abcd"},
      {"4 characters into 4", nullptr, 4, u"abcd", -1, false, EFI_BUFFER_TOO_SMALL, nullptr},
      {"1 character into 1", nullptr, 1, u"a", -1, false, EFI_BUFFER_TOO_SMALL, nullptr},
      {"size 0", nullptr, 0, u"", -1, false, EFI_INVALID_PARAMETER, nullptr},
      {"size WIDE_STRING_MAX", nullptr, WIDE_STRING_MAX, u"ab", -1, false, EFI_SUCCESS, u"ab"},
      {"size above WIDE_STRING_MAX, empty source", nullptr, WIDE_STRING_MAX + 1, u"", -1, false, EFI_INVALID_PARAMETER,
       nullptr},
      {"null source", nullptr, 10, nullptr, -1, false, EFI_INVALID_PARAMETER, nullptr},
      {"null destination", nullptr, 10, u"a", -1, true, EFI_INVALID_PARAMETER, nullptr},
      // Order: the size is checked before the pointers, the fit before the overlap.
      {"size 0 and null pointers", nullptr, 0, nullptr, -1, true, EFI_INVALID_PARAMETER, nullptr},
      {"source inside destination", nullptr, 10, nullptr, 4, false, EFI_ACCESS_DENIED, nullptr},
      {"source at the destination", nullptr, 10, nullptr, 0, false, EFI_ACCESS_DENIED, nullptr},
      {"source at the last character of the destination", nullptr, 10, nullptr, 9, false, EFI_ACCESS_DENIED, nullptr},
      {"source just past the destination", nullptr, 10, nullptr, 10, false, EFI_SUCCESS, u"xy"},
      {"overlapping source that does not fit", nullptr, 2, nullptr, 0, false, EFI_BUFFER_TOO_SMALL, nullptr},
  };
  for (const CheckedCase &c : cases) Run(WideCopyChecked, c);
}

TEST_F(CheckedStringTest, AppendTable) {
  const CheckedCase cases[] = {
      {"plain append", u"ab", 10, u"cd", -1, false, EFI_SUCCESS, u"abcd"},
      {"append to empty", u"", 3, u"cd", -1, false, EFI_SUCCESS, u"cd"},
      {"append nothing", u"ab", 3, u"", -1, false, EFI_SUCCESS, u"ab"},
      {"exact fit", u"ab", 5, u"cd", -1, false, EFI_SUCCESS, u"abcd"},
      {"one short", u"ab", 4, u"cd", -1, false, EFI_BUFFER_TOO_SMALL, nullptr},
      {"no terminator within size", u"abcd", 4, u"x", -1, false, EFI_BAD_BUFFER_SIZE, nullptr},
      {"terminator at the last character", u"abc", 4, u"", -1, false, EFI_SUCCESS, u"abc"},
      {"terminator at the last character, non-empty source", u"abc", 4, u"x", -1, false, EFI_BUFFER_TOO_SMALL, nullptr},
      {"size 0", u"", 0, u"a", -1, false, EFI_INVALID_PARAMETER, nullptr},
      {"size above WIDE_STRING_MAX", u"", WIDE_STRING_MAX + 1, u"", -1, false, EFI_INVALID_PARAMETER, nullptr},
      {"size WIDE_STRING_MAX", u"a", WIDE_STRING_MAX, u"b", -1, false, EFI_SUCCESS, u"ab"},
      {"null source", u"a", 10, nullptr, -1, false, EFI_INVALID_PARAMETER, nullptr},
      {"null destination", u"a", 10, u"a", -1, true, EFI_INVALID_PARAMETER, nullptr},
      // Order: a missing terminator decides before the room, the room before the overlap.
      {"no terminator and a source that would not fit", u"abcd", 4, u"xyz", -1, false, EFI_BAD_BUFFER_SIZE, nullptr},
      {"source beyond the destination's terminator", u"ab", 10, nullptr, 5, false, EFI_ACCESS_DENIED, nullptr},
      {"source inside the destination's own string", u"ab", 10, nullptr, 2, false, EFI_ACCESS_DENIED, nullptr},
      {"source just past the buffer", u"ab", 10, nullptr, 10, false, EFI_SUCCESS, u"abxy"},
  };
  for (const CheckedCase &c : cases) Run(WideAppendChecked, c);
}

// The overlap test also covers a source that starts below the destination and
// runs into it with its terminator.
TEST(WideCopyChecked, SourceBelowThatReachesIntoTheDestination) {
  CHAR16 buffer[16] = {u'a', u'b', u'c', 0};
  EXPECT_EQ(EFI_ACCESS_DENIED, WideCopyChecked(buffer + 3, 8, buffer));  // terminator at buffer + 3
  EXPECT_EQ(EFI_SUCCESS, WideCopyChecked(buffer + 4, 8, buffer));        // ends just below
  EXPECT_TRUE(u16string(buffer + 4) == u"abc");
}

// --- WideFind and WideSpanEqual --------------------------------------------

TEST(WideFind, Table) {
  struct Case {
    const CHAR16 *string, *pattern;
    long expected;  // index of the match, or -1 for null
  } cases[] = {
      {u"abc", u"", 0},     {u"", u"", 0},         {u"", u"a", -1},       {u"aab", u"ab", 1},
      {u"abc", u"abc", 0},  {u"abc", u"abcd", -1}, {u"abcabc", u"ca", 2}, {u"xyz", u"q", -1},
      {u"aaab", u"aab", 1}, {u"ab", u"b", 1},      {u"abab", u"bab", 1},  {u"GUID=1&NAME=", u"&NAME=", 6},
  };
  for (const Case &c : cases) {
    const CHAR16 *found = WideFind(c.string, c.pattern);
    const long index = found ? static_cast<long>(found - c.string) : -1;
    EXPECT_EQ(c.expected, index) << std::string(c.string, c.string + WideLength(c.string)) << " / "
                                 << std::string(c.pattern, c.pattern + WideLength(c.pattern));
  }
}

TEST(WideFind, MutableOverloadKeepsTheString) {
  CHAR16 text[] = u"hello";
  CHAR16 *found = WideFind(text, u"ll");
  ASSERT_EQ(text + 2, found);
  *found = u'L';
  EXPECT_TRUE(u16string(text) == u"heLlo");
}

TEST(WideSpanEqual, Table) {
  struct Case {
    const CHAR16 *a, *b, *start, *end;
    bool expected;
  } cases[] = {
      {u"GUID=12&NAME=x", u"GUID=12&NAME=y", u"GUID=", u"&NAME=", true},
      {u"GUID=12&NAME=x", u"GUID=123&NAME=x", u"GUID=", u"&NAME=", false},
      {u"GUID=12&NAME=x", u"GUID=13&NAME=x", u"GUID=", u"&NAME=", false},
      {u"x&GUID=12&NAME=x", u"GUID=12&NAME=y&PATH=", u"GUID=", u"&NAME=", true},
      {u"GUID=1&NAME=ab&PATH=00", u"GUID=2&NAME=ab&PATH=11", u"&NAME=", u"&PATH=", true},
      {u"GUID=1&NAME=ab&PATH=00", u"GUID=2&NAME=ac&PATH=11", u"&NAME=", u"&PATH=", false},
      {u"GUID=12", u"GUID=12&NAME=x", u"GUID=", u"&NAME=", false},       // no end marker in A
      {u"GUID=12&NAME=x", u"NAME=x", u"GUID=", u"&NAME=", false},        // no start marker in B
      {u"&NAME=xGUID=1", u"&NAME=yGUID=1", u"GUID=", u"&NAME=", false},  // end only before start
      {u"abc", u"xbc", u"b", u"", true},                                 // empty end: span of length 0
      {u"", u"", u"", u"", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, WideSpanEqual(c.a, c.b, c.start, c.end) != FALSE)
        << std::string(c.a, c.a + WideLength(c.a)) << " vs " << std::string(c.b, c.b + WideLength(c.b));
}

// --- NarrowCompareBounded ---------------------------------------------------

TEST(NarrowCompareBounded, Table) {
  struct Case {
    const char *a, *b;
    UINTN maximum;
    INTN expected;
  } cases[] = {
      {"abc", "abd", 2, 0},         {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
      {"abc", "abc", 100, 0},       {"abc", "abc", 0, 0},  {"x", "y", 0, 0},
      {"ab", "abc", 3, -'c'},       {"abc", "ab", 3, 'c'}, {"", "", 5, 0},
      {"", "a", 5, -'a'},           {"a", "", 5, 'a'},     {"abc", "xbc", 1, 'a' - 'x'},
      {"\x80", "a", 1, -128 - 'a'},  // signed characters: 0x80 compares below the letters
      {"\xff", "\x01", 4, -2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.expected, NarrowCompareBounded(c.a, c.b, c.maximum)) << c.a << " vs " << c.b << " max " << c.maximum;
}

TEST(NarrowCompareBounded, AgreesInSignWithStrncmpForAsciiText) {
  const char *words[] = {"", "a", "ab", "abc", "abd", "b", "ba", "Z", "abcdef"};
  for (const char *a : words)
    for (const char *b : words)
      for (UINTN maximum = 0; maximum < 8; ++maximum) {
        const int oracle = std::strncmp(a, b, maximum);
        const INTN result = NarrowCompareBounded(a, b, maximum);
        EXPECT_EQ((oracle > 0) - (oracle < 0), (result > 0) - (result < 0)) << a << " vs " << b << " max " << maximum;
      }
}

}  // namespace
