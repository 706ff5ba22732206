// The saved-state store: a fixed region of guest memory that survives the
// sleep. The boot fills its records; the resume only reads them (and copies
// the in-place items home). The one write to the region is its signature.
#include "s3_wake/s3_wake.h"
#include "support/strings/strings.h"

// Table bounds, set on every boot before the resume PPI is installed.
static UINT64 FirstRecord;
static UINT64 TableEnd;
// The signature was missing when this boot began: whatever the region holds
// was not preserved, so nothing in it is handed out.
static BOOLEAN StoreNotPreserved;

VOID PrepareSavedStateStore(VOID) {
  FirstRecord = SAVED_STATE_FIRST_RECORD;
  TableEnd = SAVED_STATE_END;
  volatile UINT32 *Signature = reinterpret_cast<volatile UINT32 *>(SAVED_STATE_STORE_ADDRESS);
  StoreNotPreserved = *Signature != SAVED_STATE_SIGNATURE;
  if (StoreNotPreserved) *Signature = SAVED_STATE_SIGNATURE;
}

// [Start, Start + Length) neither wraps around nor touches the store itself.
static bool RangeUsable(UINT64 Start, UINT32 Length) {
  UINT64 Last = Start + Length - 1;
  if (Last < Start) return false;
  return Last < SAVED_STATE_STORE_ADDRESS || Start >= SAVED_STATE_END;
}

// A record whose ranges could wrap or overwrite the table is corrupt: it is
// neither found nor restored.
static bool RecordUsable(const SavedStateEntry *Entry) {
  return RangeUsable(Entry->HomeAddress, Entry->Length) && RangeUsable(Entry->CopyAddress, Entry->Length);
}

// Steps to the next record, or null at the table end or the first empty record.
static const SavedStateEntry *NextRecord(UINT64 *Cursor) {
  if (*Cursor + sizeof(SavedStateEntry) > TableEnd) return nullptr;
  const SavedStateEntry *Entry = reinterpret_cast<const SavedStateEntry *>(*Cursor);
  if (Entry->Length == 0) return nullptr;
  *Cursor += sizeof(SavedStateEntry);
  return Entry;
}

EFI_STATUS FetchSavedItem(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  if (StoreNotPreserved) return EFI_NOT_FOUND;
  UINT64 Cursor = FirstRecord;
  const SavedStateEntry *Item = nullptr;
  while (const SavedStateEntry *Entry = NextRecord(&Cursor)) {
    if (RecordUsable(Entry) && GuidEqual(Entry->Guid, *Guid)) {
      Item = Entry;
      break;
    }
  }
  if (Item == nullptr) return EFI_NOT_FOUND;

  if (Buffer == nullptr) {
    if ((Item->Attributes & SAVED_STATE_RESTORE_IN_PLACE) == 0) return EFI_WRITE_PROTECTED;
    Buffer = reinterpret_cast<VOID *>(Item->HomeAddress);
  }
  if (Length != nullptr) {
    UINTN Room = *Length;
    *Length = Item->Length;
    if (Room < Item->Length) return EFI_BUFFER_TOO_SMALL;
  }
  if (Item->Length != 0 && Item->CopyAddress != reinterpret_cast<UINT64>(Buffer))
    CopyBytes(Buffer, reinterpret_cast<const VOID *>(Item->CopyAddress), Item->Length);
  return EFI_SUCCESS;
}

VOID RestoreInPlaceItems(VOID) {
  if (StoreNotPreserved) return;
  UINT64 Cursor = FirstRecord;
  while (const SavedStateEntry *Entry = NextRecord(&Cursor)) {
    if ((Entry->Attributes & SAVED_STATE_RESTORE_IN_PLACE) == 0 || !RecordUsable(Entry)) continue;
    if (Entry->HomeAddress != Entry->CopyAddress)
      CopyBytes(reinterpret_cast<VOID *>(Entry->HomeAddress), reinterpret_cast<const VOID *>(Entry->CopyAddress),
                Entry->Length);
  }
}
