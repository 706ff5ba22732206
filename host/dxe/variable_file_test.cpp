// The store file: what it keeps, a damaged file refused, and a crash at
// any moment of a replacement leaving the old or the new store.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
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

TEST(DxeVariableFile, NonVolatileVariablesSurviveTheCore) {
  TempDir dir;
  std::string file = dir.path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    UINT8 cfg[8] = {0x20, 3, 0, 0, 0x58, 2, 0, 0};
    ASSERT_EQ(EFI_SUCCESS, core.RuntimeServices()->SetVariable(u"PlatformConfig", &kVendor, kNvBs, 8, cfg));
    ASSERT_EQ(EFI_SUCCESS,
              core.RuntimeServices()->SetVariable(u"Volatile", &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 8, cfg));
  }
  DxeCore core;
  std::string error;
  ASSERT_TRUE(core.UseVariableFile(file, &error)) << error;
  std::vector<UINT8> got;
  UINT32 attributes = 0;
  ASSERT_TRUE(core.GetVariable(u"PlatformConfig", kVendor, &got, &attributes));
  EXPECT_EQ((std::vector<UINT8>{0x20, 3, 0, 0, 0x58, 2, 0, 0}), got);
  EXPECT_EQ(kNvBs, attributes);
  EXPECT_FALSE(core.GetVariable(u"Volatile", kVendor));
  // A deletion reaches the file too.
  ASSERT_EQ(EFI_SUCCESS, core.RuntimeServices()->SetVariable(u"PlatformConfig", &kVendor, kNvBs, 0, nullptr));
}

TEST(DxeVariableFile, ADamagedFileIsRefusedWithAReasonAndTheStoreIsLeftAlone) {
  TempDir dir;
  std::string file = dir.path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    core.SetVariable(u"PlatformConfig", kVendor, kNvBs, {1, 2, 3, 4, 5, 6, 7, 8});
  }
  const std::vector<UINT8> good = ReadFile(file);
  ASSERT_GT(good.size(), 40u);
  struct Case {
    const char *what;
    std::vector<UINT8> bytes;
    const char *reason;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated in the data", std::vector<UINT8>(good.begin(), good.end() - 7), "CRC-32 mismatch"});
  cases.push_back({"truncated to the signature", std::vector<UINT8>(good.begin(), good.begin() + 8), "truncated"});
  cases.push_back({"empty", {}, "truncated"});
  std::vector<UINT8> flipped = good;
  flipped[30] ^= 0x01;
  cases.push_back({"one bit flipped", flipped, "CRC-32 mismatch"});
  std::vector<UINT8> foreign = good;
  foreign[0] = 'X';
  cases.push_back({"another file", foreign, "no QUNAVARS signature"});
  for (const Case &c : cases) {
    WriteFile(file, c.bytes);
    DxeCore core;
    core.SetVariable(u"InMemory", kVendor, kNvBs, {42});
    std::string error;
    EXPECT_FALSE(core.UseVariableFile(file, &error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.what << ": " << error;
    EXPECT_NE(std::string::npos, error.find(file)) << error;
    EXPECT_TRUE(core.GetVariable(u"InMemory", kVendor)) << c.what;
    EXPECT_FALSE(core.GetVariable(u"PlatformConfig", kVendor)) << c.what;
    EXPECT_EQ(c.bytes, ReadFile(file)) << "a refused file is never rewritten";
  }
}

// A child process writes the store and dies at a chosen stage of the
// replacement; the file it leaves must be the old store or the new one.
TEST(DxeVariableFile, ACrashDuringTheReplacementLeavesTheOldOrTheNewStore) {
  TempDir dir;
  std::string file = dir.path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    core.SetVariable(u"PlatformConfig", kVendor, kNvBs, {1, 1, 1, 1});
  }
  const struct {
    const char *stage;
    UINT8 expected;
  } cases[] = {{"partial", 1}, {"written", 1}, {"renamed", 2}};
  for (const auto &c : cases) {
    {
      DxeCore reset;  // back to the old store
      ASSERT_TRUE(reset.UseVariableFile(file));
      reset.SetVariable(u"PlatformConfig", kVendor, kNvBs, {1, 1, 1, 1});
    }
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DxeCore core;
      if (!core.UseVariableFile(file)) _exit(3);
      std::string stage = c.stage;
      core.SetVariableFileHook([stage](const char *s) {
        if (stage == s) _exit(9);  // the machine dies here
      });
      core.SetVariable(u"PlatformConfig", kVendor, kNvBs, {2, 2, 2, 2, 2, 2});
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(9, WEXITSTATUS(status)) << c.stage;
    DxeCore after;
    std::string error;
    ASSERT_TRUE(after.UseVariableFile(file, &error)) << c.stage << ": " << error;
    std::vector<UINT8> got;
    ASSERT_TRUE(after.GetVariable(u"PlatformConfig", kVendor, &got));
    EXPECT_EQ(std::vector<UINT8>(c.expected == 1 ? 4 : 6, c.expected), got) << c.stage;
  }
  // A child killed at each moment of a run of writes at which the store is
  // in a different state (half the temporary file written, the temporary file
  // complete, renamed): every file it leaves behind is a whole store, the one
  // of the last write that was renamed. The moments are counted, not timed, so
  // that every one of them is reached on any machine.
  constexpr int kWrites = 5, kStagesPerWrite = 3;
  for (int kill_at = 1; kill_at <= kWrites * kStagesPerWrite; ++kill_at) {
    {
      DxeCore reset;
      ASSERT_TRUE(reset.UseVariableFile(file));
      reset.SetVariable(u"PlatformConfig", kVendor, kNvBs, {1, 1, 1, 1});
    }
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DxeCore core;
      if (!core.UseVariableFile(file)) _exit(3);
      int moments = 0;
      core.SetVariableFileHook([&moments, kill_at](const char *) {
        if (++moments == kill_at) raise(SIGKILL);
      });
      for (UINT8 i = 0; i < kWrites; ++i)
        core.SetVariable(u"PlatformConfig", kVendor, kNvBs, std::vector<UINT8>(100 + i, i));
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "moment " << kill_at << ": status " << status;
    DxeCore after;
    std::string error;
    ASSERT_TRUE(after.UseVariableFile(file, &error)) << "moment " << kill_at << ": " << error;
    std::vector<UINT8> got;
    ASSERT_TRUE(after.GetVariable(u"PlatformConfig", kVendor, &got));
    const int write = (kill_at - 1) / kStagesPerWrite;
    const bool renamed = (kill_at - 1) % kStagesPerWrite == kStagesPerWrite - 1;
    const int last_whole = renamed ? write : write - 1;
    const std::vector<UINT8> expected =
        last_whole < 0 ? std::vector<UINT8>{1, 1, 1, 1} : std::vector<UINT8>(100 + last_whole, (UINT8)last_whole);
    EXPECT_EQ(expected, got) << "moment " << kill_at;
  }
}

// Two writers of one file without the folder's lock, both halfway through a
// replacement: each has its own temporary file, so neither renames the
// other's half-written one, and the store left is one of the two.
TEST(DxeVariableFile, TwoWritersNeverShareATemporaryFile) {
  TempDir dir;
  const std::string file = dir.path + "/vars";
  int halfway[2], release[2];
  ASSERT_EQ(0, pipe(halfway));
  ASSERT_EQ(0, pipe(release));
  fflush(nullptr);
  std::vector<pid_t> writers;
  for (UINT8 w = 1; w <= 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(release[1]);
      DxeCore core;
      if (!core.UseVariableFile(file)) _exit(3);
      core.SetVariableFileHook([&](const char *stage) {
        if (std::string(stage) != "partial") return;
        char c;
        if (write(halfway[1], "h", 1) != 1 || read(release[0], &c, 1) != 0) _exit(4);
      });
      _exit(core.SetVariable(u"Writer", kVendor, kNvBs, std::vector<UINT8>(64, w)) == EFI_SUCCESS ? 0 : 5);
    }
    writers.push_back(pid);
  }
  close(halfway[1]);
  char c;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(1, read(halfway[0], &c, 1));
  std::vector<std::string> temporaries;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path))
    if (entry.path().filename().string().rfind("vars.tmp", 0) == 0) temporaries.push_back(entry.path().filename());
  EXPECT_EQ(2u, temporaries.size());
  close(release[1]);
  for (pid_t pid : writers) EXPECT_EQ(0, ExitCode(pid));
  DxeCore after;
  std::string error;
  ASSERT_TRUE(after.UseVariableFile(file, &error)) << error;
  std::vector<UINT8> got;
  ASSERT_TRUE(after.GetVariable(u"Writer", kVendor, &got));
  EXPECT_TRUE(got == std::vector<UINT8>(64, 1) || got == std::vector<UINT8>(64, 2));
}

// A commit the file system refuses (here a file-size limit, as a full disk
// would): SetVariable answers EFI_DEVICE_ERROR, the store in memory and on
// disk keeps its previous version, and the core keeps the reason.
TEST(DxeVariableFile, ACommitTheDiskRefusesKeepsThePreviousVersionAndItsReason) {
  TempDir dir;
  const std::string file = dir.path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Kept", kVendor, kNvBs, {1}));
  }
  const std::vector<UINT8> kept = ReadFile(file);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    const rlimit limit = {(rlim_t)kept.size(), (rlim_t)kept.size()};
    DxeCore core;
    if (!core.UseVariableFile(file) || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    if (core.SetVariable(u"Kept", kVendor, kNvBs, std::vector<UINT8>(100, 2)) != EFI_DEVICE_ERROR) _exit(3);
    std::vector<UINT8> data;
    if (!core.GetVariable(u"Kept", kVendor, &data) || data != std::vector<UINT8>{1}) _exit(4);
    if (core.VariableStoreErrors().size() != 1) _exit(5);
    const std::string &e = core.VariableStoreErrors()[0];
    if (e.find("cannot write " + file + ".tmp-") != 0 || e.find(": File too large") == std::string::npos) _exit(6);
    _exit(0);
  }
  EXPECT_EQ(0, ExitCode(pid));
  EXPECT_EQ(kept, ReadFile(file));
}

}  // namespace
