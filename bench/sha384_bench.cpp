// Sha384HashAll against OpenSSL's SHA-384 (EVP): each round path as the host
// tree builds it (g++), and, where clang is there, as the images build it.

#include "bench/bench.h"
#include "support/crypto/sha384.h"

#include <openssl/evp.h>

#include <string.h>

#include <vector>

#if QUNA_BENCH_IMAGE_SHA384
// sha384.cpp built by clang with the image build's flags, its functions
// renamed (support/crypto/CMakeLists.txt).
VOID EFIAPI ImageSha384HashAll(const VOID *Data, UINTN Length, UINT8 *Digest);
VOID EFIAPI ImageSha384UseRounds(UINT32 Path);
#endif

namespace {

const size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

// With BMI1 and BMI2 the rounds should keep up with OpenSSL's assembly on
// large inputs.
constexpr size_t kGoalFrom = 64 * 1024;
constexpr double kGoal = 1.0;

std::vector<UINT8> Input(size_t size) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = UINT8(i * 131 + 7);
  return v;
}

typedef VOID EFIAPI HashFunction(const VOID *Data, UINTN Length, UINT8 *Digest);
typedef VOID EFIAPI PathFunction(UINT32 Path);

void Ours(benchmark::State &state, size_t size, HashFunction *hash, PathFunction *use, UINT32 path) {
  use(path);
  std::vector<UINT8> input = Input(size);
  UINT8 digest[SHA384_DIGEST_SIZE];
  // A wrong digest would make every figure meaningless.
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  hash(input.data(), input.size(), digest);
  if (EVP_Digest(input.data(), input.size(), expected, &length, EVP_sha384(), nullptr) != 1 ||
      memcmp(digest, expected, SHA384_DIGEST_SIZE) != 0) {
    state.SkipWithError("SHA-384 digest differs from OpenSSL's");
    return;
  }
  for (auto _ : state) {
    hash(input.data(), input.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  if (size >= kGoalFrom && path == SHA384_ROUNDS_BMI) state.counters["goal"] = kGoal;
}

void OursBaseline(benchmark::State &state, size_t size) {
  Ours(state, size, Sha384HashAll, Sha384UseRounds, SHA384_ROUNDS_BASELINE);
}
void OursBmi(benchmark::State &state, size_t size) { Ours(state, size, Sha384HashAll, Sha384UseRounds, SHA384_ROUNDS_BMI); }
#if QUNA_BENCH_IMAGE_SHA384
void ImageBaseline(benchmark::State &state, size_t size) {
  Ours(state, size, ImageSha384HashAll, ImageSha384UseRounds, SHA384_ROUNDS_BASELINE);
}
void ImageBmi(benchmark::State &state, size_t size) {
  Ours(state, size, ImageSha384HashAll, ImageSha384UseRounds, SHA384_ROUNDS_BMI);
}
#endif

// The digest is fetched and the context made once, outside the loop, so the
// peer pays only for Init, Update and Final: its fastest use.
void OpenSsl(benchmark::State &state, size_t size) {
  std::vector<UINT8> input = Input(size);
  EVP_MD *md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
      state.SkipWithError("OpenSSL SHA-384 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

const int kRegistered = [] {
  const size_t n = sizeof kSizes / sizeof kSizes[0];
  quna_bench::RegisterSizes("Sha384", "quna", kSizes, n, OursBmi);
  quna_bench::RegisterSizes("Sha384Baseline", "quna", kSizes, n, OursBaseline);
  quna_bench::RegisterSizes("Sha384Baseline", "openssl", kSizes, n, OpenSsl);
  quna_bench::RegisterSizes("Sha384", "openssl", kSizes, n, OpenSsl);
#if QUNA_BENCH_IMAGE_SHA384
  quna_bench::RegisterSizes("Sha384.image", "quna", kSizes, n, ImageBmi);
  quna_bench::RegisterSizes("Sha384.image", "openssl", kSizes, n, OpenSsl);
  quna_bench::RegisterSizes("Sha384Baseline.image", "quna", kSizes, n, ImageBaseline);
  quna_bench::RegisterSizes("Sha384Baseline.image", "openssl", kSizes, n, OpenSsl);
#endif
  return 0;
}();

}  // namespace
