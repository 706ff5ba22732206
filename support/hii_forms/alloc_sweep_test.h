// The allocation sweep shared by the HII forms and strings test programs.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "host/dxe/dxe_core.h"

namespace hii_forms_test {

// Runs Step with the 1st, 2nd, ... pool allocation from now failing, until a
// run needs fewer allocations. Step cleans up after itself and says whether it
// gave the helper's failure result. Every failed allocation must cause that
// result, unless EveryAllocationNeeded is false: then a run may survive a
// failed allocation, and only the last run, which all its allocations are
// given, must succeed. No run may leak.
inline void SweepAllocationFailures(quna::DxeCore &core, const std::function<bool()> &Step,
                                    bool EveryAllocationNeeded = true) {
  for (size_t n = 1; n < 100; ++n) {
    size_t Blocks = core.OutstandingPoolBlocks();
    size_t Before = core.AllocationCount();
    core.FailAllocation(n);
    bool Failed = Step();
    bool Reached = core.AllocationCount() - Before >= n;
    core.FailAllocation(0);
    EXPECT_EQ(Blocks, core.OutstandingPoolBlocks()) << "allocation " << n << " failing";
    if (EveryAllocationNeeded || !Reached) {
      EXPECT_EQ(Reached, Failed) << "allocation " << n << " failing";
    }
    if (!Reached) return;
  }
  ADD_FAILURE() << "no end to the allocations";
}

}  // namespace hii_forms_test
