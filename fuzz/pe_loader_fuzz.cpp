// The PE32+ parser and layout over any file: whatever the headers claim, the
// parser never reads past the file and a parsed image lays out inside its size.
#include <stdint.h>

#include <vector>

#include "host/loader/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  quna::PeInfo info;
  std::string error;
  if (!quna::ParsePeImage(Data, Size, &info, &error)) return 0;
  if (info.SizeOfImage > (1u << 22)) return 0;  // keep the layout small
  std::vector<uint8_t> memory(info.SizeOfImage, 0);
  quna::LayOutPeImage(Data, Size, info, memory.data(), 0x7F0000000000ull, &error);
  return 0;
}
