// Memory primitives. In the image build these also back memcpy, memmove,
// memset and memcmp (crt_native.cpp), so the compiler must never turn their
// loops back into calls of those functions: the no_builtin attribute forbids
// it, and the image build's disassembly shows no call in them.
//
// Eight-byte steps go through __builtin_memcpy of a 64-bit word, which
// compiles to one unaligned load or store and is seen by the sanitizers as an
// ordinary access; string instructions are used only in the image build.
#include "support/strings/strings.h"

#if defined(__clang__)
#define NO_MEMORY_BUILTINS __attribute__((no_builtin("memcpy", "memmove", "memset", "memcmp")))
#else
#define NO_MEMORY_BUILTINS
#endif

static inline UINT64 Load64(const UINT8 *At) {
  UINT64 Word;
  __builtin_memcpy(&Word, At, sizeof(Word));
  return Word;
}

static inline VOID Store64(UINT8 *At, UINT64 Word) { __builtin_memcpy(At, &Word, sizeof(Word)); }

NO_MEMORY_BUILTINS VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (Size == 0 || To == From) return Destination;
  const uintptr_t ToAt = reinterpret_cast<uintptr_t>(To);
  const uintptr_t FromAt = reinterpret_cast<uintptr_t>(From);
  if (FromAt >= ToAt || FromAt + Size - 1 < ToAt) {
    // Forward. When the source lies above an overlapping destination, every
    // block is loaded before any store reaches its bytes, so the result is
    // that of a byte-by-byte forward copy.
#if QUNA_IMAGE_BUILD
    __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Size) : : "memory");
#else
    UINTN Index = 0;
    for (; Size - Index >= 8; Index += 8) Store64(To + Index, Load64(From + Index));
    for (; Index < Size; ++Index) To[Index] = From[Index];
#endif
  } else {
    // Backward: the destination starts inside the source. Blocks from the
    // end are loaded before any store can reach them, as in a byte-by-byte
    // backward copy; the head that remains goes byte by byte.
    UINTN Left = Size;
    for (; Left >= 8; Left -= 8) Store64(To + Left - 8, Load64(From + Left - 8));
    for (; Left > 0; --Left) To[Left - 1] = From[Left - 1];
  }
  return Destination;
}

NO_MEMORY_BUILTINS VOID *FillBytes(VOID *Buffer, UINTN Size, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
#if QUNA_IMAGE_BUILD
  __asm__ volatile("rep stosb" : "+D"(To), "+c"(Size) : "a"(Value) : "memory");
#else
  const UINT64 Word = 0x0101010101010101ULL * Value;
  UINTN Index = 0;
  for (; Size - Index >= 8; Index += 8) Store64(To + Index, Word);
  for (; Index < Size; ++Index) To[Index] = Value;
#endif
  return Buffer;
}

VOID *ClearBytes(VOID *Buffer, UINTN Size) { return FillBytes(Buffer, Size, 0); }

NO_MEMORY_BUILTINS VOID *FillWords16(VOID *Buffer, UINTN Count, UINT16 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  const UINT64 Word = 0x0001000100010001ULL * Value;
  UINTN Index = 0;
  for (; Count - Index >= 4; Index += 4) Store64(To + Index * 2, Word);
  for (; Index < Count; ++Index) __builtin_memcpy(To + Index * 2, &Value, sizeof(Value));
  return Buffer;
}

NO_MEMORY_BUILTINS INTN CompareBytes(const VOID *A, const VOID *B, UINTN Size) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  if (Size == 0 || Left == Right) return 0;
  UINTN Index = 0;
  for (; Size - Index >= 8; Index += 8) {
    const UINT64 Difference = Load64(Left + Index) ^ Load64(Right + Index);
    if (Difference != 0) {
      // Little-endian: the lowest set bit lies in the first differing byte.
      Index += static_cast<UINTN>(__builtin_ctzll(Difference)) / 8;
      return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
    }
  }
  for (; Index < Size; ++Index)
    if (Left[Index] != Right[Index]) return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
  return 0;
}
