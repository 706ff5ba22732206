// SHA-384: the SHA-512 compression function with its own initial value and
// the output cut to six words.
//
// Speed comes from three things. The rounds are unrolled by macro, renaming
// the working variables instead of moving them, so the state stays in
// registers. The message schedule is a window of sixteen words (word t in
// slot t mod 16) held as eight two-word vectors, and is computed two rounds
// ahead of use, so on x86-64 it runs on the SSE2 unit beside the scalar
// rounds. The rotations are written to keep the two chains that bound a
// round (through e and through a) short.

#include "support/crypto/sha384.h"

#include "support/cpu/cpu.h"

namespace {

alignas(16) constexpr UINT64 kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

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
// Sigma1 sits on the chain through e, so its three rotations run side by
// side. Sigma0 sits on the chain through a: with rorx, which rotates into
// another register, its three rotations run side by side too; without it,
// sharing one rotation saves a register copy at the cost of one step.
#define BSIG0_SHARED(x) (ROTR(x, 28) ^ ROTR((x) ^ ROTR(x, 5), 34))
#define BSIG0_SIDE_BY_SIDE(x) (ROTR(x, 28) ^ ROTR(x, 34) ^ ROTR(x, 39))
#define BSIG0(x) (kRorx ? BSIG0_SIDE_BY_SIDE(x) : BSIG0_SHARED(x))
#define BSIG1(x) (ROTR(x, 14) ^ ROTR(x, 18) ^ ROTR(x, 41))
// SSE2 has no rotation: the small sigmas are written as shifts, nested so
// that each takes the fewest vector instructions.
//   sigma0(x) = x>>>1 ^ x>>>8 ^ x>>7,  sigma1(x) = x>>>19 ^ x>>>61 ^ x>>6
#define SSIG0(x) (((((((x) >> 1) ^ (x)) >> 6) ^ (x)) >> 1) ^ ((((x) << 7) ^ (x)) << 56))
#define SSIG1(x) (((((((x) >> 42) ^ (x)) >> 13) ^ (x)) >> 6) ^ ((((x) << 42) ^ (x)) << 3))
#define CH(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// Word + constant of round i, read from the window in memory, where the
// round folds the load into its addition. clang would otherwise take each
// word out of the schedule's vector registers (movq, pshufd), which is
// slower; a volatile read keeps the load.
#if defined(__clang__)
#define WK(i) (*(volatile const UINT64 *)&wk[i])
#else
#define WK(i) wk[i]
#endif

// One round. Maj(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b
// is the next round's b ^ c, carried in bc. wk[i] holds word + constant.
#define ROUND(a, b, c, d, e, f, g, h, i)  \
  do {                                    \
    UINT64 t = h + WK(i) + CH(e, f, g);   \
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
    __builtin_memcpy(&kw, kRound + 2 * (j), 16);                                 \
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

// The compression function, compiled once for each round path: the code is
// the same, the instructions the compiler may choose are not.
template <bool kRorx>
__attribute__((always_inline)) inline void CompressBlocks(UINT64 *State, const UINT8 *Blocks, UINTN Count) {
  UINT64 s0 = State[0], s1 = State[1], s2 = State[2], s3 = State[3];
  UINT64 s4 = State[4], s5 = State[5], s6 = State[6], s7 = State[7];
  for (; Count != 0; --Count, Blocks += SHA512_BLOCK_SIZE) {
    Pair w[8];
    alignas(16) UINT64 wk[16];
    LOAD(0); LOAD(1); LOAD(2); LOAD(3); LOAD(4); LOAD(5); LOAD(6); LOAD(7);
    UINT64 a = s0, b = s1, c = s2, d = s3, e = s4, f = s5, g = s6, h = s7;
    UINT64 bc = b ^ c;
    for (const UINT64 *k = kRound; k != kRound + 64; k += 16) {
      ROUNDS_16(ROUNDS_2_SCHEDULE);
    }
    ROUNDS_16(ROUNDS_2);
    s0 += a; s1 += b; s2 += c; s3 += d;
    s4 += e; s5 += f; s6 += g; s7 += h;
  }
  State[0] = s0; State[1] = s1; State[2] = s2; State[3] = s3;
  State[4] = s4; State[5] = s5; State[6] = s6; State[7] = s7;
}

void CompressBaseline(UINT64 *State, const UINT8 *Blocks, UINTN Count) { CompressBlocks<false>(State, Blocks, Count); }

// BMI2's rorx rotates into another register and BMI1's andn gives Ch one
// instruction shorter: both work on general registers and need no state
// enabled, unlike AVX.
__attribute__((target("bmi,bmi2"))) void CompressBmi(UINT64 *State, const UINT8 *Blocks, UINTN Count) {
  CompressBlocks<true>(State, Blocks, Count);
}

typedef void (*CompressFunction)(UINT64 *State, const UINT8 *Blocks, UINTN Count);
// The module's choice: the baseline until the processor is asked.
CompressFunction gCompress = CompressBaseline;

}  // namespace

VOID EFIAPI Sha512Compress(UINT64 *State, const UINT8 *Blocks, UINTN Count) { gCompress(State, Blocks, Count); }

VOID EFIAPI Sha384UseRounds(UINT32 Path) { gCompress = Path == SHA384_ROUNDS_BMI ? CompressBmi : CompressBaseline; }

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
