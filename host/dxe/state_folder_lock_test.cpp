// The state folder's lock: a holder in another process keeps it for as long
// as it lives, a killed one releases it at once, and a bounded wait ends at
// its deadline naming the holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/dxe/state_folder_lock.h"
#include "host/dxe/variable_store_test.h"

using quna::DxeCore;
using quna::StateFolderLock;
using namespace quna::store_test;

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A process that takes the lock of path, says so, and holds it until it is
// killed or its release pipe closes.
struct Holder {
  pid_t pid = -1;
  int release_fd = -1;
  explicit Holder(const std::string &path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      close(release[1]);
      StateFolderLock lock;
      std::string holder, error;
      if (lock.Take(path, 0, nullptr, &holder, &error) != StateFolderLock::Outcome::kTaken) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      char c;
      while (read(release[0], &c, 1) > 0) {}
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_fd = release[1];
    char c = 0;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
  }
  int End() {
    close(release_fd);
    return ExitCode(pid);
  }
};

TEST(StateFolderLock, AKilledHolderReleasesItAtOnce) {
  TempDir dir;
  const std::string path = dir.path + "/lock";
  Holder holder(path);
  ASSERT_GT(holder.pid, 0);
  StateFolderLock lock;
  std::string who, error;
  ASSERT_EQ(StateFolderLock::Outcome::kBusy, lock.Take(path, 0, nullptr, &who, &error));
  EXPECT_EQ(0u, who.find("process " + std::to_string(holder.pid) + " (")) << who;
  ASSERT_EQ(0, kill(holder.pid, SIGKILL));
  EXPECT_EQ(-1, ExitCode(holder.pid));
  // No wait at all: the kernel dropped the lock with its holder.
  ASSERT_EQ(StateFolderLock::Outcome::kTaken, lock.Take(path, 0, nullptr, &who, &error)) << error;
  const std::vector<UINT8> named = ReadFile(path);
  EXPECT_EQ(std::to_string(getpid()) + "\n", std::string(named.begin(), named.end()));
  close(holder.release_fd);
}

// Without a wait the lock is refused at once and nothing is announced; a
// bounded wait is announced with the holder, lasts until its deadline and
// names the holder; a holder that ends during a wait hands the lock over.
TEST(StateFolderLock, ABoundedWaitEndsAtItsDeadlineNamingTheHolder) {
  TempDir dir;
  const std::string path = dir.path + "/lock";
  Holder holder(path);
  ASSERT_GT(holder.pid, 0);
  const std::string named = "process " + std::to_string(holder.pid);
  StateFolderLock lock;
  std::vector<std::string> announced;
  auto waiting = [&](const std::string &who) { announced.push_back(who); };
  std::string who, error;
  ASSERT_EQ(StateFolderLock::Outcome::kBusy, lock.Take(path, 0, waiting, &who, &error));
  EXPECT_TRUE(announced.empty());
  const double wait = 0.2, start = Now();
  ASSERT_EQ(StateFolderLock::Outcome::kBusy, lock.Take(path, wait, waiting, &who, &error));
  EXPECT_GE(Now() - start, wait);
  EXPECT_EQ(0u, who.find(named)) << who;
  ASSERT_EQ(1u, announced.size());
  EXPECT_EQ(0u, announced[0].find(named)) << announced[0];
  EXPECT_FALSE(lock.Held());

  pid_t ender = fork();
  ASSERT_GE(ender, 0);
  if (ender == 0) {
    usleep(100 * 1000);
    kill(holder.pid, SIGTERM);
    _exit(0);
  }
  EXPECT_EQ(StateFolderLock::Outcome::kTaken, lock.Take(path, 60, waiting, &who, &error)) << error;
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(0, ExitCode(ender));
  ExitCode(holder.pid);
  close(holder.release_fd);
}

// A boot on a locked folder with a bound: refused with the folder, the holder
// and the wait, with nothing loaded.
TEST(StateFolderLock, AStateFolderInUseIsRefusedAfterTheWait) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  {
    DxeCore first;
    ASSERT_TRUE(first.UseStateFolder(state));
    ASSERT_EQ(EFI_SUCCESS, first.SetVariable(u"Kept", kVendor, kNvBs, {1}));
  }
  Holder holder(state + "/lock");
  ASSERT_GT(holder.pid, 0);
  const struct {
    double wait;
    std::string said;
  } cases[] = {
      {0, "state folder " + state + ": in use by process " + std::to_string(holder.pid) + " ("},
      {0.05, "(waited 0.05 seconds)"},
      {1, "(waited 1 second)"},
  };
  for (const auto &c : cases) {
    DxeCore core;
    std::string error;
    EXPECT_FALSE(core.UseStateFolder(state, &error, c.wait));
    EXPECT_NE(std::string::npos, error.find(c.said)) << error;
    EXPECT_FALSE(core.GetVariable(u"Kept", kVendor));
  }
  EXPECT_EQ(0, holder.End());
  DxeCore after;
  std::string error;
  ASSERT_TRUE(after.UseStateFolder(state, &error, 0)) << error;
  EXPECT_TRUE(after.GetVariable(u"Kept", kVendor));
}

}  // namespace
