#include "support/hob/hob.h"

#include "support/strings/strings.h"

namespace {

// HOBs need be aligned to 8 bytes only in lists that follow the rules; a
// header is copied out before it is read.
template <typename T>
T ReadAt(UINTN Address) {
  T Value;
  CopyBytes(&Value, reinterpret_cast<const VOID *>(Address), sizeof(Value));
  return Value;
}

}  // namespace

EFI_STATUS EFIAPI FindGuidHob(const VOID *HobList, const EFI_GUID *Name, const UINT8 **Data, UINTN *DataSize) {
  if (HobList == nullptr) return EFI_NOT_FOUND;
  const UINTN Start = reinterpret_cast<UINTN>(HobList);
  const EFI_HOB_HANDOFF_INFO_TABLE Handoff = ReadAt<EFI_HOB_HANDOFF_INFO_TABLE>(Start);
  if (Handoff.Header.HobType != EFI_HOB_TYPE_HANDOFF || Handoff.Header.HobLength < sizeof(Handoff))
    return EFI_VOLUME_CORRUPTED;
  // The table lies within the list it describes.
  const UINTN End = (UINTN)Handoff.EfiEndOfHobList;
  if (End < Start || End - Start < Handoff.Header.HobLength) return EFI_VOLUME_CORRUPTED;
  for (UINTN Hob = Start + Handoff.Header.HobLength; Hob < End;) {
    // A header that does not fit before the end is no HOB of this list.
    if (End - Hob < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_VOLUME_CORRUPTED;
    const EFI_HOB_GENERIC_HEADER Header = ReadAt<EFI_HOB_GENERIC_HEADER>(Hob);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Header.HobLength > End - Hob) return EFI_VOLUME_CORRUPTED;
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(ReadAt<EFI_GUID>(Hob + offsetof(EFI_HOB_GUID_TYPE, Name)), *Name)) {
      *Data = reinterpret_cast<const UINT8 *>(Hob + sizeof(EFI_HOB_GUID_TYPE));
      *DataSize = Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
      return EFI_SUCCESS;
    }
    Hob += Header.HobLength;
  }
  return EFI_NOT_FOUND;
}
