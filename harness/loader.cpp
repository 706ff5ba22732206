// PE32+ images as a PEI core runs them: in place. The images are linked with
// their file alignment equal to their section alignment, so the file read to
// a base address is already the image's memory layout; only the base
// relocations remain to be applied.
#include "harness/harness.h"
#include "support/strings/strings.h"

// LoadImage copies a file from fw_cfg to its base address, checks its headers, zeroes the memory
// behind it, patches its absolute addresses and records it in a small table. ImageAt later
// searches that table to tell which module an address belongs to. A failed check ends in Fail,
// which does not return, so a caller only gets an image that is ready to run.
#define MAX_IMAGES 4
static LoadedImage Images[MAX_IMAGES];
static UINTN ImageCount;

// Copies bytes instead of dereferencing, so header fields and fixup targets may lie at unaligned
// addresses.
template <typename T> static T Read(UINT64 Address) {
  T Value;
  CopyBytes(&Value, reinterpret_cast<const VOID *>(Address), sizeof(T));
  return Value;
}

#define PE_MACHINE_X64 0x8664
#define PE32_PLUS_MAGIC 0x20B
#define RELOC_ABSOLUTE 0
#define RELOC_DIR64 10
#define DIRECTORY_BASE_RELOC 5

LoadedImage LoadImage(const CHAR8 *Name, UINT64 Base) {
  CHAR8 File[64];
  NarrowFormat(File, sizeof(File), "opt/quna/%a.efi", Name);
  UINT16 Selector = 0;
  UINT32 FileSize = FwCfgFind(File, &Selector);
  if (FileSize == 0) Fail("load: no fw_cfg file %a", File);
  // Must come before the read, which writes the whole file to Base and could otherwise run into
  // the next slot.
  if (FileSize > HARNESS_IMAGE_SLOT_SIZE) Fail("load: %a is larger than its slot", Name);
  FwCfgRead(Selector, reinterpret_cast<VOID *>(Base), FileSize);

  if (Read<UINT16>(Base) != 0x5A4D) Fail("load: %a has no DOS header", Name);
  UINT64 Pe = Base + Read<UINT32>(Base + 0x3C);
  if (Read<UINT32>(Pe) != 0x00004550 || Read<UINT16>(Pe + 4) != PE_MACHINE_X64) Fail("load: %a is not PE x64", Name);
  UINT16 Sections = Read<UINT16>(Pe + 6);
  UINT16 OptionalSize = Read<UINT16>(Pe + 20);
  // The optional header follows the 4-byte signature and the 20-byte file header.
  UINT64 Optional = Pe + 24;
  if (Read<UINT16>(Optional) != PE32_PLUS_MAGIC) Fail("load: %a is not PE32+", Name);
  UINT32 EntryRva = Read<UINT32>(Optional + 16);
  UINT64 ImageBase = Read<UINT64>(Optional + 24);
  UINT32 SectionAlignment = Read<UINT32>(Optional + 32);
  UINT32 FileAlignment = Read<UINT32>(Optional + 36);
  UINT32 SizeOfImage = Read<UINT32>(Optional + 56);
  if (SizeOfImage > HARNESS_IMAGE_SLOT_SIZE) Fail("load: %a needs more than its slot", Name);

  // Run in place: every section's file bytes must be where it lives in memory.
  UINT64 Section = Optional + OptionalSize;
  for (UINT16 i = 0; i < Sections; ++i, Section += 40) {
    UINT32 Rva = Read<UINT32>(Section + 12);
    UINT32 RawSize = Read<UINT32>(Section + 16);
    UINT32 RawOffset = Read<UINT32>(Section + 20);
    // A section without file bytes has nothing to misplace, so its offset is not compared.
    if (RawSize != 0 && RawOffset != Rva)
      Fail("load: %a section %d is at file offset 0x%x but runs at 0x%x: not built to run in place", Name, i,
           RawOffset, Rva);
  }
  // Memory past the end of the file (uninitialised data) starts as zeros.
  if (SizeOfImage > FileSize) ClearBytes(reinterpret_cast<VOID *>(Base + FileSize), SizeOfImage - FileSize);

  // Wraps when Base is below ImageBase, and the later addition wraps back: with ImageBase
  // 0x180000000 and Base 0x400000, a stored 0x180001000 becomes 0x401000.
  UINT64 Delta = Base - ImageBase;
  UINT32 RelocRva = Read<UINT32>(Optional + 112 + DIRECTORY_BASE_RELOC * 8);
  UINT32 RelocSize = Read<UINT32>(Optional + 112 + DIRECTORY_BASE_RELOC * 8 + 4);
  UINT32 Fixups = 0;
  // An image with an empty relocation directory skips the loop and reports 0 fixups.
  for (UINT32 Offset = 0; Offset + 8 <= RelocSize;) {
    UINT64 Block = Base + RelocRva + Offset;
    UINT32 PageRva = Read<UINT32>(Block);
    UINT32 BlockSize = Read<UINT32>(Block + 4);
    // A block size of 0 would leave Offset in place and loop forever; 8 is the block's own header.
    if (BlockSize < 8 || Offset + BlockSize > RelocSize) Fail("load: %a has a broken relocation block", Name);
    for (UINT32 e = 8; e + 2 <= BlockSize; e += 2) {
      // The top four bits are the type, the rest an offset into the page: 0xA123 with PageRva
      // 0x2000 is type 10 and patches Base + 0x2123.
      UINT16 Fixup = Read<UINT16>(Block + e);
      UINT32 Type = Fixup >> 12;
      UINT64 Target = Base + PageRva + (Fixup & 0xFFF);
      // Absolute entries are padding that fills up a block and patch nothing.
      if (Type == RELOC_ABSOLUTE) continue;
      if (Type != RELOC_DIR64) Fail("load: %a has relocation type %d", Name, Type);
      UINT64 Value = Read<UINT64>(Target) + Delta;
      CopyBytes(reinterpret_cast<VOID *>(Target), &Value, sizeof(Value));
      ++Fixups;
    }
    Offset += BlockSize;
  }

  // Only the Name pointer is kept, so the string must outlive the table.
  LoadedImage Image = {Name, Base, SizeOfImage, Base + EntryRva};
  if (ImageCount < MAX_IMAGES) Images[ImageCount++] = Image;
  Say("load: image=%a base=0x%lx size=0x%x entry=0x%lx file-align=0x%x section-align=0x%x fixups=%d", Name, Base,
      SizeOfImage, Image.Entry, FileAlignment, SectionAlignment, Fixups);
  return Image;
}

const LoadedImage *ImageAt(UINT64 Address) {
  // Subtracting first avoids overflow in Base + Size; the end is exclusive, so an image at
  // 0x400000 of size 0x3000 holds 0x402FFF but not 0x403000.
  for (UINTN i = 0; i < ImageCount; ++i)
    if (Address >= Images[i].Base && Address - Images[i].Base < Images[i].Size) return &Images[i];
  return nullptr;
}
