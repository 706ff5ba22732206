// Memory primitives. In the image build these also back memcpy, memmove,
// memset and memcmp (crt_native.cpp), so the compiler must never turn their
// loops back into calls of those functions: the no_builtin attribute forbids
// it, and the image build's disassembly shows no call in them. g++ (the host
// build) has no such attribute; there the build switches the loop-pattern
// pass off for this file, so that a benchmark of ours measures our loops and
// not the C library's.
//
// Wide steps go through __builtin_memcpy of a 64-bit word or of a 16-byte
// block of two such words (SSE2, which every x86-64 processor has), which
// compile to one unaligned load or store each and are seen by the sanitizers
// as ordinary accesses; string instructions are used only in the image build.
//
// Every copy gives the result of a copy byte by byte in the direction that
// the overlap asks for, which is what any correct move gives: each piece is
// loaded before a store can reach its bytes. Nothing outside the regions is
// ever read or written, and a size of 0 reads nothing.
#include "support/strings/strings.h"

#if defined(__clang__)
#define NO_MEMORY_BUILTINS __attribute__((no_builtin("memcpy", "memmove", "memset", "memcmp")))
#else
#define NO_MEMORY_BUILTINS
#endif

#if QUNA_IMAGE_BUILD
// From this size on, forward copies and fills use the string instructions,
// whose start-up cost the wide loops beat below it.
constexpr UINTN STRING_INSTRUCTIONS_FROM = 2048;
#endif

typedef UINT64 Block __attribute__((vector_size(16)));

static inline UINT64 Load64(const UINT8 *At) {
  UINT64 Word;
  __builtin_memcpy(&Word, At, sizeof(Word));
  return Word;
}

static inline VOID Store64(UINT8 *At, UINT64 Word) { __builtin_memcpy(At, &Word, sizeof(Word)); }

static inline Block LoadBlock(const UINT8 *At) {
  Block Value;
  __builtin_memcpy(&Value, At, sizeof(Value));
  return Value;
}

static inline VOID StoreBlock(UINT8 *At, Block Value) { __builtin_memcpy(At, &Value, sizeof(Value)); }

// Offset of the first 16-byte aligned address after At (1 to 16).
static inline UINTN ToNextBlock(const UINT8 *At) { return 16 - (reinterpret_cast<uintptr_t>(At) & 15); }

// 1 to 64 bytes, in either direction: a head and a tail piece that may
// overlap each other, both loaded before either is stored.
static inline VOID CopyShort(UINT8 *To, const UINT8 *From, UINTN Size) {
  if (Size > 32) {
    const Block Head0 = LoadBlock(From), Head1 = LoadBlock(From + 16);
    const Block Tail0 = LoadBlock(From + Size - 32), Tail1 = LoadBlock(From + Size - 16);
    StoreBlock(To, Head0);
    StoreBlock(To + 16, Head1);
    StoreBlock(To + Size - 32, Tail0);
    StoreBlock(To + Size - 16, Tail1);
  } else if (Size > 16) {
    const Block Head = LoadBlock(From), Tail = LoadBlock(From + Size - 16);
    StoreBlock(To, Head);
    StoreBlock(To + Size - 16, Tail);
  } else if (Size >= 8) {
    const UINT64 Head = Load64(From), Tail = Load64(From + Size - 8);
    Store64(To, Head);
    Store64(To + Size - 8, Tail);
  } else if (Size >= 4) {
    UINT32 Head, Tail;
    __builtin_memcpy(&Head, From, 4);
    __builtin_memcpy(&Tail, From + Size - 4, 4);
    __builtin_memcpy(To, &Head, 4);
    __builtin_memcpy(To + Size - 4, &Tail, 4);
  } else if (Size >= 2) {
    UINT16 Head, Tail;
    __builtin_memcpy(&Head, From, 2);
    __builtin_memcpy(&Tail, From + Size - 2, 2);
    __builtin_memcpy(To, &Head, 2);
    __builtin_memcpy(To + Size - 2, &Tail, 2);
  } else {
    To[0] = From[0];
  }
}

// More than 64 bytes, the source above the destination or apart from it. The
// first 16 and the last 64 bytes are loaded before anything is stored and
// stored last; the loop between them stores aligned 16-byte blocks. Each
// round loads its 64 bytes before storing them, and its stores lie below
// every byte that a later round loads.
static inline VOID CopyForward(UINT8 *To, const UINT8 *From, UINTN Size) {
  const Block Head = LoadBlock(From);
  const Block Tail0 = LoadBlock(From + Size - 64), Tail1 = LoadBlock(From + Size - 48);
  const Block Tail2 = LoadBlock(From + Size - 32), Tail3 = LoadBlock(From + Size - 16);
  UINTN At = ToNextBlock(To);
  for (; Size - At > 64; At += 64) {
    const Block B0 = LoadBlock(From + At), B1 = LoadBlock(From + At + 16);
    const Block B2 = LoadBlock(From + At + 32), B3 = LoadBlock(From + At + 48);
    StoreBlock(To + At, B0);
    StoreBlock(To + At + 16, B1);
    StoreBlock(To + At + 32, B2);
    StoreBlock(To + At + 48, B3);
  }
  // At this point: bytes up to At are copied, and At is at least Size - 64.
  StoreBlock(To + Size - 64, Tail0);
  StoreBlock(To + Size - 48, Tail1);
  StoreBlock(To + Size - 32, Tail2);
  StoreBlock(To + Size - 16, Tail3);
  StoreBlock(To, Head);
}

// More than 64 bytes, the destination inside the source: the mirror image of
// CopyForward, from the end down, in rounds of 128 bytes (a few percent
// faster than 64 here: the loop is bound by its 16-byte loads and stores) and
// one of 64. The rounds start at an aligned end of the source, not of the
// destination: from 64 KiB on that is 10% faster here, and the same in L1.
static inline VOID CopyBackward(UINT8 *To, const UINT8 *From, UINTN Size) {
  const Block Head0 = LoadBlock(From), Head1 = LoadBlock(From + 16);
  const Block Head2 = LoadBlock(From + 32), Head3 = LoadBlock(From + 48);
  const Block Tail = LoadBlock(From + Size - 16);
  UINTN End = Size - (reinterpret_cast<uintptr_t>(From + Size) & 15);
  for (; End > 128; End -= 128) {
    const UINT8 *Source = From + End - 128;
    UINT8 *Target = To + End - 128;
    const Block B0 = LoadBlock(Source), B1 = LoadBlock(Source + 16);
    const Block B2 = LoadBlock(Source + 32), B3 = LoadBlock(Source + 48);
    const Block B4 = LoadBlock(Source + 64), B5 = LoadBlock(Source + 80);
    const Block B6 = LoadBlock(Source + 96), B7 = LoadBlock(Source + 112);
    StoreBlock(Target + 112, B7);
    StoreBlock(Target + 96, B6);
    StoreBlock(Target + 80, B5);
    StoreBlock(Target + 64, B4);
    StoreBlock(Target + 48, B3);
    StoreBlock(Target + 32, B2);
    StoreBlock(Target + 16, B1);
    StoreBlock(Target, B0);
  }
  if (End > 64) {
    const Block B0 = LoadBlock(From + End - 64), B1 = LoadBlock(From + End - 48);
    const Block B2 = LoadBlock(From + End - 32), B3 = LoadBlock(From + End - 16);
    StoreBlock(To + End - 16, B3);
    StoreBlock(To + End - 32, B2);
    StoreBlock(To + End - 48, B1);
    StoreBlock(To + End - 64, B0);
    End -= 64;
  }
  // At this point: bytes from End on are copied, and End is at most 64.
  StoreBlock(To + Size - 16, Tail);
  StoreBlock(To + 48, Head3);
  StoreBlock(To + 32, Head2);
  StoreBlock(To + 16, Head1);
  StoreBlock(To, Head0);
}

NO_MEMORY_BUILTINS VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Size) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (Size == 0 || To == From) return Destination;
  if (Size <= 64) {
    CopyShort(To, From, Size);
    return Destination;
  }
  const uintptr_t ToAt = reinterpret_cast<uintptr_t>(To);
  const uintptr_t FromAt = reinterpret_cast<uintptr_t>(From);
  if (FromAt >= ToAt || FromAt + Size - 1 < ToAt) {
#if QUNA_IMAGE_BUILD
    // Forward, byte by byte in effect: when the source lies above an
    // overlapping destination, every byte is read before it is overwritten.
    if (Size >= STRING_INSTRUCTIONS_FROM) {
      __asm__ volatile("rep movsb" : "+D"(To), "+S"(From), "+c"(Size) : : "memory");
      return Destination;
    }
#endif
    CopyForward(To, From, Size);
  } else {
    CopyBackward(To, From, Size);
  }
  return Destination;
}

NO_MEMORY_BUILTINS VOID *FillBytes(VOID *Buffer, UINTN Size, UINT8 Value) {
  UINT8 *To = static_cast<UINT8 *>(Buffer);
  const UINT64 Word = 0x0101010101010101ULL * Value;
  const Block Pattern = {Word, Word};
  if (Size > 64) {
#if QUNA_IMAGE_BUILD
    if (Size >= STRING_INSTRUCTIONS_FROM) {
      __asm__ volatile("rep stosb" : "+D"(To), "+c"(Size) : "a"(Value) : "memory");
      return Buffer;
    }
#endif
    // An unaligned head, aligned 64-byte rounds, and an unaligned tail of 64
    // bytes that may overlap the last round.
    StoreBlock(To, Pattern);
    for (UINTN At = ToNextBlock(To); Size - At > 64; At += 64) {
      StoreBlock(To + At, Pattern);
      StoreBlock(To + At + 16, Pattern);
      StoreBlock(To + At + 32, Pattern);
      StoreBlock(To + At + 48, Pattern);
    }
    StoreBlock(To + Size - 64, Pattern);
    StoreBlock(To + Size - 48, Pattern);
    StoreBlock(To + Size - 32, Pattern);
    StoreBlock(To + Size - 16, Pattern);
  } else if (Size > 32) {
    StoreBlock(To, Pattern);
    StoreBlock(To + 16, Pattern);
    StoreBlock(To + Size - 32, Pattern);
    StoreBlock(To + Size - 16, Pattern);
  } else if (Size > 16) {
    StoreBlock(To, Pattern);
    StoreBlock(To + Size - 16, Pattern);
  } else if (Size >= 8) {
    Store64(To, Word);
    Store64(To + Size - 8, Word);
  } else {
    for (UINTN Index = 0; Index < Size; ++Index) To[Index] = Value;
  }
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

typedef char Bytes __attribute__((vector_size(16)));

// Bit i set where byte i of the two 16-byte blocks is equal (SSE2 pcmpeqb
// and pmovmskb: the mask stays in a general register, with no move of the
// whole vector out of the vector unit).
static inline UINT32 EqualMask(Bytes Left, Bytes Right) {
  return static_cast<UINT32>(__builtin_ia32_pmovmskb128(reinterpret_cast<Bytes>(Left == Right)));
}

static inline Bytes LoadBytes(const UINT8 *At) {
  Bytes Value;
  __builtin_memcpy(&Value, At, sizeof(Value));
  return Value;
}

constexpr UINT32 ALL_EQUAL = 0xFFFF;

// The exclusive or of the 8-byte words at Index, kept in a general register:
// clang would otherwise turn the words of a round back into vector loads.
static inline UINT64 WordDifference(const UINT8 *Left, const UINT8 *Right, UINTN Index) {
  UINT64 Difference = Load64(Left + Index) ^ Load64(Right + Index);
  __asm__("" : "+r"(Difference));
  return Difference;
}

static inline INTN ByteDifference(const UINT8 *Left, const UINT8 *Right, UINTN Index) {
  return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
}

NO_MEMORY_BUILTINS INTN CompareBytes(const VOID *A, const VOID *B, UINTN Size) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  if (Size == 0 || Left == Right) return 0;
  UINTN Index = 0;
  if (Size >= 16) {
    // The comparison is bound by its 16-byte vector loads, of which the
    // processor runs fewer per cycle than loads in all: rounds that compare
    // a quarter of their bytes as 8-byte words on the general registers get
    // more of them done (here 0.53 of memcmp in L1 instead of 0.50, 0.68
    // instead of 0.65 at 64 KiB).
    for (; Size - Index >= 128; Index += 128) {
      const Bytes Equal = (LoadBytes(Left + Index) == LoadBytes(Right + Index)) &
                          (LoadBytes(Left + Index + 16) == LoadBytes(Right + Index + 16)) &
                          (LoadBytes(Left + Index + 32) == LoadBytes(Right + Index + 32)) &
                          (LoadBytes(Left + Index + 48) == LoadBytes(Right + Index + 48)) &
                          (LoadBytes(Left + Index + 64) == LoadBytes(Right + Index + 64)) &
                          (LoadBytes(Left + Index + 80) == LoadBytes(Right + Index + 80));
      const UINT64 Words = WordDifference(Left, Right, Index + 96) | WordDifference(Left, Right, Index + 104) |
                           WordDifference(Left, Right, Index + 112) | WordDifference(Left, Right, Index + 120);
      // A difference lies in these 128 bytes: the rounds below find it.
      if ((static_cast<UINT32>(__builtin_ia32_pmovmskb128(Equal)) != ALL_EQUAL) | (Words != 0)) break;
    }
    // Equal 64-byte blocks are passed over with one mask for all four
    // 16-byte blocks; the first difference, if any, then lies within the
    // next 64 bytes, where the 16-byte steps find it.
    for (; Size - Index >= 64; Index += 64) {
      const Bytes Equal = (LoadBytes(Left + Index) == LoadBytes(Right + Index)) &
                          (LoadBytes(Left + Index + 16) == LoadBytes(Right + Index + 16)) &
                          (LoadBytes(Left + Index + 32) == LoadBytes(Right + Index + 32)) &
                          (LoadBytes(Left + Index + 48) == LoadBytes(Right + Index + 48));
      if (static_cast<UINT32>(__builtin_ia32_pmovmskb128(Equal)) != ALL_EQUAL) break;
    }
    for (; Size - Index >= 16; Index += 16) {
      const UINT32 Mask = EqualMask(LoadBytes(Left + Index), LoadBytes(Right + Index));
      if (Mask != ALL_EQUAL) return ByteDifference(Left, Right, Index + __builtin_ctz(~Mask));
    }
    if (Index == Size) return 0;
    // The last 16 bytes, overlapping bytes already found equal: the first
    // difference in them is the first one of the whole range.
    const UINTN Last = Size - 16;
    const UINT32 Mask = EqualMask(LoadBytes(Left + Last), LoadBytes(Right + Last));
    return Mask == ALL_EQUAL ? 0 : ByteDifference(Left, Right, Last + __builtin_ctz(~Mask));
  }
  if (Size >= 8) {
    // 8 to 15 bytes: the first and the last eight, which may overlap.
    UINT64 Difference = Load64(Left) ^ Load64(Right);
    if (Difference == 0) {
      Index = Size - 8;
      Difference = Load64(Left + Index) ^ Load64(Right + Index);
      if (Difference == 0) return 0;
    }
    // Little-endian: the lowest set bit lies in the first differing byte.
    return ByteDifference(Left, Right, Index + static_cast<UINTN>(__builtin_ctzll(Difference)) / 8);
  }
  for (; Index < Size; ++Index)
    if (Left[Index] != Right[Index]) return ByteDifference(Left, Right, Index);
  return 0;
}
