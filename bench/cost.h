// The boot-cost mode of the DXE benchmark programs (--count): one call with
// callgrind's instrumentation switched on around it, and its pool bytes.
#pragma once

#include <valgrind/callgrind.h>

#include <cstdio>
#include <functional>

#include "host/dxe/dxe_core.h"

namespace quna_bench {

// Runs Call with the instrumentation on and prints the pool bytes:
// outstanding before, the peak above that while it ran (exact when the
// core's peak rose or had not been above the outstanding bytes; otherwise an
// upper bound), and outstanding after. The exit status: 0 when Call succeeded.
inline int MeasureCost(quna::DxeCore &Core, const std::function<bool()> &Call) {
  const size_t Before = Core.OutstandingPoolBytes();
  const size_t PeakBefore = Core.PeakPoolBytes();
  CALLGRIND_START_INSTRUMENTATION;
  bool Ok = Call();
  CALLGRIND_STOP_INSTRUMENTATION;
  const size_t Peak = Core.PeakPoolBytes();
  printf("pool_before=%zu pool_peak=%zu pool_peak_exact=%d pool_after=%zu\n", Before, Peak - Before,
         Peak > PeakBefore || PeakBefore == Before ? 1 : 0, Core.OutstandingPoolBytes());
  return Ok ? 0 : 1;
}

}  // namespace quna_bench
