// Conventions shared by the benchmark programs, which tools/run_bench.sh
// relies on to pair each of our functions with its peer:
//   - a benchmark is named Subject/Implementation/Case, where our own
//     implementation is "quna" and the peer has any other name;
//   - our benchmark may carry a "goal" counter: the lowest acceptable ratio
//     of our speed to the peer's (peer time / our time) for that case.
#pragma once

#include <benchmark/benchmark.h>

#include <stddef.h>

#include <string>

namespace quna_bench {

// Registers Subject/impl/<size> for every size, with bytes processed set so
// the console shows throughput too.
template <typename Fn>
void RegisterSizes(const std::string &subject, const std::string &impl, const size_t *sizes, size_t count, Fn fn) {
  for (size_t i = 0; i < count; ++i) {
    const size_t size = sizes[i];
    benchmark::RegisterBenchmark((subject + "/" + impl + "/" + std::to_string(size)).c_str(),
                                 [fn, size](benchmark::State &state) {
                                   fn(state, size);
                                   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
                                 });
  }
}

}  // namespace quna_bench
