// CopyBytes, ClearBytes and CompareBytes against the C library's memmove,
// memset and memcmp, on disjoint and overlapping regions.
//
// Built twice: with the host's forms of the primitives, and as
// strings_image_bench with the image build's forms (string instructions),
// whose subjects carry the suffix ".image".

#include "bench/bench.h"
#include "support/strings/strings.h"

#include <string.h>

#include <string>
#include <vector>

#ifndef STRINGS_VARIANT
#define STRINGS_VARIANT ""
#endif

namespace {

const size_t kSizes[] = {16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576};
constexpr size_t kCount = sizeof kSizes / sizeof kSizes[0];

// The goal: within 20% of the C library once the fixed cost of a call no
// longer dominates. The image form is held to SSE2 (16-byte steps) where the
// C library takes 32-byte AVX2 steps: in the L1 cache (4 to 16 KiB), where
// the width of the step decides, half the C library's speed; from 64 KiB on,
// where the caches behind L1 take part, within 20%.
constexpr size_t kGoalFrom = 4096;
constexpr double kGoal = 0.8;
constexpr bool kImageForm = sizeof(STRINGS_VARIANT) > 1;
constexpr size_t kImageL1To = 16384;
constexpr double kImageL1Goal = 0.5;
// A comparison does no stores, only loads: in L1 the image form should reach
// 0.6 of memcmp.
constexpr double kCompareImageL1Goal = 0.6;

// Distance between source and destination in the overlapping copies; below
// the smallest size, so that every size overlaps.
constexpr size_t kShift = 8;

// A 64-byte aligned region of Size bytes with Slack bytes to spare behind it.
struct Region {
  explicit Region(size_t size, size_t slack = 0) : bytes(size + slack + 64, 0x5A) {}
  UINT8 *at() { return bytes.data() + (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64; }
  std::vector<UINT8> bytes;
};

void Goal(benchmark::State &state, size_t size, double image_l1_goal = kImageL1Goal) {
  if (size < kGoalFrom) return;
  state.counters["goal"] = kImageForm && size <= kImageL1To ? image_l1_goal : kGoal;
}

// Copy kinds: disjoint buffers; destination above the source inside one
// buffer (a backward copy); destination below the source (a forward copy
// into bytes still to be read).
enum class Copy { kDisjoint, kOverlapUp, kOverlapDown };

template <Copy kind, bool ours>
void CopyBench(benchmark::State &state, size_t size) {
  Region a(size, kShift), b(size);
  UINT8 *src = a.at(), *dst = b.at();
  if (kind == Copy::kOverlapUp) dst = src + kShift;
  if (kind == Copy::kOverlapDown) dst = src, src = src + kShift;
  for (auto _ : state) {
    if (ours) benchmark::DoNotOptimize(CopyBytes(dst, src, size));
    else benchmark::DoNotOptimize(memmove(dst, src, size));
    benchmark::ClobberMemory();
  }
  if (ours) Goal(state, size);
}

template <bool ours>
void ClearBench(benchmark::State &state, size_t size) {
  Region a(size);
  UINT8 *p = a.at();
  for (auto _ : state) {
    if (ours) benchmark::DoNotOptimize(ClearBytes(p, size));
    else benchmark::DoNotOptimize(memset(p, 0, size));
    benchmark::ClobberMemory();
  }
  if (ours) Goal(state, size);
}

// Equal buffers: both sides read every byte, the costly case.
template <bool ours>
void CompareBench(benchmark::State &state, size_t size) {
  Region a(size), b(size);
  UINT8 *x = a.at(), *y = b.at();
  for (auto _ : state) {
    if (ours) benchmark::DoNotOptimize(CompareBytes(x, y, size));
    else benchmark::DoNotOptimize(memcmp(x, y, size));
    benchmark::ClobberMemory();
  }
  if (ours) Goal(state, size, kCompareImageL1Goal);
}

void Register(const char *subject, const char *peer, void (*ours)(benchmark::State &, size_t),
              void (*theirs)(benchmark::State &, size_t)) {
  const std::string name = std::string(subject) + STRINGS_VARIANT;
  quna_bench::RegisterSizes(name, "quna", kSizes, kCount, ours);
  quna_bench::RegisterSizes(name, peer, kSizes, kCount, theirs);
}

const int kRegistered = [] {
  Register("CopyBytes", "memmove", CopyBench<Copy::kDisjoint, true>, CopyBench<Copy::kDisjoint, false>);
  Register("CopyBytesOverlapUp", "memmove", CopyBench<Copy::kOverlapUp, true>, CopyBench<Copy::kOverlapUp, false>);
  Register("CopyBytesOverlapDown", "memmove", CopyBench<Copy::kOverlapDown, true>,
           CopyBench<Copy::kOverlapDown, false>);
  Register("ClearBytes", "memset", ClearBench<true>, ClearBench<false>);
  Register("CompareBytes", "memcmp", CompareBench<true>, CompareBench<false>);
  return 0;
}();

}  // namespace
