// SHA-384: the SHA-512 compression function with its own initial value and
// the output cut to six words.
//
// The compression function runs in assembly (sha512_rounds.S): a path for
// processors with BMI1 and BMI2 and a baseline, chosen by CPUID. The rounds
// in C++ below are the reference the tests hold the assembly to; they can be
// chosen too. They are unrolled by macro, renaming the working variables
// instead of moving them, and keep the message schedule as a window of
// sixteen words (word t in slot t mod 16) in eight two-word vectors, computed
// two rounds ahead of use.

#include "support/crypto/sha384.h"

#include "support/cpu/cpu.h"

// The assembly rounds (sha512_rounds.S), and the round constants K they share
// with the C++ rounds here.
extern "C" {
VOID EFIAPI Sha512RoundsBmi(UINT64 *State, const UINT8 *Blocks, UINTN Count);
VOID EFIAPI Sha512RoundsBaseline(UINT64 *State, const UINT8 *Blocks, UINTN Count);
extern const UINT64 Sha512RoundConstants[80];
}

namespace {

constexpr UINT64 kSha384Initial[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
};

inline UINT64 LoadBig64(const UINT8 *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void StoreBig64(UINT8 *p, UINT64 v) {
  v = __builtin_bswap64(v);
  __builtin_memcpy(p, &v, 8);
}

inline void ClearBlock(UINT8 *block) {
  for (int i = 0; i < SHA512_BLOCK_SIZE; i += 8) {
    const UINT64 zero = 0;
    __builtin_memcpy(block + i, &zero, 8);
  }
}

// Two message words: a GNU vector of two 64-bit lanes (SSE2 on x86-64, plain
// scalar code where there is no vector unit).
typedef UINT64 Pair __attribute__((vector_size(16)));

}  // namespace

#define ROTR(x, n) (((x) >> (n)) | ((x) << (64 - (n))))
#define BSIG0(x) (ROTR(x, 28) ^ ROTR(x, 34) ^ ROTR(x, 39))
#define BSIG1(x) (ROTR(x, 14) ^ ROTR(x, 18) ^ ROTR(x, 41))
// SSE2 has no rotation: the small sigmas are written as shifts, nested so
// that each takes the fewest vector instructions.
//   sigma0(x) = x>>>1 ^ x>>>8 ^ x>>7,  sigma1(x) = x>>>19 ^ x>>>61 ^ x>>6
#define SSIG0(x) (((((((x) >> 1) ^ (x)) >> 6) ^ (x)) >> 1) ^ ((((x) << 7) ^ (x)) << 56))
#define SSIG1(x) (((((((x) >> 42) ^ (x)) >> 13) ^ (x)) >> 6) ^ ((((x) << 42) ^ (x)) << 3))
#define CH(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// One round. Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b
// is the next round's b ^ c, carried in bc. wk[i] holds word + constant.
#define ROUND(a, b, c, d, e, f, g, h, i)  \
  do {                                    \
    UINT64 t = h + wk[i] + CH(e, f, g);   \
    UINT64 s = BSIG1(e);                  \
    d += t;                               \
    t += s;                               \
    d += s;                               \
    UINT64 ab = a ^ b;                    \
    h = (t + (b ^ (ab & bc))) + BSIG0(a); \
    bc = ab;                              \
  } while (0)

// Words 2j and 2j+1 of the first sixteen, from the block.
#define LOAD(j)                                                                  \
  do {                                                                           \
    w[j] = Pair{LoadBig64(Blocks + 16 * (j)), LoadBig64(Blocks + 16 * (j) + 8)}; \
    Pair kw;                                                                     \
    __builtin_memcpy(&kw, Sha512RoundConstants + 2 * (j), 16);                   \
    kw += w[j];                                                                  \
    __builtin_memcpy(wk + 2 * (j), &kw, 16);                                     \
  } while (0)

// Words 2j and 2j+1 of the next sixteen replace those of the current ones:
// W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16].
#define SCHEDULE(j)                                                              \
  do {                                                                           \
    Pair w15 = __builtin_shufflevector(w[j], w[((j) + 1) & 7], 1, 2);            \
    Pair w7 = __builtin_shufflevector(w[((j) + 4) & 7], w[((j) + 5) & 7], 1, 2); \
    w[j] += SSIG0(w15) + w7 + SSIG1(w[((j) + 7) & 7]);                           \
    Pair kw;                                                                     \
    __builtin_memcpy(&kw, k + 16 + 2 * (j), 16);                                 \
    kw += w[j];                                                                  \
    __builtin_memcpy(wk + 2 * (j), &kw, 16);                                     \
  } while (0)

#define ROUNDS_2(j, a, b, c, d, e, f, g, h) \
  ROUND(a, b, c, d, e, f, g, h, 2 * (j));   \
  ROUND(h, a, b, c, d, e, f, g, 2 * (j) + 1)

// Two rounds use words 2j and 2j+1, which are then free for the next
// sixteen: the schedule runs sixteen rounds ahead of its use.
#define ROUNDS_2_SCHEDULE(j, a, b, c, d, e, f, g, h) \
  ROUNDS_2(j, a, b, c, d, e, f, g, h);               \
  SCHEDULE(j)

#define ROUNDS_16(R)            \
  R(0, a, b, c, d, e, f, g, h); \
  R(1, g, h, a, b, c, d, e, f); \
  R(2, e, f, g, h, a, b, c, d); \
  R(3, c, d, e, f, g, h, a, b); \
  R(4, a, b, c, d, e, f, g, h); \
  R(5, g, h, a, b, c, d, e, f); \
  R(6, e, f, g, h, a, b, c, d); \
  R(7, c, d, e, f, g, h, a, b)

namespace {

VOID EFIAPI Sha512RoundsReference(UINT64 *State, const UINT8 *Blocks, UINTN Count) {
  UINT64 s0 = State[0], s1 = State[1], s2 = State[2], s3 = State[3];
  UINT64 s4 = State[4], s5 = State[5], s6 = State[6], s7 = State[7];
  for (; Count != 0; --Count, Blocks += SHA512_BLOCK_SIZE) {
    Pair w[8];
    alignas(16) UINT64 wk[16];
    LOAD(0);
    LOAD(1);
    LOAD(2);
    LOAD(3);
    LOAD(4);
    LOAD(5);
    LOAD(6);
    LOAD(7);
    UINT64 a = s0, b = s1, c = s2, d = s3, e = s4, f = s5, g = s6, h = s7;
    UINT64 bc = b ^ c;
    for (const UINT64 *k = Sha512RoundConstants; k != Sha512RoundConstants + 64; k += 16) {
      ROUNDS_16(ROUNDS_2_SCHEDULE);
    }
    ROUNDS_16(ROUNDS_2);
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    s4 += e;
    s5 += f;
    s6 += g;
    s7 += h;
  }
  State[0] = s0;
  State[1] = s1;
  State[2] = s2;
  State[3] = s3;
  State[4] = s4;
  State[5] = s5;
  State[6] = s6;
  State[7] = s7;
}

typedef VOID(EFIAPI *CompressFunction)(UINT64 *State, const UINT8 *Blocks, UINTN Count);
// The module's choice: the baseline until the processor is asked.
CompressFunction gCompress = Sha512RoundsBaseline;

}  // namespace

VOID EFIAPI Sha512Compress(UINT64 *State, const UINT8 *Blocks, UINTN Count) { gCompress(State, Blocks, Count); }

VOID EFIAPI Sha384UseRounds(UINT32 Path) {
  gCompress = Path == SHA384_ROUNDS_BMI         ? Sha512RoundsBmi
              : Path == SHA384_ROUNDS_REFERENCE ? Sha512RoundsReference
                                                : Sha512RoundsBaseline;
}

UINT32 EFIAPI Sha384RoundsInUse(VOID) {
  return gCompress == Sha512RoundsBmi         ? SHA384_ROUNDS_BMI
         : gCompress == Sha512RoundsReference ? SHA384_ROUNDS_REFERENCE
                                              : SHA384_ROUNDS_BASELINE;
}

UINT32 EFIAPI Sha384ChooseRounds(VOID) {
  UINT32 Regs[4];
  CpuCpuid(0, 0, Regs);
  UINT32 Path = SHA384_ROUNDS_BASELINE;
  if (Regs[0] >= CPUID_STRUCTURED_FEATURES) {
    CpuCpuid(CPUID_STRUCTURED_FEATURES, 0, Regs);
    const UINT32 Needed = CPUID_7_EBX_BMI1 | CPUID_7_EBX_BMI2;
    if ((Regs[1] & Needed) == Needed) Path = SHA384_ROUNDS_BMI;
  }
  Sha384UseRounds(Path);
  return Path;
}

VOID EFIAPI Sha384HashAll(const VOID *Data, UINTN Length, UINT8 *Digest) {
  const UINT8 *data = static_cast<const UINT8 *>(Data);
  UINT64 state[8];
  for (int i = 0; i < 8; ++i) state[i] = kSha384Initial[i];
  const UINT64 bits_low = Length << 3;
  const UINT64 bits_high = Length >> 61;

  // Whole blocks straight from the caller's buffer.
  const UINTN whole = Length / SHA512_BLOCK_SIZE;
  if (whole != 0) Sha512Compress(state, data, whole);

  // The tail (0 to 127 bytes), the 0x80 marker, zeros and the 128-bit length
  // fill one block, or two when the tail leaves no room for the length.
  alignas(8) UINT8 block[SHA512_BLOCK_SIZE];
  const UINT8 *tail = data + whole * SHA512_BLOCK_SIZE;
  const UINT32 n = (UINT32)(Length % SHA512_BLOCK_SIZE);
  ClearBlock(block);
  UINT32 i = 0;
  for (; i + 8 <= n; i += 8) __builtin_memcpy(block + i, tail + i, 8);
  for (; i < n; ++i) block[i] = tail[i];
  block[n] = 0x80;
  if (n >= 112) {
    Sha512Compress(state, block, 1);
    ClearBlock(block);
  }
  StoreBig64(block + 112, bits_high);
  StoreBig64(block + 120, bits_low);
  Sha512Compress(state, block, 1);

  for (int j = 0; j < SHA384_DIGEST_SIZE / 8; ++j) StoreBig64(Digest + 8 * j, state[j]);
}
