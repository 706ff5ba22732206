// SHA-384 against OpenSSL and the example messages of FIPS 180-4.

#include "support/crypto/sha384.h"

#include "host/machine/machine.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(RoundPaths, Sha384, ::testing::Values(SHA384_ROUNDS_BASELINE, SHA384_ROUNDS_BMI),
                         [](const ::testing::TestParamInfo<UINT32> &info) {
                           return info.param == SHA384_ROUNDS_BMI ? std::string("Bmi") : std::string("Baseline");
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
