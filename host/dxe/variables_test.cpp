// The variable services' rules, and the store file: a crash at any moment of
// a replacement leaves the old or the new store, and a damaged file is refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
