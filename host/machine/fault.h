// A fault switch: after a number of calls pass, the next ones fail. Shared by
// every service of the simulated platform that a test can make fail; safe to
// use from several processor threads at once.
#pragma once

#include <mutex>

namespace quna {

class FaultCounter {
 public:
  // Lets `skip` calls pass, then fails the next `count` calls.
  void Arm(unsigned count = 1, unsigned skip = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    skip_ = skip;
    count_ = count;
  }
  void Disarm() { Arm(0, 0); }

  // Counts one call; true when this call must fail.
  bool Trip() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (count_ == 0) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    --count_;
    ++tripped_;
    return true;
  }

  unsigned Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  unsigned Tripped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tripped_;
  }

 private:
  mutable std::mutex mutex_;
  unsigned skip_ = 0, count_ = 0, calls_ = 0, tripped_ = 0;
};

}  // namespace quna
