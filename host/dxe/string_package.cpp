// The string-package codec: a package of UCS-2, SKIP1, SKIP2, DUPLICATE, EXT
// and END blocks decoded into the text of each id, and encoded back as UCS-2
// and SKIP blocks.
#include "host/dxe/string_package.h"

#include <string.h>

#include <algorithm>

namespace quna {

namespace {

// The longest runs of skipped ids that SKIP2 and SKIP1 blocks take.
constexpr size_t kSkip2Most = 0xFFFF, kSkip1Most = 0xFF;

UINT32 PackageLength(const UINT8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
UINT16 Get16(const UINT8 *p) { return (UINT16)(p[0] | (p[1] << 8)); }

}  // namespace

bool DecodeStrings(const std::vector<UINT8> &pkg, StringPackage *out) {
  size_t size = pkg.size();
  if (size < kStringHeader + 1 || PackageLength(pkg.data()) != size) return false;
  const UINT8 *p = pkg.data();
  UINT32 hdr_size, info_offset;
  memcpy(&hdr_size, p + 4, 4);
  memcpy(&info_offset, p + 8, 4);
  if (hdr_size < kStringHeader + 1 || hdr_size > size || info_offset < hdr_size || info_offset > size) return false;
  size_t lang_end = kStringHeader;
  while (lang_end < hdr_size && p[lang_end]) ++lang_end;
  if (lang_end == hdr_size) return false;
  StringPackage sp;
  sp.language.assign(reinterpret_cast<const char *>(p + kStringHeader), lang_end - kStringHeader);
  sp.header.assign(p, p + info_offset);
  std::vector<std::pair<size_t, UINT16>> duplicates;
  size_t off = info_offset;
  auto skip = [&](size_t count) {
    if (sp.strings.size() + count > kLastStringId) return false;
    sp.strings.resize(sp.strings.size() + count);
    return true;
  };
  auto ucs2 = [&](void) -> bool {
    std::u16string s;
    for (;;) {
      if (off + 2 > size) return false;
      CHAR16 c = Get16(p + off);
      off += 2;
      if (!c) break;
      s += c;
    }
    if (sp.strings.size() >= kLastStringId) return false;
    sp.strings.push_back(std::move(s));
    return true;
  };
  for (;;) {
    if (off >= size) return false;  // no END block
    UINT8 type = p[off];
    if (type == EFI_HII_SIBT_END) break;
    switch (type) {
      case EFI_HII_SIBT_STRING_UCS2:
        off += 1;
        if (!ucs2()) return false;
        break;
      case EFI_HII_SIBT_STRINGS_UCS2: {
        if (off + 3 > size) return false;
        UINT16 count = Get16(p + off + 1);
        off += 3;
        for (UINT16 i = 0; i < count; ++i)
          if (!ucs2()) return false;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (off + 2 > size || !skip(p[off + 1])) return false;
        off += 2;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (off + 3 > size || !skip(Get16(p + off + 1))) return false;
        off += 3;
        break;
      case EFI_HII_SIBT_DUPLICATE:
        if (off + 3 > size) return false;
        duplicates.push_back({sp.strings.size(), Get16(p + off + 1)});
        if (!skip(1)) return false;
        off += 3;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // The block's header: its type, the extended type, then an 8-, 16-
        // or 32-bit length that counts the whole block.
        const size_t head = type == EFI_HII_SIBT_EXT1 ? 3 : type == EFI_HII_SIBT_EXT2 ? 4 : 6;
        if (off + head > size) return false;
        size_t len = p[off + 2];
        if (type == EFI_HII_SIBT_EXT2) len = Get16(p + off + 2);
        if (type == EFI_HII_SIBT_EXT4) {
          UINT32 l;
          memcpy(&l, p + off + 2, 4);
          len = l;
        }
        if (len < head || len > size - off) return false;
        off += len;
        break;
      }
      default: return false;
    }
  }
  // A duplicate stands for the text of an earlier id (resolved in order, so
  // that a duplicate of a duplicate works too): id d.second is at index
  // d.second - 1, which must come before the duplicate's own, d.first.
  for (auto &d : duplicates) {
    if (d.second == 0 || d.second > d.first) return false;
    sp.strings[d.first] = sp.strings[d.second - 1];
  }
  *out = std::move(sp);
  return true;
}

std::vector<UINT8> EncodeStrings(const StringPackage &sp) {
  std::vector<UINT8> out = sp.header;
  size_t i = 0, n = sp.strings.size();
  while (i < n) {
    if (sp.strings[i]) {
      out.push_back(EFI_HII_SIBT_STRING_UCS2);
      for (char16_t c : *sp.strings[i]) {
        out.push_back((UINT8)c);
        out.push_back((UINT8)(c >> 8));
      }
      out.push_back(0);
      out.push_back(0);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && !sp.strings[i + run]) ++run;
    i += run;
    while (run) {
      size_t k = std::min<size_t>(run, kSkip2Most);
      if (k <= kSkip1Most) {
        out.push_back(EFI_HII_SIBT_SKIP1);
        out.push_back((UINT8)k);
      } else {
        out.push_back(EFI_HII_SIBT_SKIP2);
        out.push_back((UINT8)k);
        out.push_back((UINT8)(k >> 8));
      }
      run -= k;
    }
  }
  out.push_back(EFI_HII_SIBT_END);
  UINT32 len = (UINT32)out.size();
  out[0] = (UINT8)len;
  out[1] = (UINT8)(len >> 8);
  out[2] = (UINT8)(len >> 16);
  return out;
}

std::vector<UINT8> NewStringPackage(const std::string &language) {
  StringPackage sp;
  size_t hdr = kStringHeader + language.size() + 1;
  sp.header.assign(hdr, 0);
  sp.header[3] = EFI_HII_PACKAGE_STRINGS;
  UINT32 h32 = (UINT32)hdr;
  memcpy(&sp.header[4], &h32, 4);
  memcpy(&sp.header[8], &h32, 4);
  memcpy(&sp.header[kStringHeader], language.c_str(), language.size());
  sp.language = language;
  return EncodeStrings(sp);
}

}  // namespace quna
