// PE32+ images as firmware loads them: the headers and section table checked
// against the file and each other, and the base relocation walk with every
// block and fix-up target checked before it is used. Used by every loader of
// the tree (the simulator's, the harness ROM's) and by the image check, so
// that each bound is written once. Nothing here allocates or writes outside
// the caller's buffers; a refusal is a message in the caller's text buffer.
#pragma once

#include "support/uefi/base.h"

#define PE_MACHINE_X64 0x8664
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define PE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

#define PE_SECTION_CODE 0x00000020u
#define PE_SECTION_EXECUTE 0x20000000u
#define PE_SECTION_READ 0x40000000u
#define PE_SECTION_WRITE 0x80000000u

#define PE_MAX_IMAGE_SIZE (64u << 20)
#define PE_MAX_SECTIONS 96
#define PE_SECTION_HEADER_SIZE 40

// Characters a refusal's message may need, terminator included.
#define PE_ERROR_TEXT_SIZE 160

// What the headers say, after every check passed. Offsets are into the file.
struct PE_IMAGE_INFO {
  UINT16 Machine;
  UINT16 Subsystem;
  UINT64 ImageBase;
  UINT32 EntryPoint;  // relative to the image base
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT32 PeHeaderOffset;  // the "PE\0\0" signature
  UINT32 SectionTableOffset;
  UINT16 SectionCount;
  UINT32 RelocRva;
  UINT32 RelocSize;        // 0: the image has no relocations (and says so)
  UINT32 RelocFileOffset;  // where the relocation directory's bytes lie
};

struct PE_SECTION {
  CHAR8 Name[9];  // terminated
  UINT32 VirtualAddress;
  UINT32 VirtualSize;
  UINT32 RawOffset;
  UINT32 RawSize;
  UINT32 Characteristics;
};

// Checks the file image File (FileSize bytes) and fills Info. FALSE with the
// reason in Error (ErrorSize characters, at most PE_ERROR_TEXT_SIZE needed)
// for anything malformed: a header outside the file, a machine other than
// x86-64, a format other than PE32+, a subsystem other than EFI's, bad
// alignments, an image above PE_MAX_IMAGE_SIZE, sections that overlap, pass
// the image or the file or are writable and executable, an entry point outside
// the code, a relocation directory outside its section's data or any bad
// block or target in it, and an image without relocations that does not say
// it has none.
BOOLEAN EFIAPI PeImageParse(const UINT8 *File, UINT64 FileSize, PE_IMAGE_INFO *Info, CHAR8 *Error, UINTN ErrorSize);

// Section Index (below Info->SectionCount) of a file PeImageParse accepted.
VOID EFIAPI PeImageSection(const UINT8 *File, const PE_IMAGE_INFO *Info, UINT16 Index, PE_SECTION *Section);

// How many of a section's file bytes a layout copies: its raw data, cut to
// its virtual size when it has one.
UINT32 EFIAPI PeSectionLaidOutBytes(const PE_SECTION *Section);

// Applies the base relocations of Relocs (RelocSize bytes) to the laid-out
// image at Image (ImageSize bytes): Delta is added to every DIR64 target.
// Every block and target is checked first; FALSE with the reason at the first
// bad one, with the targets before it already patched. When Relocs lies in
// the image itself (an image run where its file was read), a target that
// would patch the directory is refused, since the walk would read it changed.
// Fixups (may be null) receives the number of targets patched.
BOOLEAN EFIAPI PeImageRelocate(const UINT8 *Relocs, UINT32 RelocSize, UINT8 *Image, UINT32 ImageSize, UINT64 Delta,
                               UINT32 *Fixups, CHAR8 *Error, UINTN ErrorSize);
