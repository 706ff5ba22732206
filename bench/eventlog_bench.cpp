// How reading an event log grows with the log, up to the 64 MiB that
// quna-sim eventlog accepts: the parse and the replay, as the command does
// them, of logs in the shape that costs most per byte (every algorithm ID
// in the header, 4096 two-byte digests per event); and the JSON of a header
// naming more and more algorithms.
//
// Naming for tools/run_bench.sh: Growth/Subject/case, with a "units" counter
// (bytes of log; algorithms of the header); "held_bytes" is the heap the
// parsed log keeps.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "host/eventlog/describe.h"
#include "host/eventlog/log_bytes.h"

namespace {

using namespace quna::tcg;

// The heap in use, by glibc's own account.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void ReadLog(benchmark::State &state) {
  // Every size keeps the memory it freed for the next read, as glibc does
  // by itself only for the small ones: otherwise the large reads alone pay
  // for fresh pages from the kernel, a cost of the allocator's thresholds
  // rather than of reading.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  const std::vector<uint8_t> bytes = log_bytes::TwoByteDigestLog((size_t)state.range(0) << 20);
  size_t digests = 0;
  for (auto _ : state) {
    Log log;
    std::string error;
    if (!ParseLog(bytes.data(), bytes.size(), &log, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(Replay(log));
    digests = 0;
    for (const Event &e : log.events) digests += e.digests.size();
  }
  // What the parsed log holds, outside the timed reads.
  const size_t before = HeapInUse();
  Log log;
  std::string error;
  ParseLog(bytes.data(), bytes.size(), &log, &error);
  state.counters["units"] = (double)bytes.size();
  state.counters["digests"] = (double)digests;
  state.counters["held_bytes"] = (double)(HeapInUse() - before);
}
BENCHMARK(ReadLog)
    ->Name("Growth/EventLogRead")
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

void LogJson(benchmark::State &state) {
  std::vector<std::pair<uint16_t, uint16_t>> algorithms = log_bytes::EveryAlgorithm();
  algorithms.resize((size_t)state.range(0));
  log_bytes::Bytes bytes = log_bytes::Header(algorithms);
  Log log;
  std::string error;
  if (!ParseLog(bytes.b.data(), bytes.b.size(), &log, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(log, nullptr).dump(2));
  state.counters["units"] = (double)algorithms.size();
}
BENCHMARK(LogJson)
    ->Name("Growth/EventLogJson")
    ->ArgName("algorithms")
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);

}  // namespace
