#include "harness/in_place.h"

#include "support/print/print.h"
#include "support/strings/strings.h"

BOOLEAN EFIAPI PlaceImageInPlace(UINT8 *Base, UINT32 FileSize, UINT32 SlotSize, PE_IMAGE_INFO *Info, UINT32 *Fixups,
                                 CHAR8 *Error, UINTN ErrorSize) {
  *Fixups = 0;
  if (!PeImageParse(Base, FileSize, Info, Error, ErrorSize)) return FALSE;
  if (Info->SizeOfImage > SlotSize) {
    NarrowFormat(Error, ErrorSize, "needs more than its slot (0x%x bytes, the slot 0x%x)", Info->SizeOfImage,
                 SlotSize);
    return FALSE;
  }
  for (UINT16 Index = 0; Index < Info->SectionCount; ++Index) {
    PE_SECTION Section;
    PeImageSection(Base, Info, Index, &Section);
    if (Section.RawSize != 0 && Section.RawOffset != Section.VirtualAddress) {
      NarrowFormat(Error, ErrorSize, "section %d is at file offset 0x%x but runs at 0x%x: not built to run in place",
                   Index, Section.RawOffset, Section.VirtualAddress);
      return FALSE;
    }
  }
  // Memory past the end of the file (uninitialised data) starts as zeros.
  if (Info->SizeOfImage > FileSize) ClearBytes(Base + FileSize, Info->SizeOfImage - FileSize);
  if (Info->RelocSize == 0) {
    if ((UINT64)(UINTN)Base == Info->ImageBase) return TRUE;
    NarrowFormat(Error, ErrorSize, "image without relocations cannot move");
    return FALSE;
  }
  return PeImageRelocate(Base + Info->RelocRva, Info->RelocSize, Base, Info->SizeOfImage,
                         (UINT64)(UINTN)Base - Info->ImageBase, Fixups, Error, ErrorSize);
}
