// Damaged copies of a good image that every loader of the tree must refuse:
// the simulator's (ParsePeImage), the harness ROM's (PlaceImageInPlace) and
// the image check run over the built images (quna-pe-check). Each damage is
// placed by what the good image's headers say, so that it applies to any
// image, and names words the refusal must contain.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "host/loader/pe_image.h"

namespace quna {

// Each damage edits the bytes in place, so every case needs its own copy of the good image.
struct ImageDamage {
  const char *name;
  // The PeInfo must come from the undamaged image: the offsets below are computed from its fields,
  // not read again from the bytes being changed.
  std::function<void(std::vector<uint8_t> &, const PeInfo &)> apply;
  const char *refusal;
};

// The helpers are static so that the captureless lambdas in the table can use them. They index the
// vector without a bounds check, so an offset they are given must lie inside the file.
inline const std::vector<ImageDamage> &ImageDamages() {
  using Bytes = std::vector<uint8_t>;
  static const auto put16 = [](Bytes &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); };
  static const auto put32 = [](Bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
  // The optional header follows the 4-byte signature and the 20-byte file header, hence 24.
  static const auto optional = [](const PeInfo &i) -> size_t { return i.PeHeaderOffset + 24; };
  // In PE32+ the data directories start 112 bytes into the optional header, 8 bytes each, and base
  // relocations are index 5. The RVA comes first, the size 4 bytes later.
  static const auto relocDirectory = [](const PeInfo &i) -> size_t { return i.PeHeaderOffset + 24 + 112 + 8 * 5; };
  static const auto sectionHeader = [](const PeInfo &i, size_t index) { return i.SectionTableOffset + 40 * index; };
  // The section that holds the relocation directory, and the one the entry point lies in.
  static const auto holding = [](const PeInfo &i, uint32_t rva) -> size_t {
    // Testing rva against the start first keeps the unsigned subtraction from wrapping. The end is
    // exclusive: a section at 0x1000 with 0x200 raw bytes holds 0x11FF but not 0x1200.
    for (size_t s = 0; s < i.sections.size(); ++s)
      if (rva >= i.sections[s].VirtualAddress && rva - i.sections[s].VirtualAddress < i.sections[s].RawSize) return s;
    return 0;
  };
  // Many cases miss a limit by a single byte or so, to catch a loader whose comparison is off by
  // one.
  static const std::vector<ImageDamage> damages = {
      {"truncated to the DOS header", [](Bytes &b, const PeInfo &) { b.resize(60); }, "no MZ header"},
      {"PE header offset at the end of the file",
       [](Bytes &b, const PeInfo &) { put32(b, 0x3C, (uint32_t)b.size() - 23); }, "lies outside the file"},
      {"no PE signature", [](Bytes &b, const PeInfo &i) { b[i.PeHeaderOffset + 1] = 'Q'; }, "no PE signature"},
      {"truncated in the optional header", [](Bytes &b, const PeInfo &i) { b.resize(optional(i) + 111); },
       "optional header truncated"},
      {"truncated in the section table", [](Bytes &b, const PeInfo &i) { b.resize(i.SectionTableOffset + 20); },
       "passes the image or the file"},
      {"truncated in the last section",
       [](Bytes &b, const PeInfo &i) { b.resize(i.sections.back().RawOffset + i.sections.back().RawSize - 1); },
       "raw data passes the end of the file"},
      {"machine i386", [](Bytes &b, const PeInfo &i) { put16(b, i.PeHeaderOffset + 4, 0x14C); }, "not x86-64"},
      {"PE32 magic", [](Bytes &b, const PeInfo &i) { put16(b, optional(i), 0x10B); }, "not PE32+"},
      {"Windows console subsystem", [](Bytes &b, const PeInfo &i) { put16(b, optional(i) + 68, 3); },
       "not an EFI subsystem"},
      {"entry point just past its code",
       [](Bytes &b, const PeInfo &i) {
         const PeSection &code = i.sections[holding(i, i.EntryPoint)];
         // This is the first address after the code: a section at 0x1000 with VirtualSize 0x234
         // gives 0x1234.
         put32(b, optional(i) + 16, code.VirtualAddress + code.VirtualSize);
       },
       "not inside an executable section"},
      {"image size one byte short of the last section",
       [](Bytes &b, const PeInfo &i) {
         const PeSection &last = i.sections.back();
         // The larger of the two sizes counts as the section's extent: at 0x3000 with 0x10 virtual
         // and 0x200 raw bytes, the image size becomes 0x31FF.
         put32(b, optional(i) + 56, last.VirtualAddress + std::max(last.VirtualSize, last.RawSize) - 1);
       },
       "passes the image size"},
      {"writable code",
       [](Bytes &b, const PeInfo &i) {
         // The flags are the last 4 bytes of the 40-byte section header. They are read and written
         // back with one bit added, so that the section stays executable.
         const size_t h = sectionHeader(i, holding(i, i.EntryPoint)) + 36;
         uint32_t flags;
         memcpy(&flags, &b[h], 4);
         put32(b, h, flags | PE_SECTION_WRITE);
       },
       "both writable and executable"},
      {"no relocations, not marked as stripped", [](Bytes &b, const PeInfo &i) { put32(b, relocDirectory(i) + 4, 0); },
       "no base relocations"},
      {"relocation directory one byte past the image",
       [](Bytes &b, const PeInfo &i) { put32(b, relocDirectory(i), i.SizeOfImage - i.RelocSize + 1); },
       "relocation directory passes the image"},
      {"relocation section one byte shorter than its directory",
       [](Bytes &b, const PeInfo &i) {
         const PeSection &s = i.sections[holding(i, i.RelocRva)];
         // Only VirtualSize shrinks. A 12-byte directory at the start of its section leaves a
         // section of 11 bytes.
         put32(b, sectionHeader(i, holding(i, i.RelocRva)) + 8, i.RelocRva - s.VirtualAddress + i.RelocSize - 1);
       },
       "not backed by section data"},
      {"relocation block of size 6", [](Bytes &b, const PeInfo &i) { put32(b, i.RelocFileOffset + 4, 6); }, "has size"},
      {"relocation block two bytes longer than the directory",
       [](Bytes &b, const PeInfo &i) { put32(b, i.RelocFileOffset + 4, i.RelocSize + 2); }, "has size"},
      {"relocation type 3",
       [](Bytes &b, const PeInfo &i) {
         // The first entry follows the block's 8-byte header. Its top 4 bits are the type and the
         // low 12 the offset in the page, so 0xA008 becomes 0x3008.
         uint16_t entry;
         memcpy(&entry, &b[i.RelocFileOffset + 8], 2);
         put16(b, i.RelocFileOffset + 8, (uint16_t)(0x3000 | (entry & 0xFFF)));
       },
       "relocation type 3 is not supported"},
      {"relocation target ending one byte past the image",
       [](Bytes &b, const PeInfo &i) {
         put32(b, i.RelocFileOffset, i.SizeOfImage - 8 - 1);  // the block's page
         // Type 10 at offset 2 patches 8 bytes from SizeOfImage - 7. For an image of 0x4000 bytes
         // that is page 0x3FF7 and target 0x3FF9, ending at 0x4001.
         put16(b, i.RelocFileOffset + 8, 0xA002);
       },
       "relocation target 0x"},
  };
  return damages;
}

}  // namespace quna
