// Text forms of firmware values for the simulated platform's logs and tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/uefi/base.h"

namespace quna {

// Registry form, upper case: D79DF6B0-EF44-43BD-9797-43E93BCF5FA8.
std::string GuidText(const EFI_GUID &guid);
std::optional<EFI_GUID> ParseGuid(const std::string &text);
// The name of a PPI, protocol or other GUID that the platform knows
// ("EFI_PEI_S3_RESUME2_PPI"), empty for any other.
std::string GuidName(const EFI_GUID &guid);
// The name where there is one, followed by the GUID: "EFI_PEI_S3_RESUME2_PPI
// (6D582DBC-...)"; the GUID alone otherwise.
std::string GuidWithName(const EFI_GUID &guid);
// The UEFI name of a status ("EFI_SUCCESS", "EFI_NOT_FOUND"), or its value in hex.
std::string StatusName(EFI_STATUS status);
std::string HexBytes(const void *data, size_t length);  // lower case, no separators
// Hex digits in pairs, either case, after an optional "0x": false for
// anything else (an odd count, a blank, another character).
bool ParseHexBytes(const std::string &text, std::vector<uint8_t> *bytes);
// Text without its leading and trailing blanks, tabs and carriage returns.
std::string Trim(const std::string &text);
// ASCII text as UCS-2.
std::u16string Widen(const std::string &text);
// UTF-8 text as UCS-2: a character beyond the basic plane, or a malformed
// sequence, becomes U+FFFD.
std::u16string Ucs2FromUtf8(const std::string &text);

}  // namespace quna
