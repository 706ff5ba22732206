#include "harness/in_place.h"

#include "support/print/print.h"
#include "support/strings/strings.h"

BOOLEAN EFIAPI PlaceImageInPlace(UINT8 *Base, UINT32 FileSize, UINT32 SlotSize, PE_IMAGE_INFO *Info, UINT32 *Fixups,
                                 CHAR8 *Error, UINTN ErrorSize) {
  *Fixups = 0;
  if (!PeImageParse(Base, FileSize, Info, Error, ErrorSize)) return FALSE;
  if (Info->SizeOfImage > SlotSize) {
    NarrowFormat(Error, ErrorSize, "needs more than its slot (0x%x bytes, the slot 0x%x)", Info->SizeOfImage, SlotSize);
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

UINT32 EFIAPI KeptImageSum(const UINT8 *Bytes, UINT32 Size) {
  UINT32 Sum = 0x51484E52;
  UINT32 Index = 0;
  for (; Index + 4 <= Size; Index += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Bytes + Index, 4);  // one load, where a call per word costs a wake 0.2 ms
    Sum = ((Sum << 5) | (Sum >> 27)) ^ Word;
  }
  for (; Index < Size; ++Index) Sum = ((Sum << 5) | (Sum >> 27)) ^ Bytes[Index];
  return Sum;
}

// In 8-byte words on the general registers: the emulator runs each SSE
// instruction of CompareBytes as a call of its own, which made the
// comparison of two images a tenth of a wake.
static BOOLEAN Differ(const UINT8 *A, const UINT8 *B, UINT32 Length) {
  UINT64 Difference = 0;
  UINT32 Index = 0;
  for (; Index + 8 <= Length; Index += 8) {
    UINT64 Left, Right;
    __builtin_memcpy(&Left, A + Index, 8);
    __builtin_memcpy(&Right, B + Index, 8);
    Difference |= Left ^ Right;
  }
  for (; Index < Length; ++Index) Difference |= A[Index] ^ B[Index];
  return Difference != 0;
}

static UINT32 PageLength(UINT32 Size, UINT32 Offset) { return Size - Offset < KEPT_PAGE ? Size - Offset : KEPT_PAGE; }

VOID EFIAPI KeptPageSums(const UINT8 *Kept, UINT32 Size, UINT32 *PageSums) {
  for (UINT32 Offset = 0; Offset < Size; Offset += KEPT_PAGE)
    PageSums[Offset / KEPT_PAGE] = KeptImageSum(Kept + Offset, PageLength(Size, Offset));
}

// A page equal to the running image's needs no sum of its own: only the
// pages written back are summed, which keeps a wake's check to one pass.
INT32 EFIAPI RestoreChangedPages(UINT8 *Image, const UINT8 *Kept, UINT32 Size, const UINT32 *PageSums) {
  INT32 Written = 0;
  for (UINT32 Offset = 0; Offset < Size; Offset += KEPT_PAGE) {
    UINT32 Length = PageLength(Size, Offset);
    if (!Differ(Image + Offset, Kept + Offset, Length)) continue;
    if (KeptImageSum(Kept + Offset, Length) != PageSums[Offset / KEPT_PAGE]) return -1;
    CopyBytes(Image + Offset, Kept + Offset, Length);
    ++Written;
  }
  return Written;
}
