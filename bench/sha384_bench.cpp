// Sha384HashAll against OpenSSL's SHA-384 (EVP).

#include "bench/bench.h"
#include "support/crypto/sha384.h"

#include <openssl/evp.h>

#include <vector>

namespace {

const size_t kSizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

// Portable C++ should keep within 10% of OpenSSL's assembly on large inputs.
constexpr size_t kGoalFrom = 64 * 1024;
constexpr double kGoal = 0.9;

std::vector<UINT8> Input(size_t size) {
  std::vector<UINT8> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = UINT8(i * 131 + 7);
  return v;
}

void Ours(benchmark::State &state, size_t size, UINT32 path) {
  Sha384UseRounds(path);
  std::vector<UINT8> input = Input(size);
  UINT8 digest[SHA384_DIGEST_SIZE];
  for (auto _ : state) {
    Sha384HashAll(input.data(), input.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  if (size >= kGoalFrom) state.counters["goal"] = kGoal;
}

void OursBaseline(benchmark::State &state, size_t size) { Ours(state, size, SHA384_ROUNDS_BASELINE); }
void OursBmi(benchmark::State &state, size_t size) { Ours(state, size, SHA384_ROUNDS_BMI); }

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
  return 0;
}();

}  // namespace
