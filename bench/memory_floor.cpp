// What the load and store units of this processor give to the registers that
// firmware code has, in bytes per core cycle: loops of nothing but 16-byte
// vector loads, 8-byte word loads, mixes of the two, comparisons of two
// ranges, stores and copies (bench/memory_floor.S), beside the C library's
// memcmp, memmove and memset, in the L1 cache (4 and 16 KiB) and in L2 (64
// and 256 KiB). The fastest of many samples is kept; the core clock is
// measured against the time-stamp counter by a chain of dependent additions
// (one a cycle) before each row, as the clock varies with the load.
//
// Usage: memory_floor [--samples N]. tools/run_bench.sh --speed prints it.
#include "bench/sample_options.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <x86intrin.h>

typedef void Kernel(const uint8_t *a, uint8_t *b, size_t size, size_t passes);
extern "C" Kernel floor_load16, floor_load8, floor_load_words_1_4, floor_load_words_1_3, floor_load_words_3_8,
    floor_load_words_1_2, floor_compare_paired, floor_compare_grouped, floor_store16, floor_store8, floor_copy_grouped,
    floor_copy_paired;

namespace {

const size_t kSizes[] = {4096, 16384, 65536, 262144};
constexpr size_t kWork = 65536;  // bytes a sample handles at the small sizes
constexpr size_t kRoom = 4096;   // past each range, for the kernels' last round and the shifts

int gSamples = 300;

uint64_t Ticks() {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

// Core cycles per time-stamp tick: 4 dependent additions a loop pass.
double CyclesPerTick() {
  double best = 1e9;
  for (int s = 0; s < 100; ++s) {
    long value = 0, count = 40000;
    const uint64_t start = Ticks();
    __asm__ volatile(
        ".p2align 5\n"
        "1: add $1, %0\n add $1, %0\n add $1, %0\n add $1, %0\n sub $4, %1\n jnz 1b"
        : "+r"(value), "+r"(count));
    const double ticks = double(Ticks() - start) / 40000;
    if (ticks < best) best = ticks;
  }
  return 1 / best;
}

template <typename Run>
void Row(const char *name, Run run) {
  const double cycles_per_tick = CyclesPerTick();
  printf("%-34s", name);
  for (size_t size : kSizes) {
    const size_t passes = size >= kWork ? 1 : kWork / size;
    uint64_t best = ~0ull;
    for (int s = 0; s < gSamples; ++s) {
      const uint64_t start = Ticks();
      run(size, passes);
      const uint64_t ticks = Ticks() - start;
      if (ticks < best) best = ticks;
    }
    printf(" %8.1f", double(size * passes) / (double(best) * cycles_per_tick));
  }
  printf("\n");
}

void KernelRow(const char *name, Kernel *kernel, const uint8_t *a, uint8_t *b) {
  Row(name, [&](size_t size, size_t passes) { kernel(a, b, size, passes); });
}

}  // namespace

int main(int argc, char **argv) {
  const int done = quna_bench::ReadSampleOptions(
      argc, argv, "memory_floor",
      "Bytes per core cycle of load, store and copy loops and of memcmp, memmove and memset,\n"
      "the fastest of N samples each",
      100000, &gSamples);
  if (done >= 0) return done;
  // Two 64-byte aligned ranges 320 bytes short of 1 MiB apart: in different
  // cache sets, and a copy's load never follows soon after a store to an
  // address a multiple of 4 KiB away, which the processor would take for a
  // dependency.
  const size_t span = (1u << 20) - 320;
  uint8_t *memory = static_cast<uint8_t *>(aligned_alloc(4096, 2 * span + 2 * kRoom));
  if (memory == nullptr) {
    fprintf(stderr, "memory_floor: cannot allocate %zu bytes\n", 2 * span + 2 * kRoom);
    return 1;
  }
  memset(memory, 0x5A, 2 * span + 2 * kRoom);
  uint8_t *a = memory + kRoom, *b = a + span;

  const uint64_t t0 = Ticks();
  struct timespec w0, w1;
  clock_gettime(CLOCK_MONOTONIC, &w0);
  do clock_gettime(CLOCK_MONOTONIC, &w1);
  while ((w1.tv_sec - w0.tv_sec) * 1000000000L + (w1.tv_nsec - w0.tv_nsec) < 100000000L);
  const double tick_ghz = double(Ticks() - t0) / 1e8;
  const double cycles_per_tick = CyclesPerTick();
  printf("time-stamp counter %.3f GHz, core %.3f GHz (%.3f cycles a tick)\n", tick_ghz, tick_ghz * cycles_per_tick,
         cycles_per_tick);
  printf("%-34s", "bytes per core cycle");
  for (size_t size : kSizes) printf(" %7zuK", size / 1024);
  printf("\n");

  KernelRow("loads, 16-byte vectors", floor_load16, a, b);
  KernelRow("loads, 8-byte words", floor_load8, a, b);
  KernelRow("loads, 1/4 of the bytes as words", floor_load_words_1_4, a, b);
  KernelRow("loads, 1/3 as words", floor_load_words_1_3, a, b);
  KernelRow("loads, 3/8 as words", floor_load_words_3_8, a, b);
  KernelRow("loads, 1/2 as words", floor_load_words_1_2, a, b);
  KernelRow("compare 2 ranges, 1/4 words, paired", floor_compare_paired, a, b);
  KernelRow("compare 2 ranges, 1/4 words, grouped", floor_compare_grouped, a, b);
  Row("memcmp", [&](size_t size, size_t passes) {
    for (size_t p = 0; p < passes; ++p) {
      const uint8_t *x = a, *y = b;
      __asm__ volatile("" : "+r"(x), "+r"(y));
      volatile int result = memcmp(x, y, size);
      (void)result;
    }
  });
  KernelRow("stores, 16-byte vectors", floor_store16, a, b);
  KernelRow("stores, 8-byte words", floor_store8, a, b);
  Row("memset", [&](size_t size, size_t passes) {
    for (size_t p = 0; p < passes; ++p) {
      memset(b, 0x5A, size);
      __asm__ volatile("" : : "r"(b) : "memory");
    }
  });
  KernelRow("copy, loads then stores", floor_copy_grouped, a, b);
  KernelRow("copy, each store after its load", floor_copy_paired, a, b);
  KernelRow("  the same, loads 8 off alignment", floor_copy_paired, a + 8, b);
  KernelRow("  the same, stores 8 off alignment", floor_copy_paired, a, b + 8);
  Row("memmove, disjoint", [&](size_t size, size_t passes) {
    for (size_t p = 0; p < passes; ++p) {
      memmove(b, a, size);
      __asm__ volatile("" : : "r"(b) : "memory");
    }
  });
  Row("memmove, 8 bytes up (backward)", [&](size_t size, size_t passes) {
    for (size_t p = 0; p < passes; ++p) {
      memmove(a + 8, a, size);
      __asm__ volatile("" : : "r"(a) : "memory");
    }
  });
  free(memory);
  return 0;
}
