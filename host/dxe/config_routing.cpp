// HII config routing: BlockToConfig and ConfigToBlock in the UEFI
// configuration-string syntax. The form browser calls each form set's config
// access directly, so the routing functions themselves (ExtractConfig,
// ExportConfig, RouteConfig, GetAltConfig) answer EFI_UNSUPPORTED.
//
// Choices the services' contract leaves open, kept deterministic:
// - A response echoes the request's header and the text of its OFFSET and
//   WIDTH numbers (leading zeros kept), with every hexadecimal digit of every
//   value in lower case; VALUE has exactly 2 x WIDTH digits.
// - Input numbers may use either case. A header is GUID=<32 hex digits>,
//   &NAME=<hex digits, 4 per character>, &PATH=<hex digits, 2 per byte>.
// - A request or response made of the header alone is valid (nothing to
//   convert).
// - A VALUE with more than 2 x WIDTH digits is accepted when the extra leading
//   digits are zeros; fewer digits are zero-extended.
// - ConfigToBlock leaves *BlockSize as it was on success; with EFI_BUFFER_TOO_SMALL
//   it is the size needed (the highest offset + width).
// - A malformed header: BlockToConfig answers EFI_NOT_FOUND (no routing data
//   found), ConfigToBlock EFI_INVALID_PARAMETER; Progress points at the start.
#include <string.h>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

bool IsHex(CHAR16 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(CHAR16 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool StartsWith(const CHAR16 *s, const char *prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != (CHAR16)*prefix) return false;
  return true;
}

// Parses the header at s; returns the position after it (at '&' or the
// terminator), or null when it is not a well-formed <ConfigHdr>.
const CHAR16 *SkipHeader(const CHAR16 *s) {
  auto digits = [](const CHAR16 *&p) {
    size_t n = 0;
    while (IsHex(*p)) ++p, ++n;
    return n;
  };
  if (!StartsWith(s, "GUID=")) return nullptr;
  s += 5;
  if (digits(s) != 32) return nullptr;
  if (!StartsWith(s, "&NAME=")) return nullptr;
  s += 6;
  if (digits(s) % 4) return nullptr;
  if (!StartsWith(s, "&PATH=")) return nullptr;
  s += 6;
  if (digits(s) % 2) return nullptr;
  if (*s != 0 && *s != '&') return nullptr;
  return s;
}

// A <Number> of up to 64 significant bits; advances p past its digits.
bool Number(const CHAR16 *&p, UINT64 *value) {
  const CHAR16 *start = p;
  UINT64 v = 0;
  while (IsHex(*p)) {
    if (v >> 60) return false;
    v = (v << 4) | (UINT64)HexValue(*p);
    ++p;
  }
  if (p == start) return false;
  *value = v;
  return true;
}

void Append(std::u16string &out, const CHAR16 *from, const CHAR16 *to) { out.append(from, to); }
void Append(std::u16string &out, const char *text) {
  for (; *text; ++text) out += (char16_t)*text;
}

EFI_STRING PoolString(DxeCoreState &s, const std::u16string &text, const char *origin) {
  auto *out = static_cast<CHAR16 *>(s.Allocate((text.size() + 1) * 2, origin));
  if (!out) return nullptr;
  memcpy(out, text.c_str(), (text.size() + 1) * 2);
  return out;
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, EFI_STRING *, EFI_STRING *) {
  ServiceEntry e("ConfigRouting.ExtractConfig", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) {
  ServiceEntry e("ConfigRouting.ExportConfig", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, EFI_STRING *) {
  ServiceEntry e("ConfigRouting.RouteConfig", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const EFI_GUID *,
                               const CHAR16 *, const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, EFI_STRING *) {
  ServiceEntry e("ConfigRouting.GetAltConfig", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigRequest,
                                const UINT8 *Block, UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress) {
  ServiceEntry e("ConfigRouting.BlockToConfig", TPL_NOTIFY);
  e.Text(DxeUtf8(ConfigRequest)).Arg(BlockSize);
  if (e.Faulted()) return e.Result();
  if (This != &e.state.hii_config_routing || !Config || !Progress) return e.Done(EFI_INVALID_PARAMETER);
  *Config = nullptr;
  auto progress = [&](const CHAR16 *at) { *Progress = const_cast<CHAR16 *>(at); };
  progress(ConfigRequest);
  if (!ConfigRequest || !Block) return e.Done(EFI_INVALID_PARAMETER);
  const CHAR16 *p = SkipHeader(ConfigRequest);
  if (!p) return e.Done(EFI_NOT_FOUND);
  std::u16string out(ConfigRequest, p);
  while (*p) {
    // p is at the '&' that starts the next element.
    const CHAR16 *element = p;
    UINT64 offset, width;
    if (!StartsWith(p, "&OFFSET=")) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    p += 8;
    const CHAR16 *offset_text = p;
    if (!Number(p, &offset)) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    const CHAR16 *offset_end = p;
    if (!StartsWith(p, "&WIDTH=")) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    p += 7;
    const CHAR16 *width_text = p;
    if (!Number(p, &width) || width == 0) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    const CHAR16 *width_end = p;
    if (*p != 0 && *p != '&') return progress(element), e.Done(EFI_INVALID_PARAMETER);
    if (offset > BlockSize || width > BlockSize - offset) return progress(element), e.Done(EFI_DEVICE_ERROR);
    Append(out, "&OFFSET=");
    Append(out, offset_text, offset_end);
    Append(out, "&WIDTH=");
    Append(out, width_text, width_end);
    Append(out, "&VALUE=");
    static const char kDigits[] = "0123456789abcdef";
    for (UINT64 i = width; i-- > 0;) {
      out += (char16_t)kDigits[Block[offset + i] >> 4];
      out += (char16_t)kDigits[Block[offset + i] & 15];
    }
  }
  // Lower-case hexadecimal in every value.
  bool in_value = false;
  for (char16_t &c : out) {
    if (c == '=') in_value = true;
    else if (c == '&') in_value = false;
    else if (in_value && c >= 'A' && c <= 'F') c = (char16_t)(c - 'A' + 'a');
  }
  if (e.state.crafted_block_to_config) out = e.state.crafted_block_to_config(out);
  EFI_STRING result = PoolString(e.state, out, "BlockToConfig");
  if (!result) return e.Done(EFI_OUT_OF_RESOURCES);
  *Config = result;
  progress(p);
  e.Text(DxeUtf8(result));
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, const CHAR16 *ConfigResp, UINT8 *Block,
                                UINTN *BlockSize, EFI_STRING *Progress) {
  ServiceEntry e("ConfigRouting.ConfigToBlock", TPL_NOTIFY);
  e.Text(DxeUtf8(ConfigResp)).Arg(BlockSize ? *BlockSize : 0);
  if (e.Faulted()) return e.Result();
  auto progress = [&](const CHAR16 *at) {
    if (Progress) *Progress = const_cast<CHAR16 *>(at);
  };
  progress(ConfigResp);
  if (This != &e.state.hii_config_routing || !ConfigResp || !BlockSize || !Progress)
    return e.Done(EFI_INVALID_PARAMETER);
  const CHAR16 *p = SkipHeader(ConfigResp);
  if (!p) return e.Done(EFI_INVALID_PARAMETER);
  UINT64 needed = 0;
  while (*p) {
    const CHAR16 *element = p;
    UINT64 offset, width;
    if (!StartsWith(p, "&OFFSET=")) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    p += 8;
    if (!Number(p, &offset)) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    if (!StartsWith(p, "&WIDTH=")) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    p += 7;
    if (!Number(p, &width) || width == 0 || width > 0xFFFFFFFFULL || offset > ~0ULL - width)
      return progress(element), e.Done(EFI_INVALID_PARAMETER);
    if (!StartsWith(p, "&VALUE=")) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    p += 7;
    const CHAR16 *digits = p;
    while (IsHex(*p)) ++p;
    size_t count = (size_t)(p - digits);
    if (count == 0 || (*p != 0 && *p != '&')) return progress(element), e.Done(EFI_INVALID_PARAMETER);
    for (size_t i = 0; count > 2 * width && i < count - 2 * width; ++i)
      if (digits[i] != '0') return progress(element), e.Done(EFI_INVALID_PARAMETER);
    // The number is little-endian in the block: its last two digits are the
    // byte at the offset.
    if (Block && offset + width <= *BlockSize) {
      for (UINT64 b = 0; b < width; ++b) {
        UINT8 v = 0;
        size_t lo = 2 * b, hi = 2 * b + 1;  // digit positions from the right
        if (lo < count) v |= (UINT8)HexValue(p[-1 - (ptrdiff_t)lo]);
        if (hi < count) v |= (UINT8)(HexValue(p[-1 - (ptrdiff_t)hi]) << 4);
        Block[offset + b] = v;
      }
    }
    if (offset + width > needed) needed = offset + width;
  }
  progress(p);
  if (needed > *BlockSize) {
    *BlockSize = needed;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (!Block && needed) return progress(ConfigResp), e.Done(EFI_INVALID_PARAMETER);
  return e.Done(EFI_SUCCESS);
}

}  // namespace

void FillHiiConfigRouting(EFI_HII_CONFIG_ROUTING_PROTOCOL &p) {
  p.ExtractConfig = ExtractConfig;
  p.ExportConfig = ExportConfig;
  p.RouteConfig = RouteConfig;
  p.BlockToConfig = BlockToConfig;
  p.ConfigToBlock = ConfigToBlock;
  p.GetAltConfig = GetAltConfig;
}

}  // namespace quna
