// The print engine over any format, in all four width combinations. Every
// argument slot points at one readable, terminated buffer, so that string,
// GUID and time directives read valid memory while the format is arbitrary.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "support/print/print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 2) return 0;
  const UINTN mode = (Data[0] & 1 ? OUTPUT_WIDE : 0) | (Data[0] & 2 ? FORMAT_WIDE : 0);
  const UINTN outSize = 1 + Data[1] % 64;
  const UINTN slotCount = Data[1] % 9;
  Data += 2, Size -= 2;

  // The format, terminated in its own width.
  uint8_t format[1026] = {};
  const size_t n = Size < 1024 ? Size : 1024;
  memcpy(format, Data, n);

  static CHAR16 text[40];
  for (int i = 0; i < 39; ++i) text[i] = (CHAR16)('a' + i % 26);
  UINT64 slots[8];
  for (UINT64 &s : slots) s = reinterpret_cast<UINTN>(text);

  CHAR16 out[65 + 1];
  out[outSize] = 0x5A5A;  // sentinel just past the buffer
  FormatCore(out, outSize, mode, format, slots, slotCount);
  if (out[outSize] != 0x5A5A) __builtin_trap();
  return 0;
}
