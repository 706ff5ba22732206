// The language choice.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN Iso639Length = 3;

// The entry of Supported that Candidate's first Length characters match, or
// null; *EntryLength is its length.
const CHAR8 *FindEntry(const CHAR8 *Supported, bool Iso639, const CHAR8 *Candidate, UINTN Length, UINTN *EntryLength) {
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
