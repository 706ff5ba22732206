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

// Moves one 16-byte block, its load right before its store.
static inline VOID MoveBlock(UINT8 *To, const UINT8 *From) { StoreBlock(To, LoadBlock(From)); }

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
// stored last; the loop between them stores aligned 16-byte blocks in
// ascending order, each right after its load (faster here than a round's
// loads all before its stores): a store reaches only source bytes below the
// end of its own block, which are loaded already.
static inline VOID CopyForward(UINT8 *To, const UINT8 *From, UINTN Size) {
  const Block Head = LoadBlock(From);
  const Block Tail0 = LoadBlock(From + Size - 64), Tail1 = LoadBlock(From + Size - 48);
  const Block Tail2 = LoadBlock(From + Size - 32), Tail3 = LoadBlock(From + Size - 16);
  UINTN At = ToNextBlock(To);
  for (; Size - At > 64; At += 64) {
    MoveBlock(To + At, From + At);
    MoveBlock(To + At + 16, From + At + 16);
    MoveBlock(To + At + 32, From + At + 32);
    MoveBlock(To + At + 48, From + At + 48);
  }
  // At this point: bytes up to At are copied, and At is at least Size - 64.
  StoreBlock(To + Size - 64, Tail0);
  StoreBlock(To + Size - 48, Tail1);
  StoreBlock(To + Size - 32, Tail2);
  StoreBlock(To + Size - 16, Tail3);
  StoreBlock(To, Head);
}

// Up to this size a backward copy aligns its stores, above it its loads: a
// load that spans two cache lines costs little while the lines are in L1
// (48 KiB here), more once they come from L2.
constexpr UINTN BACKWARD_STORES_ALIGNED_TO = 32768;

// More than 64 bytes, the destination inside the source: from the end down,
// in rounds of 128 bytes and one of 64, starting at an aligned end of the
// destination or of the source. Each block is stored right after it is
// loaded, the blocks in descending order: a store reaches only source bytes
// above its own block's start, which are loaded already, and the first 64
// and the last 16 bytes are loaded before anything is stored and stored
// last. Here a load right before each store copies up to a sixth faster than
// a round's loads all before its stores.
static inline VOID CopyBackward(UINT8 *To, const UINT8 *From, UINTN Size) {
  const Block Head0 = LoadBlock(From), Head1 = LoadBlock(From + 16);
  const Block Head2 = LoadBlock(From + 32), Head3 = LoadBlock(From + 48);
  const Block Tail = LoadBlock(From + Size - 16);
  const UINT8 *Aligned = Size <= BACKWARD_STORES_ALIGNED_TO ? To : From;
  UINTN End = Size - (reinterpret_cast<uintptr_t>(Aligned + Size) & 15);
  for (; End > 128; End -= 128) {
    const UINT8 *Source = From + End - 128;
    UINT8 *Target = To + End - 128;
    MoveBlock(Target + 112, Source + 112);
    MoveBlock(Target + 96, Source + 96);
    MoveBlock(Target + 80, Source + 80);
    MoveBlock(Target + 64, Source + 64);
    MoveBlock(Target + 48, Source + 48);
    MoveBlock(Target + 32, Source + 32);
    MoveBlock(Target + 16, Source + 16);
    MoveBlock(Target, Source);
  }
  if (End > 64) {
    MoveBlock(To + End - 16, From + End - 16);
    MoveBlock(To + End - 32, From + End - 32);
    MoveBlock(To + End - 48, From + End - 48);
    MoveBlock(To + End - 64, From + End - 64);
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

static inline INTN ByteDifference(const UINT8 *Left, const UINT8 *Right, UINTN Index) {
  return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
}

NO_MEMORY_BUILTINS INTN CompareBytes(const VOID *A, const VOID *B, UINTN Size) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  if (Size == 0 || Left == Right) return 0;
  UINTN Index = 0;
  if (Size >= 16) {
    // Rounds of 128 bytes: 96 compared with byte masks, 32 as 8-byte words
    // on the general registers, which take loads beside the 16-byte vector
    // loads (two a cycle at most here). The order of the loads decides how
    // many run a cycle: all of a round's left-hand loads before its
    // right-hand ones, and the words among the vectors on both sides (0.61 of
    // memcmp in L1 here; 0.53 with the loads of the same offset in the two
    // ranges side by side, or the words grouped). The empty asm statements
    // hold that order and keep the words on the general registers.
    for (const UINTN Rounds = Size & ~static_cast<UINTN>(127); Index < Rounds; Index += 128) {
      const UINT8 *L = Left + Index, *R = Right + Index;
      Bytes L0 = LoadBytes(L);
      UINT64 W0 = Load64(L + 96);
      __asm__("" : "+x"(L0), "+r"(W0) : : "memory");
      Bytes L1 = LoadBytes(L + 16), L2 = LoadBytes(L + 32);
      UINT64 W1 = Load64(L + 104);
      __asm__("" : "+x"(L1), "+x"(L2), "+r"(W1) : : "memory");
      Bytes L3 = LoadBytes(L + 48), L4 = LoadBytes(L + 64);
      UINT64 W2 = Load64(L + 112);
      __asm__("" : "+x"(L3), "+x"(L4), "+r"(W2) : : "memory");
      Bytes L5 = LoadBytes(L + 80);
      UINT64 W3 = Load64(L + 120);
      __asm__("" : "+x"(L5), "+r"(W3) : : "memory");
      Bytes Equal = L0 == LoadBytes(R);
      W0 ^= Load64(R + 96);
      __asm__("" : "+x"(Equal), "+r"(W0) : : "memory");
      Equal &= (L1 == LoadBytes(R + 16)) & (L2 == LoadBytes(R + 32));
      W1 ^= Load64(R + 104);
      __asm__("" : "+x"(Equal), "+r"(W1) : : "memory");
      Equal &= (L3 == LoadBytes(R + 48)) & (L4 == LoadBytes(R + 64));
      W2 ^= Load64(R + 112);
      __asm__("" : "+x"(Equal), "+r"(W2) : : "memory");
      Equal &= L5 == LoadBytes(R + 80);
      W3 ^= Load64(R + 120);
      // A difference lies in these 128 bytes: the rounds below find it.
      if (((static_cast<UINT32>(__builtin_ia32_pmovmskb128(Equal)) - ALL_EQUAL) | W0 | W1 | W2 | W3) != 0) break;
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
