// The allocation sweep finds each flaw of a step it is meant to find, and
// passes a sound one.
#include "host/dxe/alloc_sweep.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace quna {
namespace {

// A step of firmware code that takes `blocks` pool blocks, giving up at the
// first that fails; its flaws are what the sweep must notice.
struct Step {
  size_t blocks = 3;
  size_t leaks_at = 0;     // keeps what it got when this allocation fails
  size_t survives_at = 0;  // goes on without this allocation
  bool fails_unfaulted = false;
  bool stops_early_when_faulted = false;  // after its first run, gives up before allocating
  std::vector<VOID *> leaked;
  size_t runs = 0;

  // True when it gave its failure result.
  bool operator()(DxeCore &core) {
    std::vector<VOID *> got;
    bool failed = false;
    if (stops_early_when_faulted && ++runs > 1) return true;
    size_t count = blocks;
    for (size_t n = 1; n <= count; ++n) {
      VOID *block = nullptr;
      if (core.BootServices()->AllocatePool(EfiBootServicesData, 16, &block) == EFI_SUCCESS) {
        got.push_back(block);
      } else if (n != survives_at) {
        failed = true;
        if (n == leaks_at) {
          leaked = got;
          got.clear();
        }
        break;
      }
    }
    for (VOID *block : got) core.BootServices()->FreePool(block);
    return failed || fails_unfaulted;
  }
};

TEST(AllocationSweep, RunsTheStepFaultFreeThenWithEachAllocationFailing) {
  DxeCore core;
  std::vector<size_t> runs;
  std::vector<size_t> made;
  AllocationSweep sweep;
  while (sweep.Next()) {
    runs.push_back(sweep.Nth());
    size_t before = core.AllocationCount();
    sweep.Run(core, [&] { Step{.blocks = 3}(core); });
    made.push_back(core.AllocationCount() - before);
  }
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), runs);
  // Each faulted run stops at its failing allocation.
  EXPECT_EQ((std::vector<size_t>{3, 1, 2, 3}), made);
  EXPECT_EQ(3u, sweep.Allocations());
  EXPECT_EQ("allocation 3 of 3 failing", sweep.Label());
}

TEST(AllocationSweep, ReportsEachFlawOfAStep) {
  struct Case {
    const char *name;
    Step flawed;
    AllocationFailure rule;
    const char *report;  // null: the sweep passes
  } cases[] = {
      {"sound", {}, AllocationFailure::FailsTheStep, nullptr},
      {"sound, one block", {.blocks = 1}, AllocationFailure::FailsTheStep, nullptr},
      {"leaks when the last allocation fails",
       {.leaks_at = 3},
       AllocationFailure::FailsTheStep,
       "a pool block is left"},
      {"leaks one block, survival allowed", {.leaks_at = 2}, AllocationFailure::MayBeSurvived, "a pool block is left"},
      {"survives the first allocation's failure",
       {.survives_at = 1},
       AllocationFailure::FailsTheStep,
       "allocation 1 of 3 failing, yet the step succeeded"},
      {"survives the last allocation's failure",
       {.survives_at = 3},
       AllocationFailure::FailsTheStep,
       "allocation 3 of 3 failing, yet the step succeeded"},
      {"survives, as allowed", {.survives_at = 2}, AllocationFailure::MayBeSurvived, nullptr},
      {"fails with every allocation given",
       {.fails_unfaulted = true},
       AllocationFailure::MayBeSurvived,
       "no allocation failing, yet the step failed"},
      {"makes no allocation", {.blocks = 0}, AllocationFailure::FailsTheStep, "the step makes no allocation to fail"},
      {"allocates less when faulted",
       {.stops_early_when_faulted = true},
       AllocationFailure::FailsTheStep,
       "allocation 1 of 3 failing, but the step made only 0 allocations"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    DxeCore core;
    auto sweep = [&] {
      SweepAllocationFailures(
          core, [&] { return c.flawed(core); }, c.rule);
    };
    if (c.report != nullptr) {
      EXPECT_NONFATAL_FAILURE(sweep(), c.report);
    } else {
      sweep();
    }
    for (VOID *block : c.flawed.leaked) core.BootServices()->FreePool(block);
    // No fault is left armed, not even by a run that never reached it.
    VOID *block = nullptr;
    EXPECT_EQ(EFI_SUCCESS, core.BootServices()->AllocatePool(EfiBootServicesData, 8, &block));
    core.BootServices()->FreePool(block);
  }
}

TEST(AllocationSweep, ATurnWithoutARunEndsTheSweep) {
  AllocationSweep sweep;
  ASSERT_TRUE(sweep.Next());
  bool more = true;
  EXPECT_NONFATAL_FAILURE(more = sweep.Next(), "a turn without a Run");
  EXPECT_FALSE(more);
}

}  // namespace
}  // namespace quna
