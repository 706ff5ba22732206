// FetchSavedItem and RestoreInPlaceItems over a mutated saved-state table in
// the guest memory of one simulated machine. The module reads guest memory
// as plain memory, so the harness keeps every range it may touch inside the
// guest window: a record whose ranges wrap around is left as it came (the
// module must skip it); any other range outside the window is moved into it.
#include <stdint.h>
#include <string.h>

#include "host/machine/machine.h"
#include "s3_wake/s3_wake.h"

namespace {

using quna::kLowWindowBase;
using quna::kLowWindowEnd;

constexpr UINT32 MaxLength = 0x4000;
constexpr UINT64 FetchBuffer = 0xA00000;  // room for MaxLength bytes
constexpr size_t TableBytes = SAVED_STATE_END - SAVED_STATE_FIRST_RECORD;

quna::Machine &TheMachine() {
  static quna::Machine *M = new quna::Machine;  // lives for the process
  return *M;
}

bool Wraps(UINT64 Start, UINT32 Length) { return Start + Length - 1 < Start; }
bool InWindow(UINT64 Start, UINT32 Length) { return Start >= kLowWindowBase && Start <= kLowWindowEnd - Length; }
UINT64 IntoWindow(UINT64 Start, UINT32 Length) {
  return InWindow(Start, Length) ? Start : kLowWindowBase + Start % (kLowWindowEnd - kLowWindowBase - Length);
}

void KeepInWindow(SavedStateEntry *E) {
  if (E->Length == 0 || Wraps(E->HomeAddress, E->Length) || Wraps(E->CopyAddress, E->Length)) return;
  if (E->Length > MaxLength) E->Length = 1 + (E->Length - 1) % MaxLength;
  E->HomeAddress = IntoWindow(E->HomeAddress, E->Length);
  E->CopyAddress = IntoWindow(E->CopyAddress, E->Length);
}

}  // namespace

// Byte 0: bit 0 the store's signature present, bit 1 a null buffer (fetch in
// place), bit 2 a null length; byte 1: the record whose GUID is fetched;
// bytes 2-3: the room given; the rest: the records from the first one on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 4) return 0;
  quna::Machine &M = TheMachine();
  UINT8 *Store = M.GuestBytes(SAVED_STATE_STORE_ADDRESS, SAVED_STATE_END - SAVED_STATE_STORE_ADDRESS);
  memset(Store, 0, SAVED_STATE_END - SAVED_STATE_STORE_ADDRESS);
  if (Data[0] & 1) memcpy(Store, "LBGS", 4);
  const size_t Records = Size - 4 < TableBytes ? Size - 4 : TableBytes;
  UINT8 *Table = Store + (SAVED_STATE_FIRST_RECORD - SAVED_STATE_STORE_ADDRESS);
  memcpy(Table, Data + 4, Records);
  for (size_t At = 0; At + sizeof(SavedStateEntry) <= TableBytes; At += sizeof(SavedStateEntry)) {
    SavedStateEntry E;
    memcpy(&E, Table + At, sizeof(E));
    KeepInWindow(&E);
    memcpy(Table + At, &E, sizeof(E));
  }

  PrepareSavedStateStore();
  EFI_GUID Wanted;
  const size_t Pick = (size_t)Data[1] * sizeof(SavedStateEntry) % (TableBytes - sizeof(SavedStateEntry) + 1);
  memcpy(&Wanted, Table + Pick, sizeof(Wanted));
  UINTN Room = (Data[2] | Data[3] << 8) % (MaxLength + 1);
  VOID *Buffer = (Data[0] & 2) ? nullptr : reinterpret_cast<VOID *>(FetchBuffer);
  FetchSavedItem(&Wanted, Buffer, (Data[0] & 4) ? nullptr : &Room);
  RestoreInPlaceItems();
  return 0;
}
