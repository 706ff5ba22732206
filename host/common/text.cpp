/*
 * Converts between text and the program's values: GUIDs, status codes, raw bytes and 16-bit
 * strings. The functions keep no state of their own and need no order of calls. The two parsers
 * report bad input through their result, while Ucs2FromUtf8 returns a string whatever it is given
 * and marks what it cannot convert. ParseGuid accepts what GuidText prints.
 */
#include "host/common/text.h"

#include <cctype>
#include <cstdio>

#include "support/uefi/guid_names.h"
#include "support/uefi/ifr.h"
#include "support/uefi/status_names.h"
#include "support/uefi/system_table.h"

namespace quna {

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID &guid) {
  const CHAR8 *name = KnownGuidName(guid);
  return name ? name : std::string();
}

std::string GuidWithName(const EFI_GUID &guid) {
  const std::string name = GuidName(guid);
  return name.empty() ? GuidText(guid) : name + " (" + GuidText(guid) + ")";
}

// Takes just the 8-4-4-4-12 form without braces, in either letter case. Dashes are checked by
// position and dropped, which leaves 32 digits in hex: Data1 starts at 0, Data2 at 8, Data3 at 12
// and Data4 at 16.
std::optional<EFI_GUID> ParseGuid(const std::string &text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      hex += text[i];
    }
  }
  // stoull cannot throw here: hex holds 32 checked digits and no field reaches past them.
  auto field = [&](size_t at, size_t digits) { return std::stoull(hex.substr(at, digits), nullptr, 16); };
  EFI_GUID g;
  g.Data1 = (UINT32)field(0, 8);
  g.Data2 = (UINT16)field(8, 4);
  g.Data3 = (UINT16)field(12, 4);
  for (int i = 0; i < 8; ++i) g.Data4[i] = (UINT8)field(16 + 2 * i, 2);
  return g;
}

// "0x0aFF" gives 0A FF; empty text or a bare 0x gives true and no bytes. An odd digit count
// returns false with *bytes untouched, a bad digit returns false with the pairs before it left in
// *bytes.
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> *bytes) {
  std::string t = text;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < t.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back((uint8_t)(hi << 4 | lo));
  }
  return true;
}

std::string StatusName(EFI_STATUS status) {
  if (const char *name = EfiStatusName(status)) return name;
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llX", (unsigned long long)status);
  return text;
}

std::string HexBytes(const void *data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto *b = static_cast<const uint8_t *>(data);
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

// The carriage return goes too, so a CRLF line split at its newline loses the rest of its ending.
std::string Trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Each character becomes one char16_t, each refused sequence one U+FFFD. For E2 82 AC, c goes from
// 2 to 2 << 6 | 2 = 0x82, then to 0x82 << 6 | 0x2C = 0x20AC, the euro sign.
std::u16string Ucs2FromUtf8(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // Leads of four-byte forms get length 0 and are refused: their characters do not fit one
    // char16_t.
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 0;
    uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
    bool ok = length != 0 && i + length <= text.size();
    for (size_t k = 1; ok && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    ok = ok && !(length == 2 && c < 0x80) && !(length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)));
    out.push_back(ok ? static_cast<char16_t>(c) : u'\uFFFD');
    if (ok) {
      i += length;
    } else {
      // Skip the lead byte and the continuation bytes that follow it.
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace quna
