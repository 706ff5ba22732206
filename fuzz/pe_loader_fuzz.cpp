// The PE32+ parser and both layouts over any file: whatever the headers
// claim, the parser never reads past the file, a parsed image lays out inside
// its size, and an image run in place (as the harness ROM runs one) is
// relocated inside its slot.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "harness/in_place.h"
#include "host/loader/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  constexpr uint32_t kSlot = 1u << 20;  // keep the layouts small
  if (Size > kSlot) return 0;
  // The slot first: PlaceImageInPlace parses on its own.
  std::vector<uint8_t> slot(kSlot + 4096, 0xAF);
  uint8_t *base = slot.data() + (4096 - reinterpret_cast<uintptr_t>(slot.data()) % 4096) % 4096;
  memcpy(base, Data, Size);
  PE_IMAGE_INFO placed;
  UINT32 fixups = 0;
  char text[PE_ERROR_TEXT_SIZE];
  PlaceImageInPlace(base, (UINT32)Size, kSlot, &placed, &fixups, text, sizeof text);

  quna::PeInfo info;
  std::string error;
  if (!quna::ParsePeImage(Data, Size, &info, &error)) return 0;
  if (info.SizeOfImage > kSlot) return 0;
  std::vector<uint8_t> memory(info.SizeOfImage, 0);
  quna::LayOutPeImage(Data, Size, info, memory.data(), 0x7F0000000000ull, &error);
  return 0;
}
