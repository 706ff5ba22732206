// The loader tests' image, written byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/loader/pe_image.h"

namespace quna {
namespace test_image {

// A minimal image as lld-link lays one out: headers, .text at 0x1000 whose
// entry returns the pointer stored at the start of .data, .data at 0x2000
// holding an absolute address (ImageBase + 0x2008), .reloc at 0x3000 with
// one DIR64 entry for it.
constexpr uint64_t kImageBase = 0x140000000;
constexpr uint32_t kPe = 0x80, kOpt = kPe + 24, kSections = kOpt + 240;

inline void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
inline void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
inline void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

inline void PutSection(std::vector<uint8_t> &b, int index, const char *name, uint32_t va, uint32_t size, uint32_t raw,
                       uint32_t flags) {
  const size_t h = kSections + 40 * index;
  memcpy(&b[h], name, strlen(name));
  Put32(b, h + 8, size);
  Put32(b, h + 12, va);
  Put32(b, h + 16, 0x200);
  Put32(b, h + 20, raw);
  Put32(b, h + 36, flags);
}

// in_place: linked to run where its file is read (the file alignment the
// section alignment, each section's file bytes at its address), as the PEI
// images are; the file then ends with .reloc's data at 0x3200.
inline std::vector<uint8_t> MinimalImage(bool in_place = false) {
  const uint32_t text = in_place ? 0x1000 : 0x200, data = in_place ? 0x2000 : 0x400, reloc = in_place ? 0x3000 : 0x600;
  std::vector<uint8_t> b(reloc + 0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPe);
  memcpy(&b[kPe], "PE\0\0", 4);
  Put16(b, kPe + 4, PE_MACHINE_X64);
  Put16(b, kPe + 6, 3);
  Put16(b, kPe + 20, 240);
  Put16(b, kPe + 22, 0x22);
  Put16(b, kOpt, 0x20B);
  Put32(b, kOpt + 16, 0x1000);  // entry
  Put64(b, kOpt + 24, kImageBase);
  Put32(b, kOpt + 32, 0x1000);
  Put32(b, kOpt + 36, in_place ? 0x1000 : 0x200);
  Put32(b, kOpt + 56, 0x4000);
  Put32(b, kOpt + 60, 0x200);
  Put16(b, kOpt + 68, PE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  Put32(b, kOpt + 108, 16);
  Put32(b, kOpt + 112 + 8 * 5, 0x3000);  // base relocation directory
  Put32(b, kOpt + 112 + 8 * 5 + 4, 12);
  PutSection(b, 0, ".text", 0x1000, 8, text, PE_SECTION_CODE | PE_SECTION_EXECUTE | PE_SECTION_READ);
  PutSection(b, 1, ".data", 0x2000, 16, data, PE_SECTION_READ | PE_SECTION_WRITE);
  PutSection(b, 2, ".reloc", 0x3000, 12, reloc, PE_SECTION_READ);
  const uint8_t code[] = {0x48, 0x8B, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0xC3};  // mov rax,[rip+0xff9]; ret
  memcpy(&b[text], code, sizeof code);
  Put64(b, data, kImageBase + 0x2008);
  Put32(b, reloc, 0x2000);
  Put32(b, reloc + 4, 12);
  Put16(b, reloc + 8, 0xA000);   // DIR64 at offset 0
  Put16(b, reloc + 10, 0x0000);  // padding
  return b;
}

}  // namespace test_image
}  // namespace quna
