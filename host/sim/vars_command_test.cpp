// quna-sim vars on a state folder that a core filled as boots do: the list,
// dumps with the known layouts decoded, set and delete as the next boot sees
// them, and the refusals with their exit status and reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/sim/sim_run_test.h"
#include "platform_setup/platform_setup.h"
#include "support/uefi/network.h"

namespace {

using quna::DxeCore;
using quna_sim_test::RunCommand;
using quna_sim_test::SimProgram;

// Without runtime access these print as NV+BS, which sets them apart from PlatformConfig, whose
// three attributes print as NV+BS+RT.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// A vendor the command has no name for: JSON shows its vendor_name as null, and --vendor has to
// spell out the whole GUID.
constexpr EFI_GUID kOtherVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Each test gets its own temporary folder with four variables in it. The command runs as a
// separate program, so the folder is all that passes between it and the cores used here.
class VarsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/quna-vars-command-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
    // The store sits one level down, which leaves dir_ itself as an existing folder without a
    // store for the refusal test, and keeps stderr and input files out of the state.
    state_ = dir_ + "/state";
    DxeCore core;
    ASSERT_TRUE(core.UseStateFolder(state_));
    // Two little-endian 32-bit numbers: 0x20 + 0x03 * 256 = 800 wide and 0x58 + 0x02 * 256 = 600
    // high.
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid, PLATFORM_CONFIG_ATTRIBUTES,
                                            {0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0}));
    // Four bytes per VLAN, id first with its low byte leading: 10 with priority 3, then 0x2C +
    // 0x01 * 256 = 300 with priority 0. The variable's name is the controller's MAC address.
    ASSERT_EQ(EFI_SUCCESS,
              core.SetVariable(u"525400123456", EfiVlanConfigProtocolGuid, kNvBs, {10, 0, 3, 0, 0x2C, 0x01, 0, 0}));
    // One name under two vendors, with different values so that a dump shows which of the two was
    // picked.
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Twice", PlatformSettingsGuid, kNvBs, {1}));
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"Twice", kOtherVendor, kNvBs, {2}));
  }
  // googletest calls this even after a fatal failure in SetUp or the test body, so the folder goes
  // away in those cases too.
  void TearDown() override { RunCommand("rm -rf " + dir_); }

  using Run = quna_sim_test::SplitRun;
  // Standard error goes to a file of its own, so out holds nothing but standard output and can be
  // parsed as JSON.
  Run Vars(const std::string &args) {
    return quna_sim_test::RunSplit(SimProgram() + " vars " + args, dir_ + "/stderr");
  }
  // Opens a new core on the folder, as a next boot would. The status of GetVariable is dropped: a
  // missing variable comes back as an empty vector, which is what the check after a delete relies
  // on.
  std::vector<UINT8> Stored(const CHAR16 *name, const EFI_GUID &vendor) {
    DxeCore core;
    std::vector<UINT8> data;
    EXPECT_TRUE(core.UseStateFolder(state_));
    core.GetVariable(name, vendor, &data);
    return data;
  }

  std::string dir_, state_;
};

TEST_F(VarsCommand, ListsDumpsAndDecodes) {
  // With no action given, the command lists.
  Run list = Vars("--state " + state_);
  EXPECT_EQ(0, list.status) << list.err;
  // Position 0, not merely found: the column header must be the first thing printed.
  EXPECT_EQ(0u, list.out.find("name  ")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("PlatformConfig  PlatformSettings (7235C51C-0C80-4CAB-87AC-3B084A6304B1)"))
      << list.out;
  EXPECT_NE(std::string::npos, list.out.find("NV+BS+RT  8\n")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("525400123456    EFI_VLAN_CONFIG_PROTOCOL")) << list.out;

  // The false argument turns off parse exceptions, so malformed output gives a discarded value
  // instead.
  nlohmann::json j = nlohmann::json::parse(Vars("--state " + state_ + " list --json").out, nullptr, false);
  // Fatal on a mismatch, because the checks below index into the array. Twice counts once per
  // vendor, which makes four.
  ASSERT_EQ(4u, j["variables"].size()) << j;
  EXPECT_EQ((nlohmann::json{{"name", "PlatformConfig"},
                            {"vendor", "7235C51C-0C80-4CAB-87AC-3B084A6304B1"},
                            {"vendor_name", "PlatformSettings"},
                            {"attributes", "NV+BS+RT"},
                            {"size", 8}}),
            j["variables"][0]);
  // Entries come in the order SetUp stored them, so index 3 is Twice of kOtherVendor.
  EXPECT_EQ(nullptr, j["variables"][3]["vendor_name"]);

  // Each row is one run and one fragment its output must contain; PlatformConfig is dumped twice
  // to check the hex line and the decoded line separately.
  const struct {
    std::string args, text;
  } dumps[] = {
      {"dump PlatformConfig", "  00000000: 20 03 00 00 58 02 00 00"},
      {"dump PlatformConfig", "  decoded: preferred resolution 800x600\n"},
      {"dump 525400123456",
       "  decoded: VLANs of the controller with MAC 525400123456: 10 (priority 3), 300 (priority 0)\n"},
      {"dump Twice --vendor 11111111-2222-3333-4444-555555555555", ", 1 byte\n  00000000: 02 "},
      {"dump Twice --vendor PlatformSettings", "  00000000: 01 "},
  };
  for (const auto &d : dumps) {
    Run run = Vars("--state " + state_ + " " + d.args);
    EXPECT_EQ(0, run.status) << d.args << ": " << run.err;
    EXPECT_NE(std::string::npos, run.out.find(d.text)) << d.args << ":\n" << run.out;
  }
  j = nlohmann::json::parse(Vars("--state " + state_ + " dump 525400123456 --json").out, nullptr, false);
  EXPECT_EQ("0a0003002c010000", j["hex"]);
  // Inner lists made only of pairs that start with a string become JSON objects; the outer list
  // holds objects, so it becomes an array.
  EXPECT_EQ((nlohmann::json{{{"vlan_id", 10}, {"priority", 3}}, {{"vlan_id", 300}, {"priority", 0}}}),
            j["decoded"]["vlans"]);
}

// Set and delete reach the store the next boot loads; an existing variable
// keeps its vendor and attributes.
TEST_F(VarsCommand, SetAndDeleteReachTheStore) {
  // The length is passed because the value starts with a zero byte, where a C string would end. It
  // holds 0x0400 = 1024 by 0x0300 = 768. The temporary stream closes at the end of the statement,
  // before the command reads the file.
  std::ofstream(dir_ + "/config.bin", std::ios::binary).write("\x00\x04\x00\x00\x00\x03\x00\x00", 8);
  const struct {
    std::string args;
    const char *said;
  } steps[] = {
      {"set PlatformConfig --file " + dir_ + "/config.bin", "set PlatformConfig of PlatformSettings"},
      {"set New --vendor EFI_VLAN_CONFIG_PROTOCOL --attributes NV,BS --hex 0x0102", "NV+BS, 2 bytes"},
      {"delete 525400123456", "deleted 525400123456 of EFI_VLAN_CONFIG_PROTOCOL"},
  };
  // Each step is a new process, so its change must be on disk by the time it exits.
  for (const auto &s : steps) {
    Run run = Vars("--state " + state_ + " " + s.args);
    EXPECT_EQ(0, run.status) << s.args << ": " << run.err;
    EXPECT_NE(std::string::npos, run.out.find(s.said)) << run.out;
  }
  EXPECT_EQ((std::vector<UINT8>{0, 4, 0, 0, 0, 3, 0, 0}), Stored(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid));
  // The 0x prefix is dropped and the digits are taken in pairs, in the order written: 01, then 02.
  EXPECT_EQ((std::vector<UINT8>{1, 2}), Stored(u"New", EfiVlanConfigProtocolGuid));
  EXPECT_TRUE(Stored(u"525400123456", EfiVlanConfigProtocolGuid).empty());

  // Values the drivers would not take are dumped as what they are; the
  // largest variable the store holds is taken from a file.
  std::ofstream(dir_ + "/largest.bin") << std::string(65536, 'x');
  // set accepts these without checking the layout; only dump judges them. In the nine-byte value
  // the first eight still decode to 800x600 and the last is counted as extra.
  const struct {
    std::string set, dump, said;
  } odd[] = {
      {"PlatformConfig --hex 01020304050607", "PlatformConfig",
       "decoded: no preferred resolution (7 bytes, fewer than 8)"},
      {"PlatformConfig --hex 01", "PlatformConfig", "decoded: no preferred resolution (1 byte, fewer than 8)"},
      {"PlatformConfig --hex 200300005802000001", "PlatformConfig",
       "decoded: preferred resolution 800x600 (and 1 byte more)"},
      {"Mac --vendor EFI_VLAN_CONFIG_PROTOCOL --hex 010203", "Mac",
       "decoded: not a VLAN list: 3 bytes is not a multiple of 4"},
      {"Large --vendor EFI_GLOBAL_VARIABLE --file " + dir_ + "/largest.bin", "Large", ", 65536 bytes\n"},
  };
  // 0 and 86400 are the two ends of the range --wait accepts, and the option is tried both after
  // and before the action.
  for (const auto &o : odd) {
    Run set = Vars("--state " + state_ + " set " + o.set + " --wait 0");
    EXPECT_EQ(0, set.status) << o.set << ": " << set.err;
    Run dump = Vars("--state " + state_ + " --wait 86400 dump " + o.dump);
    EXPECT_NE(std::string::npos, dump.out.find(o.said)) << o.set << ":\n" << dump.out;
  }
}

TEST_F(VarsCommand, RefusesWithTheReason) {
  // One byte more than the 65536 that the test above stores successfully.
  std::ofstream(dir_ + "/big.bin") << std::string(65537, 'x');
  const std::string damaged = dir_ + "/damaged";
  // printf adds no newline, so the file is exactly the 8 bytes that the truncation message counts.
  RunCommand("mkdir " + damaged + " && printf QUNAVARS > " + damaged + "/variables.bin");
  // Status 2 means the command line must change, as with a bad option or a name two vendors share;
  // status 1 means the folder, store or variable it names cannot be used. The row for show ends in
  // a newline to prove that no suggestion follows, while dmp is close enough to dump to get one.
  const struct {
    std::string args;
    int status;
    std::string error;
  } cases[] = {
      {"", 2, "no state folder given (--state DIR)"},
      {"--state " + dir_ + "/none", 1, "state folder " + dir_ + "/none: no such folder"},
      {"--state " + dir_, 1, "state folder " + dir_ + ": it holds no variable store"},
      {"--state " + damaged, 1, "truncated (8 bytes, shorter than an empty store); refusing to use it"},
      {"--state " + state_ + " dump", 2, "dump takes one variable name"},
      {"--state " + state_ + " list extra", 2, "list takes no name"},
      {"--state " + state_ + " show PlatformConfig", 2, "unknown action \"show\" (list, dump, set or delete)\n"},
      {"--state " + state_ + " dmp PlatformConfig", 2,
       "unknown action \"dmp\" (list, dump, set or delete); did you mean dump?"},
      {"--state " + state_ + " dump Nothing", 1, "no variable Nothing"},
      {"--state " + state_ + " dump Twice", 2, "variable Twice is held by 2 vendors"},
      {"--state " + state_ + " delete Nothing", 1, "no variable Nothing"},
      {"--state " + state_ + " set New --hex 01", 2, "a new variable needs --vendor"},
      {"--state " + state_ + " set New --vendor nobody --hex 01", 2, "--vendor nobody is neither a GUID"},
      {"--state " + state_ + " set PlatformConfig --hex 0", 2, "--hex 0: not pairs of hex digits"},
      {"--state " + state_ + " set PlatformConfig --hex 01 --file x", 2, "set takes one of --hex and --file"},
      {"--state " + state_ + " set PlatformConfig --file " + dir_ + "/big.bin", 2, "--file " + dir_ + "/big.bin"},
      {"--state " + state_ + " set PlatformConfig --hex 01 --attributes NV,BS", 2, "has the attributes NV+BS+RT"},
      {"--state " + state_ + " set New --vendor EFI_GLOBAL_VARIABLE --attributes BS,RT --hex 01", 2,
       "--attributes takes NV,BS or NV,BS,RT, not \"BS,RT\""},
      {"--state " + state_ + " set New --vendor EFI_GLOBAL_VARIABLE --attributes NV --hex 01", 2,
       "--attributes takes NV,BS or NV,BS,RT, not \"NV\""},
      {"--state " + state_ + " set New --vendor EFI_GLOBAL_VARIABLE --attributes NV,RT --hex 01", 2,
       "--attributes takes NV,BS or NV,BS,RT, not \"NV,RT\""},
      {"--state " + state_ + " dump PlatformConfig --hex 01", 2, "--hex, --file and --attributes belong to set"},
      {"--state " + state_ + " --wait 0.5", 2, "--wait takes a number of seconds, 0 to 86400, not \"0.5\""},
  };
  for (const auto &c : cases) {
    Run run = Vars(c.args);
    EXPECT_EQ(c.status, run.status) << c.args << ": " << run.err;
    // The program's prefix must open standard error, with nothing printed ahead of it.
    EXPECT_EQ(0u, run.err.find("quna-sim vars: ")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.error)) << c.args << ": " << run.err;
  }
  // The refused store is left as it was; with --json the refusal is JSON too.
  Run json = Vars("--state " + damaged + " --json");
  EXPECT_EQ(1, json.status);
  nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
  EXPECT_EQ(1, j["exit_status"]) << json.out;
  // Both runs on this folder, the one in the table and the JSON one, must leave the 8 bytes
  // neither repaired nor replaced.
  EXPECT_EQ("QUNAVARS", RunCommand("cat " + damaged + "/variables.bin").out);
}

}  // namespace
