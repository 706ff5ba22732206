// The lock of a state folder: an exclusive flock on the folder's lock file,
// whose content names the holder's process id. The kernel drops a flock with
// the last descriptor of its holder, so a holder that is killed never leaves
// the folder locked: the next boot takes it at once.
#pragma once

#include <functional>
#include <string>

namespace quna {

class StateFolderLock {
 public:
  // A wait without bound.
  static constexpr double kForever = -1;

  enum class Outcome { kTaken, kBusy, kFailed };

  StateFolderLock() = default;
  StateFolderLock(const StateFolderLock &) = delete;
  StateFolderLock &operator=(const StateFolderLock &) = delete;
  ~StateFolderLock();  // releases the lock

  // Takes the lock of the file path (made when missing), trying for at most
  // wait_seconds (0: one try; kForever: until it is free). waiting, when the
  // first try finds the lock held, is announced to waiting with the holder's
  // name. kBusy: still held at the deadline, *holder names the holder
  // ("process 123 (quna-sim)"); kFailed: *Error holds the step and the
  // system's reason. Once taken, the file names this process.
  Outcome Take(const std::string &path, double wait_seconds, const std::function<void(const std::string &)> &waiting,
               std::string *holder, std::string *error);

  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace quna
