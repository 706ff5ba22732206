#include "support/pe_image/pe_image.h"

#include "support/print/print.h"
#include "support/strings/strings.h"

#define PE_DOS_HEADER_SIZE 64
#define PE_OFFSET_FIELD 0x3C
#define PE_COFF_HEADER_SIZE 24  // the signature and the file header
#define PE_OPTIONAL_MIN_SIZE 112
#define PE32_PLUS_MAGIC 0x20B
#define PE_RELOCS_STRIPPED 0x0001
#define PE_MAX_DIRECTORIES 16
#define PE_DIRECTORY_BASE_RELOC 5
#define PE_RELOC_BLOCK_HEADER 8
#define PE_REL_ABSOLUTE 0
#define PE_REL_DIR64 10

namespace {

UINT16 Get16(const UINT8 *P) { return (UINT16)(P[0] | P[1] << 8); }
UINT32 Get32(const UINT8 *P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }
UINT64 Get64(const UINT8 *P) { return Get32(P) | (UINT64)Get32(P + 4) << 32; }

template <typename... Arguments>
BOOLEAN Refuse(CHAR8 *Error, UINTN ErrorSize, const CHAR8 *Format, Arguments... Values) {
  if (Error != nullptr && ErrorSize != 0) NarrowFormat(Error, ErrorSize, Format, (UINT64)Values...);
  return FALSE;
}

// True when [Start, Start + Size) lies inside [0, Limit).
BOOLEAN Inside(UINT64 Start, UINT64 Size, UINT64 Limit) { return Start <= Limit && Size <= Limit - Start; }

BOOLEAN IsPowerOfTwo(UINT32 V) { return V != 0 && (V & (V - 1)) == 0; }

// Walks the blocks; with Image null it only checks them. A block of only its
// header is allowed and patches nothing.
BOOLEAN WalkRelocations(const UINT8 *Relocs, UINT32 Size, UINT8 *Image, UINT32 ImageSize, UINT64 Delta, UINT32 *Fixups,
                        CHAR8 *Error, UINTN ErrorSize) {
  UINT32 Patched = 0;
  if (Fixups != nullptr) *Fixups = 0;
  // Where the directory lies in the image, when it lies there at all.
  const UINTN RelocsAt = (UINTN)Relocs, ImageAt = (UINTN)Image;
  const BOOLEAN InImage = Image != nullptr && RelocsAt >= ImageAt && RelocsAt - ImageAt < ImageSize;
  const UINT64 DirectoryStart = InImage ? RelocsAt - ImageAt : 0;
  for (UINT64 At = 0; At < Size;) {
    if (Size - At < PE_RELOC_BLOCK_HEADER) return Refuse(Error, ErrorSize, "relocation block at 0x%lx truncated", At);
    const UINT32 Page = Get32(Relocs + At);
    const UINT32 BlockSize = Get32(Relocs + At + 4);
    if (BlockSize < PE_RELOC_BLOCK_HEADER || BlockSize % 2 != 0 || BlockSize > Size - At)
      return Refuse(Error, ErrorSize, "relocation block at 0x%lx has size 0x%lx", At, BlockSize);
    for (UINT32 E = PE_RELOC_BLOCK_HEADER; E < BlockSize; E += 2) {
      const UINT16 Entry = Get16(Relocs + At + E);
      const UINT16 Type = Entry >> 12;
      if (Type == PE_REL_ABSOLUTE) continue;
      if (Type != PE_REL_DIR64) return Refuse(Error, ErrorSize, "relocation type %ld is not supported", Type);
      const UINT64 Target = (UINT64)Page + (Entry & 0xFFF);
      if (!Inside(Target, 8, ImageSize))
        return Refuse(Error, ErrorSize, "relocation target 0x%lx passes the image", Target);
      if (InImage && Target + 8 > DirectoryStart && Target < DirectoryStart + Size)
        return Refuse(Error, ErrorSize, "relocation target 0x%lx lies in the relocation directory", Target);
      if (Image == nullptr) continue;
      UINT64 Value;
      CopyBytes(&Value, Image + Target, sizeof(Value));
      Value += Delta;
      CopyBytes(Image + Target, &Value, sizeof(Value));
      ++Patched;
      if (Fixups != nullptr) *Fixups = Patched;
    }
    At += BlockSize;
  }
  return TRUE;
}

VOID ReadSection(const UINT8 *Header, PE_SECTION *S) {
  UINTN Length = 0;
  while (Length < 8 && Header[Length] != 0) {
    S->Name[Length] = (CHAR8)Header[Length];
    ++Length;
  }
  S->Name[Length] = 0;
  S->VirtualSize = Get32(Header + 8);
  S->VirtualAddress = Get32(Header + 12);
  S->RawSize = Get32(Header + 16);
  S->RawOffset = Get32(Header + 20);
  S->Characteristics = Get32(Header + 36);
}

}  // namespace

UINT32 EFIAPI PeSectionLaidOutBytes(const PE_SECTION *S) {
  return S->VirtualSize != 0 && S->VirtualSize < S->RawSize ? S->VirtualSize : S->RawSize;
}

VOID EFIAPI PeImageSection(const UINT8 *File, const PE_IMAGE_INFO *Info, UINT16 Index, PE_SECTION *Section) {
  ReadSection(File + Info->SectionTableOffset + (UINT64)PE_SECTION_HEADER_SIZE * Index, Section);
}

BOOLEAN EFIAPI PeImageParse(const UINT8 *File, UINT64 FileSize, PE_IMAGE_INFO *Info, CHAR8 *Error, UINTN ErrorSize) {
  ClearBytes(Info, sizeof(*Info));
  if (FileSize < PE_DOS_HEADER_SIZE || File[0] != 'M' || File[1] != 'Z')
    return Refuse(Error, ErrorSize, "not an image: no MZ header");
  const UINT64 Pe = Get32(File + PE_OFFSET_FIELD);
  if (!Inside(Pe, PE_COFF_HEADER_SIZE, FileSize))
    return Refuse(Error, ErrorSize, "PE header offset 0x%lx lies outside the file", Pe);
  if (CompareBytes(File + Pe, "PE\0\0", 4) != 0) return Refuse(Error, ErrorSize, "no PE signature at 0x%lx", Pe);
  Info->PeHeaderOffset = (UINT32)Pe;

  const UINT8 *Coff = File + Pe + 4;
  Info->Machine = Get16(Coff);
  const UINT16 Sections = Get16(Coff + 2);
  const UINT16 OptionalSize = Get16(Coff + 16);
  const UINT16 Characteristics = Get16(Coff + 18);
  if (Info->Machine != PE_MACHINE_X64) return Refuse(Error, ErrorSize, "machine 0x%lx is not x86-64", Info->Machine);
  const UINT64 Optional = Pe + PE_COFF_HEADER_SIZE;
  if (OptionalSize < PE_OPTIONAL_MIN_SIZE || !Inside(Optional, OptionalSize, FileSize))
    return Refuse(Error, ErrorSize, "optional header truncated");
  const UINT8 *O = File + Optional;
  if (Get16(O) != PE32_PLUS_MAGIC)
    return Refuse(Error, ErrorSize, "optional header magic 0x%lx is not PE32+", Get16(O));

  Info->EntryPoint = Get32(O + 16);
  Info->ImageBase = Get64(O + 24);
  Info->SectionAlignment = Get32(O + 32);
  Info->FileAlignment = Get32(O + 36);
  Info->SizeOfImage = Get32(O + 56);
  Info->SizeOfHeaders = Get32(O + 60);
  Info->Subsystem = Get16(O + 68);
  const UINT32 Directories = Get32(O + 108);

  if (Info->Subsystem != PE_SUBSYSTEM_EFI_APPLICATION && Info->Subsystem != PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      Info->Subsystem != PE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
    return Refuse(Error, ErrorSize, "subsystem %ld is not an EFI subsystem", Info->Subsystem);
  if (!IsPowerOfTwo(Info->SectionAlignment) || !IsPowerOfTwo(Info->FileAlignment) ||
      Info->FileAlignment > Info->SectionAlignment)
    return Refuse(Error, ErrorSize, "bad alignment: sections 0x%lx, file 0x%lx", Info->SectionAlignment,
                  Info->FileAlignment);
  if (Info->SizeOfImage == 0 || Info->SizeOfImage > PE_MAX_IMAGE_SIZE)
    return Refuse(Error, ErrorSize, "image size 0x%lx out of range", Info->SizeOfImage);
  if (Info->SizeOfHeaders > Info->SizeOfImage || Info->SizeOfHeaders > FileSize)
    return Refuse(Error, ErrorSize, "header size 0x%lx passes the image or the file", Info->SizeOfHeaders);
  if (Directories > PE_MAX_DIRECTORIES || PE_OPTIONAL_MIN_SIZE + 8ull * Directories > OptionalSize)
    return Refuse(Error, ErrorSize, "%ld data directories do not fit the optional header", Directories);
  if (Directories > PE_DIRECTORY_BASE_RELOC) {
    Info->RelocRva = Get32(O + PE_OPTIONAL_MIN_SIZE + 8 * PE_DIRECTORY_BASE_RELOC);
    Info->RelocSize = Get32(O + PE_OPTIONAL_MIN_SIZE + 8 * PE_DIRECTORY_BASE_RELOC + 4);
  }

  if (Sections == 0 || Sections > PE_MAX_SECTIONS) return Refuse(Error, ErrorSize, "%ld sections", Sections);
  const UINT64 Table = Optional + OptionalSize;
  const UINT64 TableSize = (UINT64)PE_SECTION_HEADER_SIZE * Sections;
  if (!Inside(Table, TableSize, FileSize) || Table + TableSize > Info->SizeOfHeaders)
    return Refuse(Error, ErrorSize, "section table passes the headers");
  Info->SectionTableOffset = (UINT32)Table;
  Info->SectionCount = Sections;

  UINT64 PreviousEnd = Info->SizeOfHeaders;
  BOOLEAN EntryInCode = FALSE;
  for (UINT16 I = 0; I < Sections; ++I) {
    PE_SECTION S;
    PeImageSection(File, Info, I, &S);
    const UINT64 Span = S.VirtualSize > S.RawSize ? S.VirtualSize : S.RawSize;
    if (S.VirtualAddress % Info->SectionAlignment != 0 || S.VirtualAddress < PreviousEnd)
      return Refuse(Error, ErrorSize, "section %ld at 0x%lx is misaligned or overlaps", I, S.VirtualAddress);
    if (!Inside(S.VirtualAddress, Span, Info->SizeOfImage))
      return Refuse(Error, ErrorSize, "section %ld passes the image size", I);
    if (S.RawSize != 0 && !Inside(S.RawOffset, S.RawSize, FileSize))
      return Refuse(Error, ErrorSize, "section %ld raw data passes the end of the file", I);
    if ((S.Characteristics & PE_SECTION_WRITE) && (S.Characteristics & PE_SECTION_EXECUTE))
      return Refuse(Error, ErrorSize, "section %ld is both writable and executable", I);
    if ((S.Characteristics & PE_SECTION_EXECUTE) && Info->EntryPoint >= S.VirtualAddress &&
        Info->EntryPoint < (UINT64)S.VirtualAddress + S.VirtualSize)
      EntryInCode = TRUE;
    PreviousEnd = S.VirtualAddress + Span;
  }
  if (!EntryInCode)
    return Refuse(Error, ErrorSize, "entry point 0x%lx is not inside an executable section", Info->EntryPoint);

  if (Info->RelocSize == 0) {
    // Nothing to relocate is fine only for an image that says so.
    if (!(Characteristics & PE_RELOCS_STRIPPED)) return Refuse(Error, ErrorSize, "image has no base relocations");
    return TRUE;
  }
  if (!Inside(Info->RelocRva, Info->RelocSize, Info->SizeOfImage))
    return Refuse(Error, ErrorSize, "relocation directory passes the image");
  // The directory must lie in the part of its section that the file supplies
  // and a layout copies; past the virtual size a laid-out image holds zeros
  // instead of the blocks.
  BOOLEAN Backed = FALSE;
  for (UINT16 I = 0; I < Sections; ++I) {
    PE_SECTION S;
    PeImageSection(File, Info, I, &S);
    if (Info->RelocRva >= S.VirtualAddress &&
        (UINT64)Info->RelocRva + Info->RelocSize <= (UINT64)S.VirtualAddress + PeSectionLaidOutBytes(&S)) {
      Info->RelocFileOffset = S.RawOffset + (Info->RelocRva - S.VirtualAddress);
      Backed = TRUE;
    }
  }
  if (!Backed) return Refuse(Error, ErrorSize, "relocation directory is not backed by section data");
  return WalkRelocations(File + Info->RelocFileOffset, Info->RelocSize, nullptr, Info->SizeOfImage, 0, nullptr, Error,
                         ErrorSize);
}

BOOLEAN EFIAPI PeImageRelocate(const UINT8 *Relocs, UINT32 RelocSize, UINT8 *Image, UINT32 ImageSize, UINT64 Delta,
                               UINT32 *Fixups, CHAR8 *Error, UINTN ErrorSize) {
  return WalkRelocations(Relocs, RelocSize, Image, ImageSize, Delta, Fixups, Error, ErrorSize);
}
