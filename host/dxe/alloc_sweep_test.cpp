// The allocation sweep finds each flaw of a step it is meant to find, and
// passes a sound one.
#include "host/dxe/alloc_sweep.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace quna {
namespace {

// A step of firmware code that takes Blocks pool blocks, giving up at the
// first that fails; its flaws are what the sweep must notice.
struct Step {
  size_t Blocks = 3;
  size_t LeaksAt = 0;     // keeps what it got when this allocation fails
  size_t SurvivesAt = 0;  // goes on without this allocation
  bool FailsUnfaulted = false;
  bool StopsEarlyWhenFaulted = false;  // after its first run, gives up before allocating
  std::vector<VOID *> Leaked;
  size_t Runs = 0;

  // True when it gave its failure result.
  bool operator()(DxeCore &core) {
    std::vector<VOID *> Got;
    bool Failed = false;
    if (StopsEarlyWhenFaulted && ++Runs > 1) return true;
    size_t Count = Blocks;
    for (size_t n = 1; n <= Count; ++n) {
      VOID *Block = nullptr;
      if (core.BootServices()->AllocatePool(EfiBootServicesData, 16, &Block) == EFI_SUCCESS) {
        Got.push_back(Block);
      } else if (n != SurvivesAt) {
        Failed = true;
        if (n == LeaksAt) {
          Leaked = Got;
          Got.clear();
        }
        break;
      }
    }
    for (VOID *Block : Got) core.BootServices()->FreePool(Block);
    return Failed || FailsUnfaulted;
  }
};

TEST(AllocationSweep, RunsTheStepFaultFreeThenWithEachAllocationFailing) {
  DxeCore Core;
  std::vector<size_t> Runs;
  std::vector<size_t> Made;
  AllocationSweep Sweep;
  while (Sweep.Next()) {
    Runs.push_back(Sweep.Nth());
    size_t Before = Core.AllocationCount();
    Sweep.Run(Core, [&] { Step{.Blocks = 3}(Core); });
    Made.push_back(Core.AllocationCount() - Before);
  }
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), Runs);
  // Each faulted run stops at its failing allocation.
  EXPECT_EQ((std::vector<size_t>{3, 1, 2, 3}), Made);
  EXPECT_EQ(3u, Sweep.Allocations());
  EXPECT_EQ("allocation 3 of 3 failing", Sweep.Label());
}

TEST(AllocationSweep, ReportsEachFlawOfAStep) {
  struct Case {
    const char *Name;
    Step Flawed;
    AllocationFailure Rule;
    const char *Report;  // null: the sweep passes
  } Cases[] = {
      {"sound", {}, AllocationFailure::FailsTheStep, nullptr},
      {"sound, one block", {.Blocks = 1}, AllocationFailure::FailsTheStep, nullptr},
      {"leaks when the last allocation fails", {.LeaksAt = 3}, AllocationFailure::FailsTheStep, "a pool block is left"},
      {"leaks one block, survival allowed", {.LeaksAt = 2}, AllocationFailure::MayBeSurvived, "a pool block is left"},
      {"survives the first allocation's failure",
       {.SurvivesAt = 1},
       AllocationFailure::FailsTheStep,
       "allocation 1 of 3 failing, yet the step succeeded"},
      {"survives the last allocation's failure",
       {.SurvivesAt = 3},
       AllocationFailure::FailsTheStep,
       "allocation 3 of 3 failing, yet the step succeeded"},
      {"survives, as allowed", {.SurvivesAt = 2}, AllocationFailure::MayBeSurvived, nullptr},
      {"fails with every allocation given",
       {.FailsUnfaulted = true},
       AllocationFailure::MayBeSurvived,
       "no allocation failing, yet the step failed"},
      {"makes no allocation", {.Blocks = 0}, AllocationFailure::FailsTheStep, "the step makes no allocation to fail"},
      {"allocates less when faulted",
       {.StopsEarlyWhenFaulted = true},
       AllocationFailure::FailsTheStep,
       "allocation 1 of 3 failing, but the step made only 0 allocations"},
  };
  for (Case &c : Cases) {
    SCOPED_TRACE(c.Name);
    DxeCore Core;
    auto Sweep = [&] {
      SweepAllocationFailures(
          Core, [&] { return c.Flawed(Core); }, c.Rule);
    };
    if (c.Report != nullptr) {
      EXPECT_NONFATAL_FAILURE(Sweep(), c.Report);
    } else {
      Sweep();
    }
    for (VOID *Block : c.Flawed.Leaked) Core.BootServices()->FreePool(Block);
    // No fault is left armed, not even by a run that never reached it.
    VOID *Block = nullptr;
    EXPECT_EQ(EFI_SUCCESS, Core.BootServices()->AllocatePool(EfiBootServicesData, 8, &Block));
    Core.BootServices()->FreePool(Block);
  }
}

TEST(AllocationSweep, ATurnWithoutARunEndsTheSweep) {
  AllocationSweep Sweep;
  ASSERT_TRUE(Sweep.Next());
  bool More = true;
  EXPECT_NONFATAL_FAILURE(More = Sweep.Next(), "a turn without a Run");
  EXPECT_FALSE(More);
}

}  // namespace
}  // namespace quna
