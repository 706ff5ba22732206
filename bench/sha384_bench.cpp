// Sha384HashAll against OpenSSL's SHA-384 (EVP): each round path as the host
// tree builds it (g++), and, where clang is there, as the images build it.

#include "bench/bench.h"
#include "support/crypto/sha384.h"

#include <openssl/evp.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#if QUNA_BENCH_IMAGE_SHA384
// sha384.cpp built by clang with the image build's flags, its functions
// renamed (support/crypto/CMakeLists.txt).
VOID EFIAPI ImageSha384HashAll(const VOID *Data, UINTN Length, UINT8 *Digest);
VOID EFIAPI ImageSha384UseRounds(UINT32 Path);
#endif

namespace {

const size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

// The BMI path against OpenSSL's default path (AVX2 here): within 5% from
// 64 KiB. Against OpenSSL held to its path without AVX (run with
// OPENSSL_ia32cap masking AVX and AVX2, as tools/run_bench.sh does for a
// second run), ahead at every size: firmware has no AVX state, so that is the
// peer that could run in its place.
constexpr size_t kGoalFrom = 64 * 1024;
constexpr double kGoal = 0.95;
constexpr double kGoalWithoutAvx = 1.0;
#define OPENSSL_WITHOUT_AVX "~0x1000000000000000:~0x20"

// "openssl", or "openssl-noavx" when the environment holds OpenSSL to its
// path without AVX; any other mask is named as it stands.
std::string PeerName() {
  const char *mask = getenv("OPENSSL_ia32cap");
  if (mask == nullptr) return "openssl";
  if (strcmp(mask, OPENSSL_WITHOUT_AVX) == 0) return "openssl-noavx";
  return std::string("openssl-ia32cap=") + mask;
}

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
  if (path != SHA384_ROUNDS_BMI) return;
  if (getenv("OPENSSL_ia32cap") != nullptr) state.counters["goal"] = kGoalWithoutAvx;
  else if (size >= kGoalFrom) state.counters["goal"] = kGoal;
}

void OursBaseline(benchmark::State &state, size_t size) {
  Ours(state, size, Sha384HashAll, Sha384UseRounds, SHA384_ROUNDS_BASELINE);
}
void OursBmi(benchmark::State &state, size_t size) {
  Ours(state, size, Sha384HashAll, Sha384UseRounds, SHA384_ROUNDS_BMI);
}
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
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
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
  const std::string peer = PeerName();
  quna_bench::RegisterSizes("Sha384", "quna", kSizes, n, OursBmi);
  quna_bench::RegisterSizes("Sha384Baseline", "quna", kSizes, n, OursBaseline);
  quna_bench::RegisterSizes("Sha384Baseline", peer, kSizes, n, OpenSsl);
  quna_bench::RegisterSizes("Sha384", peer, kSizes, n, OpenSsl);
#if QUNA_BENCH_IMAGE_SHA384
  quna_bench::RegisterSizes("Sha384.image", "quna", kSizes, n, ImageBmi);
  quna_bench::RegisterSizes("Sha384.image", peer, kSizes, n, OpenSsl);
  quna_bench::RegisterSizes("Sha384Baseline.image", "quna", kSizes, n, ImageBaseline);
  quna_bench::RegisterSizes("Sha384Baseline.image", peer, kSizes, n, OpenSsl);
#endif
  return 0;
}();

}  // namespace
