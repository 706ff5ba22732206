// quna-sim eventlog on logs of the shapes that once led it astray, each
// written to a file and read by the program: two digests of one algorithm in
// an event, an algorithm it cannot compute, a damaged log, every algorithm ID
// at once.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/eventlog/describe.h"
#include "host/eventlog/log_bytes.h"
#include "host/sim/sim_run_test.h"

namespace {

using quna::tcg::kAlgSha256;
using quna::tcg::kAlgSha384;
using quna::tcg::log_bytes::Bytes;
using quna::tcg::log_bytes::Header;
using quna_sim_test::RunCommand;
using quna_sim_test::SimProgram;

// A register after extensions with 48 bytes of each fill in turn.
std::string ChainHex(std::initializer_list<uint8_t> fills) {
  std::vector<uint8_t> value(48, 0);
  for (uint8_t fill : fills) {
    std::vector<uint8_t> m = value;
    m.insert(m.end(), 48, fill);
    SHA384(m.data(), m.size(), value.data());
  }
  return quna::tcg::Hex(value);
}

class EventLogCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/quna-eventlog-command-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    dir_ = dir_template;
  }
  void TearDown() override { RunCommand("rm -rf " + dir_); }

  std::string Write(const char *name, const std::vector<uint8_t> &bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (long)bytes.size());
    return path;
  }

  // Standard output and standard error apart.
  using Run = quna_sim_test::SplitRun;
  Run Eventlog(const std::string &args) {
    return quna_sim_test::RunSplit(SimProgram() + " eventlog " + args, dir_ + "/stderr");
  }

  std::string dir_;
};

// An event with two SHA-384 digests, the expected value the chain over the
// first digest of each event (which once sent the comparison past the end of
// its chain): refused at the second digest, the events before it shown.
TEST_F(EventLogCommand, AnEventWithTwoDigestsOfOneAlgorithmIsRefusedAtTheSecond) {
  Bytes log = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});
  log.U32(2).U32(0x0D).U32(1).U16(kAlgSha384).Fill(48, 1).U32(0);
  log.U32(2).U32(0x0D).U32(2).U16(kAlgSha384).Fill(48, 1).U16(kAlgSha384).Fill(48, 2).U32(0);
  const std::string path = Write("two-sha384.bin", log.b);
  for (const std::string &expect : {std::string(), " --expect-rtmr 1=" + ChainHex({1, 1})}) {
    Run run = Eventlog(path + expect);
    EXPECT_EQ(1, run.status) << expect << run.err;
    EXPECT_NE(std::string::npos, run.out.find("event 1 at offset 69:")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("event 2 ")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("replayed")) << run.out;
    EXPECT_EQ(
        "quna-sim eventlog: " + path + ": refused: offset 197: the event holds a second digest of algorithm 0x000C\n",
        run.err);
  }
}

// An algorithm the reader cannot compute, declared without digest bytes: no
// bank for it, named as not replayed; the log is still read whole.
TEST_F(EventLogCommand, ABankItCannotComputeIsListedAsNotReplayed) {
  Bytes log = Header({{0x0099, 0}, {kAlgSha384, 48}});
  log.U32(2).U32(0x0D).U32(2).U16(0x0099).U16(kAlgSha384).Fill(48, 1).U32(0);
  const std::string path = Write("unknown.bin", log.b);
  Run run = Eventlog(path + " --expect-rtmr 1=" + ChainHex({1}));
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("not replayed 0x0099: an algorithm this reader cannot compute\n"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("\nreplayed 0x0099:")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("verdict: the replay matches")) << run.out;

  run = Eventlog(path + " --json");
  nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(1u, j["replay"].size());
  EXPECT_EQ((nlohmann::json{{{"algorithm", "0x0099"}, {"reason", "an algorithm this reader cannot compute"}}}),
            j["not_replayed"]);
}

// A log cut inside its third event: the header and two events shown, then
// the refusal with its offset, in text and in JSON.
TEST_F(EventLogCommand, ADamagedLogIsShownUpToItsFault) {
  Bytes log = Header({{kAlgSha256, 32}, {kAlgSha384, 48}});
  for (uint8_t i = 1; i <= 3; ++i)
    log.U32(i).U32(0x0D).U32(2).U16(kAlgSha256).Fill(32, i).U16(kAlgSha384).Fill(48, i).U32(1).U8('a');
  const std::string path = Write("damaged.bin", std::vector<uint8_t>(log.b.begin(), log.b.end() - 10));
  Run run = Eventlog(path);
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos, run.out.find("event 0 at offset 0")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("event 2 at offset 170: MR index 2")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("event 3")) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("replayed")) << run.out;
  EXPECT_EQ("quna-sim eventlog: " + path + ": refused: offset 319: a digest needs 48 bytes, 43 left\n", run.err);

  run = Eventlog(path + " --json");
  EXPECT_EQ(1, run.status);
  nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out;
  EXPECT_EQ(2u, j["events"].size());
  EXPECT_FALSE(j.contains("replay"));
  EXPECT_EQ((nlohmann::json{path + ": refused: offset 319: a digest needs 48 bytes, 43 left"}), j["errors"]);
  EXPECT_EQ(1, j["exit_status"]);
}

// The header naming all 65,536 algorithm IDs: the four it computes are
// replayed, every other one is listed, in order.
TEST_F(EventLogCommand, EveryAlgorithmIdInOneHeader) {
  Bytes log = Header(quna::tcg::log_bytes::EveryAlgorithm());
  log.U32(2).U32(0x0D).U32(2).U16(0x0000).U16(kAlgSha384).Fill(48, 1).U32(0);
  Run run = Eventlog(Write("every.bin", log.b) + " --json");
  EXPECT_EQ(0, run.status) << run.err;
  nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << run.out.substr(0, 200);
  EXPECT_EQ(65536u, j["spec_id"]["algorithms"].size());
  nlohmann::json banks = nlohmann::json::array();
  for (const auto &bank : j["replay"].items()) banks.push_back(bank.key());
  EXPECT_EQ((nlohmann::json{"sha1", "sha256", "sha384", "sha512"}), banks);
  ASSERT_EQ(65532u, j["not_replayed"].size());
  EXPECT_EQ("0x0000", j["not_replayed"][0]["algorithm"]);
  EXPECT_EQ("0xFFFF", j["not_replayed"][65531]["algorithm"]);
  EXPECT_EQ(ChainHex({1}), j["replay"]["sha384"]["RTMR[1]"]);
}

}  // namespace
