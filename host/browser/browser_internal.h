// What the form browser's files share: the number helpers of its questions.
#pragma once

#include <stdint.h>

#include "support/uefi/hii.h"

namespace quna::browser_detail {

// The IFR value type of a number of Width bytes.
inline UINT8 NumberType(uint16_t Width) {
  switch (Width) {
    case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

// A signed number of Width bytes as 64 bits.
inline int64_t SignExtend(uint64_t V, uint16_t Width) {
  if (Width >= 8) return (int64_t)V;
  const int shift = 64 - 8 * Width;
  return (int64_t)(V << shift) >> shift;
}

}  // namespace quna::browser_detail
