// The binary event log of a trust domain's boot, as the programs that read
// such logs see it: Debian's tpm2_eventlog replays it to the RTMRs the
// simulated TDX module holds, two boots with the same inputs write the same
// bytes, and quna-sim eventlog checks it against the boot's own report.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/sim/sim_run_test.h"

namespace {

using Result = quna_sim_test::CommandRun;
using quna_sim_test::RunCommand;
using quna_sim_test::SimProgram;

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class EventLogBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/quna-eventlog-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
    std::ofstream(dir_ + "/kernel.img") << "a kernel of a trust domain\n";
    std::ofstream(dir_ + "/empty.setup") << "";
  }
  void TearDown() override { RunCommand("rm -rf " + dir_); }

  // A trust domain's boot that measures one file into MR index Mr (RTMR[1]
  // unless told) and writes its log; returns the boot's JSON report.
  std::string Boot(const std::string &log, int mr = 2) {
    Result run =
        RunCommand(SimProgram() + " boot --tdx --measure " + dir_ + "/kernel.img:" + std::to_string(mr) +
                   " --event-log " + log + " --json --script " + dir_ + "/empty.setup 2>&1 >" + dir_ + "/boot.json");
    EXPECT_EQ(0, run.status) << run.out;
    return Slurp(dir_ + "/boot.json");
  }

  std::string dir_;
};

TEST_F(EventLogBoot, Tpm2EventlogReplaysTheLogToTheRtmrsTheTdxModuleHolds) {
  const std::string report = Boot(dir_ + "/log.bin");
  nlohmann::json boot = nlohmann::json::parse(report, nullptr, false);
  ASSERT_FALSE(boot.is_discarded()) << report;
  ASSERT_TRUE(boot.contains("rtmr")) << report;

  Result tpm2 = RunCommand("tpm2_eventlog " + dir_ + "/log.bin 2>&1");
  ASSERT_EQ(0, tpm2.status) << tpm2.out;
  // Its replay: "  sha384:" then one "    N  : 0x<hex>" line per PCR index,
  // which in a trust domain's log is the MR index (RTMR[N - 1]).
  const size_t bank = tpm2.out.find("  sha384:");
  ASSERT_NE(std::string::npos, bank) << tpm2.out;
  std::map<int, std::string> replayed;
  std::istringstream lines(tpm2.out.substr(bank));
  for (std::string l; std::getline(lines, l);) {
    int index;
    char hex[97];
    if (sscanf(l.c_str(), " %d : 0x%96[0-9a-fA-F]", &index, hex) == 2 && strlen(hex) == 96) replayed[index] = hex;
  }
  ASSERT_FALSE(replayed.empty()) << tpm2.out;
  const std::string zero(96, '0');
  for (int i = 0; i < 4; ++i) {
    std::string held = boot["rtmr"][i].get<std::string>();
    std::string theirs = replayed.count(i + 1) ? replayed[i + 1] : zero;
    for (char &c : theirs) c = (char)std::tolower((unsigned char)c);
    EXPECT_EQ(held, theirs) << "RTMR[" << i << "]\n" << tpm2.out;
  }
  EXPECT_NE(zero, boot["rtmr"][1].get<std::string>());  // the DXE modules and the file went there
  EXPECT_NE(std::string::npos, tpm2.out.find("EV_EFI_PLATFORM_FIRMWARE_BLOB2")) << tpm2.out;
}

// The event types of a measured file are those a firmware records for what it
// loads, so that tpm2_eventlog reads the log without a warning; in RTMR[2]
// the file is an OS loader's EV_IPL, which TCG tools expect in PCR 8, 9, 12
// or 14, an index no trust domain's log holds: its one warning says so.
TEST_F(EventLogBoot, Tpm2EventlogReadsTheBootsLogWithoutWarnings) {
  const struct {
    int mr;
    const char *type, *warning;
  } cases[] = {
      {1, "EV_EFI_PLATFORM_FIRMWARE_BLOB2", nullptr},
      {2, "EV_EFI_PLATFORM_FIRMWARE_BLOB2", nullptr},
      {3, "EV_IPL", "is unexectedly not extending either PCR 8, 9, 12 or 14"},
  };
  for (const auto &c : cases) {
    const std::string log = dir_ + "/log" + std::to_string(c.mr) + ".bin";
    nlohmann::json boot = nlohmann::json::parse(Boot(log, c.mr), nullptr, false);
    ASSERT_TRUE(boot.contains("events")) << c.mr;
    const nlohmann::json &file = boot["events"].back();
    EXPECT_EQ(c.type, file["type"]) << c.mr;
    EXPECT_EQ(c.mr, file["mr_index"]);
    Result warnings = RunCommand("tpm2_eventlog " + log + " 2>&1 >/dev/null");
    EXPECT_EQ(0, warnings.status);
    if (c.warning) {
      EXPECT_EQ(1, std::count(warnings.out.begin(), warnings.out.end(), '\n')) << warnings.out;
      EXPECT_NE(std::string::npos, warnings.out.find(c.warning)) << warnings.out;
    } else {
      EXPECT_EQ("", warnings.out) << "MR index " << c.mr;
    }
  }
}

TEST_F(EventLogBoot, TwoBootsWithTheSameInputsWriteTheSameLog) {
  const std::string first = Boot(dir_ + "/first.bin"), second = Boot(dir_ + "/second.bin");
  const std::string a = Slurp(dir_ + "/first.bin"), b = Slurp(dir_ + "/second.bin");
  ASSERT_GT(a.size(), 65u);
  EXPECT_TRUE(a == b) << "the logs differ";
  EXPECT_EQ(nlohmann::json::parse(first)["rtmr"], nlohmann::json::parse(second)["rtmr"]);
}

TEST_F(EventLogBoot, EventlogChecksTheLogAgainstTheBootsReportAndNamesTheFirstDepartingEvent) {
  const std::string report = Boot(dir_ + "/log.bin");
  std::ofstream(dir_ + "/good.json") << report;
  Result good = RunCommand(SimProgram() + " eventlog " + dir_ + "/log.bin --against " + dir_ + "/good.json 2>&1");
  EXPECT_EQ(0, good.status) << good.out;
  EXPECT_NE(std::string::npos, good.out.find("verdict: the replay matches")) << good.out;

  // The log of a boot that measured another kernel, against the first
  // boot's report: RTMR[1] departs at the kernel's event, after the DXE
  // modules that both boots measured alike.
  nlohmann::json boot = nlohmann::json::parse(report);
  size_t kernel_event = 0;
  for (const auto &e : boot["events"])
    if (e["data"].value("description", "") == "kernel.img") kernel_event = e["number"];
  ASSERT_GT(kernel_event, 1u) << report;
  std::ofstream(dir_ + "/kernel.img") << "another kernel\n";
  Boot(dir_ + "/other.bin");
  Result bad =
      RunCommand(SimProgram() + " eventlog " + dir_ + "/other.bin --json --against " + dir_ + "/good.json 2>/dev/null");
  EXPECT_EQ(1, bad.status);
  nlohmann::json verdict = nlohmann::json::parse(bad.out, nullptr, false);
  ASSERT_FALSE(verdict.is_discarded()) << bad.out;
  EXPECT_EQ(false, verdict["matches"]);
  ASSERT_EQ(1u, verdict["differences"].size()) << bad.out;
  EXPECT_EQ("RTMR[1]", verdict["differences"][0]["register"]);
  EXPECT_EQ(kernel_event, verdict["differences"][0]["first_event"]) << bad.out;

  Result wrong =
      RunCommand(SimProgram() + " eventlog " + dir_ + "/log.bin --expect-rtmr 0=" + std::string(95, '0') + "1 2>&1");
  EXPECT_EQ(1, wrong.status) << wrong.out;
  EXPECT_NE(std::string::npos, wrong.out.find("DOES NOT match")) << wrong.out;
}

TEST_F(EventLogBoot, EventlogRefusesWhatIsNotALogWithTheReason) {
  struct Case {
    std::string args, error;
    int status;
  };
  std::ofstream(dir_ + "/short.bin") << "abc";
  const std::vector<Case> cases = {
      {dir_ + "/none.bin", "No such file or directory", 1},
      {dir_ + "/short.bin", "refused: offset 0: the header event needs 32 bytes, 3 left", 1},
      {"", "no log given", 2},
      {dir_ + "/short.bin --expect-rtmr 4=00", "--expect-rtmr takes N=HEX", 2},
      {dir_ + "/short.bin --against " + dir_ + "/none.json", "No such file or directory", 2},
      {dir_ + "/short.bin --bogus", "unknown option --bogus", 2},
      {"/dev/zero", "/dev/zero: is not a regular file", 1},
      {dir_, dir_ + ": is a folder, not a file", 1},
  };
  for (const Case &c : cases) {
    Result run = RunCommand(SimProgram() + " eventlog " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(c.status, run.status) << c.args;
    EXPECT_NE(std::string::npos, run.out.find(c.error)) << c.args << ": " << run.out;
  }
  // With --json the refusal is on standard output as JSON as well.
  Result json = RunCommand(SimProgram() + " eventlog /dev/zero --json 2>/dev/null");
  EXPECT_EQ(1, json.status);
  EXPECT_EQ("{\"errors\":[\"/dev/zero: is not a regular file\"],\"exit_status\":1}\n", json.out);
}

}  // namespace
