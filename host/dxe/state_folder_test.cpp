// The state folder: boots that share it take turns under its lock, a
// folder that cannot be used is refused, stale temporary files go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/dxe/variable_store_test.h"

using quna::DxeCore;
using namespace quna::store_test;

namespace {

// Boots that share a folder, all started at once: each appends its number to
// the "Log" variable it finds. Taking turns under the lock, the last store
// holds every boot's number once (no boot started from a store another was
// about to replace), and every store seen on the way, read while the boots
// ran, is whole and one that a boot committed: a prefix of the last Log.
TEST(DxeStateFolder, BootsInParallelTakeTurnsAndLeaveOnlyCommittedStores) {
  TempDir dir;
  const std::string state = dir.path + "/state";  // made by the first boot
  const std::string store = state + "/variables.bin";
  constexpr int kBoots = 24;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < kBoots; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 2);  // the waiting boots' messages
      char go;
      if (read(start[0], &go, 1) != 0) _exit(2);  // everyone goes when the pipe closes
      DxeCore core;
      if (!core.UseStateFolder(state)) _exit(3);
      std::vector<UINT8> log;
      core.GetVariable(u"Log", kVendor, &log);
      log.push_back((UINT8)(i + 1));
      if (core.RuntimeServices()->SetVariable(u"Log", &kVendor, kNvBs, log.size(), log.data()) != EFI_SUCCESS) _exit(4);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  // Watch the store while the boots run, through a copy that a core of our
  // own can load (loading the store itself would need the lock).
  std::vector<std::vector<UINT8>> seen;
  const std::string copy = dir.path + "/seen";
  size_t running = children.size();
  while (running > 0) {
    std::vector<UINT8> bytes = ReadFile(store);
    if (!bytes.empty()) {
      WriteFile(copy, bytes);
      DxeCore watcher;
      std::string error;
      EXPECT_TRUE(watcher.UseVariableFile(copy, &error)) << error;
      std::vector<UINT8> log;
      watcher.GetVariable(u"Log", kVendor, &log);
      seen.push_back(log);
    }
    for (pid_t &pid : children) {
      int status = 0;
      if (pid == 0 || waitpid(pid, &status, WNOHANG) != pid) continue;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      pid = 0;
      --running;
    }
  }
  DxeCore after;
  std::string error;
  ASSERT_TRUE(after.UseStateFolder(state, &error)) << error;
  std::vector<UINT8> last;
  ASSERT_TRUE(after.GetVariable(u"Log", kVendor, &last));
  std::vector<UINT8> sorted = last;
  std::sort(sorted.begin(), sorted.end());
  std::vector<UINT8> every_boot;
  for (int i = 1; i <= kBoots; ++i) every_boot.push_back((UINT8)i);
  EXPECT_EQ(every_boot, sorted);
  for (const std::vector<UINT8> &log : seen)
    EXPECT_TRUE(std::equal(log.begin(), log.end(), last.begin())) << "a store of " << log.size() << " boots";
}

// A boot that finds the folder locked says which process holds it and waits;
// once the holder ends, it starts from the holder's store.
TEST(DxeStateFolder, ASecondBootWaitsForTheFirstAndNamesIt) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  int ready[2], release[2], message[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  ASSERT_EQ(0, pipe(message));
  fflush(nullptr);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    DxeCore core;
    if (!core.UseStateFolder(state)) _exit(3);
    core.SetVariable(u"Holder", kVendor, kNvBs, {7});
    close(release[1]);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    char c;
    while (read(release[0], &c, 1) > 0) {}
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    close(release[1]);
    dup2(message[1], 2);
    DxeCore core;
    if (!core.UseStateFolder(state)) _exit(3);
    _exit(core.GetVariable(u"Holder", kVendor) ? 0 : 5);
  }
  close(message[1]);
  // The message comes before the wait; the poll's bound only keeps a broken
  // core from hanging the test.
  std::string said;
  pollfd p = {message[0], POLLIN, 0};
  while (said.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
    char buf[256];
    ssize_t n = read(message[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, (size_t)n);
  }
  EXPECT_NE(std::string::npos, said.find("state folder " + state + " is in use by process " + std::to_string(holder)))
      << said;
  close(release[1]);
  EXPECT_EQ(0, ExitCode(holder));
  EXPECT_EQ(0, ExitCode(waiter));
}

// A folder that cannot be made or written, or whose store is damaged, is
// refused with the folder and the reason, and is left unlocked.
TEST(DxeStateFolder, AFolderThatCannotBeUsedIsRefusedWithTheReason) {
  TempDir dir;
  const std::string file = dir.path + "/file";
  WriteFile(file, {1});
  // A folder with its lock and store that takes no new file: refused before
  // its first commit. Tried by an unprivileged process, as root writes anyway.
  const std::string read_only = dir.path + "/read-only";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseStateFolder(read_only));
  }
  for (const char *name : {"/lock", "/variables.bin"}) ASSERT_EQ(0, chmod((read_only + name).c_str(), 0666));
  ASSERT_EQ(0, chmod(read_only.c_str(), 0555));
  ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
  const std::string damaged = dir.path + "/damaged";
  ASSERT_EQ(0, mkdir(damaged.c_str(), 0755));
  WriteFile(damaged + "/variables.bin", {'Q', 'U', 'N', 'A'});
  const struct {
    const char *what;
    std::string dir;
    const char *reason;  // null: usable
    bool unprivileged;
  } cases[] = {
      {"a file in its place", file, "cannot create it: Not a directory"},
      {"under a file", file + "/state", "cannot create it: Not a directory"},
      {"without write permission", read_only, "cannot write to it: Permission denied", true},
      {"with a damaged store", damaged, "truncated"},
      {"usable", dir.path + "/fine", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unprivileged) {
      fflush(nullptr);
      int report[2];
      ASSERT_EQ(0, pipe(report));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        DxeCore core;
        std::string error;
        bool used = core.UseStateFolder(c.dir, &error);
        if (write(report[1], error.data(), error.size()) < 0) _exit(2);
        _exit(used ? 1 : 0);
      }
      close(report[1]);
      char buf[512];
      ssize_t n = read(report[0], buf, sizeof buf);
      close(report[0]);
      std::string error(buf, n > 0 ? (size_t)n : 0);
      EXPECT_EQ(0, ExitCode(pid)) << error;
      EXPECT_EQ(0u, error.find("state folder " + c.dir + ": ")) << error;
      EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
      continue;
    }
    DxeCore core;
    std::string error;
    bool used = core.UseStateFolder(c.dir, &error);
    EXPECT_EQ(c.reason == nullptr, used) << error;
    if (c.reason != nullptr) {
      EXPECT_EQ(0u, error.find("state folder " + c.dir + ": ")) << error;
      EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    }
    int lock = open((c.dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock >= 0) {
      EXPECT_EQ(used ? -1 : 0, flock(lock, LOCK_EX | LOCK_NB)) << "the lock is held exactly while the folder is used";
      close(lock);
    }
    if (used) {
      EXPECT_FALSE(core.UseStateFolder(c.dir, &error));
      EXPECT_NE(std::string::npos, error.find("already uses a state folder")) << error;
    }
  }
  chmod(read_only.c_str(), 0755);  // for the clean-up of an unprivileged run
}

// Under the lock, what crashed replacements left is removed; a replacement
// writes a temporary file of its own, readable as the store is.
TEST(DxeStateFolder, TemporaryFilesAreUniqueAndStaleOnesGo) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  ASSERT_EQ(0, mkdir(state.c_str(), 0755));
  for (const char *name : {"variables.bin.tmp", "variables.bin.tmp-Ab12Cd", "notes.txt"})
    WriteFile(state + "/" + name, {1});
  DxeCore core;
  ASSERT_TRUE(core.UseStateFolder(state));
  std::vector<std::string> names;
  auto list = [&] {
    names.clear();
    for (const auto &entry : std::filesystem::directory_iterator(state)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
  };
  list();
  EXPECT_EQ((std::vector<std::string>{"lock", "notes.txt", "variables.bin"}), names);
  std::vector<std::string> during;
  mode_t mode = 0;
  core.SetVariableFileHook([&](const char *stage) {
    if (std::string(stage) != "written") return;
    list();
    during = names;
    struct stat st;
    if (stat((state + "/" + names.back()).c_str(), &st) == 0) mode = st.st_mode & 0777;
  });
  ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Config", kVendor, kNvBs, {1, 2}));
  ASSERT_EQ(4u, during.size());
  EXPECT_EQ(0u, during[3].find("variables.bin.tmp-")) << during[3];
  EXPECT_EQ(0644u, mode);
  list();
  EXPECT_EQ((std::vector<std::string>{"lock", "notes.txt", "variables.bin"}), names);
}

}  // namespace
