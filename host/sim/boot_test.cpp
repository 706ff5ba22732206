// quna-sim boot, run as a program: its JSON report checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/sim/sim_run_test.h"

namespace {

using SimRun = quna_sim_test::CommandRun;

// Runs the command through the shell with standard error discarded, so that messages cannot mix
// with the JSON. The arguments are not quoted: a path with a blank in it would be split.
SimRun Sim(const std::string &args) {
  return quna_sim_test::RunCommand(quna_sim_test::SimProgram() + " boot " + args + " 2>/dev/null");
}

std::string Hex(const unsigned char *p, size_t n) {
  std::string s;
  // Two digits and the terminating zero.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string Sha384Hex(const std::string &data) {
  unsigned char d[48];
  SHA384(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
  return Hex(d, 48);
}

std::vector<unsigned char> Unhex(const std::string &h) {
  std::vector<unsigned char> out;
  // Takes two digits at a time, so "0aff" gives the bytes 10 and 255; a single digit left at the
  // end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// One entry of the report's event list. mr is the MR index, one above the RTMR's number; digest
// and event stay as hex text.
struct Event {
  int mr;
  unsigned long type;
  std::string digest, event;
};

// The boot's JSON report: the object on the first line of its output.
nlohmann::json Report(const std::string &out) {
  // Bad JSON gives a discarded value instead of an exception. Events and Rtmrs turn that into an
  // empty list, so a test fails on its size check.
  return nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
}

std::vector<Event> Events(const std::string &out) {
  std::vector<Event> events;
  nlohmann::json report = Report(out);
  if (report.is_discarded() || !report.contains("events")) return events;
  for (const auto &e : report["events"])
    events.push_back({e["mr_index"].get<int>(), e["event_type"].get<unsigned long>(), e["digest"], e["event"]});
  return events;
}

std::vector<std::string> Rtmrs(const std::string &out) {
  nlohmann::json report = Report(out);
  if (report.is_discarded() || !report.contains("rtmr")) return {};
  return report["rtmr"].get<std::vector<std::string>>();
}

// 48 bytes in hex, the value of an RTMR that nothing has been measured into.
const std::string kZero(96, '0');

TEST(QunaSimBoot, OrdinaryGuestsOfBothChipsets) {
  struct Case {
    const char *args, *chipset;
    int base;
  } cases[] = {{"--json", "q35", 0x600}, {"--json --chipset i440fx", "i440fx", 0xB000}};
  for (const Case &c : cases) {
    SimRun run = Sim(c.args);
    ASSERT_EQ(0, run.status) << run.out;
    // Position 0 means the output starts with this text, which fixes the key order and spacing
    // too. The base appears in decimal: 0x600 is 1536.
    EXPECT_EQ(0u, run.out.find(std::string("{\"guest\": \"ordinary\", \"chipset\": \"") + c.chipset +
                               "\", \"pm_block\": {\"base\": " + std::to_string(c.base) + ", \"enabled\": true}"))
        << run.out;
    // Without a trust domain the module declines to run, and the boot still exits with 0.
    EXPECT_NE(std::string::npos, run.out.find("{\"name\": \"TdMeasure\", \"status\": \"EFI_UNSUPPORTED\"}"));
    EXPECT_NE(std::string::npos, run.out.find("\"events\": []"));
    EXPECT_EQ((std::vector<std::string>{kZero, kZero, kZero, kZero}), Rtmrs(run.out));
  }
}

TEST(QunaSimBoot, TrustDomainMeasuresFilesAndTheLogReplaysToTheRtmrs) {
  const std::string dir = testing::TempDir();
  const std::string a = dir + "/quna_kernel.img", b = dir + "/quna_initrd.img";
  std::string bytes_a(200000, '\0'), bytes_b = "initial ramdisk";
  for (size_t i = 0; i < bytes_a.size(); ++i) bytes_a[i] = (char)(i * 7);
  std::ofstream(a, std::ios::binary) << bytes_a;
  std::ofstream(b, std::ios::binary) << bytes_b;

  SimRun run = Sim("--tdx --json --measure " + a + ":2 --measure " + b + ":3");
  ASSERT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0u, run.out.find("{\"guest\": \"tdx\", \"chipset\": \"q35\""));
  EXPECT_NE(std::string::npos, run.out.find("{\"name\": \"TdMeasure\", \"status\": \"EFI_SUCCESS\"}"));

  // The DXE module measurements come first (if any are built), then ours.
  std::vector<Event> events = Events(run.out);
  ASSERT_GE(events.size(), 2u);
  std::vector<Event> ours(events.end() - 2, events.end());
  EXPECT_EQ(2, ours[0].mr);
  EXPECT_EQ(0x8000000Au, ours[0].type);  // a blob the firmware loads: its name, base 0, its length
  EXPECT_EQ(Sha384Hex(bytes_a), ours[0].digest);
  EXPECT_EQ("0f" + Hex(reinterpret_cast<const unsigned char *>("quna_kernel.img"), 15) + "0000000000000000" +
                "400d030000000000",
            ours[0].event);
  EXPECT_EQ(3, ours[1].mr);
  EXPECT_EQ(13u, ours[1].type);
  EXPECT_EQ(Sha384Hex(bytes_b), ours[1].digest);
  EXPECT_EQ(Hex(reinterpret_cast<const unsigned char *>("quna_initrd.img"), 15), ours[1].event);
  for (size_t i = 0; i + 2 < events.size(); ++i) {
    EXPECT_EQ(2, events[i].mr);
    EXPECT_EQ(0x8000000Au, events[i].type);
  }

  // An independent replay of the printed log gives the printed RTMRs.
  std::vector<std::vector<unsigned char>> rtmr(4, std::vector<unsigned char>(48, 0));
  for (const Event &e : events) {
    std::vector<unsigned char> message = rtmr[e.mr - 1], digest = Unhex(e.digest);
    message.insert(message.end(), digest.begin(), digest.end());
    SHA384(message.data(), message.size(), rtmr[e.mr - 1].data());
  }
  std::vector<std::string> printed = Rtmrs(run.out);
  ASSERT_EQ(4u, printed.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Hex(rtmr[i].data(), 48), printed[i]) << "RTMR " << i;
  EXPECT_EQ(kZero, printed[0]);
  EXPECT_EQ(kZero, printed[3]);
}

TEST(QunaSimBoot, BadOptionsAreRefused) {
  for (const char *args :
       {"--chipset piix", "--measure nofile", "--measure x:two", "--measure :1", "--frobnicate", "--chipset"})
    EXPECT_EQ(2, Sim(args).status) << args;
}

}  // namespace
