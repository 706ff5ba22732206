// The HII string protocol, over the string packages that the database keeps
// decoded beside their bytes.
#include <string.h>

#include <algorithm>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// The length check comes first, so "en" does not match "en-US". Only ASCII letters are folded,
// which makes "EN-us" equal to "en-US".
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

// Compares addresses, not contents: a caller that passes a copy of the protocol structure is
// refused.
bool ThisIsOurs(DxeCoreState &s, const VOID *instance) { return instance == &s.hii_string; }

// Adds a string under one new id for the whole list. Each decoded table holds the text of id n at
// index n - 1, so every table is brought to the same length here.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *LanguageName, const CHAR16 *String,
                            const EFI_FONT_INFO *StringFontInfo) {
  ServiceEntry e("HiiString.NewString", TPL_NOTIFY);
  e.Text(String ? DxeUtf8(String) : "").Arg((UINT64)(uintptr_t)PackageList);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !PackageList || !StringId || !Language || !String)
    return e.Done(EFI_INVALID_PARAMETER);
  if (StringFontInfo) return e.Done(EFI_INVALID_PARAMETER);  // no fonts in this core
  // The type is written with its namespace because the parameter PackageList hides the plain name.
  quna::PackageList *l = e.state.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  // The new id follows the highest id of any language, and is reserved in
  // every language of the list: the others get a SKIP for it.
  size_t next = 1;
  // A table's size is its highest id, so size + 1 is the first id past it. Tables of 262 and 3
  // entries give 263; a list with no string packages gives 1.
  for (auto &sp : l->strings) next = std::max(next, sp.text.strings.size() + 1);
  // Tested before any table is resized, so a refusal leaves the list as it was.
  if (next > kLastStringId) return e.Done(EFI_OUT_OF_RESOURCES);
  bool found = false;
  for (auto &sp : l->strings) {
    // The entries added hold no text; GetString treats them like skipped ids.
    sp.text.strings.resize(next);
    if (LanguageEqual(sp.text.language, Language)) {
      sp.text.strings[next - 1] = std::u16string(String);
      found = true;
    }
    // Set for every language, not only the one given the text, because each table has just grown.
    sp.edited = true;
  }
  if (!found) {
    // A language the list does not have yet gets a string package of its own
    // (its LanguageName stays 0: the name given is not stored).
    l->packages.push_back(NewStringPackage(Language));
    // The new package goes to the end of the list, and index ties its table to that place.
    // Decoding it supplies the language, then the resize fills the ids below the new one with
    // empty entries: for 308, ids 1 to 307 have no text.
    DecodedStrings sp;
    sp.index = l->packages.size() - 1;
    DecodeStrings(l->packages.back(), &sp.text);
    sp.text.strings.resize(next);
    sp.text.strings[next - 1] = std::u16string(String);
    sp.edited = true;
    l->strings.push_back(std::move(sp));
  }
  *StringId = (EFI_STRING_ID)next;
  e.Arg(next);
  // Told last, when the tables and StringId are both written, so a listener that exports the list
  // at once sees the new string.
  e.state.NotifyListeners(l, HiiListChange::Updated);
  return e.Done(EFI_SUCCESS);
}

// Looks the id up in the decoded tables, and tells an id that has no text at all from one that has
// text in another language only.
EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  ServiceEntry e("HiiString.GetString", TPL_NOTIFY);
  e.Text(Language ? Language : "").Arg((UINT64)(uintptr_t)PackageList).Arg(StringId).Arg(StringSize ? *StringSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !Language || !PackageList || !StringSize || StringId == 0)
    return e.Done(EFI_INVALID_PARAMETER);
  // A null String is accepted with a size of 0, which lets a caller ask for the size needed.
  if (*StringSize > 0 && !String) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.state.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  if (StringFontInfo) *StringFontInfo = nullptr;
  const std::u16string *text = nullptr;
  bool elsewhere = false;
  for (auto &sp : l->strings) {
    // The size is compared before the entry is read, and id 0 was refused above, so StringId - 1
    // cannot wrap.
    bool has = StringId <= sp.text.strings.size() && sp.text.strings[StringId - 1];
    if (LanguageEqual(sp.text.language, Language)) {
      // Points into the table itself; nothing changes the table before the copy below.
      if (has) text = &*sp.text.strings[StringId - 1];
    } else if (has) {
      elsewhere = true;
    }
    if (text) break;
  }
  // An id with text only in French, asked for in English, gives EFI_INVALID_LANGUAGE. An id
  // skipped in every language gives EFI_NOT_FOUND.
  if (!text) return e.Done(elsewhere ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND);
  // Bytes, not characters, with the terminator: "Four" needs (4 + 1) * 2 = 10.
  size_t need = (text->size() + 1) * 2;
  if (*StringSize < need) {
    *StringSize = need;
    return e.Done(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(String, text->c_str(), need);
  *StringSize = need;
  return e.Done(EFI_SUCCESS);
}

// Replaces the text of an id, or fills one that was skipped, but never makes a new id; that is
// left to NewString.
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  ServiceEntry e("HiiString.SetString", TPL_NOTIFY);
  e.Text(String ? DxeUtf8(String) : "").Arg((UINT64)(uintptr_t)PackageList).Arg(StringId);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !PackageList || !Language || !String || StringId == 0)
    return e.Done(EFI_INVALID_PARAMETER);
  if (StringFontInfo) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.state.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  for (auto &sp : l->strings) {
    if (!LanguageEqual(sp.text.language, Language)) continue;
    // The id must exist in the list; in this language it may have been skipped.
    if (StringId > sp.text.strings.size()) return e.Done(EFI_NOT_FOUND);
    // Entries decoded from a duplicate hold their own text, so changing id 1 leaves an id that
    // duplicated it with the old string.
    sp.text.strings[StringId - 1] = std::u16string(String);
    sp.edited = true;
    e.state.NotifyListeners(l, HiiListChange::Updated);
    return e.Done(EFI_SUCCESS);
  }
  // Reached when no package of the list has the language; unlike NewString, no package is added
  // for it.
  return e.Done(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  ServiceEntry e("HiiString.GetLanguages", TPL_NOTIFY);
  e.Arg((UINT64)(uintptr_t)PackageList).Arg(LanguagesSize ? *LanguagesSize : 0);
  if (e.Faulted()) return e.Result();
  if (!ThisIsOurs(e.state, This) || !PackageList || !LanguagesSize) return e.Done(EFI_INVALID_PARAMETER);
  if (*LanguagesSize > 0 && !Languages) return e.Done(EFI_INVALID_PARAMETER);
  quna::PackageList *l = e.state.LiveList(PackageList);
  if (!l) return e.Done(EFI_NOT_FOUND);
  if (e.state.crafted_languages) {
    const std::vector<UINT8> &crafted = *e.state.crafted_languages;
    // The caller's size is kept before it is overwritten, since the comparison below needs it.
    const UINTN given = *LanguagesSize;
    *LanguagesSize = crafted.size();
    if (given < crafted.size()) return e.Done(EFI_BUFFER_TOO_SMALL);
    // With nothing to copy, Languages may be null, so memcpy is not called.
    if (!crafted.empty()) memcpy(Languages, crafted.data(), crafted.size());
    return e.Done(EFI_SUCCESS);
  }
  std::string all;
  // Languages come in the order of the tables, with a semicolon between them and none at the end.
  for (auto &sp : l->strings) {
    if (!all.empty()) all += ';';
    all += sp.text.language;
  }
  e.Text(all);
  // The size counts the terminator: "en-US;fr-FR" needs 12, and a list without string packages
  // needs 1 for the empty string.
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

// The functions above are local to this file, so other code reaches them through these pointers.
void FillHiiString(EFI_HII_STRING_PROTOCOL &p) {
  p.NewString = NewString;
  p.GetString = GetString;
  p.SetString = SetString;
  p.GetLanguages = GetLanguages;
  p.GetSecondaryLanguages = GetSecondaryLanguages;
}

}  // namespace quna
