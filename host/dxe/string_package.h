// The string-package codec of the simulated HII database: a string package
// decoded into the text of each string id, and encoded back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/uefi/hii.h"

namespace quna {

// The fixed part of a string package's header (46 bytes); the ASCII
// language follows it.
inline constexpr size_t kStringHeader = sizeof(EFI_HII_STRING_PACKAGE_HDR);
// String ids are 16 bits; 0 is none, so a package holds ids 1 to 0xFFFF.
inline constexpr size_t kLastStringId = 0xFFFF;

// A string package decoded: its language, the bytes before its first block,
// and the text of each id (index id - 1; none where the package skips the
// id). Its size is the number of ids the package covers.
struct StringPackage {
  std::string language;
  std::vector<UINT8> header;
  std::vector<std::optional<std::u16string>> strings;
};

// Decodes a string package of UCS-2, UCS-2 run, SKIP1, SKIP2, DUPLICATE, EXT
// and END blocks into *out. False for any other block, a block that runs past
// the package, a package without an END block, more ids than 0xFFFF, or a
// duplicate of an id that does not come before it.
bool DecodeStrings(const std::vector<UINT8> &package, StringPackage *out);
// The package of strings: its header bytes, one UCS-2 block per text and
// SKIP1 or SKIP2 blocks for the ids without one, then END.
std::vector<UINT8> EncodeStrings(const StringPackage &strings);
// An empty string package for language.
std::vector<UINT8> NewStringPackage(const std::string &language);

}  // namespace quna
