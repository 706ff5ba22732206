// String and memory primitives shared by every module: UCS-2 length, checked
// copy and append, search and span comparison; bounded comparison of 8-bit
// strings; copy, fill, clear and comparison of memory.
//
// They use no firmware service, keep no state and allocate nothing. Sizes of
// string operations are counted in characters with the terminator included;
// sizes of memory operations in bytes.
#pragma once

#include "support/uefi/base.h"

// Bound of every checked string operation and of the print engine's formats
// and buffers, in characters.
#define WIDE_STRING_MAX 1000000

// Number of characters before the terminator, looking at no more than
// Maximum characters (Maximum when none of them is the terminator). A null
// string or a Maximum of 0 gives 0.
UINTN WideLengthBounded(const CHAR16 *String, UINTN Maximum);

// Number of characters before the terminator; String must not be null.
UINTN WideLength(const CHAR16 *String);

// Copies Source with its terminator into Destination, which holds
// DestinationSize characters. EFI_INVALID_PARAMETER for a size of 0 or above
// WIDE_STRING_MAX or a null pointer, EFI_BUFFER_TOO_SMALL when the source and
// its terminator do not fit, EFI_ACCESS_DENIED when the source overlaps the
// destination buffer; checked in that order, and nothing is written on failure.
EFI_STATUS WideCopyChecked(CHAR16 *Destination, UINTN DestinationSize, const CHAR16 *Source);

// Appends Source with its terminator to the string in Destination (a buffer of
// DestinationSize characters). The failures of WideCopyChecked, and
// EFI_BAD_BUFFER_SIZE (after the null checks) when Destination holds no
// terminator within its size. Nothing is written on failure.
EFI_STATUS WideAppendChecked(CHAR16 *Destination, UINTN DestinationSize, const CHAR16 *Source);

// First occurrence of Pattern in String, String itself for an empty pattern,
// or null.
const CHAR16 *WideFind(const CHAR16 *String, const CHAR16 *Pattern);
inline CHAR16 *WideFind(CHAR16 *String, const CHAR16 *Pattern) {
  return const_cast<CHAR16 *>(WideFind(static_cast<const CHAR16 *>(String), Pattern));
}

// True when both strings hold Start and, after it, End, and the two spans
// from the start of Start up to the start of End are equal (same length, same
// characters).
BOOLEAN WideSpanEqual(const CHAR16 *A, const CHAR16 *B, const CHAR16 *Start, const CHAR16 *End);

// Compares at most Maximum characters of two 8-bit strings: 0 when equal,
// else the difference of the pair at which the comparison stopped, each
// character taken as a signed 8-bit value.
INTN NarrowCompareBounded(const CHAR8 *A, const CHAR8 *B, UINTN Maximum);

// Copies Size bytes, correct for overlapping regions; returns Destination.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Size);

// Sets Size bytes to 0; returns Buffer.
VOID *ClearBytes(VOID *Buffer, UINTN Size);

// Sets Size bytes to Value; returns Buffer.
VOID *FillBytes(VOID *Buffer, UINTN Size, UINT8 Value);

// Sets Count consecutive 16-bit words (Buffer need not be aligned) to Value;
// returns Buffer.
VOID *FillWords16(VOID *Buffer, UINTN Count, UINT16 Value);

// 0 when the first Size bytes are equal, else the difference (A minus B) of
// the first differing pair of bytes taken as unsigned values. Reads nothing
// when Size is 0 or A equals B.
INTN CompareBytes(const VOID *A, const VOID *B, UINTN Size);
