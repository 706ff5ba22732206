// quna-sim eventlog: reads a measured-boot event log in the TCG binary
// format, prints each event as measurement engineers read it and replays
// it; given the values a verifier expects, says whether the replay gives them
// and which event is the first to depart.
#include <algorithm>
#include <iostream>

#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/eventlog/describe.h"
#include "host/sim/command.h"

namespace quna {
namespace {

constexpr const char *kUsage =
    "usage: quna-sim eventlog FILE [--expect-rtmr N=HEX]... [--against BOOT.json] [--json]\n";

constexpr const char *kIntro =
    "Reads an event log in the TCG crypto-agile format (SHA-1, SHA-256, SHA-384 and\n"
    "SHA-512 digests), prints every event and replays it into register values.\n"
    "\n";

constexpr const char *kNotes =
    "\n"
    "A bank is replayed for each algorithm of the log's header that this reader\n"
    "computes; the others are listed as not replayed. A malformed log is shown up\n"
    "to its fault, then refused with the offset and the reason.\n"
    "\n"
    "Exit status: 0 when the log is read (and matches what is expected), 1 when it\n"
    "is malformed or does not match, 2 for a usage error.\n";

std::vector<SimOption> EventLogOptionRows(const SimPaths &) {
  return {
      {"FILE", "the log, as `quna-sim boot --tdx --event-log FILE` writes it"},
      {"--expect-rtmr N=HEX", "RTMR[N] (N 0 to 3) should replay to these 48 bytes"},
      {"--against FILE", "the RTMRs and events of `quna-sim boot --json` output"},
      {"--json", "one JSON object instead of text"},
      {"--help", "this text"},
      {"--version", "the version, and the images and objects it would run"},
  };
}

// At most this much is read: a trust domain's log area is far smaller.
constexpr uint64_t kMaxLogSize = 64u << 20;

int RunEventLog(const std::vector<std::string> &args, const SimPaths &, std::ostream &out, std::ostream &err) {
  std::string file, against;
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  // Every refusal goes to standard error; with --json a program reading the
  // output learns it too.
  auto refuse = [&](int status, const std::string &why, bool usage) {
    err << "quna-sim eventlog: " << why << "\n" << (usage ? kUsage : "");
    if (json) out << nlohmann::json{{"errors", {why}}, {"exit_status", status}}.dump() << "\n";
    return status;
  };
  tcg::Expected expected;
  bool have_expected = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage << "\n" << kIntro << OptionsHelp(EventLogOptionRows({})) << kNotes;
      return 0;
    } else if (a == "--json") {
      continue;
    } else if (a == "--expect-rtmr" || a == "--against") {
      if (i + 1 >= args.size()) {
        return refuse(2, a + " needs a value", true);
      }
      const std::string &v = args[++i];
      if (a == "--against") {
        against = v;
        continue;
      }
      std::vector<uint8_t> value;
      const size_t eq = v.find('=');
      if (eq != 1 || v[0] < '0' || v[0] > '3' || !ParseHexBytes(v.substr(2), &value) || value.size() != 48) {
        return refuse(2, "--expect-rtmr takes N=HEX, N from 0 to 3 and 96 hex digits, not " + v, false);
      }
      expected.sha384[(uint32_t)(v[0] - '0') + 1] = value;  // RTMR[N] is MR index N + 1
      have_expected = true;
    } else if (!a.empty() && a[0] == '-') {
      return refuse(2, "unknown option " + a, true);
    } else if (file.empty()) {
      file = a;
    } else {
      return refuse(2, "one log at a time (" + file + ", " + a + ")", true);
    }
  }
  if (file.empty()) {
    return refuse(2, "no log given", true);
  }

  std::string error;
  if (!against.empty()) {
    InputBytes text;
    tcg::Expected from_boot;
    if (!ReadInputFile(against, kMaxLogSize, &text, &error)) return refuse(2, "--against " + error, false);
    if (!tcg::ExpectedFromBootJson(std::string(reinterpret_cast<const char *>(text.data()), text.size()), &from_boot,
                                   &error)) {
      return refuse(2, "--against " + against + ": " + error, false);
    }
    // Values given one by one take precedence over the file's.
    for (auto &[index, value] : expected.sha384) from_boot.sha384[index] = value;
    expected = from_boot;
    have_expected = true;
  }
  InputBytes bytes;
  if (!ReadInputFile(file, kMaxLogSize, &bytes, &error)) return refuse(1, error, false);
  tcg::Log log;
  if (!tcg::ParseLog(bytes.data(), bytes.size(), &log, &error)) {
    // What could be read comes first, as TCG tools show it: the events
    // before the fault, without a replay that would look like a verdict.
    const std::string why = file + ": refused: " + error;
    if (log.spec_id.algorithms.empty()) return refuse(1, why, false);
    if (json) {
      nlohmann::ordered_json j = tcg::ToJson(log, nullptr, false);
      j["errors"] = {why};
      j["exit_status"] = 1;
      out << j.dump(2) << "\n";
    } else {
      tcg::PrintText(log, nullptr, out, false);
    }
    err << "quna-sim eventlog: " << why << "\n";
    return 1;
  }
  std::vector<tcg::Difference> differences;
  if (have_expected) differences = tcg::Compare(log, expected);
  if (json) out << tcg::ToJson(log, have_expected ? &differences : nullptr).dump(2) << "\n";
  else tcg::PrintText(log, have_expected ? &differences : nullptr, out);
  if (!differences.empty()) {
    err << "quna-sim eventlog: the replay does not give the expected values\n";
    return 1;
  }
  return 0;
}

SimCommandRegistration registration({"eventlog", "read, print and replay a TCG binary event log", RunEventLog,
                                     EventLogOptionRows});

}  // namespace
}  // namespace quna
