// quna-sim eventlog: reads a measured-boot event log in the TCG binary
// format, prints each event as measurement engineers read it and replays
// it; given the values a verifier expects, says whether the replay gives them
// and which event is the first to depart.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host/eventlog/describe.h"
#include "host/sim/command.h"

namespace quna {
namespace {

constexpr const char *kUsage =
    "usage: quna-sim eventlog FILE [--expect-rtmr N=HEX]... [--against BOOT.json] [--json]\n";

constexpr const char *kHelp =
    "Reads an event log in the TCG crypto-agile format (SHA-1, SHA-256, SHA-384 and\n"
    "SHA-512 digests), prints every event and replays it into register values.\n"
    "\n"
    "  FILE                 the log, as `quna-sim boot --tdx --event-log FILE` writes it\n"
    "  --expect-rtmr N=HEX  RTMR[N] (N 0 to 3) should replay to these 48 bytes\n"
    "  --against FILE       the RTMRs and events of `quna-sim boot --json` output\n"
    "  --json               one JSON object instead of text\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 when the log is read (and matches what is expected), 1 when it\n"
    "is malformed or does not match, 2 for a usage error.\n";

// At most this much is read: a trust domain's log area is far smaller.
constexpr size_t kMaxLogSize = 64u << 20;

bool ReadWhole(const std::string &path, std::string *bytes, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  *bytes = s.str();
  if (bytes->size() > kMaxLogSize) {
    *error = path + ": larger than " + std::to_string(kMaxLogSize >> 20) + " MiB";
    return false;
  }
  return true;
}

int RunEventLog(const std::vector<std::string> &args, const SimPaths &, std::ostream &out, std::ostream &err) {
  std::string file, against;
  bool json = false;
  tcg::Expected expected;
  bool have_expected = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage << "\n" << kHelp;
      return 0;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--expect-rtmr" || a == "--against") {
      if (i + 1 >= args.size()) {
        err << "quna-sim eventlog: " << a << " needs a value\n" << kUsage;
        return 2;
      }
      const std::string &v = args[++i];
      if (a == "--against") {
        against = v;
        continue;
      }
      std::vector<uint8_t> value;
      const size_t eq = v.find('=');
      if (eq != 1 || v[0] < '0' || v[0] > '3' || !tcg::ParseHex(v.substr(2), &value) || value.size() != 48) {
        err << "quna-sim eventlog: --expect-rtmr takes N=HEX, N from 0 to 3 and 96 hex digits, not " << v << "\n";
        return 2;
      }
      expected.sha384[(uint32_t)(v[0] - '0') + 1] = value;  // RTMR[N] is MR index N + 1
      have_expected = true;
    } else if (!a.empty() && a[0] == '-') {
      err << "quna-sim eventlog: unknown option " << a << "\n" << kUsage;
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      err << "quna-sim eventlog: one log at a time (" << file << ", " << a << ")\n" << kUsage;
      return 2;
    }
  }
  if (file.empty()) {
    err << "quna-sim eventlog: no log given\n" << kUsage;
    return 2;
  }

  std::string error, bytes;
  if (!against.empty()) {
    std::string text;
    tcg::Expected from_boot;
    if (!ReadWhole(against, &text, &error)) {
      err << "quna-sim eventlog: --against " << error << "\n";
      return 2;
    }
    if (!tcg::ExpectedFromBootJson(text, &from_boot, &error)) {
      err << "quna-sim eventlog: --against " << against << ": " << error << "\n";
      return 2;
    }
    // Values given one by one take precedence over the file's.
    for (auto &[index, value] : expected.sha384) from_boot.sha384[index] = value;
    expected = from_boot;
    have_expected = true;
  }
  if (!ReadWhole(file, &bytes, &error)) {
    err << "quna-sim eventlog: " << error << "\n";
    return 1;
  }
  tcg::Log log;
  if (!tcg::ParseLog(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &log, &error)) {
    err << "quna-sim eventlog: " << file << ": refused: " << error << "\n";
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

SimCommandRegistration registration({"eventlog", "read, print and replay a TCG binary event log", RunEventLog});

}  // namespace
}  // namespace quna
