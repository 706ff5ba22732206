// The language choice, and reading a global variable.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN Iso639Length = 3;

// The entry of Supported that Candidate's first Length characters match, or
// null; *EntryLength is its length.
const CHAR8 *FindEntry(const CHAR8 *Supported, bool Iso639, const CHAR8 *Candidate, UINTN Length,
                       UINTN *EntryLength) {
  if (Iso639) {
    // Three-letter codes back to back; a shorter tail ends the list.
    for (const CHAR8 *Entry = Supported;; Entry += Iso639Length) {
      UINTN i = 0;
      while (i < Iso639Length && Entry[i] != 0) ++i;
      if (i < Iso639Length) return nullptr;
      if (CompareBytes(Entry, Candidate, Length) == 0) {
        *EntryLength = Iso639Length;
        return Entry;
      }
    }
  }
  for (const CHAR8 *Entry = Supported; *Entry != 0;) {
    if (*Entry == ';') {
      ++Entry;
      continue;
    }
    UINTN n = 0;
    while (Entry[n] != 0 && Entry[n] != ';') ++n;
    if (n >= Length && CompareBytes(Entry, Candidate, Length) == 0) {
      *EntryLength = n;
      return Entry;
    }
    Entry += n;
  }
  return nullptr;
}

}  // namespace

CHAR8 *ChooseLanguageFrom(const CHAR8 *Supported, BOOLEAN Iso639, const CHAR8 *const *Candidates) {
  if (Supported == nullptr || Candidates == nullptr) return nullptr;
  for (; *Candidates != nullptr; ++Candidates) {
    const CHAR8 *Candidate = *Candidates;
    // A candidate that is itself a list counts by its first entry.
    UINTN Length = 0;
    if (Iso639) {
      while (Length < Iso639Length && Candidate[Length] != 0) ++Length;
    } else {
      while (Candidate[Length] != 0 && Candidate[Length] != ';') ++Length;
    }
    while (Length != 0) {
      UINTN EntryLength = 0;
      const CHAR8 *Entry = FindEntry(Supported, Iso639 != FALSE, Candidate, Length, &EntryLength);
      if (Entry != nullptr) {
        CHAR8 *Chosen = static_cast<CHAR8 *>(PoolAllocZero(EntryLength + 1));
        if (Chosen != nullptr) CopyBytes(Chosen, Entry, EntryLength);
        return Chosen;
      }
      if (Iso639) break;
      // en-US-x falls back to en-US, then to en.
      do --Length;
      while (Length != 0 && Candidate[Length] != '-');
    }
  }
  return nullptr;
}

EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Value, UINTN *Size) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  if (DxeRuntimeServices == nullptr) return EFI_NOT_FOUND;
  UINTN DataSize = 0;
  EFI_STATUS Status = DxeRuntimeServices->GetVariable(Name, &EfiGlobalVariableGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  if (DataSize == ~(UINTN)0) return EFI_OUT_OF_RESOURCES;
  // One zero byte more than stored: a text value is always terminated.
  UINT8 *Data = static_cast<UINT8 *>(PoolAllocZero(DataSize + 1));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = DxeRuntimeServices->GetVariable(Name, &EfiGlobalVariableGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  *Value = Data;
  if (Size != nullptr) *Size = DataSize;
  return EFI_SUCCESS;
}
