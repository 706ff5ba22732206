#include "host/dxe/state_folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace quna {

namespace {

constexpr mode_t kLockMode = 0644;
// How often a bounded wait tries again: short beside any deadline a person
// gives, long beside the cost of a try.
constexpr long kRetryNanoseconds = 10 * 1000 * 1000;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The process the lock file names, with its command name where it still runs;
// "another process" when the file names none that lives (a new holder that
// has not written its id yet).
std::string HolderOf(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
  if (pid <= 0 || (kill((pid_t)pid, 0) != 0 && errno == ESRCH)) return "another process";
  std::string name = "process " + std::to_string(pid);
  char comm[64] = {};
  if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    if (fgets(comm, sizeof comm, f)) {
      comm[strcspn(comm, "\n")] = 0;
      if (comm[0]) name += std::string(" (") + comm + ")";
    }
    fclose(f);
  }
  return name;
}

}  // namespace

StateFolderLock::~StateFolderLock() { Release(); }

void StateFolderLock::Release() {
  if (fd_ >= 0) close(fd_);  // releases the flock
  fd_ = -1;
}

StateFolderLock::Outcome StateFolderLock::Take(const std::string &path, double wait_seconds,
                                               const std::function<void(const std::string &)> &waiting,
                                               std::string *holder, std::string *error) {
  Release();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return Outcome::kFailed;
  }
  auto fail = [&](const char *step) {
    *error = std::string(step) + " " + path + ": " + strerror(errno);
    close(fd);
    return Outcome::kFailed;
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("cannot lock");
    if (wait_seconds == 0) {
      *holder = HolderOf(fd);
      close(fd);
      return Outcome::kBusy;
    }
    if (waiting) waiting(HolderOf(fd));
    int r;
    if (wait_seconds < 0) {
      while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
    } else {
      const double deadline = Now() + wait_seconds;
      while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR) && Now() < deadline) {
        const timespec pause = {0, kRetryNanoseconds};
        nanosleep(&pause, nullptr);
      }
      if (r != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
        *holder = HolderOf(fd);
        close(fd);
        return Outcome::kBusy;
      }
    }
    if (r != 0) return fail("cannot lock");
  }
  // Written over the last holder's id, then cut to length, so that a waiter
  // never reads an empty file.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size() || ftruncate(fd, (off_t)pid.size()) != 0)
    return fail("cannot write");
  fd_ = fd;
  return Outcome::kTaken;
}

}  // namespace quna
