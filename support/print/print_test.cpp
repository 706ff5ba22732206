// The print engine: its own rules as tables of cases (line ends, truncation,
// widths and precisions, status names, GUIDs, times, argument slots, the
// validation of its arguments), and snprintf as the oracle for the integer,
// character and string formats that mean the same in both.
//
// Every format case runs in all four combinations of format and output width,
// into a buffer with a sentinel after the size passed, and checks the result
// as well as the text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/print/print.h"
#include "support/strings/strings.h"
#include "support/uefi/system_table.h"

namespace {

using print_arguments::Slot;
using std::string;
using std::u16string;
using Slots = std::vector<UINT64>;

template <typename... A>
Slots Args(A... values) {
  return Slots{Slot(values)...};
}

u16string Widen(const string &text) {
  u16string wide;
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

string Narrow(const u16string &text) {
  string narrow;
  for (char16_t c : text) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

string Show(const string &text) {
  string shown;
  for (unsigned char c : text) {
    if (c == '\r') shown += "\\r";
    else if (c == '\n') shown += "\\n";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      shown += hex;
    } else shown.push_back(static_cast<char>(c));
  }
  return "\"" + shown + "\"";
}

constexpr UINT16 kSentinel = 0xA5A5;

// Runs FormatCore with an 8-bit or UCS-2 copy of the format into 8-bit or
// UCS-2 output of Size characters; returns the text as 8-bit characters and
// checks the terminator, the result and the sentinel after the buffer.
string RunMode(UINTN mode, const string &format, const Slots &slots, UINTN size) {
  const u16string wideFormat = Widen(format);
  const VOID *pattern = (mode & FORMAT_WIDE) ? static_cast<const VOID *>(wideFormat.c_str()) : format.c_str();
  // The slots live in a vector of exactly their number, so that under
  // AddressSanitizer a read past the last one is reported.
  const Slots exact(slots);
  std::vector<UINT16> buffer(size + 1, kSentinel);
  UINTN result;
  string text;
  if (mode & OUTPUT_WIDE) {
    result = FormatCore(buffer.data(), size, mode, pattern, exact.data(), exact.size());
    u16string out;
    for (UINTN i = 0; i < size && buffer[i] != 0; ++i) out.push_back(buffer[i]);
    text = Narrow(out);
    EXPECT_EQ(kSentinel, buffer[size]) << "write past the buffer, mode " << mode << " format " << Show(format);
  } else {
    auto *bytes = reinterpret_cast<UINT8 *>(buffer.data());
    result = FormatCore(bytes, size, mode, pattern, exact.data(), exact.size());
    for (UINTN i = 0; i < size && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
    EXPECT_EQ(0xA5, bytes[size]) << "write past the buffer, mode " << mode << " format " << Show(format);
  }
  EXPECT_EQ(text.size(), result) << "mode " << mode << " format " << Show(format);
  EXPECT_LT(text.size(), size) << "no terminator, mode " << mode << " format " << Show(format);
  return text;
}

constexpr UINTN kModes[] = {0, OUTPUT_WIDE, FORMAT_WIDE, OUTPUT_WIDE | FORMAT_WIDE};

VOID ExpectFormat(const string &format, const Slots &slots, const string &expected, UINTN size = 200) {
  for (UINTN mode : kModes)
    EXPECT_EQ(Show(expected), Show(RunMode(mode, format, slots, size)))
        << "format " << Show(format) << " mode " << mode;
}

struct FormatCase {
  const char *format;
  Slots slots;
  const char *expected;
};

VOID RunTable(const std::vector<FormatCase> &cases) {
  for (const FormatCase &c : cases) ExpectFormat(c.format, c.slots, c.expected);
}

// --- The engine's own rules --------------------------------------------------

TEST(FormatCore, Numbers) {
  RunTable({
      {"%x", Args(255), "FF"},
      {"%8x", Args(255), "      FF"},
      {"%8X", Args(255), "000000FF"},
      {"%08x", Args(255), "000000FF"},
      {"%+x", Args(255), "+FF"},
      {"% x", Args(255), " FF"},
      {"%x", Args(-1), "FFFFFFFF"},
      {"%lx", Args(-1), "FFFFFFFFFFFFFFFF"},
      {"%X", Args(0xABCDEF), "ABCDEF"},  // without a width, "X" pads nothing
      {"%d", Args(0x100000005ULL), "5"},
      {"%ld", Args(0x100000005ULL), "4294967301"},
      {"%Ld", Args(0x100000005ULL), "4294967301"},
      {"%u", Args(-1), "4294967295"},
      {"%+u", Args(7), "7"},   // "+" is dropped for "u"
      {"% u", Args(7), " 7"},  // the blank is not
      {"%lu", Args(-1), "18446744073709551615"},
      {"%ld", Args(INT64_MIN), "-9223372036854775808"},
      {"%d", Args(INT32_MIN), "-2147483648"},
      {"%,d", Args(1234567), "1,234,567"},
      {"%,d", Args(-1234567), "-1,234,567"},
      {"%,d", Args(123), "123"},
      {"%,d", Args(1234), "1,234"},
      {"%,d", Args(123456), "123,456"},
      {"%,d", Args(0), "0"},
      {"%,.0d", Args(0), "0"},            // separators force precision 1
      {"%,08d", Args(1234), "   1,234"},  // and drop zero-padding
      {"%,lu", Args(UINT64_MAX), "18,446,744,073,709,551,615"},
      {"%,x", Args(0x123456), "123456"},  // never for hexadecimal
      {"%05d", Args(-42), "-0042"},
      {"%.5d", Args(-42), "-00042"},
      {"%-5d|", Args(42), "42   |"},
      {"%-05d|", Args(42), "42   |"},
      {"%.0d", Args(0), ""},
      {"%+.0d", Args(0), "+"},
      {"%5.0d|", Args(0), "     |"},
      {"%.0x", Args(0), ""},
      {"%p", Args(0x1234), "1234"},
      {"%16p", Args(0x1234), "0000000000001234"},
      {"%+ 8p", Args(0x1234), "00001234"},  // "+" and " " are ignored
      {"%p", Args(reinterpret_cast<VOID *>(0xFEDCBA9876543210ULL)), "FEDCBA9876543210"},
      {"%*d", Args(6, 42), "    42"},
      {"%-*d|", Args(6, 42), "42    |"},
      {"%.*d", Args(4, 7), "0007"},
      {"%0*d", Args(5, 42), "00042"},
      {"%*d|", Args(-1, 42), "42|"},  // a width below the precision pads nothing
      {"%016LX", Args(36), "0000000000000024"},
  });
}

TEST(FormatCore, CharactersAndStrings) {
  const CHAR16 wide[] = u"wide";
  RunTable({
      {"%.5a", Args("ab"), "   ab"},
      {"%5a", Args("ab"), "   ab"},
      {"%-5a|", Args("ab"), "ab   |"},
      {"%.2a", Args("abcd"), "ab"},
      {"%.0a|", Args("abcd"), "|"},
      {"%a", Args(""), ""},
      {"%3a", Args(""), "   "},
      {"%s", Args(wide), "wide"},
      {"%S", Args(wide), "wide"},
      {"%6.2s|", Args(wide), "    wi|"},
      {"%.*a", Args(3, "abcdef"), "abc"},
      {"%a", Args(nullptr), "<null string>"},
      {"%s", Args(nullptr), "<null string>"},
      {"%.4s", Args(nullptr), "<nul"},
      {"%15S|", Args(nullptr), "  <null string>|"},
      {"%c", Args(u'Q'), "Q"},
      {"%c", Args(0), " "},  // character 0 writes one blank
      {"%3c|", Args('z'), "  z|"},
      {"%-3c|", Args('z'), "z  |"},
      {"%c", Args(0x10041), "A"},  // the low 16 bits of the slot
  });
}

TEST(FormatCore, UnknownConversionsAndEndings) {
  RunTable({
      {"100%%", {}, "100%"},
      {"%q", {}, "q"},
      {"%#x", Args(5), "#x"},     // no alternate form: "#" is the conversion
      {"%#x%d", Args(5), "#x5"},  // and consumes no argument
      {"%5q|", {}, "    q|"},
      {"%-3%|", {}, "%  |"},
      {"%.3q|", {}, "  q|"},
      {"ab%", {}, "ab"},  // a trailing "%" prints nothing
      {"ab%-", {}, "ab"},
      {"ab%5", {}, "ab"},  // nor does one with flags and a width
      {"ab%l", Args(1), "ab"},
      {"ab%.*", Args(1), "ab"},
  });
}

TEST(FormatCore, LineEnds) {
  RunTable({
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"a\r\rb", {}, "a\r\rb"},
      {"a\n\nb", {}, "a\r\n\r\nb"},
      {"a\n\r\nb", {}, "a\r\n\r\nb"},
      {"\n", {}, "\r\n"},
      {"\r", {}, "\r"},
      {"a%\nb", {}, "a\r\nb"},
      {"a%\n\rb", {}, "a\r\nb"},
      {"a%\r\nb", {}, "a\r\nb"},
      {"a%\rb", {}, "a\rb"},
      {"a%4\nb", {}, "a  \r\nb"},  // a directive's width applies to its line end
  });
}

TEST(FormatCore, StatusNames) {
  const char *warnings[] = {"Success",
                            "Warning Unknown Glyph",
                            "Warning Delete Failure",
                            "Warning Write Failure",
                            "Warning Buffer Too Small",
                            "Warning Stale Data",
                            "Warning File System",
                            "Warning Reset Required"};
  const char *errors[] = {"Load Error",           "Invalid Parameter",  "Unsupported",
                          "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
                          "Device Error",         "Write Protected",    "Out of Resources",
                          "Volume Corrupt",       "Volume Full",        "No Media",
                          "Media changed",        "Not Found",          "Access Denied",
                          "No Response",          "No mapping",         "Time out",
                          "Not started",          "Already started",    "Aborted",
                          "ICMP Error",           "TFTP Error",         "Protocol Error",
                          "Incompatible Version", "Security Violation", "CRC Error",
                          "End of Media",         "Reserved (29)",      "Reserved (30)",
                          "End of File",          "Invalid Language",   "Compromised Data",
                          "IP Address Conflict",  "HTTP Error"};
  for (UINT64 code = 0; code < 8; ++code) ExpectFormat("%r", Args(code), warnings[code]);
  for (UINT64 code = 1; code <= 35; ++code) ExpectFormat("%r", Args(EFIERR(code)), errors[code - 1]);
  RunTable({
      {"%r", Args(EFI_NOT_FOUND), "Not Found"},
      {"%r", Args(EFI_SUCCESS), "Success"},
      {"%r", Args(8), "00000008"},
      {"%r", Args(EFI_ERROR_BIT), "00000000"},
      {"%r", Args(EFIERR(36)), "00000024"},
      {"%r", Args(0x123456789ULL), "23456789"},  // low 32 bits
      {"%r", Args(EFIERR(0xABCDEF01)), "ABCDEF01"},
      {"[%12r]", Args(EFI_SUCCESS), "[     Success]"},
      {"[%-12r]", Args(EFI_SUCCESS), "[Success     ]"},
      {"[%.3r]", Args(EFI_NOT_FOUND), "[Not]"},
      {"[%.4r]", Args(9), "[0000]"},
  });
}

TEST(FormatCore, GuidsAndTimes) {
  const EFI_GUID guid = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
  const EFI_GUID low = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xF}};
  // A GUID at an odd address is read as well.
  alignas(8) UINT8 unaligned[17];
  std::memcpy(unaligned + 1, &guid, sizeof(guid));
  EFI_TIME time = {};
  time.Year = 2026;
  time.Month = 12;
  time.Day = 1;
  time.Hour = 9;
  time.Minute = 5;
  time.Second = 59;
  EFI_TIME wide = {};
  wide.Year = 65535;
  wide.Month = 255;
  wide.Day = 255;
  wide.Hour = 255;
  wide.Minute = 255;
  RunTable({
      {"%g", Args(&guid), "D79DF6B0-EF44-43BD-9797-43E93BCF5FA8"},
      {"%g", Args(&low), "00000001-0002-0003-0001-02030405060F"},
      {"%g", Args(unaligned + 1), "D79DF6B0-EF44-43BD-9797-43E93BCF5FA8"},
      {"%g", Args(nullptr), "<null guid>"},
      {"[%40g]", Args(&guid), "[    D79DF6B0-EF44-43BD-9797-43E93BCF5FA8]"},
      {"[%-38g]", Args(&guid), "[D79DF6B0-EF44-43BD-9797-43E93BCF5FA8  ]"},
      {"[%.8g]", Args(&guid), "[D79DF6B0]"},
      {"%t", Args(&time), "12/01/2026  09:05"},
      {"%t", Args(&wide), "255/255/65535  255:255"},
      {"%t", Args(nullptr), "<null time>"},
      {"[%20t]", Args(&time), "[   12/01/2026  09:05]"},
  });
}

// A directive past the last slot reads 0 and nothing beyond the list (the
// slots are in a vector of exactly their size, so ASan sees any overread).
TEST(FormatCore, DirectivesPastTheLastSlotTakeZero) {
  RunTable({
      {"%d %d", Args(5), "5 0"},
      {"%s", {}, "<null string>"},
      {"%a|%g|%t", {}, "<null string>|<null guid>|<null time>"},
      {"%r", {}, "Success"},
      {"%c|", {}, " |"},
      {"%*d|", Args(4), "   0|"},
      {"%x %lx %p", {}, "0 0 0"},
  });
  // A null list with a count is an empty list.
  char out[16];
  EXPECT_EQ(2u, FormatCore(out, sizeof(out), 0, "%d|", nullptr, 5));
  EXPECT_STREQ("0|", out);
}

TEST(FormatCore, CharacterWidths) {
  // UCS-2 characters into 8-bit output keep their low 8 bits; 8-bit text into
  // UCS-2 output gets a zero high byte.
  const CHAR16 text[] = {0x263A, 0x0141, u'x', 0};
  char narrow[16];
  EXPECT_EQ(3u, NarrowFormat(narrow, sizeof(narrow), "%s", text));
  EXPECT_EQ(string("\x3A\x41x"), string(narrow));
  CHAR16 wide[16];
  EXPECT_EQ(3u, WideFormatNarrowPattern(wide, sizeof(wide), "%s", text));
  EXPECT_TRUE(u16string(wide) == u16string(text));
  EXPECT_EQ(2u, WideFormatNarrowPattern(wide, sizeof(wide), "%a", "\xE9z"));
  EXPECT_TRUE(u16string(wide) == u16string(u"\u00E9z"));
  // A UCS-2 character is the terminator only when both its bytes are 0.
  const CHAR16 high[] = {0x0100, 0x0200, 0};
  EXPECT_EQ(2u, WideFormat(wide, sizeof(wide), u"%s", high));
  EXPECT_TRUE(u16string(wide) == u16string(high));
  // UCS-2 format characters are read whole.
  EXPECT_EQ(3u, WideFormat(wide, sizeof(wide), u"\u0125%c\u2603", u'\u20AC'));
  EXPECT_TRUE(u16string(wide) == u"\u0125\u20AC\u2603");
  // A run of them into 8-bit output keeps their low bytes, and a character
  // whose low byte is '%' or a line end is ordinary.
  const UINT64 none[1] = {0};
  EXPECT_EQ(6u, FormatCore(narrow, sizeof(narrow), FORMAT_WIDE, u"a\u0125\u010A\u2603\u010Db", none, 0));
  EXPECT_EQ(string("a\x25\x0A\x03\x0D"
                   "b"),
            string(narrow));
  EXPECT_EQ(5u, WideFormat(wide, sizeof(wide), u"a\u0125\u010A\u2603b"));
  EXPECT_TRUE(u16string(wide) == u"a\u0125\u010A\u2603b");
  // An 8-bit character argument is zero-extended, not sign-extended.
  EXPECT_EQ(1u, WideFormatNarrowPattern(wide, sizeof(wide), "%c", static_cast<char>(0xE9)));
  EXPECT_EQ(0x00E9, wide[0]);
}

// Every buffer size from 1 to past the full text: the output is the full
// text's prefix of size - 1 characters, terminated, and nothing is written
// past the size.
TEST(FormatCore, TruncatesAtEverySize) {
  const EFI_GUID guid = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
  const struct {
    const char *format;
    Slots slots;
  } cases[] = {
      {"abcdef", {}},
      {"x\ny\n", {}},
      {"%,d|%08X|%-6a|", Args(-1234567, 0xBEEF, "str")},
      {"%g %r", Args(&guid, EFI_BUFFER_TOO_SMALL)},
      {"%12d", Args(5)},
      {"%-12d.", Args(5)},
      // Runs of literal text between directives, with line ends and "%%"
      // inside them, and strings written whole with and without widths.
      {"A long run of literal text before %d, then more literal text%a and its tail", Args(-42, "str")},
      {"%-12a|%a: %s(%-5S)done%5a.", Args("left", "VlanSetup", u"wide", u"ab", "xy")},
      {"lead\r\nrun%%of\ntext\n\r%c end of the line%-3c|", Args('Z', 'q')},
  };
  for (const auto &c : cases) {
    for (UINTN mode : kModes) {
      const string full = RunMode(mode, c.format, c.slots, 200);
      for (UINTN size = 1; size <= full.size() + 2; ++size)
        EXPECT_EQ(Show(full.substr(0, size - 1)), Show(RunMode(mode, c.format, c.slots, size)))
            << c.format << " size " << size << " mode " << mode;
    }
  }
}

TEST(FormatCore, SpecialSizes) {
  ExpectFormat("abcdef", {}, "abc", 4);
  ExpectFormat("abcdef", {}, "", 1);
  ExpectFormat("%d", Args(12345), "", 1);
}

// Rejected arguments: the result is 0 and nothing is written.
TEST(FormatCore, Validation) {
  static string longFormat;  // WIDE_STRING_MAX + 1 characters
  longFormat.assign(WIDE_STRING_MAX + 1, 'a');
  const u16string longWide(WIDE_STRING_MAX + 1, u'a');
  const string maxFormat(WIDE_STRING_MAX, 'a');
  const u16string maxWide(WIDE_STRING_MAX, u'a');

  struct Case {
    const char *name;
    bool nullBuffer;
    UINTN size;
    int format;  // 0 null, 1 "ab", 2 WIDE_STRING_MAX + 1 characters, 3 WIDE_STRING_MAX characters
    UINTN expected;
  } cases[] = {
      {"null buffer", true, 8, 1, 0},
      {"null format", false, 8, 0, 0},
      {"null buffer and format, size 0", true, 0, 0, 0},
      {"null format, size 0", false, 0, 0, 0},
      {"null buffer, size 0", true, 0, 1, 0},
      {"size 0", false, 0, 1, 0},
      {"size above WIDE_STRING_MAX", false, WIDE_STRING_MAX + 1, 1, 0},
      {"size WIDE_STRING_MAX", false, WIDE_STRING_MAX, 1, 2},
      {"format too long", false, 8, 2, 0},
      {"format too long, size 0", false, 0, 2, 0},
      {"format of WIDE_STRING_MAX characters", false, 8, 3, 7},
  };
  for (const Case &c : cases)
    for (UINTN mode : kModes) {
      const bool wideFormat = mode & FORMAT_WIDE;
      const VOID *formats[] = {nullptr, wideFormat ? static_cast<const VOID *>(u"ab") : "ab",
                               wideFormat ? static_cast<const VOID *>(longWide.c_str()) : longFormat.c_str(),
                               wideFormat ? static_cast<const VOID *>(maxWide.c_str()) : maxFormat.c_str()};
      std::vector<UINT16> buffer(c.size + 1, kSentinel);
      const std::vector<UINT16> before = buffer;
      const UINTN result =
          FormatCore(c.nullBuffer ? nullptr : buffer.data(), c.size, mode, formats[c.format], nullptr, 0);
      EXPECT_EQ(c.expected, result) << c.name << ", mode " << mode;
      if (c.expected == 0) {
        EXPECT_TRUE(before == buffer) << c.name << ": wrote into the buffer, mode " << mode;
      }
    }
}

// --- The entry points and their argument packing ----------------------------

TEST(EntryPoints, UsesInTheSystem) {
  CHAR16 text[16];
  EXPECT_EQ(8u, WideFormatNarrowPattern(text, 32, "%Ldx%Ld", UINT64{1024}, UINT64{768}));
  EXPECT_TRUE(u16string(text) == u"1024x768");
  EXPECT_EQ(5u, WideFormatNarrowPattern(text, sizeof(text), "Unset"));
  EXPECT_TRUE(u16string(text) == u"Unset");
  // A 16-character buffer holds 15 characters.
  EXPECT_EQ(15u, WideFormatNarrowPattern(text, sizeof(text), "%Ldx%Ld", UINT64{123456789}, UINT64{123456789}));
  EXPECT_TRUE(u16string(text) == u"123456789x12345");

  CHAR16 request[128];
  const CHAR16 *header = u"GUID=00&NAME=01&PATH=02";
  const UINTN length = WideFormat(request, sizeof(request), u"%s&OFFSET=0&WIDTH=%016LX", header, UINTN{36});
  EXPECT_TRUE(u16string(request) == u"GUID=00&NAME=01&PATH=02&OFFSET=0&WIDTH=0000000000000024");
  EXPECT_EQ(WideLength(request), length);

  char narrow[38];
  EXPECT_EQ(4u, NarrowFormat(narrow, sizeof(narrow), "%a-%d", "ab", 7));
  EXPECT_STREQ("ab-7", narrow);
}

TEST(EntryPoints, SizesAreInBytes) {
  CHAR16 wide[8];
  // 7 bytes are 3 UCS-2 characters: two and the terminator.
  EXPECT_EQ(2u, WideFormat(wide, 7, u"abcdef"));
  EXPECT_TRUE(u16string(wide) == u"ab");
  EXPECT_EQ(0u, WideFormat(wide, 1, u"abcdef"));  // 0 characters: rejected
  char narrow[8];
  EXPECT_EQ(6u, NarrowFormat(narrow, 7, "abcdef"));
}

enum class Small : INT8 { MinusOne = -1 };
enum Plain : UINT32 { PLAIN_TOP = 0x80000000u };

TEST(EntryPoints, PacksEachArgumentTypeIntoASlot) {
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFULL, Slot(INT8{-1}));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEULL, Slot(INT16{-2}));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFDULL, Slot(INT32{-3}));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFCULL, Slot(INT64{-4}));
  EXPECT_EQ(0xFFULL, Slot(UINT8{0xFF}));
  EXPECT_EQ(0xFFFFULL, Slot(UINT16{0xFFFF}));
  EXPECT_EQ(0xFFFFFFFFULL, Slot(UINT32{0xFFFFFFFF}));
  EXPECT_EQ(0xE9ULL, Slot(static_cast<char>(0xE9)));
  EXPECT_EQ(0xFFFFULL, Slot(char16_t{0xFFFF}));
  EXPECT_EQ(1ULL, Slot(true));
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFULL, Slot(Small::MinusOne));
  EXPECT_EQ(0x80000000ULL, Slot(PLAIN_TOP));
  EXPECT_EQ(0ULL, Slot(nullptr));
  int object = 0;
  EXPECT_EQ(reinterpret_cast<UINT64>(&object), Slot(&object));

  char out[64];
  NarrowFormat(out, sizeof(out), "%ld %ld %ld %lx %lu", INT8{-1}, UINT8{255}, INT32{-7}, INT16{-2}, UINT32{0xFFFFFFFF});
  EXPECT_STREQ("-1 255 -7 FFFFFFFFFFFFFFFE 4294967295", out);
  NarrowFormat(out, sizeof(out), "%d %u %r %d", Small::MinusOne, PLAIN_TOP, EFI_NOT_FOUND, true);
  EXPECT_STREQ("-1 2147483648 Not Found 1", out);
}

// --- snprintf as the oracle ------------------------------------------------

// Integer formats over flags, widths, precisions and values, where the engine
// and C mean the same: the engine's "x" is C's "X", its "X" is C's "0X", its
// "l" is C's "ll". Hexadecimal and "u" take no "+" or " " here (C ignores
// them, the engine prints them).
TEST(OracleSnprintf, Integers) {
  const char *flagSets[] = {"", "-", "+", " ", "0", "-0", "+0", " 0", "+ ", "-+"};
  const char *widths[] = {"", "1", "3", "8", "21"};
  const char *precisions[] = {"", ".0", ".1", ".3", ".12"};
  const INT64 values32[] = {0, 1, -1, 7, 42, -42, 999, 1000, 123456, -123456, INT32_MAX, INT32_MIN};
  const INT64 values64[] = {0, -1, INT64_MAX, INT64_MIN, 1000000000000000LL, -98765432109LL};
  struct Conversion {
    const char *ours, *c, *cFlags;  // cFlags: added to C's flags
    bool hexOrUnsigned, isLong;
  } conversions[] = {
      {"d", "d", "", false, false},  {"u", "u", "", true, false},    {"x", "X", "", true, false},
      {"X", "X", "0", true, false},  {"ld", "lld", "", false, true}, {"lu", "llu", "", true, true},
      {"lx", "llX", "", true, true}, {"LX", "llX", "0", true, true},
  };
  size_t checked = 0;
  for (const Conversion &conversion : conversions)
    for (const char *flags : flagSets) {
      if (conversion.hexOrUnsigned && (std::strchr(flags, '+') || std::strchr(flags, ' '))) continue;
      for (const char *width : widths)
        for (const char *precision : precisions) {
          const string ours = string("[%") + flags + width + precision + conversion.ours + "]";
          const string c = string("[%") + flags + conversion.cFlags + width + precision + conversion.c + "]";
          for (INT64 value : conversion.isLong ? std::vector<INT64>(std::begin(values64), std::end(values64))
                                               : std::vector<INT64>(std::begin(values32), std::end(values32))) {
            char expected[128];
            if (conversion.isLong) std::snprintf(expected, sizeof(expected), c.c_str(), static_cast<long long>(value));
            else std::snprintf(expected, sizeof(expected), c.c_str(), static_cast<int>(value));
            ExpectFormat(ours, Args(value), expected);
            ++checked;
          }
        }
    }
  EXPECT_GT(checked, 5000u);
}

// Strings and characters with widths, left-justification and (for strings)
// precisions up to the length: beyond the length the engine pads with
// blanks where C does not.
TEST(OracleSnprintf, StringsAndCharacters) {
  const char *texts[] = {"", "a", "hello", "with space", "0123456789abcdef"};
  const char *flagSets[] = {"", "-"};
  const char *widths[] = {"", "1", "4", "12", "20"};
  for (const char *text : texts) {
    const u16string wide = Widen(text);
    for (const char *flags : flagSets)
      for (const char *width : widths)
        for (int precision = -1; precision <= static_cast<int>(std::strlen(text)); ++precision) {
          const string dot = precision < 0 ? "" : "." + std::to_string(precision);
          char expected[64];
          std::snprintf(expected, sizeof(expected), (string("<%") + flags + width + dot + "s>").c_str(), text);
          ExpectFormat(string("<%") + flags + width + dot + "a>", Args(text), expected);
          ExpectFormat(string("<%") + flags + width + dot + "s>", Args(wide.c_str()), expected);
        }
  }
  for (char c : {'a', 'Z', '%', ' '})
    for (const char *flags : flagSets)
      for (const char *width : widths) {
        char expected[64];
        std::snprintf(expected, sizeof(expected), (string("<%") + flags + width + "c>").c_str(), c);
        ExpectFormat(string("<%") + flags + width + "c>", Args(c), expected);
      }
}

// --- ValueToWideText ---------------------------------------------------------

TEST(ValueToWideText, Table) {
  struct Case {
    UINTN size, flags;
    UINT64 value;
    UINTN width;
    EFI_STATUS expected;
    const CHAR16 *text;
  } cases[] = {
      {6, VALUE_TEXT_HEX_ZERO_PADDED, 0x1C, 2, EFI_SUCCESS, u"1C"},
      {4, VALUE_TEXT_HEX_ZERO_PADDED, 0x1C, 2, EFI_BUFFER_TOO_SMALL, nullptr},
      {5, VALUE_TEXT_HEX_ZERO_PADDED, 0x1C, 2, EFI_BUFFER_TOO_SMALL, nullptr},
      {10, VALUE_TEXT_HEX_ZERO_PADDED, 0x4D, 4, EFI_SUCCESS, u"004D"},
      {10, VALUE_TEXT_HEX_ZERO_PADDED, 0, 4, EFI_SUCCESS, u"0000"},
      {6, VALUE_TEXT_HEX_ZERO_PADDED, 0x5, 2, EFI_SUCCESS, u"05"},
      {6, VALUE_TEXT_HEX_ZERO_PADDED, 0xABC, 2, EFI_SUCCESS, u"AB"},  // cut to the width
      {40, VALUE_TEXT_HEX_ZERO_PADDED, UINT64_MAX, 16, EFI_SUCCESS, u"FFFFFFFFFFFFFFFF"},
      {2, VALUE_TEXT_HEX_ZERO_PADDED, 0x1, 0, EFI_SUCCESS, u""},
      {12, 0, 4094, 5, EFI_SUCCESS, u"4094"},  // decimal: lowered to the digits, no padding
      {10, 0, 7, 4, EFI_SUCCESS, u"7"},
      {4, 0, 7, 4, EFI_SUCCESS, u"7"},  // the lowered width decides the room
      {3, 0, 7, 4, EFI_BUFFER_TOO_SMALL, nullptr},
      {12, 0, 10000, 5, EFI_SUCCESS, u"10000"},
      {12, 0, 123456, 5, EFI_SUCCESS, u"12345"},
      {12, 0, 0, 5, EFI_SUCCESS, u"0"},
      {50, 0, UINT64_MAX, 25, EFI_SUCCESS, u"18446744073709551615"},
      {2 * WIDE_STRING_MAX + 1, 0, 5, 1, EFI_SUCCESS, u"5"},
      {2 * WIDE_STRING_MAX + 2, 0, 5, 1, EFI_INVALID_PARAMETER, nullptr},
      {10, 0x20, 5, 1, EFI_INVALID_PARAMETER, nullptr},
      {10, VALUE_TEXT_HEX_ZERO_PADDED, 5, ~UINTN{0}, EFI_BUFFER_TOO_SMALL, nullptr},  // no overflow
  };
  for (const Case &c : cases) {
    std::vector<CHAR16> buffer(64, 0x7E7E);
    const std::vector<CHAR16> before = buffer;
    EXPECT_EQ(c.expected, ValueToWideText(buffer.data(), c.size, c.flags, c.value, c.width))
        << "value " << c.value << " width " << c.width << " size " << c.size;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_TRUE(u16string(buffer.data()) == c.text) << "value " << c.value << " width " << c.width;
      const size_t used = WideLength(c.text) + 1;
      EXPECT_TRUE(std::equal(buffer.begin() + used, buffer.end(), before.begin() + used));
    } else {
      EXPECT_TRUE(before == buffer) << "a failure wrote into the buffer";
    }
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, ValueToWideText(nullptr, 10, 0, 5, 1));
}

}  // namespace
