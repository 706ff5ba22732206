// The allocation-failure sweep of the tests: a step is run once with every
// allocation given, counting its pool allocations, then once with each of
// them failing in turn, so that every allocation's failure path runs.
//
// A sweep whose step starts from a fresh platform each run:
//
//   quna::AllocationSweep Sweep;
//   while (Sweep.Next()) {
//     SCOPED_TRACE(Sweep.Label());
//     Platform P;                                  // fresh for every run
//     EFI_STATUS Status = EFI_SUCCESS;
//     Sweep.Run(P.Core, [&] { Status = P.Act(); });  // the run's allocation fails in here
//     if (Sweep.Faulted()) EXPECT_EQ(EFI_OUT_OF_RESOURCES, Status); else ...
//   }
//
// and one on a single core whose step cleans up after itself:
//
//   quna::SweepAllocationFailures(core, [&] { return Released(Build()); });
//
// Runs are deterministic: the step must make the same allocations in every
// run up to the failing one, so each faulted run reaches its fault; one that
// does not is reported and ends the sweep. A step that makes no allocation
// at all is reported too, since its sweep would check nothing.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/dxe/dxe_core.h"

namespace quna {

class AllocationSweep {
 public:
  // True while a run is left: the fault-free run first, then the runs with
  // allocation 1, 2, ... of the step failing, up to the count of the first run.
  bool Next() {
    if (started_ && !ran_this_turn_) {
      ADD_FAILURE() << "allocation sweep: a turn without a Run";
      return false;
    }
    if (astray_) return false;  // the later runs would not fail what they name
    if (started_) {
      if (n_ == 0 && count_ == 0) {
        ADD_FAILURE() << "allocation sweep: the step makes no allocation to fail";
        return false;
      }
      if (n_ == count_) return false;
      ++n_;
    }
    started_ = true;
    ran_this_turn_ = false;
    return true;
  }

  // Runs step on core with this turn's allocation failing (none in the
  // fault-free run); the fault is cancelled when step returns.
  void Run(DxeCore &core, const std::function<void()> &step) {
    ran_this_turn_ = true;
    size_t before = core.AllocationCount();
    core.FailAllocation(n_);
    step();
    core.FailAllocation(0);
    size_t made = core.AllocationCount() - before;
    if (n_ == 0) {
      count_ = made;
    } else if (made < n_) {
      ADD_FAILURE() << "allocation sweep: " << Label() << ", but the step made only " << made
                    << " allocations (it must repeat the fault-free run's allocations)";
      astray_ = true;
    }
  }

  // 0 in the fault-free run, else the allocation of the step that fails.
  size_t Nth() const { return n_; }
  bool Faulted() const { return n_ != 0; }
  // The step's allocations, known once the fault-free run is over.
  size_t Allocations() const { return count_; }
  std::string Label() const {
    if (n_ == 0) return "no allocation failing";
    return "allocation " + std::to_string(n_) + " of " + std::to_string(count_) + " failing";
  }

 private:
  size_t n_ = 0;
  size_t count_ = 0;
  bool started_ = false;
  bool ran_this_turn_ = false;
  bool astray_ = false;
};

// What a sweep on one core asks of a failed allocation.
enum class AllocationFailure {
  FailsTheStep,   // every failed allocation must give the step's failure result
  MayBeSurvived,  // the step may do without an allocation; the fault-free run must succeed
};

// Sweeps step on core. The step frees what it got and says whether it gave its
// failure result; the fault-free run must succeed, and no run may leave a
// pool block behind.
inline void SweepAllocationFailures(DxeCore &core, const std::function<bool()> &step,
                                    AllocationFailure rule = AllocationFailure::FailsTheStep) {
  AllocationSweep sweep;
  while (sweep.Next()) {
    size_t blocks = core.OutstandingPoolBlocks();
    bool failed = false;
    sweep.Run(core, [&] { failed = step(); });
    EXPECT_EQ(blocks, core.OutstandingPoolBlocks()) << sweep.Label() << ": a pool block is left";
    if (!sweep.Faulted()) {
      EXPECT_FALSE(failed) << sweep.Label() << ", yet the step failed";
    } else if (rule == AllocationFailure::FailsTheStep) {
      EXPECT_TRUE(failed) << sweep.Label() << ", yet the step succeeded";
    }
  }
}

}  // namespace quna
