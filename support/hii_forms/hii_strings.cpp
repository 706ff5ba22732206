// Strings of a package list in all its languages.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

// Reads and writes the strings of a package list through the HII string protocol. StoreString and
// FetchString both begin with the semicolon-separated list from PackageListLanguages and free it
// before they return. Sizes are asked for with a one-element buffer and a size of zero, then
// checked against a cap before memory is allocated. Whatever pool memory a function returns is the
// caller's to free.
CHAR8 *PackageListLanguages(EFI_HII_HANDLE Handle) {
  if (DxeHiiString == nullptr) return nullptr;
  CHAR8 Probe[1] = {0};
  UINTN Size = 0;
  if (DxeHiiString->GetLanguages(DxeHiiString, Handle, Probe, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  if (Size > WIDE_STRING_MAX) return nullptr;
  CHAR8 *Languages = static_cast<CHAR8 *>(PoolAllocZero(Size + 1));  // always terminated
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(DxeHiiString->GetLanguages(DxeHiiString, Handle, Languages, &Size))) {
    PoolFree(Languages);
    return nullptr;
  }
  return Languages;
}

EFI_STRING_ID StoreString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR16 *Text) {
  if (DxeHiiString == nullptr || Text == nullptr) return 0;
  CHAR8 *Languages = PackageListLanguages(Handle);
  if (Languages == nullptr) return 0;
  // Starts as an error, so a list with nothing but empty or x-UEFI entries yields 0 even for a
  // nonzero Id.
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  for (CHAR8 *Language = Languages; *Language != 0;) {
    CHAR8 *Next = Language;
    while (*Next != 0 && *Next != ';') ++Next;
    // Cuts the list in place; at the last entry Next stays on the terminator, which ends the loop.
    if (*Next == ';') *Next++ = 0;
    // Empty entries name no language; x-UEFI ones are not for display.
    if (*Language != 0 && NarrowCompareBounded(Language, "x-UEFI", 6) != 0) {
      // With Id 0 and "en-US;fr-FR", en-US creates the string and fr-FR is then set under the new
      // id.
      if (Id == 0) {
        EFI_STRING_ID NewId = 0;
        Status = DxeHiiString->NewString(DxeHiiString, Handle, &NewId, Language, nullptr, Text, nullptr);
        if (!EFI_ERROR(Status)) Id = NewId;
      } else {
        Status = DxeHiiString->SetString(DxeHiiString, Handle, Id, Language, Text, nullptr);
      }
      if (EFI_ERROR(Status)) break;
    }
    Language = Next;
  }
  PoolFree(Languages);
  return EFI_ERROR(Status) ? 0 : Id;
}

CHAR16 *FetchString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  if (DxeHiiString == nullptr) return nullptr;
  CHAR8 *Languages = PackageListLanguages(Handle);
  if (Languages == nullptr) return nullptr;
  VOID *PlatformLanguage = nullptr;
  ReadGlobalVariable(u"PlatformLang", &PlatformLanguage, nullptr);
  // No particular language asked for; then the platform's; then the list's
  // first.
  CHAR8 *Language = ChooseLanguage(Languages, FALSE, "",
                                   PlatformLanguage != nullptr ? static_cast<const CHAR8 *>(PlatformLanguage) : "",
                                   Languages, nullptr);
  CHAR16 *Text = nullptr;
  if (Language != nullptr) {
    CHAR16 Probe[1] = {0};
    UINTN Size = 0;
    // Size counts bytes while the cap counts characters, hence the multiplication. An unknown id
    // gives another status and leaves Text null.
    if (DxeHiiString->GetString(DxeHiiString, Language, Handle, Id, Probe, &Size, nullptr) == EFI_BUFFER_TOO_SMALL &&
        Size <= WIDE_STRING_MAX * sizeof(CHAR16)) {
      Text = PoolAllocWideText(Size);
      if (Text != nullptr &&
          EFI_ERROR(DxeHiiString->GetString(DxeHiiString, Language, Handle, Id, Text, &Size, nullptr))) {
        PoolFree(Text);
        Text = nullptr;
      }
    }
    PoolFree(Language);
  }
  if (PlatformLanguage != nullptr) PoolFree(PlatformLanguage);
  PoolFree(Languages);
  return Text;
}
