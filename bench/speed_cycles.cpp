// The cross-check of the speed figures by the processor's time-stamp counter
// instead of Google Benchmark's CPU clock: for each subject and size, many
// short samples of ours and the peer's in turn, each sample a few calls
// between two serialised reads of the counter, and the fewest ticks per byte
// of each side kept (other work only ever adds ticks). The time-stamp counter
// ticks at a constant rate, not with the core's clock: the ticks per byte
// compare the two sides of one run, not two machines. (Where the kernel gives
// user programs the core's cycle counter, perf_event_open would count core
// cycles; this machine's kernel has none to give.)
//
// Usage: speed_cycles [--samples N]. Prints one table; tools/run_bench.sh
// --speed runs it twice, the second time with OpenSSL held to its path
// without AVX.
#include "support/crypto/sha384.h"
#include "support/strings/strings.h"
#include "bench/sample_options.h"

#include <openssl/evp.h>
#include <x86intrin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

VOID EFIAPI ImageSha384HashAll(const VOID *Data, UINTN Length, UINT8 *Digest);
VOID EFIAPI ImageSha384UseRounds(UINT32 Path);
UINT32 EFIAPI ImageSha384ChooseRounds(VOID);

namespace {

const size_t kSizes[] = {4096, 16384, 65536, 262144, 1048576};

uint64_t Ticks() {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

// A 64-byte aligned region with room for the overlapping copies' shift.
struct Region {
  explicit Region(size_t size) : bytes(size + 128, 0x5A) {}
  UINT8 *at() { return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64; }
  std::vector<UINT8> bytes;
};

struct Subject {
  const char *name, *peer;
  // Runs one side (ours or not) once on buffers a and b of the given size.
  void (*run)(bool ours, UINT8 *a, UINT8 *b, size_t size);
};

EVP_MD_CTX *gContext;
const EVP_MD *gSha384;

void Hash(bool ours, UINT8 *a, UINT8 *, size_t size) {
  UINT8 digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ours) {
    ImageSha384HashAll(a, size, digest);
  } else if (EVP_DigestInit_ex(gContext, gSha384, nullptr) != 1 || EVP_DigestUpdate(gContext, a, size) != 1 ||
             EVP_DigestFinal_ex(gContext, digest, &length) != 1) {
    fprintf(stderr, "speed_cycles: OpenSSL SHA-384 failed\n");
    exit(1);
  }
  __asm__ volatile("" : : "r"(digest) : "memory");
}

void Compare(bool ours, UINT8 *a, UINT8 *b, size_t size) {
  volatile long r = ours ? CompareBytes(a, b, size) : memcmp(a, b, size);
  (void)r;
}

void CopyUp(bool ours, UINT8 *a, UINT8 *, size_t size) {
  if (ours) CopyBytes(a + 8, a, size);
  else memmove(a + 8, a, size);
  __asm__ volatile("" : : "r"(a) : "memory");
}

void CopyDisjoint(bool ours, UINT8 *a, UINT8 *b, size_t size) {
  if (ours) CopyBytes(b, a, size);
  else memmove(b, a, size);
  __asm__ volatile("" : : "r"(b) : "memory");
}

void Clear(bool ours, UINT8 *a, UINT8 *, size_t size) {
  if (ours) ClearBytes(a, size);
  else memset(a, 0, size);
  __asm__ volatile("" : : "r"(a) : "memory");
}

const Subject kSubjects[] = {
    {"Sha384.image", "openssl", Hash},
    {"CompareBytes.image", "memcmp", Compare},
    {"CopyBytesOverlapUp.image", "memmove", CopyUp},
    {"CopyBytes.image", "memmove", CopyDisjoint},
    {"ClearBytes.image", "memset", Clear},
};

}  // namespace

int main(int argc, char **argv) {
  int samples = 400;
  const int done = quna_bench::ReadSampleOptions(
      argc, argv, "speed_cycles",
      "Time-stamp counter ticks per byte of ours and the peer's, the fewest of N samples each", 1000000, &samples);
  if (done >= 0) return done;
  gContext = EVP_MD_CTX_new();
  gSha384 = EVP_sha384();
  ImageSha384UseRounds(SHA384_ROUNDS_BMI);
  const char *mask = getenv("OPENSSL_ia32cap");
  printf("%-26s %8s %-16s %12s %12s %6s\n", "subject", "case", "peer", "quna t/B", "peer t/B", "ratio");
  for (const Subject &subject : kSubjects) {
    if (mask != nullptr && subject.run != Hash) continue;  // the mask only matters to OpenSSL
    const std::string peer = std::string(subject.peer) + (subject.run == Hash && mask ? "-noavx" : "");
    for (size_t size : kSizes) {
      Region a(size), b(size);
      // About 20 microseconds a sample, so that few are interrupted.
      const int calls = size >= 65536 ? 1 : int(65536 / size);
      uint64_t best[2] = {~0ull, ~0ull};
      for (int s = 0; s < samples; ++s) {
        for (int side = 0; side < 2; ++side) {
          const uint64_t start = Ticks();
          for (int c = 0; c < calls; ++c) subject.run(side == 0, a.at(), b.at(), size);
          const uint64_t ticks = Ticks() - start;
          if (ticks < best[side]) best[side] = ticks;
        }
      }
      const double ours = double(best[0]) / calls / size, theirs = double(best[1]) / calls / size;
      printf("%-26s %8zu %-16s %12.3f %12.3f %6.2f\n", subject.name, size, peer.c_str(), ours, theirs, theirs / ours);
    }
  }
  EVP_MD_CTX_free(gContext);
  return 0;
}
