// The variable services' rules, and the store file: a crash at any moment of
// a replacement leaves the old or the new store, and a damaged file is refused.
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

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"

using quna::DxeCore;

namespace {

constexpr EFI_GUID kVendor = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(DxeVariables, SetVariableRules) {
  DxeCore core;
  EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
  UINT8 data[4] = {1, 2, 3, 4};
  const struct {
    const CHAR16 *Name;
    const EFI_GUID *Guid;
    UINT32 Attributes;
    UINTN Size;
    const VOID *Data;
    EFI_STATUS Expected;
  } cases[] = {
      {nullptr, &kVendor, NV_BS, 4, data, EFI_INVALID_PARAMETER},
      {u"", &kVendor, NV_BS, 4, data, EFI_INVALID_PARAMETER},
      {u"V", nullptr, NV_BS, 4, data, EFI_INVALID_PARAMETER},
      {u"V", &kVendor, NV_BS, 4, nullptr, EFI_INVALID_PARAMETER},
      {u"V", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 4, data, EFI_INVALID_PARAMETER},  // RT needs BS
      {u"V", &kVendor, NV_BS | 0x40, 4, data, EFI_INVALID_PARAMETER},                 // no append writes
      {u"V", &kVendor, NV_BS, 0, nullptr, EFI_NOT_FOUND},                              // deleting nothing
      {u"V", &kVendor, NV_BS_RT, 4, data, EFI_SUCCESS},
      {u"V", &kVendor, NV_BS, 4, data, EFI_INVALID_PARAMETER},  // other attributes than the stored ones
      {u"V", &kVendor, NV_BS_RT, 2, data, EFI_SUCCESS},         // rewrite, shorter
      {u"V", &kVendor, 0, 4, data, EFI_SUCCESS},                // attributes 0 delete
      {u"V", &kVendor, NV_BS, 4, data, EFI_SUCCESS},
      {u"V", &kVendor, NV_BS, 0, nullptr, EFI_SUCCESS},  // size 0 deletes
  };
  int line = 0;
  for (const auto &c : cases) {
    ++line;
    EXPECT_EQ(c.Expected, rt->SetVariable(c.Name, c.Guid, c.Attributes, c.Size, c.Data)) << "case " << line;
    if (line == 10) {
      std::vector<UINT8> got;
      ASSERT_TRUE(core.GetVariable(u"V", kVendor, &got));
      EXPECT_EQ((std::vector<UINT8>{1, 2}), got);
    }
  }
  EXPECT_FALSE(core.GetVariable(u"V", kVendor));
}

TEST(DxeVariables, GetVariableProbeReturnsSizeAndAttributes) {
  DxeCore core;
  EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
  ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"PlatformConfig", kVendor, NV_BS, {9, 8, 7, 6, 5}));
  UINT32 attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, rt->GetVariable(u"PlatformConfig", &kVendor, &attributes, &size, nullptr));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(NV_BS, attributes);
  size = 4;
  UINT8 small[4];
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, small));
  EXPECT_EQ(5u, size);
  UINT8 buf[8] = {};
  size = sizeof buf;
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, nullptr));
  EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, buf));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, memcmp(buf, "\x09\x08\x07\x06\x05", 5));
  EXPECT_EQ(EFI_NOT_FOUND, rt->GetVariable(u"Other", &kVendor, nullptr, &size, buf));
  EXPECT_EQ(EFI_NOT_FOUND, rt->GetVariable(u"PlatformConfig", &EfiGlobalVariableGuid, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(nullptr, &kVendor, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", nullptr, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, nullptr, buf));
}

// A variable without data (a store may hold one; SetVariable cannot make
// it) is read whole by every call, probe or not, and never reaches the file.
TEST(DxeVariables, AnEmptyVariableReadsAsZeroBytes) {
  char t[] = "/tmp/quna-vars-XXXXXX";
  const std::string dir = mkdtemp(t), file = dir + "/vars";
  {
    DxeCore core;
    EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
    core.PutVariable(u"PlatformConfig", kVendor, NV_BS, {});
    UINT8 buf[4] = {0x55, 0x55, 0x55, 0x55};
    const struct {
      const char *What;
      UINTN Size;
      VOID *Data;
    } cases[] = {{"a probe", 0, nullptr}, {"no buffer, a size", 4, nullptr}, {"a buffer of 0", 0, buf}, {"a buffer", 4, buf}};
    for (const auto &c : cases) {
      UINTN size = c.Size;
      UINT32 attributes = 0;
      EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(u"PlatformConfig", &kVendor, &attributes, &size, c.Data)) << c.What;
      EXPECT_EQ(0u, size) << c.What;
      EXPECT_EQ(NV_BS, attributes) << c.What;
    }
    EXPECT_EQ(0, memcmp(buf, "\x55\x55\x55\x55", 4));
    std::vector<UINT8> got = {1};
    EXPECT_TRUE(core.GetVariable(u"PlatformConfig", kVendor, &got));
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(core.UseVariableFile(file));
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Other", kVendor, NV_BS, {3}));
  }
  DxeCore later;
  std::string error;
  EXPECT_TRUE(later.UseVariableFile(file, &error)) << error;
  EXPECT_TRUE(later.GetVariable(u"Other", kVendor));
  EXPECT_FALSE(later.GetVariable(u"PlatformConfig", kVendor));
  std::system(("rm -rf " + dir).c_str());
}

TEST(DxeVariables, GetNextVariableNameWalksTheStore) {
  DxeCore core;
  EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
  core.SetVariable(u"Lang", EfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {'e', 'n', 'g', 0});
  core.SetVariable(u"PlatformConfig", kVendor, NV_BS, {1});
  CHAR16 name[64] = {0};
  EFI_GUID guid = {};
  std::vector<std::string> seen;
  for (;;) {
    // The size of the name given: too small for the next one, which must be asked for.
    UINTN size = (std::char_traits<char16_t>::length(name) + 1) * 2;
    EFI_STATUS st = rt->GetNextVariableName(&size, name, &guid);
    if (st == EFI_NOT_FOUND) break;
    ASSERT_EQ(EFI_BUFFER_TOO_SMALL, st);
    EXPECT_EQ(0u, size % 2);
    size = sizeof name;
    ASSERT_EQ(EFI_SUCCESS, rt->GetNextVariableName(&size, name, &guid));
    seen.push_back(quna::DxeUtf8(name) + "/" + quna::DxeGuidText(guid));
  }
  EXPECT_EQ((std::vector<std::string>{"Lang/GlobalVariable", "PlatformConfig/7235C51C-0C80-4CAB-87AC-3B084A6304B1"}),
            seen);
  UINTN size = sizeof name;
  CHAR16 unknown[] = u"Nope";
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetNextVariableName(&size, unknown, &guid));
}

// ---- The store file --------------------------------------------------------------------

struct TempDir {
  std::string Path;
  TempDir() {
    char t[] = "/tmp/quna-vars-XXXXXX";
    Path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + Path).c_str()); }
};

std::vector<UINT8> ReadFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<UINT8>(std::istreambuf_iterator<char>(f), {});
}
void WriteFile(const std::string &p, const std::vector<UINT8> &b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

TEST(DxeVariableFile, NonVolatileVariablesSurviveTheCore) {
  TempDir dir;
  std::string file = dir.Path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    UINT8 cfg[8] = {0x20, 3, 0, 0, 0x58, 2, 0, 0};
    ASSERT_EQ(EFI_SUCCESS, core.RuntimeServices()->SetVariable(u"PlatformConfig", &kVendor, NV_BS, 8, cfg));
    ASSERT_EQ(EFI_SUCCESS, core.RuntimeServices()->SetVariable(u"Volatile", &kVendor,
                                                               EFI_VARIABLE_BOOTSERVICE_ACCESS, 8, cfg));
  }
  DxeCore core;
  std::string error;
  ASSERT_TRUE(core.UseVariableFile(file, &error)) << error;
  std::vector<UINT8> got;
  UINT32 attributes = 0;
  ASSERT_TRUE(core.GetVariable(u"PlatformConfig", kVendor, &got, &attributes));
  EXPECT_EQ((std::vector<UINT8>{0x20, 3, 0, 0, 0x58, 2, 0, 0}), got);
  EXPECT_EQ(NV_BS, attributes);
  EXPECT_FALSE(core.GetVariable(u"Volatile", kVendor));
  // A deletion reaches the file too.
  ASSERT_EQ(EFI_SUCCESS, core.RuntimeServices()->SetVariable(u"PlatformConfig", &kVendor, NV_BS, 0, nullptr));
}

TEST(DxeVariableFile, ADamagedFileIsRefusedWithAReasonAndTheStoreIsLeftAlone) {
  TempDir dir;
  std::string file = dir.Path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    core.SetVariable(u"PlatformConfig", kVendor, NV_BS, {1, 2, 3, 4, 5, 6, 7, 8});
  }
  const std::vector<UINT8> good = ReadFile(file);
  ASSERT_GT(good.size(), 40u);
  struct Case {
    const char *What;
    std::vector<UINT8> Bytes;
    const char *Reason;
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
    WriteFile(file, c.Bytes);
    DxeCore core;
    core.SetVariable(u"InMemory", kVendor, NV_BS, {42});
    std::string error;
    EXPECT_FALSE(core.UseVariableFile(file, &error)) << c.What;
    EXPECT_NE(std::string::npos, error.find(c.Reason)) << c.What << ": " << error;
    EXPECT_NE(std::string::npos, error.find(file)) << error;
    EXPECT_TRUE(core.GetVariable(u"InMemory", kVendor)) << c.What;
    EXPECT_FALSE(core.GetVariable(u"PlatformConfig", kVendor)) << c.What;
    EXPECT_EQ(c.Bytes, ReadFile(file)) << "a refused file is never rewritten";
  }
}

// A child process writes the store and dies at a chosen stage of the
// replacement; the file it leaves must be the old store or the new one.
TEST(DxeVariableFile, ACrashDuringTheReplacementLeavesTheOldOrTheNewStore) {
  TempDir dir;
  std::string file = dir.Path + "/vars";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseVariableFile(file));
    core.SetVariable(u"PlatformConfig", kVendor, NV_BS, {1, 1, 1, 1});
  }
  const struct {
    const char *Stage;
    UINT8 Expected;
  } cases[] = {{"partial", 1}, {"written", 1}, {"renamed", 2}};
  for (const auto &c : cases) {
    {
      DxeCore reset;  // back to the old store
      ASSERT_TRUE(reset.UseVariableFile(file));
      reset.SetVariable(u"PlatformConfig", kVendor, NV_BS, {1, 1, 1, 1});
    }
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DxeCore core;
      if (!core.UseVariableFile(file)) _exit(3);
      std::string stage = c.Stage;
      core.SetVariableFileHook([stage](const char *s) {
        if (stage == s) _exit(9);  // the machine dies here
      });
      core.SetVariable(u"PlatformConfig", kVendor, NV_BS, {2, 2, 2, 2, 2, 2});
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(9, WEXITSTATUS(status)) << c.Stage;
    DxeCore after;
    std::string error;
    ASSERT_TRUE(after.UseVariableFile(file, &error)) << c.Stage << ": " << error;
    std::vector<UINT8> got;
    ASSERT_TRUE(after.GetVariable(u"PlatformConfig", kVendor, &got));
    EXPECT_EQ(std::vector<UINT8>(c.Expected == 1 ? 4 : 6, c.Expected), got) << c.Stage;
  }
  // A child killed at each moment of a run of writes at which the store is
  // in a different state (half the temporary file written, the temporary file
  // complete, renamed): every file it leaves behind is a whole store, the one
  // of the last write that was renamed. The moments are counted, not timed, so
  // that every one of them is reached on any machine.
  constexpr int Writes = 5, StagesPerWrite = 3;
  for (int kill_at = 1; kill_at <= Writes * StagesPerWrite; ++kill_at) {
    {
      DxeCore reset;
      ASSERT_TRUE(reset.UseVariableFile(file));
      reset.SetVariable(u"PlatformConfig", kVendor, NV_BS, {1, 1, 1, 1});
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
      for (UINT8 i = 0; i < Writes; ++i) core.SetVariable(u"PlatformConfig", kVendor, NV_BS, std::vector<UINT8>(100 + i, i));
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
    const int write = (kill_at - 1) / StagesPerWrite;
    const bool renamed = (kill_at - 1) % StagesPerWrite == StagesPerWrite - 1;
    const int last_whole = renamed ? write : write - 1;
    const std::vector<UINT8> expected =
        last_whole < 0 ? std::vector<UINT8>{1, 1, 1, 1} : std::vector<UINT8>(100 + last_whole, (UINT8)last_whole);
    EXPECT_EQ(expected, got) << "moment " << kill_at;
  }
}

// ---- The state folder --------------------------------------------------------------------

// The exit code of a child process, -1 when it did not exit.
int ExitCode(pid_t Pid) {
  int status = 0;
  if (waitpid(Pid, &status, 0) != Pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Boots that share a folder, all started at once: each appends its number to
// the "Log" variable it finds. Taking turns under the lock, the last store
// holds every boot's number once (no boot started from a store another was
// about to replace), and every store seen on the way, read while the boots
// ran, is whole and one that a boot committed: a prefix of the last Log.
TEST(DxeStateFolder, BootsInParallelTakeTurnsAndLeaveOnlyCommittedStores) {
  TempDir dir;
  const std::string state = dir.Path + "/state";  // made by the first boot
  const std::string store = state + "/variables.bin";
  constexpr int Boots = 24;
  int start[2];
  ASSERT_EQ(0, pipe(start));
  fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < Boots; ++i) {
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
      if (core.RuntimeServices()->SetVariable(u"Log", &kVendor, NV_BS, log.size(), log.data()) != EFI_SUCCESS) _exit(4);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  // Watch the store while the boots run, through a copy that a core of our
  // own can load (loading the store itself would need the lock).
  std::vector<std::vector<UINT8>> seen;
  const std::string copy = dir.Path + "/seen";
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
  std::vector<UINT8> everyBoot;
  for (int i = 1; i <= Boots; ++i) everyBoot.push_back((UINT8)i);
  EXPECT_EQ(everyBoot, sorted);
  for (const std::vector<UINT8> &log : seen)
    EXPECT_TRUE(std::equal(log.begin(), log.end(), last.begin())) << "a store of " << log.size() << " boots";
}

// A boot that finds the folder locked says which process holds it and waits;
// once the holder ends, it starts from the holder's store.
TEST(DxeStateFolder, ASecondBootWaitsForTheFirstAndNamesIt) {
  TempDir dir;
  const std::string state = dir.Path + "/state";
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
    core.SetVariable(u"Holder", kVendor, NV_BS, {7});
    close(release[1]);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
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
  const std::string file = dir.Path + "/file";
  WriteFile(file, {1});
  // A folder with its lock and store that takes no new file: refused before
  // its first commit. Tried by an unprivileged process, as root writes anyway.
  const std::string readOnly = dir.Path + "/read-only";
  {
    DxeCore core;
    ASSERT_TRUE(core.UseStateFolder(readOnly));
  }
  for (const char *name : {"/lock", "/variables.bin"}) ASSERT_EQ(0, chmod((readOnly + name).c_str(), 0666));
  ASSERT_EQ(0, chmod(readOnly.c_str(), 0555));
  ASSERT_EQ(0, chmod(dir.Path.c_str(), 0755));
  const std::string damaged = dir.Path + "/damaged";
  ASSERT_EQ(0, mkdir(damaged.c_str(), 0755));
  WriteFile(damaged + "/variables.bin", {'Q', 'U', 'N', 'A'});
  const struct {
    const char *What;
    std::string Dir;
    const char *Reason;  // null: usable
    bool Unprivileged;
  } Cases[] = {
      {"a file in its place", file, "cannot create it: Not a directory"},
      {"under a file", file + "/state", "cannot create it: Not a directory"},
      {"without write permission", readOnly, "cannot write to it: Permission denied", true},
      {"with a damaged store", damaged, "truncated"},
      {"usable", dir.Path + "/fine", nullptr},
  };
  for (const auto &c : Cases) {
    SCOPED_TRACE(c.What);
    if (c.Unprivileged) {
      fflush(nullptr);
      int report[2];
      ASSERT_EQ(0, pipe(report));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        DxeCore core;
        std::string error;
        bool used = core.UseStateFolder(c.Dir, &error);
        if (write(report[1], error.data(), error.size()) < 0) _exit(2);
        _exit(used ? 1 : 0);
      }
      close(report[1]);
      char buf[512];
      ssize_t n = read(report[0], buf, sizeof buf);
      close(report[0]);
      std::string error(buf, n > 0 ? (size_t)n : 0);
      EXPECT_EQ(0, ExitCode(pid)) << error;
      EXPECT_EQ(0u, error.find("state folder " + c.Dir + ": ")) << error;
      EXPECT_NE(std::string::npos, error.find(c.Reason)) << error;
      continue;
    }
    DxeCore core;
    std::string error;
    bool used = core.UseStateFolder(c.Dir, &error);
    EXPECT_EQ(c.Reason == nullptr, used) << error;
    if (c.Reason != nullptr) {
      EXPECT_EQ(0u, error.find("state folder " + c.Dir + ": ")) << error;
      EXPECT_NE(std::string::npos, error.find(c.Reason)) << error;
    }
    int lock = open((c.Dir + "/lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock >= 0) {
      EXPECT_EQ(used ? -1 : 0, flock(lock, LOCK_EX | LOCK_NB)) << "the lock is held exactly while the folder is used";
      close(lock);
    }
    if (used) {
      EXPECT_FALSE(core.UseStateFolder(c.Dir, &error));
      EXPECT_NE(std::string::npos, error.find("already uses a state folder")) << error;
    }
  }
  chmod(readOnly.c_str(), 0755);  // for the clean-up of an unprivileged run
}

// Under the lock, what crashed replacements left is removed; a replacement
// writes a temporary file of its own, readable as the store is.
TEST(DxeStateFolder, TemporaryFilesAreUniqueAndStaleOnesGo) {
  TempDir dir;
  const std::string state = dir.Path + "/state";
  ASSERT_EQ(0, mkdir(state.c_str(), 0755));
  for (const char *name : {"variables.bin.tmp", "variables.bin.tmp-Ab12Cd", "notes.txt"}) WriteFile(state + "/" + name, {1});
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
  ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Config", kVendor, NV_BS, {1, 2}));
  ASSERT_EQ(4u, during.size());
  EXPECT_EQ(0u, during[3].find("variables.bin.tmp-")) << during[3];
  EXPECT_EQ(0644u, mode);
  list();
  EXPECT_EQ((std::vector<std::string>{"lock", "notes.txt", "variables.bin"}), names);
}

// Two writers of one file without the folder's lock, both halfway through a
// replacement: each has its own temporary file, so neither renames the
// other's half-written one, and the store left is one of the two.
TEST(DxeVariableFile, TwoWritersNeverShareATemporaryFile) {
  TempDir dir;
  const std::string file = dir.Path + "/vars";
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
      _exit(core.SetVariable(u"Writer", kVendor, NV_BS, std::vector<UINT8>(64, w)) == EFI_SUCCESS ? 0 : 5);
    }
    writers.push_back(pid);
  }
  close(halfway[1]);
  char c;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(1, read(halfway[0], &c, 1));
  std::vector<std::string> temporaries;
  for (const auto &entry : std::filesystem::directory_iterator(dir.Path))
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

}  // namespace
