// The HII database and HII string protocols. The database keeps its own copy
// of each registered package (without the END package) in registration order,
// and each string package decoded beside it: the string functions work on the
// decoded form, and an edited package is encoded again when it is exported.
#include <string.h>

#include <algorithm>
#include <optional>

#include "host/dxe/dxe_core_state.h"
#include "support/hii_forms/hii_walk.h"

namespace quna {

namespace {

constexpr size_t kMaxListBytes = 16u << 20;

UINT32 PackageLength(const UINT8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
UINT8 PackageType(const UINT8 *p) { return p[3]; }

// ---- String packages ------------------------------------------------------------------

#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32

constexpr size_t kStringHeader = sizeof(EFI_HII_STRING_PACKAGE_HDR);  // 46, then the language
// String ids are 16 bits; 0 is none, so a package holds ids 1 to 0xFFFF.
constexpr size_t kLastStringId = 0xFFFF;
// The longest runs of skipped ids that SKIP2 and SKIP1 blocks take.
constexpr size_t kSkip2Most = 0xFFFF, kSkip1Most = 0xFF;

UINT16 Get16(const UINT8 *p) { return (UINT16)(p[0] | (p[1] << 8)); }

// Decodes a string package of UCS-2, SKIP1, SKIP2, DUPLICATE, EXT and END
// blocks. False for anything else, or a block that runs past the package.
bool DecodeStrings(const std::vector<UINT8> &pkg, StringPackage *out) {
  size_t size = pkg.size();
  if (size < kStringHeader + 1 || PackageLength(pkg.data()) != size) return false;
  const UINT8 *p = pkg.data();
  UINT32 hdrSize, infoOffset;
  memcpy(&hdrSize, p + 4, 4);
  memcpy(&infoOffset, p + 8, 4);
  if (hdrSize < kStringHeader + 1 || hdrSize > size || infoOffset < hdrSize || infoOffset > size) return false;
  size_t langEnd = kStringHeader;
  while (langEnd < hdrSize && p[langEnd]) ++langEnd;
  if (langEnd == hdrSize) return false;
  StringPackage sp;
  sp.Language.assign(reinterpret_cast<const char *>(p + kStringHeader), langEnd - kStringHeader);
  sp.Header.assign(p, p + infoOffset);
  std::vector<std::pair<size_t, UINT16>> duplicates;
  size_t off = infoOffset;
  auto skip = [&](size_t count) {
    if (sp.Strings.size() + count > kLastStringId) return false;
    sp.Strings.resize(sp.Strings.size() + count);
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
    if (sp.Strings.size() >= kLastStringId) return false;
    sp.Strings.push_back(std::move(s));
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
        duplicates.push_back({sp.Strings.size(), Get16(p + off + 1)});
        if (!skip(1)) return false;
        off += 3;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        size_t len;
        if (type == EFI_HII_SIBT_EXT1) {
          if (off + 3 > size) return false;
          len = p[off + 2];
        } else if (type == EFI_HII_SIBT_EXT2) {
          if (off + 4 > size) return false;
          len = Get16(p + off + 2);
        } else {
          if (off + 6 > size) return false;
          UINT32 l;
          memcpy(&l, p + off + 2, 4);
          len = l;
        }
        if (len < 3 || len > size - off) return false;
        off += len;
        break;
      }
      default:
        return false;
    }
  }
  // A duplicate stands for the text of an earlier id (resolved in order, so
  // that a duplicate of a duplicate works too).
  for (auto &d : duplicates) {
    if (d.second == 0 || (size_t)(d.second - 1) >= d.first) return false;
    sp.Strings[d.first] = sp.Strings[d.second - 1];
  }
  *out = std::move(sp);
  return true;
}

std::vector<UINT8> EncodeStrings(const StringPackage &sp) {
  std::vector<UINT8> out = sp.Header;
  size_t i = 0, n = sp.Strings.size();
  while (i < n) {
    if (sp.Strings[i]) {
      out.push_back(EFI_HII_SIBT_STRING_UCS2);
      for (char16_t c : *sp.Strings[i]) {
        out.push_back((UINT8)c);
        out.push_back((UINT8)(c >> 8));
      }
      out.push_back(0);
      out.push_back(0);
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < n && !sp.Strings[i + run]) ++run;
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

std::vector<UINT8> NewStringPackage(const std::string &Language) {
  StringPackage sp;
  size_t hdr = kStringHeader + Language.size() + 1;
  sp.Header.assign(hdr, 0);
  sp.Header[3] = EFI_HII_PACKAGE_STRINGS;
  UINT32 h32 = (UINT32)hdr;
  memcpy(&sp.Header[4], &h32, 4);
  memcpy(&sp.Header[8], &h32, 4);
  memcpy(&sp.Header[kStringHeader], Language.c_str(), Language.size());
  sp.Language = Language;
  return EncodeStrings(sp);
}

bool LanguageEqual(const std::string &a, const char *b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// ---- Package lists ----------------------------------------------------------------------

// The packages of a list, END excluded. False for a malformed list: a length
// below the header, a package shorter than its header or running past the
// list, or a string package that the core cannot read. Strings: the string
// packages decoded, with their indexes in Out.
bool SplitList(const EFI_HII_PACKAGE_LIST_HEADER *List, std::vector<std::vector<UINT8>> *Out,
               std::vector<DecodedStrings> *Strings) {
  const UINT32 total = List->PackageLength;
  if (total > kMaxListBytes) return false;
  HiiWalk walk = HiiPackageWalk(reinterpret_cast<const UINT8 *>(List), total);
  std::vector<std::vector<UINT8>> pkgs;
  std::vector<DecodedStrings> strings;
  const UINT8 *pkg;
  UINTN len;
  UINT8 type;
  while (HiiNextPackage(&walk, &pkg, &len, &type) && type != EFI_HII_PACKAGE_END) {
    pkgs.emplace_back(pkg, pkg + len);
    if (type == EFI_HII_PACKAGE_STRINGS) {
      strings.emplace_back();
      strings.back().Index = pkgs.size() - 1;
      if (!DecodeStrings(pkgs.back(), &strings.back().Text)) return false;
    }
  }
  if (walk.Malformed) return false;
  *Out = std::move(pkgs);
  *Strings = std::move(strings);
  return true;
}

bool HasType(const PackageList &L, UINT8 Type) {
  for (const auto &p : L.Packages)
    if (PackageType(p.data()) == Type) return true;
  return false;
}

// Points the decoded string packages at their bytes after Packages changed:
// the string packages among them are the decoded ones, in the same order.
void IndexStrings(PackageList &L) {
  size_t k = 0;
  for (size_t i = 0; i < L.Packages.size(); ++i)
    if (PackageType(L.Packages[i].data()) == EFI_HII_PACKAGE_STRINGS) L.Strings[k++].Index = i;
}

bool ThisIsOurs(DxeCoreState &S, const VOID *This) { return This == &S.HiiDatabase || This == &S.HiiString; }

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  ServiceEntry e("HiiDatabase.NewPackageList", TPL_NOTIFY);
  e.Handle(DriverHandle);
  if (PackageList) e.Guid(&PackageList->PackageListGuid);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !PackageList || !Handle) return e.Done(EFI_INVALID_PARAMETER);
  if (DriverHandle && !e.S.LiveHandle(DriverHandle)) return e.Done(EFI_INVALID_PARAMETER);
  // One list per GUID and driver handle.
  for (const auto &l : e.S.Lists)
    if (l->Alive && l->Driver == DriverHandle && GuidEqual(l->Guid, PackageList->PackageListGuid))
      return e.Done(EFI_INVALID_PARAMETER);
  auto list = std::make_unique<quna::PackageList>();
  if (!SplitList(PackageList, &list->Packages, &list->Strings)) return e.Done(EFI_INVALID_PARAMETER);
  list->Guid = PackageList->PackageListGuid;
  list->Driver = DriverHandle;
  // The driver handle's device path joins the list as a DEVICE_PATH package.
  ProtocolRecord *dp = e.S.FindProtocol(e.S.LiveHandle(DriverHandle), EfiDevicePathProtocolGuid);
  if (dp && dp->Interface && !HasType(*list, EFI_HII_PACKAGE_DEVICE_PATH)) {
    size_t n = DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->Interface));
    if (n) {
      std::vector<UINT8> pkg(4 + n);
      pkg[0] = (UINT8)(4 + n);
      pkg[1] = (UINT8)((4 + n) >> 8);
      pkg[2] = (UINT8)((4 + n) >> 16);
      pkg[3] = EFI_HII_PACKAGE_DEVICE_PATH;
      memcpy(&pkg[4], dp->Interface, n);
      list->Packages.push_back(std::move(pkg));
    }
  }
  quna::PackageList *l = list.get();
  e.S.Lists.push_back(std::move(list));
  *Handle = l;
  e.S.NotifyListeners(l, HiiListChange::Added);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  ServiceEntry e("HiiDatabase.RemovePackageList", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This)) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.S.LiveList(Handle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  l->Alive = false;
  l->Packages.clear();
  l->Strings.clear();
  e.S.NotifyListeners(l, HiiListChange::Removed);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  ServiceEntry e("HiiDatabase.UpdatePackageList", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !PackageList) return e.Done(EFI_INVALID_PARAMETER);
  if (e.S.CraftedExport) return e.Done(EFI_SUCCESS);
  quna::PackageList *l = e.S.LiveList(Handle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  std::vector<std::vector<UINT8>> fresh;
  std::vector<DecodedStrings> freshStrings;
  if (!SplitList(PackageList, &fresh, &freshStrings)) return e.Done(EFI_INVALID_PARAMETER);
  // Every registered package of a type that the new list carries goes; the
  // new packages are added; the other types stay.
  std::set<UINT8> types;
  for (const auto &p : fresh) types.insert(PackageType(p.data()));
  // The string packages are either all replaced or all kept.
  if (types.count(EFI_HII_PACKAGE_STRINGS)) l->Strings = std::move(freshStrings);
  auto &pk = l->Packages;
  pk.erase(std::remove_if(pk.begin(), pk.end(),
                          [&](const std::vector<UINT8> &p) { return types.count(PackageType(p.data())) != 0; }),
           pk.end());
  for (auto &p : fresh) pk.push_back(std::move(p));
  IndexStrings(*l);
  e.S.NotifyListeners(l, HiiListChange::Updated);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                   UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  ServiceEntry e("HiiDatabase.ListPackageLists", TPL_NOTIFY);
  e.Guid(PackageGuid).Arg(PackageType).Arg(HandleBufferLength ? *HandleBufferLength : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !HandleBufferLength) return e.Done(EFI_INVALID_PARAMETER);
  if (*HandleBufferLength > 0 && !Handle) return e.Done(EFI_INVALID_PARAMETER);
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return e.Done(EFI_INVALID_PARAMETER);
  std::vector<EFI_HII_HANDLE> found;
  for (const auto &l : e.S.Lists) {
    if (!l->Alive) continue;
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const auto &p : l->Packages) {
      if (match) break;
      if (::quna::PackageType(p.data()) != PackageType) continue;
      match = PackageType != EFI_HII_PACKAGE_TYPE_GUID ||
              (p.size() >= 20 && memcmp(p.data() + 4, PackageGuid, 16) == 0);
    }
    if (match) found.push_back(l.get());
  }
  if (found.empty()) return e.Done(EFI_NOT_FOUND);
  size_t need = found.size() * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < need) {
    *HandleBufferLength = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(Handle, found.data(), need);
  *HandleBufferLength = need;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  ServiceEntry e("HiiDatabase.ExportPackageLists", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)Handle).Arg(BufferSize ? *BufferSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !BufferSize) return e.Done(EFI_INVALID_PARAMETER);
  if (*BufferSize > 0 && !Buffer) return e.Done(EFI_INVALID_PARAMETER);
  std::vector<UINT8> out;
  if (e.S.CraftedExport) {
    out = *e.S.CraftedExport;
  } else if (Handle) {
    quna::PackageList *l = e.S.LiveList(Handle);
    if (!l) return e.Done(EFI_NOT_FOUND);
    out = e.S.ExportList(*l);
  } else {
    for (const auto &l : e.S.Lists)
      if (l->Alive) {
        std::vector<UINT8> one = e.S.ExportList(*l);
        out.insert(out.end(), one.begin(), one.end());
      }
  }
  if (*BufferSize < out.size()) {
    *BufferSize = out.size();
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  if (!out.empty()) memcpy(Buffer, out.data(), out.size());
  *BufferSize = out.size();
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  ServiceEntry e("HiiDatabase.RegisterPackageNotify", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  ServiceEntry e("HiiDatabase.UnregisterPackageNotify", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  ServiceEntry e("HiiDatabase.FindKeyboardLayouts", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *, VOID *) {
  ServiceEntry e("HiiDatabase.GetKeyboardLayout", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  ServiceEntry e("HiiDatabase.SetKeyboardLayout", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE *DriverHandle) {
  ServiceEntry e("HiiDatabase.GetPackageListHandle", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)PackageListHandle);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !DriverHandle) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.S.LiveList(PackageListHandle);
  if (!l) return e.Done(EFI_NOT_FOUND);
  *DriverHandle = l->Driver;
  e.Handle(l->Driver);
  return e.Done(EFI_SUCCESS);
}

// ---- HII string --------------------------------------------------------------------------

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *String,
                            const EFI_FONT_INFO *StringFontInfo) {
  ServiceEntry e("HiiString.NewString", TPL_NOTIFY);
  e.Text(String ? DxeUtf8(String) : "").Arg((UINT64)(uintptr_t)PackageList);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !PackageList || !StringId || !Language || !String) return e.Done(EFI_INVALID_PARAMETER);
  if (StringFontInfo) return e.Done(EFI_INVALID_PARAMETER);  // no fonts in this core
  quna::PackageList *l = e.S.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  // The new id follows the highest id of any language, and is reserved in
  // every language of the list: the others get a SKIP for it.
  size_t next = 1;
  for (auto &sp : l->Strings) next = std::max(next, sp.Text.Strings.size() + 1);
  if (next > kLastStringId) return e.Done(EFI_OUT_OF_RESOURCES);
  bool found = false;
  for (auto &sp : l->Strings) {
    sp.Text.Strings.resize(next);
    if (LanguageEqual(sp.Text.Language, Language)) {
      sp.Text.Strings[next - 1] = std::u16string(String);
      found = true;
    }
    sp.Edited = true;
  }
  if (!found) {
    // A language the list does not have yet gets a string package of its own
    // (its LanguageName stays 0: the name given is not stored).
    l->Packages.push_back(NewStringPackage(Language));
    DecodedStrings sp;
    sp.Index = l->Packages.size() - 1;
    DecodeStrings(l->Packages.back(), &sp.Text);
    sp.Text.Strings.resize(next);
    sp.Text.Strings[next - 1] = std::u16string(String);
    sp.Edited = true;
    l->Strings.push_back(std::move(sp));
  }
  *StringId = (EFI_STRING_ID)next;
  e.Arg(next);
  e.S.NotifyListeners(l, HiiListChange::Updated);
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  ServiceEntry e("HiiString.GetString", TPL_NOTIFY);
  e.Text(Language ? Language : "").Arg((UINT64)(uintptr_t)PackageList).Arg(StringId).Arg(StringSize ? *StringSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !Language || !PackageList || !StringSize || StringId == 0)
    return e.Done(EFI_INVALID_PARAMETER);
  if (*StringSize > 0 && !String) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.S.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  if (StringFontInfo) *StringFontInfo = nullptr;
  const std::u16string *text = nullptr;
  bool elsewhere = false;
  for (auto &sp : l->Strings) {
    bool has = StringId <= sp.Text.Strings.size() && sp.Text.Strings[StringId - 1];
    if (LanguageEqual(sp.Text.Language, Language)) {
      if (has) text = &*sp.Text.Strings[StringId - 1];
    } else if (has) {
      elsewhere = true;
    }
    if (text) break;
  }
  if (!text) return e.Done(elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND);
  size_t need = (text->size() + 1) * 2;
  if (*StringSize < need) {
    *StringSize = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(String, text->c_str(), need);
  *StringSize = need;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  ServiceEntry e("HiiString.SetString", TPL_NOTIFY);
  e.Text(String ? DxeUtf8(String) : "").Arg((UINT64)(uintptr_t)PackageList).Arg(StringId);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !PackageList || !Language || !String || StringId == 0)
    return e.Done(EFI_INVALID_PARAMETER);
  if (StringFontInfo) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.S.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  for (auto &sp : l->Strings) {
    if (!LanguageEqual(sp.Text.Language, Language)) continue;
    // The id must exist in the list; in this language it may have been skipped.
    if (StringId > sp.Text.Strings.size()) return e.Done(EFI_NOT_FOUND);
    sp.Text.Strings[StringId - 1] = std::u16string(String);
    sp.Edited = true;
    e.S.NotifyListeners(l, HiiListChange::Updated);
    return e.Done(EFI_SUCCESS);
  }
  return e.Done(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  ServiceEntry e("HiiString.GetLanguages", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)PackageList).Arg(LanguagesSize ? *LanguagesSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.S, This) || !PackageList || !LanguagesSize) return e.Done(EFI_INVALID_PARAMETER);
  if (*LanguagesSize > 0 && !Languages) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.S.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  if (e.S.CraftedLanguages) {
    const std::vector<UINT8> &crafted = *e.S.CraftedLanguages;
    const UINTN given = *LanguagesSize;
    *LanguagesSize = crafted.size();
    if (given < crafted.size()) return e.Done(EFI_BUFFER_TOO_SMALL);
    if (!crafted.empty()) memcpy(Languages, crafted.data(), crafted.size());
    return e.Done(EFI_SUCCESS);
  }
  std::string all;
  for (auto &sp : l->Strings) {
    if (!all.empty()) all += ';';
    all += sp.Text.Language;
  }
  e.Text(all);
  if (*LanguagesSize < all.size() + 1) {
    *LanguagesSize = all.size() + 1;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(Languages, all.c_str(), all.size() + 1);
  *LanguagesSize = all.size() + 1;
  return e.Done(EFI_SUCCESS);
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                        UINTN *) {
  ServiceEntry e("HiiString.GetSecondaryLanguages", TPL_NOTIFY);
  return e.Done(EFI_UNSUPPORTED);
}

}  // namespace

PackageList *DxeCoreState::LiveList(EFI_HII_HANDLE Handle) const {
  if (!Handle) return nullptr;
  for (const auto &l : Lists)
    if (l.get() == Handle) return l->Alive ? l.get() : nullptr;
  return nullptr;
}

void DxeCoreState::NotifyListeners(PackageList *List, HiiListChange Change) {
  // A listener may add or remove listeners: walk a copy.
  auto copy = Listeners;
  for (auto &l : copy) l.second(List, Change);
}

std::vector<UINT8> DxeCoreState::ExportList(PackageList &List) const {
  for (auto &sp : List.Strings)
    if (sp.Edited) {
      List.Packages[sp.Index] = EncodeStrings(sp.Text);
      sp.Edited = false;
    }
  std::vector<UINT8> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  memcpy(out.data(), &List.Guid, 16);
  for (const auto &p : List.Packages) out.insert(out.end(), p.begin(), p.end());
  const UINT8 end[4] = {4, 0, 0, EFI_HII_PACKAGE_END};
  out.insert(out.end(), end, end + 4);
  UINT32 total = (UINT32)out.size();
  memcpy(out.data() + 16, &total, 4);
  return out;
}

void FillHiiDatabase(EFI_HII_DATABASE_PROTOCOL &P) {
  P.NewPackageList = NewPackageList;
  P.RemovePackageList = RemovePackageList;
  P.UpdatePackageList = UpdatePackageList;
  P.ListPackageLists = ListPackageLists;
  P.ExportPackageLists = ExportPackageLists;
  P.RegisterPackageNotify = RegisterPackageNotify;
  P.UnregisterPackageNotify = UnregisterPackageNotify;
  P.FindKeyboardLayouts = FindKeyboardLayouts;
  P.GetKeyboardLayout = GetKeyboardLayout;
  P.SetKeyboardLayout = SetKeyboardLayout;
  P.GetPackageListHandle = GetPackageListHandle;
}

void FillHiiString(EFI_HII_STRING_PROTOCOL &P) {
  P.NewString = NewString;
  P.GetString = GetString;
  P.SetString = SetString;
  P.GetLanguages = GetLanguages;
  P.GetSecondaryLanguages = GetSecondaryLanguages;
}

}  // namespace quna
