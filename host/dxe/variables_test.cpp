// The variable services' rules: SetVariable, GetVariable and
// GetNextVariableName as callers expect them.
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

// The rows run in order against one core, so a row relies on what the ones before it left. The
// first six are refused before the store changes, the seventh finds nothing to delete, and the
// eighth creates V. The twelfth can give V other attributes only because the eleventh deleted it.
// No file is in use here, so saving succeeds without writing.
TEST(DxeVariables, SetVariableRules) {
  DxeCore core;
  EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
  UINT8 data[4] = {1, 2, 3, 4};
  const struct {
    const CHAR16 *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    UINTN size;
    const VOID *data;
    EFI_STATUS expected;
  } cases[] = {
      {nullptr, &kVendor, kNvBs, 4, data, EFI_INVALID_PARAMETER},
      {u"", &kVendor, kNvBs, 4, data, EFI_INVALID_PARAMETER},
      {u"V", nullptr, kNvBs, 4, data, EFI_INVALID_PARAMETER},
      {u"V", &kVendor, kNvBs, 4, nullptr, EFI_INVALID_PARAMETER},
      {u"V", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 4, data, EFI_INVALID_PARAMETER},  // RT needs BS
      {u"V", &kVendor, kNvBs | 0x40, 4, data, EFI_INVALID_PARAMETER},                 // no append writes
      {u"V", &kVendor, kNvBs, 0, nullptr, EFI_NOT_FOUND},                             // deleting nothing
      {u"V", &kVendor, kNvBsRt, 4, data, EFI_SUCCESS},
      {u"V", &kVendor, kNvBs, 4, data, EFI_INVALID_PARAMETER},  // other attributes than the stored ones
      {u"V", &kVendor, kNvBsRt, 2, data, EFI_SUCCESS},          // rewrite, shorter
      {u"V", &kVendor, 0, 4, data, EFI_SUCCESS},                // attributes 0 delete
      {u"V", &kVendor, kNvBs, 4, data, EFI_SUCCESS},
      {u"V", &kVendor, kNvBs, 0, nullptr, EFI_SUCCESS},  // size 0 deletes
  };
  // Counts rows from 1, both to label a failure and to pick row 10 below; a row inserted before
  // that one moves the check.
  int line = 0;
  for (const auto &c : cases) {
    ++line;
    EXPECT_EQ(c.expected, rt->SetVariable(c.name, c.guid, c.attributes, c.size, c.data)) << "case " << line;
    // Row 10 writes two bytes over four. The stored value must shrink to {1, 2}, not keep the old
    // tail.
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
  ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"PlatformConfig", kVendor, kNvBs, {9, 8, 7, 6, 5}));
  UINT32 attributes = 0;
  UINTN size = 0;
  // 0 is less than the 5 bytes stored, so the service answers before it looks at the null buffer,
  // having already filled in size and attributes.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, rt->GetVariable(u"PlatformConfig", &kVendor, &attributes, &size, nullptr));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(kNvBs, attributes);
  size = 4;
  UINT8 small[4];
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, small));
  EXPECT_EQ(5u, size);
  UINT8 buf[8] = {};
  size = sizeof buf;
  // With 8 bytes offered the size check passes and the null buffer is what gets refused. size
  // stays 8, which the next call relies on.
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, nullptr));
  EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, &size, buf));
  EXPECT_EQ(5u, size);
  EXPECT_EQ(0, memcmp(buf, "\x09\x08\x07\x06\x05", 5));
  // Name and GUID must both match: neither another name under this GUID nor this name under
  // another GUID is found.
  EXPECT_EQ(EFI_NOT_FOUND, rt->GetVariable(u"Other", &kVendor, nullptr, &size, buf));
  EXPECT_EQ(EFI_NOT_FOUND, rt->GetVariable(u"PlatformConfig", &EfiGlobalVariableGuid, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(nullptr, &kVendor, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", nullptr, nullptr, &size, buf));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetVariable(u"PlatformConfig", &kVendor, nullptr, nullptr, buf));
}

// A variable without data (a store may hold one; SetVariable cannot make
// it) is read whole by every call, probe or not, and never reaches the file.
TEST(DxeVariables, AnEmptyVariableReadsAsZeroBytes) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char t[] = "/tmp/quna-vars-XXXXXX";
  const std::string dir = mkdtemp(t), file = dir + "/vars";
  {
    DxeCore core;
    EFI_RUNTIME_SERVICES *rt = core.RuntimeServices();
    // PutVariable stores without SetVariable's rules, under which a size of 0 is a deletion.
    core.PutVariable(u"PlatformConfig", kVendor, kNvBs, {});
    UINT8 buf[4] = {0x55, 0x55, 0x55, 0x55};
    const struct {
      const char *what;
      UINTN size;
      VOID *data;
    } cases[] = {
        {"a probe", 0, nullptr}, {"no buffer, a size", 4, nullptr}, {"a buffer of 0", 0, buf}, {"a buffer", 4, buf}};
    for (const auto &c : cases) {
      UINTN size = c.size;
      UINT32 attributes = 0;
      // The second case, a null buffer with size 4, is refused for a variable that has data; here
      // the empty check comes first.
      EXPECT_EQ(EFI_SUCCESS, rt->GetVariable(u"PlatformConfig", &kVendor, &attributes, &size, c.data)) << c.what;
      EXPECT_EQ(0u, size) << c.what;
      EXPECT_EQ(kNvBs, attributes) << c.what;
    }
    EXPECT_EQ(0, memcmp(buf, "\x55\x55\x55\x55", 4));
    std::vector<UINT8> got = {1};
    EXPECT_TRUE(core.GetVariable(u"PlatformConfig", kVendor, &got));
    EXPECT_TRUE(got.empty());

    // The file does not exist yet, so this call writes it from memory, where the empty variable
    // already is.
    ASSERT_TRUE(core.UseVariableFile(file));
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Other", kVendor, kNvBs, {3}));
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
  core.SetVariable(u"PlatformConfig", kVendor, kNvBs, {1});
  // An empty name starts the walk; the GUID is not looked at in that case.
  CHAR16 name[64] = {0};
  EFI_GUID guid = {};
  std::vector<std::string> seen;
  for (;;) {
    // The size of the name given: too small for the next one, which must be asked for.
    UINTN size = (std::char_traits<char16_t>::length(name) + 1) * 2;
    // The sizes given are 2, 10 and 30 bytes. "Lang" needs 10 and "PlatformConfig" 30, so the
    // first two calls are too small and the third finds the end. This works only while each name
    // is longer than the one before it.
    EFI_STATUS st = rt->GetNextVariableName(&size, name, &guid);
    if (st == EFI_NOT_FOUND) break;
    ASSERT_EQ(EFI_BUFFER_TOO_SMALL, st);
    EXPECT_EQ(0u, size % 2);
    // The refused call left name and guid alone, so asking again continues from the same variable.
    size = sizeof name;
    ASSERT_EQ(EFI_SUCCESS, rt->GetNextVariableName(&size, name, &guid));
    seen.push_back(quna::DxeUtf8(name) + "/" + quna::DxeGuidText(guid));
  }
  EXPECT_EQ((std::vector<std::string>{"Lang/EFI_GLOBAL_VARIABLE", "PlatformConfig/PlatformSettings"}), seen);
  UINTN size = sizeof name;
  CHAR16 unknown[] = u"Nope";
  // A name the store does not hold is an invalid argument, unlike the end of the walk, which is
  // EFI_NOT_FOUND.
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->GetNextVariableName(&size, unknown, &guid));
}

}  // namespace
