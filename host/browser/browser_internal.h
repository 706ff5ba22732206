// What the form browser's files share: the number helpers of its questions.
#pragma once

#include <stdint.h>

#include "support/uefi/hii.h"

namespace quna::browser_detail {

// The IFR value type of a number of `width` bytes.
inline UINT8 NumberType(uint16_t width) {
  switch (width) {
    case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

// A signed number of `width` bytes as 64 bits.
inline int64_t SignExtend(uint64_t v, uint16_t width) {
  if (width >= 8) return (int64_t)v;
  const int shift = 64 - 8 * width;
  return (int64_t)(v << shift) >> shift;
}

}  // namespace quna::browser_detail
