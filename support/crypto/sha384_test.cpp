// SHA-384 against OpenSSL and the example messages of FIPS 180-4, on every
// round path; the assembly paths against the C++ rounds as well.

#include "support/crypto/sha384.h"

#include "host/machine/machine.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

// The assembly rounds, called directly where a test needs them so.
extern "C" {
VOID EFIAPI Sha512RoundsBmi(UINT64 *State, const UINT8 *Blocks, UINTN Count);
VOID EFIAPI Sha512RoundsBaseline(UINT64 *State, const UINT8 *Blocks, UINTN Count);
}

namespace {

std::string Hex(const UINT8 *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string Ours(const UINT8 *data, size_t n) {
  UINT8 digest[SHA384_DIGEST_SIZE + 1];
  digest[SHA384_DIGEST_SIZE] = 0xA5;  // sentinel: exactly 48 bytes are written
  Sha384HashAll(data, n, digest);
  EXPECT_EQ(digest[SHA384_DIGEST_SIZE], 0xA5) << "digest overrun at length " << n;
  return Hex(digest, SHA384_DIGEST_SIZE);
}

std::string OpenSsl(const UINT8 *data, size_t n) {
  UINT8 digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, n, digest, &size, EVP_sha384(), nullptr), 1);
  EXPECT_EQ(size, 48u);
  return Hex(digest, size);
}

std::vector<UINT8> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<UINT8> v(n);
  for (auto &b : v) b = static_cast<UINT8>(rng());
  return v;
}

// Hashes a copy placed right at the end of its allocation, so that a read past
// the end shows under AddressSanitizer, and checks the input is not written.
std::string OursExact(const std::vector<UINT8> &input) {
  std::vector<UINT8> copy(input);
  std::string d = Ours(copy.data(), copy.size());
  EXPECT_EQ(copy, input) << "input written at length " << input.size();
  return d;
}

// Every case runs on each round path in turn.
class Sha384 : public ::testing::TestWithParam<UINT32> {
 protected:
  void SetUp() override {
    if (GetParam() == SHA384_ROUNDS_BMI && !(__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")))
      GTEST_SKIP() << "this processor has no BMI1 and BMI2";
    Sha384UseRounds(GetParam());
  }
  void TearDown() override { Sha384UseRounds(SHA384_ROUNDS_BASELINE); }
};

TEST_P(Sha384, FipsExampleMessages) {
  struct Case {
    const char *message;
    const char *digest;
  } cases[] = {
      {"abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
       "fcc7c71a557e2db966c3e9fa91746039"},
      {"",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da"
       "274edebfe76f65fbd51ad2f14898b95b"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Ours(reinterpret_cast<const UINT8 *>(c.message), strlen(c.message)), c.digest)
        << "message \"" << c.message << "\"";
  }
}

TEST_P(Sha384, MillionAs) {
  std::vector<UINT8> a(1000000, 'a');
  EXPECT_EQ(Ours(a.data(), a.size()),
            "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b"
            "07b8b3dc38ecc4ebae97ddd87f3d8985");
}

TEST_P(Sha384, EqualsOpenSslForEveryLengthUpTo1000) {
  const std::vector<UINT8> source = RandomBytes(1000, 1);
  for (size_t n = 0; n <= 1000; ++n) {
    std::vector<UINT8> input(source.begin(), source.begin() + n);
    ASSERT_EQ(OursExact(input), OpenSsl(input.data(), n)) << "length " << n;
  }
}

// The tails that decide between one and two final blocks, after zero, one and
// several whole blocks read in place.
TEST_P(Sha384, PaddingBoundaries) {
  const size_t tails[] = {0, 1, 110, 111, 112, 113, 126, 127};
  const size_t blocks[] = {0, 1, 2, 7};
  for (size_t b : blocks) {
    for (size_t t : tails) {
      const size_t n = b * 128 + t;
      std::vector<UINT8> input = RandomBytes(n, static_cast<unsigned>(n));
      EXPECT_EQ(OursExact(input), OpenSsl(input.data(), n)) << "length " << n;
    }
  }
}

// Whole blocks are read where they lie: every alignment of the caller's
// buffer gives the same digest.
TEST_P(Sha384, AnyAlignment) {
  const std::vector<UINT8> source = RandomBytes(4096 + 16, 2);
  const std::string expected = OpenSsl(source.data() + 16, 4096);
  for (size_t offset = 0; offset < 16; ++offset) {
    std::vector<UINT8> buf(4096 + 16);
    memcpy(buf.data() + offset, source.data() + 16, 4096);
    EXPECT_EQ(Ours(buf.data() + offset, 4096), expected) << "offset " << offset;
  }
}

TEST_P(Sha384, LargeRandomBuffers) {
  const size_t sizes[] = {65536, 65536 + 77, 1 << 20, (1 << 20) + 112, 5 * 1000 * 1000 + 3};
  for (size_t n : sizes) {
    std::vector<UINT8> input = RandomBytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(OursExact(input), OpenSsl(input.data(), n)) << "length " << n;
  }
}

// The compression function alone: continuing from a state over two calls is
// the same as one call over both blocks.
TEST_P(Sha384, CompressSplitsAtAnyBlock) {
  const std::vector<UINT8> input = RandomBytes(8 * 128, 3);
  UINT64 whole[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Sha512Compress(whole, input.data(), 8);
  for (UINTN split = 0; split <= 8; ++split) {
    UINT64 parts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Sha512Compress(parts, input.data(), split);
    Sha512Compress(parts, input.data() + split * 128, 8 - split);
    EXPECT_EQ(memcmp(parts, whole, sizeof whole), 0) << "split after block " << split;
  }
}

const char *PathName(UINT32 path) {
  return path == SHA384_ROUNDS_BMI ? "Bmi" : path == SHA384_ROUNDS_REFERENCE ? "Reference" : "Baseline";
}

INSTANTIATE_TEST_SUITE_P(RoundPaths, Sha384,
                         ::testing::Values(SHA384_ROUNDS_BASELINE, SHA384_ROUNDS_BMI, SHA384_ROUNDS_REFERENCE),
                         [](const ::testing::TestParamInfo<UINT32> &info) {
                           return std::string(PathName(info.param));
                         });

// The assembly paths against the C++ rounds: the state after any number of
// blocks from any state, and the digest of every length up to 1000.
class Sha384Assembly : public Sha384 {
 protected:
  static std::vector<UINT64> Compressed(UINT32 path, const UINT64 *state, const UINT8 *blocks, UINTN count) {
    std::vector<UINT64> s(state, state + 8);
    Sha384UseRounds(path);
    Sha512Compress(s.data(), blocks, count);
    return s;
  }
};

TEST_P(Sha384Assembly, CompressEqualsReferenceFromAnyState) {
  const std::vector<UINT8> input = RandomBytes(9 * 128 + 1, 4);
  std::mt19937_64 rng(5);
  for (UINTN count = 0; count <= 9; ++count) {
    UINT64 state[8];
    for (UINT64 &word : state) word = rng();
    // Odd addresses too: the blocks may lie anywhere.
    for (size_t offset : {0, 1}) {
      EXPECT_EQ(Compressed(GetParam(), state, input.data() + offset, count),
                Compressed(SHA384_ROUNDS_REFERENCE, state, input.data() + offset, count))
          << count << " blocks at offset " << offset;
    }
  }
}

TEST_P(Sha384Assembly, EqualsReferenceForEveryLengthUpTo1000) {
  const std::vector<UINT8> source = RandomBytes(1000, 6);
  for (size_t n = 0; n <= 1000; ++n) {
    Sha384UseRounds(SHA384_ROUNDS_REFERENCE);
    const std::string expected = Ours(source.data(), n);
    Sha384UseRounds(GetParam());
    ASSERT_EQ(Ours(source.data(), n), expected) << "length " << n;
  }
}

// The blocks end right before a page that cannot be read: the rounds read no
// byte past the last block (AddressSanitizer does not see inside assembly).
TEST_P(Sha384Assembly, ReadsNothingPastTheLastBlock) {
  const long page = sysconf(_SC_PAGESIZE);
  UINT8 *map =
      static_cast<UINT8 *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  const std::vector<UINT8> input = RandomBytes(4 * 128, 7);
  for (UINTN count = 1; count <= 4; ++count) {
    UINT8 *blocks = map + page - count * 128;
    memcpy(blocks, input.data(), count * 128);
    UINT8 digest[SHA384_DIGEST_SIZE];
    Sha384HashAll(blocks, count * 128, digest);
    EXPECT_EQ(Hex(digest, sizeof digest), OpenSsl(input.data(), count * 128)) << count << " blocks";
  }
  munmap(map, 2 * page);
}

// What the caller keeps across an EFIAPI call: RBX, RBP, RDI, RSI, R12 to
// R15 and XMM6 to XMM15. CallWithMarkedRegisters sets each to a mark, calls
// Function(State, Blocks, Count) the Microsoft way (arguments in RCX, RDX,
// R8, 32 bytes of shadow space, a 16-byte aligned stack) and stores what the
// registers hold afterwards.
struct KeptRegisters {
  UINT64 general[8];     // RBX, RBP, RDI, RSI, R12, R13, R14, R15
  UINT64 vector[10][2];  // XMM6 to XMM15
};
constexpr UINT64 kGeneralMark = 0x1111111111111111ULL;  // times 1 to 8
constexpr UINT64 kVectorMark = 0x0101010101010101ULL;   // times 6 to 15

// clang-format off
#define MARK_GENERAL(reg, n) "movabsq $" #n " * 0x1111111111111111, %%" #reg "\n"
#define MARK_VECTOR(n) "movabsq $" #n " * 0x0101010101010101, %%r11\n movq %%r11, %%xmm" #n "\n" \
                       "punpcklqdq %%xmm" #n ", %%xmm" #n "\n"
#define KEEP_VECTOR(n, at) "movdqu %%xmm" #n ", " #at "(%%r11)\n"

// SysV: Function in RDI, State in RSI, Blocks in RDX, Count in RCX, Out in R8.
__attribute__((naked)) void CallWithMarkedRegisters(VOID(EFIAPI *)(UINT64 *, const UINT8 *, UINTN), UINT64 *,
                                                    const UINT8 *, UINTN, KeptRegisters *) {
  __asm__(
      "pushq %%rbx\n pushq %%rbp\n pushq %%r12\n pushq %%r13\n pushq %%r14\n pushq %%r15\n"
      "pushq %%r8\n"  // Out; the stack is now 16-byte aligned
      "movq %%rdi, %%rax\n movq %%rcx, %%r8\n movq %%rsi, %%rcx\n"
      MARK_GENERAL(rbx, 1) MARK_GENERAL(rbp, 2) MARK_GENERAL(rdi, 3) MARK_GENERAL(rsi, 4)
      MARK_GENERAL(r12, 5) MARK_GENERAL(r13, 6) MARK_GENERAL(r14, 7) MARK_GENERAL(r15, 8)
      MARK_VECTOR(6) MARK_VECTOR(7) MARK_VECTOR(8) MARK_VECTOR(9) MARK_VECTOR(10)
      MARK_VECTOR(11) MARK_VECTOR(12) MARK_VECTOR(13) MARK_VECTOR(14) MARK_VECTOR(15)
      "subq $32, %%rsp\n call *%%rax\n addq $32, %%rsp\n"
      "movq (%%rsp), %%r11\n"
      "movq %%rbx, 0(%%r11)\n movq %%rbp, 8(%%r11)\n movq %%rdi, 16(%%r11)\n movq %%rsi, 24(%%r11)\n"
      "movq %%r12, 32(%%r11)\n movq %%r13, 40(%%r11)\n movq %%r14, 48(%%r11)\n movq %%r15, 56(%%r11)\n"
      KEEP_VECTOR(6, 64) KEEP_VECTOR(7, 80) KEEP_VECTOR(8, 96) KEEP_VECTOR(9, 112) KEEP_VECTOR(10, 128)
      KEEP_VECTOR(11, 144) KEEP_VECTOR(12, 160) KEEP_VECTOR(13, 176) KEEP_VECTOR(14, 192) KEEP_VECTOR(15, 208)
      "popq %%r8\n popq %%r15\n popq %%r14\n popq %%r13\n popq %%r12\n popq %%rbp\n popq %%rbx\n"
      "ret\n" ::);
}
// clang-format on

TEST_P(Sha384Assembly, KeepsTheCallersRegisters) {
  const std::vector<UINT8> input = RandomBytes(2 * 128, 8);
  UINT64 expected[8] = {1, 2, 3, 4, 5, 6, 7, 8}, state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Sha512Compress(expected, input.data(), 2);
  KeptRegisters kept;
  CallWithMarkedRegisters(GetParam() == SHA384_ROUNDS_BMI ? Sha512RoundsBmi : Sha512RoundsBaseline, state, input.data(),
                          2, &kept);
  EXPECT_EQ(memcmp(state, expected, sizeof state), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kept.general[i], kGeneralMark * (i + 1)) << "general register " << i;
  for (int n = 6; n <= 15; ++n) {
    EXPECT_EQ(kept.vector[n - 6][0], kVectorMark * n) << "xmm" << n;
    EXPECT_EQ(kept.vector[n - 6][1], kVectorMark * n) << "xmm" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(RoundPaths, Sha384Assembly, ::testing::Values(SHA384_ROUNDS_BASELINE, SHA384_ROUNDS_BMI),
                         [](const ::testing::TestParamInfo<UINT32> &info) {
                           return std::string(PathName(info.param));
                         });

// The path follows CPUID leaf 7: BMI only with both BMI1 and BMI2, and only
// when the processor has that leaf at all.
TEST(Sha384Rounds, ChosenByCpuid) {
  struct Case {
    const char *name;
    UINT32 max_leaf, ebx;
    UINT32 path;
  } cases[] = {
      {"both", 7, CPUID_7_EBX_BMI1 | CPUID_7_EBX_BMI2, SHA384_ROUNDS_BMI},
      {"both and more", 0x20, 0xFFFFFFFF, SHA384_ROUNDS_BMI},
      {"BMI1 alone", 7, CPUID_7_EBX_BMI1, SHA384_ROUNDS_BASELINE},
      {"BMI2 alone", 7, CPUID_7_EBX_BMI2, SHA384_ROUNDS_BASELINE},
      {"no leaf 7", 6, CPUID_7_EBX_BMI1 | CPUID_7_EBX_BMI2, SHA384_ROUNDS_BASELINE},
  };
  for (const Case &c : cases) {
    quna::Machine machine;
    machine.SetCpuid(0, quna::kAnySubleaf, {c.max_leaf, 0, 0, 0});
    machine.SetCpuid(7, 0, {0, c.ebx, 0, 0});
    UINT32 path = 0xFF;
    path = Sha384ChooseRounds();  // the machine just made is the current one
    EXPECT_EQ(c.path, path) << c.name;
  }
  Sha384UseRounds(SHA384_ROUNDS_BASELINE);
}

}  // namespace
