// quna-sim boot: a normal boot of the simulated VM. The PEI phase dispatches
// the PEI modules from their objects; in a trust domain the boot then
// measures what it loads next through the measurement service, as a later
// PEI module of a real platform would. Prints a boot log, the event log and
// the RTMRs, and checks that replaying the log gives those RTMRs; with --json
// one JSON object instead. The DXE phase (host/sim/dxe_phase.h) follows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/devices/chipset.h"
#include "host/loader/pe_image.h"
#include "host/pei/dispatcher.h"
#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/sim/command.h"
#include "host/sim/dxe_phase.h"
#include "host/sim/inputs.h"
#include "host/eventlog/describe.h"
#include "host/eventlog/event_hobs.h"
#include "td_measure/td_measure.h"

namespace quna {
namespace {

// Turns the command line into options, refuses the run when an input or output cannot be used,
// then boots a fresh simulated machine until a boot ends without a reset or a limit stops the run.
// RunBoot drives this, and each pass of its loop builds, runs and destroys one Boot. Within a Boot
// the PEI modules run first, since they install the measurement service, and the next stages are
// measured before the DXE phase runs them. Reset state, errors and the command source outlive a
// boot in the DxeSession. A refusal gives status 2, a failed boot 1.
constexpr const char *kUsage =
    "usage: quna-sim boot [OPTION]...\n"
    "Boots the simulated QUNA VM: the PEI phase, the DXE phase, then the setup menu.\n"
    "An option's value may follow it (--chipset q35) or be joined to it (--chipset=q35).\n"
    "\n";

// A row with an empty option holds a group title, and the fully empty row parts this group from
// the DXE rows appended after it. The same function serves --help and the command registration, so
// both show one table.
std::vector<SimOption> BootOptionRows(const SimPaths &paths) {
  std::vector<SimOption> rows = {
      {"", "PEI phase and measurements:"},
      {"--chipset q35|i440fx", "the emulated chipset (default q35)"},
      {"--tdx", "a TDX trust domain (default: an ordinary guest)"},
      {"--measure PATH:MR",
       "measure the file PATH into MR index 1, 2 or 3 (RTMR[0] to [2]), repeatable, "
       "in a trust domain (default: none)"},
      {"--event-log FILE", "write the measurements as a TCG binary event log, in a trust domain (default: none)"},
      {"--json", "one JSON report of the whole run on standard output (default: text)"},
      {"--help", "this help"},
      {"--version", "the version, and the images and objects it would run"},
      {"", ""},
  };
  for (const SimOption &o : DxeOptionRows(paths)) rows.push_back(o);
  return rows;
}
constexpr const char *kTryHelp = "Try `quna-sim boot --help`.\n";
// Resets in a row before the setup menu, each asked for by no one at the VM.
constexpr unsigned kMaxResetsWhileStarting = 3;

// The parser lets only 1 to 3 into mr_index, which is one more than the RTMR number: 1 stands for
// RTMR[0].
struct MeasureRequest {
  std::string path;
  uint32_t mr_index;
};

// The defaults here are the ones the help text promises, so the two change together. Boot keeps a
// reference to this object, which must therefore outlive it.
struct BootOptions {
  ChipsetKind chipset = ChipsetKind::Q35;
  bool tdx = false;
  bool json = false;
  std::vector<MeasureRequest> measure;
  std::string event_log;  // where to write the binary event log, if anywhere
};

// Stops at the first bad argument, with the reason in *error and an empty result. Repeating
// --chipset or --event-log keeps the last value, while each --measure adds a request. Names are
// compared whole, so a joined --chipset=q35 has to be split before it gets here.
std::optional<BootOptions> ParseBootOptions(const std::vector<std::string> &args, std::string *error) {
  BootOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--tdx") {
      o.tdx = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--chipset" || a == "--measure" || a == "--event-log") {
      // The next argument is taken as the value even when it looks like an option: --event-log
      // --json names a file called --json.
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return std::nullopt;
      }
      const std::string &v = args[++i];
      if (a == "--event-log") {
        o.event_log = v;
      } else if (a == "--chipset") {
        if (v == "q35") o.chipset = ChipsetKind::Q35;
        else if (v == "i440fx") o.chipset = ChipsetKind::I440fx;
        else {
          *error = "--chipset is q35 or i440fx";
          return std::nullopt;
        }
      } else {
        // PATH:MR, split at the last colon so that a path may hold colons.
        size_t colon = v.rfind(':');
        char *end = nullptr;
        // strtoul reports overflow only through errno and leaves it alone on success, so an old
        // value has to be cleared first.
        errno = 0;
        unsigned long mr = colon == std::string::npos ? 0 : std::strtoul(v.c_str() + colon + 1, &end, 10);
        // The order matters: without a colon, end is still null, and the first test keeps *end
        // from being reached. "a:b:2" gives path "a:b" and index 2; ":2" has no path, "f:" no
        // number, and "f:2x" leaves end at the x, so all three are refused.
        if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() || errno || *end || mr > 0xFFFFFFFF) {
          *error = "--measure takes PATH:MR, with MR a number";
          return std::nullopt;
        }
        // MR index 0 is MRTD, which only the TDX module builds.
        if (mr < MR_INDEX_FIRST_RTMR || mr > MR_INDEX_LAST_EXTENDABLE) {
          *error = "--measure " + v + ": MR index " + std::to_string(mr) + " is outside 1 to 3";
          return std::nullopt;
        }
        // The range check above leaves 1 to 3, so narrowing to 32 bits loses nothing.
        o.measure.push_back({v.substr(0, colon), (uint32_t)mr});
      }
    } else {
      *error = "unknown option " + a;
      return std::nullopt;
    }
  }
  return o;
}

std::string Json(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // control characters and UTF-8 text would be broken up.
    if ((unsigned char)c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The status is the service's own answer, or one set here: EFI_NOT_FOUND for a file that could not
// be read, EFI_ABORTED when the call did not return.
struct Measurement {
  std::string what;
  EFI_STATUS status;
};

// One boot, from power-on to the end of the DXE phase, meant to be run once. Run fills the members
// that the printing methods and Report read, so Report is useful only after Run, and only with
// --json, which makes Run keep the PEI text.
class Boot {
 public:
  // The members are built in the order of their declaration, not of this list: the machine comes
  // before the chipset and the core that use it, and the core before its dispatcher.
  Boot(const BootOptions &options, const DxeOptions &dxe, const SimPaths &paths)
      : options_(options), dxe_options_(dxe), paths_(paths), machine_(MachineConfig{.tdx = options.tdx}),
        chipset_(machine_, options.chipset), core_(machine_), dispatcher_(core_), dxe_(dxe, paths) {}

  // Most problems are collected rather than ending the boot, so that the report still shows what
  // happened. The result is 0 only when the replay matches, the log was written if asked for, no
  // event or file problem was noted and the DXE phase ended with 0.
  int Run(std::ostream &out, std::ostream &err) {
    LoadModules();
    ScenarioEnd end = Machine::RunScenario([&] { dispatcher_.Dispatch(); });
    // Fetched even when the phase ended early, so that the report can name a module that started
    // but did not return.
    runs_ = dispatcher_.Runs();
    if (end.escaped) log_.push_back("PEI phase ended early: " + end.reason);
    std::string dxe_error;
    // Loading comes before MeasureNextStages, which hashes the loaded modules' bytes. A failure
    // here does not stop the measurements or the report, but it keeps the DXE phase from running
    // and makes the status 1.
    const bool dxe_loaded = dxe_.Load(&dxe_error);
    if (!dxe_loaded) log_.push_back("DXE phase cannot start: " + dxe_error);
    MeasureNextStages();
    // The event HOBs are read after the last measurement; read sooner, the log would lack the
    // later events and its replay could not give the final RTMRs.
    events_ = tcg::ReadEventHobs(core_.HandoffTable(), &problems_);
    log_events_ = tcg::LogOf(events_);
    tcg::Expected held;  // what the TDX module holds
    for (unsigned i = 0; i < 4; ++i) {
      const std::array<uint8_t, 48> rtmr = machine_.Rtmr(i);  // a copy: one range, not two temporaries
      // Registers are keyed by MR index, where 0 is MRTD, so RTMR[0] goes to sha384[1] and RTMR[3]
      // to sha384[4].
      held.sha384[i + 1].assign(rtmr.begin(), rtmr.end());
    }
    differences_ = tcg::Compare(log_events_, held);
    const bool matches = differences_.empty();
    bool written = true;
    if (!options_.event_log.empty()) written = WriteEventLog(err);
    // With --json nothing is printed yet: the text is kept for Report, because standard output
    // gets one object for the whole run, reboots included.
    if (options_.json) {
      std::ostringstream json;
      PrintJson(json);
      pei_json_ = json.str();
    } else {
      PrintText(out, matches);
    }
    for (const std::string &p : problems_) Error(err, "event log: " + p);
    for (const std::string &u : unread_) Error(err, u);
    if (!matches) Error(err, "replaying the event log does not give the RTMRs");
    if (!dxe_loaded) Error(err, "DXE phase cannot start: " + dxe_error);
    int dxe_status = dxe_loaded ? 0 : 1;
    if (dxe_loaded) {
      if (!options_.json) out << "DXE phase:\n";
      dxe_status = dxe_.Run(out, err);
    }
    // The conditional binds more loosely than &&, so the whole chain decides between 0 and 1.
    return matches && written && problems_.empty() && unread_.empty() && dxe_status == 0 ? 0 : 1;
  }

  // The JSON report of this boot: the PEI phase's object with the
  // measurements and the DXE phase added.
  nlohmann::ordered_json Report() const {
    // Parses with exceptions turned off: text that is not valid JSON, such as the empty string
    // left when Run did not print JSON, comes back as discarded, and the report then starts from
    // an empty object.
    nlohmann::ordered_json report = nlohmann::ordered_json::parse(pei_json_, nullptr, false);
    if (report.is_discarded()) report = nlohmann::ordered_json::object();
    nlohmann::ordered_json measured = nlohmann::ordered_json::array();
    for (const Measurement &m : measurements_) measured.push_back({{"what", m.what}, {"status", StatusName(m.status)}});
    report["measurements"] = measured;
    report["log"] = log_;
    report["dxe"] = dxe_.Report();
    return report;
  }

 private:
  // Hands the dispatcher each PEIM whose object exists at modules_dir/NAME.so. A refused manifest,
  // an object that is not built or one the dispatcher rejects only adds a log line; the other
  // modules still go on.
  void LoadModules() {
    std::vector<std::string> errors;
    const std::vector<ModuleManifest> manifests = FindManifests(paths_.source_dir, &errors);
    for (const std::string &e : errors) log_.push_back("manifest refused: " + e);
    for (const ModuleManifest &m : manifests) {
      if (m.type != "PEIM") continue;
      const std::string object = paths_.modules_dir + "/" + m.name + ".so";
      std::string error;
      if (!std::filesystem::exists(object)) log_.push_back("PEI module " + m.name + " is not built (" + object + ")");
      else if (!dispatcher_.AddObject(m, object, &error)) log_.push_back("PEI module " + m.name + ": " + error);
    }
  }

  // Once the measurement service is there, what the boot loads next is
  // measured before it runs: the DXE modules, then the files asked for.
  void MeasureNextStages() {
    // Only the interface is wanted, so no descriptor is asked for. An ordinary guest passes here
    // silently; the log line appears only if files were to be measured, which CheckInputs allows
    // just for a trust domain.
    VOID *found = nullptr;
    if (core_.LocatePpi(&MeasurementPpiGuid, 0, nullptr, &found) != EFI_SUCCESS || !found) {
      if (!options_.measure.empty()) log_.push_back("no measurement service: --measure files are not measured");
      return;
    }
    auto *ppi = static_cast<MeasurementPpi *>(found);
    // The DXE modules go to MR index 2, RTMR[1], before the requested files. The order is part of
    // the result: extending a register with the same digests in another order gives another value.
    for (const LoadedModule &m : dxe_.Modules())
      Measure(ppi, "DXE module " + m.Name, 2, EV_EFI_PLATFORM_FIRMWARE_BLOB2, m.Bytes.data(), m.Bytes.size(),
              FirmwareBlob2(m.Name, m.Base, m.Bytes.size()));
    for (const MeasureRequest &r : options_.measure) {
      // Read into pages of our own, so that a file another program changes
      // meanwhile is an error of the boot, not a fault in the hash.
      InputBytes file;
      std::string error;
      // CheckInputs looked at the file before the first boot, but it may have changed since, also
      // between reboots. A failed read is recorded twice, as a measurement for the report and in
      // unread_ to make Run return 1, and the next file is still tried.
      if (!ReadInputFile(r.path, kMaxMeasuredFileBytes, &file, &error)) {
        measurements_.push_back({r.path + " (cannot be read)", EFI_NOT_FOUND});
        unread_.push_back("--measure " + error);
        continue;
      }
      // A file is what a firmware loads as a blob (RTMR[0]: configuration,
      // RTMR[1]: code), named and sized, at no guest address: it is hashed
      // where it lies. RTMR[2] holds what an OS loader measures, as EV_IPL.
      const std::string name = std::filesystem::path(r.path).filename().string();
      // The event names the file without its folders, while the report keeps the path. For index 3
      // the event data is the bare name with no terminating zero; for 1 and 2 it is a blob record
      // with base 0.
      if (r.mr_index == 3)
        Measure(ppi, r.path, r.mr_index, EV_IPL, file.data(), file.size(),
                std::vector<uint8_t>(name.begin(), name.end()));
      else
        Measure(ppi, r.path, r.mr_index, EV_EFI_PLATFORM_FIRMWARE_BLOB2, file.data(), file.size(),
                FirmwareBlob2(name, 0, file.size()));
    }
  }

  // UEFI_PLATFORM_FIRMWARE_BLOB2: description size and text, base, length.
  static std::vector<uint8_t> FirmwareBlob2(const std::string &name, uint64_t base, uint64_t length) {
    // The size field is a single byte, so a longer name is cut to the 255 bytes it can count.
    const std::string description = name.substr(0, 255);
    // Reserved first: g++ -O2 misreads an insert after a one-byte start as out of bounds.
    std::vector<uint8_t> blob;
    blob.reserve(1 + description.size() + 16);
    blob.push_back((uint8_t)description.size());
    blob.insert(blob.end(), description.begin(), description.end());
    // Both numbers are copied as they lie in memory, in the host's byte order. On a little-endian
    // host "fw" with base 0 and length 0x1000 gives 02 66 77, eight zero bytes, then 00 10 and six
    // zeros: 19 bytes in all.
    blob.insert(blob.end(), reinterpret_cast<const uint8_t *>(&base), reinterpret_cast<const uint8_t *>(&base) + 8);
    blob.insert(blob.end(), reinterpret_cast<const uint8_t *>(&length), reinterpret_cast<const uint8_t *>(&length) + 8);
    return blob;
  }

  // Reports in two places: on the error stream with the command's prefix, and bare in the session,
  // from which RunBoot fills the "errors" of the JSON report.
  void Error(std::ostream &err, const std::string &what) {
    err << "quna-sim boot: " << what << "\n";
    if (dxe_options_.Session) dxe_options_.Session->Errors.push_back(what);
  }

  // Makes one call to the measurement service and records its outcome, success or not. The event
  // bytes follow the header as a separate argument, and their count must agree with EventSize.
  void Measure(MeasurementPpi *ppi, const std::string &what, uint32_t mr, uint32_t type, const uint8_t *data,
               size_t size, const std::vector<uint8_t> &event) {
    MeasurementEventHeader header{};
    header.MrIndex = mr;
    header.EventType = type;
    header.EventSize = (uint32_t)std::min<size_t>(event.size(), 0xFFFFFFFF);
    EFI_STATUS status;
    // The call runs as a scenario so that a machine fault or other escape in the service ends this
    // measurement and not the program. An empty input is passed as null with size 0.
    ScenarioEnd end = Machine::RunScenario(
        [&] { status = ppi->HashLogExtendEvent(ppi, 0, size ? data : nullptr, size, &header, event.data()); });
    // After an escape the lambda may never have assigned status, so it gets a value here before it
    // is read.
    if (end.escaped) status = EFI_ABORTED;
    measurements_.push_back({what + " into MR " + std::to_string(mr), status});
  }

  // The log as the trust domain's firmware hands it to the OS.
  bool WriteEventLog(std::ostream &err) {
    // The file is truncated on opening, and each boot writes it anew: after reboots it holds the
    // log of the last boot that got this far.
    const std::vector<uint8_t> bytes = tcg::WriteLog(events_);
    std::ofstream file(options_.event_log, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    // Closed by hand because buffered bytes may reach the disk only now; a failure then shows in
    // the stream state tested next, which the destructor would swallow.
    if (file) file.close();
    if (!file) {
      err << "quna-sim boot: --event-log " << options_.event_log << ": " << std::strerror(errno) << "\n";
      return false;
    }
    return true;
  }

  void PrintText(std::ostream &out, bool matches) {
    out << "quna-sim boot: " << ChipsetName(options_.chipset) << " host bridge " << HexWord(chipset_.HostBridgeId())
        << ", " << (options_.tdx ? "TDX trust domain" : "ordinary guest") << "\n";
    for (const std::string &line : log_) out << "  " << line << "\n";
    for (const ModuleRun &r : runs_) {
      // A run has three outcomes: it returned a status, it started and never came back, or it did
      // not start and has a problem text instead.
      if (r.started && r.returned) out << "  PEI module " << r.name << ": " << StatusName(r.status) << "\n";
      else if (r.started) out << "  PEI module " << r.name << ": did not return\n";
      else out << "  PEI module " << r.name << ": not started, " << r.problem << "\n";
    }
    out << "  ACPI PM block: base " << HexWord(chipset_.PmBase()) << ", "
        << (chipset_.PmEnabled() ? "enabled" : "not enabled") << "\n";
    for (const PpiRecord &p : core_.Ppis()) out << "  PPI installed: " << GuidWithName(p.guid) << "\n";
    for (const Measurement &m : measurements_) out << "  measured " << m.what << ": " << StatusName(m.status) << "\n";
    for (const std::string &v : machine_.Violations()) out << "  machine fault: " << v << "\n";
    // An ordinary guest has no measurement registers: nothing to show.
    if (!options_.tdx) return;
    out << "event log (" << events_.size() << " records):\n";
    for (size_t i = 0; i < log_events_.events.size(); ++i) {
      const tcg::Event &e = log_events_.events[i];
      // The name is null for an event type that has none, and the number is then shown in hex.
      // "0x" with eight digits and the final zero takes 11 of the 16 bytes.
      const char *type = tcg::EventTypeName(e.type);
      char value[16];
      std::snprintf(value, sizeof value, "0x%08X", e.type);
      out << "  event " << i + 1 << ": MR index " << e.index << " (" << tcg::RegisterName(e.index) << "), "
          << (type ? type : value) << "\n    sha384 " << tcg::Hex(e.digests[0].bytes) << "\n    "
          << tcg::DescribeData(e.type, e.data) << "\n";
    }
    // The replay is keyed by MR index like the held registers, hence i + 1 beside RTMR[i].
    const auto replayed = tcg::Sha384Registers(log_events_);
    for (unsigned i = 0; i < 4; ++i)
      out << "RTMR[" << i << "] " << HexBytes(machine_.Rtmr(i).data(), 48) << "\n  replayed "
          << tcg::Hex(replayed.at(i + 1)) << "\n";
    out << "replay of the event log: " << (matches ? "matches the RTMRs" : "DOES NOT match the RTMRs") << "\n";
    for (const tcg::Difference &d : differences_)
      out << "  " << tcg::RegisterName(d.index) << " first differs "
          << (d.first_event ? "after event " + std::to_string(*d.first_event) : d.explanation) << "\n";
  }

  // Writes the PEI object by hand; Report parses this text again, so a change here must keep it
  // valid JSON. Strings go through Json or dump, and the PM base is a decimal number here, not hex
  // as in the text report.
  void PrintJson(std::ostream &out) {
    out << "{\"guest\": " << Json(options_.tdx ? "tdx" : "ordinary")
        << ", \"chipset\": " << Json(ChipsetName(options_.chipset))
        << ", \"pm_block\": {\"base\": " << chipset_.PmBase()
        << ", \"enabled\": " << (chipset_.PmEnabled() ? "true" : "false") << "}, \"modules\": [";
    for (size_t i = 0; i < runs_.size(); ++i)
      // A module that never returned has no status.
      out << (i ? ", " : "") << "{\"name\": " << Json(runs_[i].name)
          << ", \"status\": " << (runs_[i].started && !runs_[i].returned ? "null" : Json(StatusName(runs_[i].status)))
          << "}";
    out << "], \"events\": [";
    for (size_t i = 0; i < log_events_.events.size(); ++i) {
      const tcg::Event &e = log_events_.events[i];
      const char *type = tcg::EventTypeName(e.type);
      out << (i ? ", " : "") << "{\"number\": " << i + 1 << ", \"mr_index\": " << e.index
          << ", \"register\": " << Json(tcg::RegisterName(e.index)) << ", \"event_type\": " << e.type
          << ", \"type\": " << (type ? Json(type) : "null") << ", \"digest\": " << Json(tcg::Hex(e.digests[0].bytes))
          << ", \"event\": " << Json(tcg::Hex(e.data)) << ", \"data\": " << tcg::DataJson(e.type, e.data).dump() << "}";
    }
    out << "], \"rtmr\": [";
    for (unsigned i = 0; i < 4; ++i) out << (i ? ", " : "") << Json(HexBytes(machine_.Rtmr(i).data(), 48));
    const auto replayed = tcg::Sha384Registers(log_events_);
    out << "], \"replayed\": [";
    for (unsigned i = 0; i < 4; ++i) out << (i ? ", " : "") << Json(tcg::Hex(replayed.at(i + 1)));
    out << "], \"replay_matches\": " << (differences_.empty() ? "true" : "false") << "}\n";
  }

  // Upper-case hex without padding: 1536 becomes 0x600. The longest result, 0xFFFFFFFF, fits the
  // buffer with its final zero.
  static std::string HexWord(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
  }

  // These three refer to objects of RunBoot, which live longer than any Boot.
  const BootOptions &options_;
  const DxeOptions &dxe_options_;
  const SimPaths &paths_;
  // Keep this order: each of the next members uses one above it, and destruction runs backwards,
  // so the dispatcher goes before the core and the machine goes after both.
  Machine machine_;
  Chipset chipset_;
  PeiCore core_;
  PeiDispatcher dispatcher_;
  DxePhase dxe_;
  std::vector<ModuleRun> runs_;
  std::vector<std::string> log_;
  std::vector<Measurement> measurements_;
  std::vector<tcg::Sha384Record> events_;
  tcg::Log log_events_;
  std::vector<tcg::Difference> differences_;
  // Filled while the event HOBs are read; any entry makes Run return 1.
  std::vector<std::string> problems_;
  std::vector<std::string> unread_;  // --measure files that could not be read when their turn came
  std::string pei_json_;
};

// One line of JSON with a blank after each colon and comma, as the PEI
// report has always been printed.
std::string SpacedJson(const nlohmann::ordered_json &v) {
  // Scalars are dumped as they are, objects and arrays are walked recursively: {"a":[1,2]} comes
  // out as {"a": [1, 2]}. Blanks inside strings stay untouched, which a plain text replacement of
  // the compact dump could not promise.
  if (!v.is_object() && !v.is_array()) return v.dump();
  std::string out = v.is_object() ? "{" : "[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it, first = false)
    out += (first ? "" : ", ") + (v.is_object() ? nlohmann::ordered_json(it.key()).dump() + ": " : "") +
           SpacedJson(it.value());
  return out + (v.is_object() ? "}" : "]");
}

// Everything the boot will read is checked before it starts: the refusals.
std::vector<std::string> CheckInputs(const BootOptions &options, const DxeOptions &dxe, const SimPaths &paths) {
  // Collects the reasons instead of stopping at the first, so that one run tells the user all that
  // has to change. An empty result means the boot may start.
  std::vector<std::string> refusals;
  if (!options.measure.empty() && !options.tdx)
    refusals.push_back("--measure needs --tdx: only a trust domain offers the measurement service");
  if (!options.event_log.empty() && !options.tdx)
    refusals.push_back("--event-log needs --tdx: only a trust domain measures its boot");
  if (!options.event_log.empty())
    if (std::string why = CheckWritableFile(options.event_log); !why.empty())
      refusals.push_back("--event-log " + options.event_log + ": " + why);
  for (const MeasureRequest &m : options.measure)
    if (std::string why = CheckInputFile(m.path, kMaxMeasuredFileBytes); !why.empty())
      refusals.push_back("--measure " + m.path + ": " + why);
  // "-" stands for standard input, which has no path to check.
  if (!dxe.Script.empty() && dxe.Script != "-")
    if (std::string why = CheckReadable(dxe.Script); !why.empty())
      refusals.push_back("--script " + dxe.Script + ": " + why);
  // The images folder matters only when the DXE modules do not come from host objects. The single
  // images are looked for only once the folder itself passes, so a missing folder gives one
  // message and not one for each image.
  if (!dxe.HostModules) {
    if (std::string why = CheckFolder(dxe.ImagesDir); !why.empty()) {
      refusals.push_back("--images " + dxe.ImagesDir + ": " + why);
    } else {
      for (const std::string &image : DxeImageNames(paths))
        if (std::string why = CheckInputFile(dxe.ImagesDir + "/" + image, kMaxImageFileBytes); !why.empty())
          refusals.push_back("--images " + dxe.ImagesDir + ": " + image + ": " + why);
    }
  }
  if (std::string why = PrepareStateFolder(dxe.StateDir); !why.empty())
    refusals.push_back("--state " + dxe.StateDir + ": " + why);
  return refusals;
}

int RunBoot(const std::vector<std::string> &args, const SimPaths &paths, std::ostream &out, std::ostream &err) {
  // Help is looked for before anything is parsed, so it is shown with status 0 even beside a wrong
  // option.
  for (const std::string &a : args)
    if (a == "--help" || a == "-h") {
      out << kUsage << OptionsHelp(BootOptionRows(paths));
      return 0;
    }
  std::string error;
  std::vector<std::string> pei_args = args;
  DxeOptions dxe;
  std::optional<BootOptions> options;
  // The DXE options are taken out of a copy of the arguments first, since ParseBootOptions refuses
  // every name it does not know. If either step fails, options stays empty and error holds the
  // reason.
  if (TakeDxeOptions(&pei_args, paths, &dxe, &error)) options = ParseBootOptions(pei_args, &error);
  if (!options) {
    err << "quna-sim boot: " << error << "\n" << kTryHelp;
    return 2;
  }
  dxe.Quiet = options->json;
  // Asks about the same machine configuration that Boot will build, before any machine exists.
  const std::string refusal = CheckMachineConfig({.tdx = options->tdx});
  if (!refusal.empty()) {
    err << "quna-sim boot: refused: " << refusal << "\n";
    return 2;
  }
  if (const std::vector<std::string> refusals = CheckInputs(*options, dxe, paths); !refusals.empty()) {
    for (const std::string &r : refusals) err << "quna-sim boot: " << r << "\n";
    // A program reading the report learns why there is no boot in it.
    if (options->json) out << SpacedJson({{"errors", refusals}, {"exit_status", 2}}) << "\n";
    return 2;
  }

  // The script lasts across reboots. Commands come from a pipe as from
  // --script -; a terminal gets the interactive menu instead.
  DxeSession session;
  // Declared before commands, which reads from it, so that it is destroyed after it. Both stand
  // outside the loop: a reboot goes on with the next line and does not start the script again.
  std::ifstream script_file;
  std::unique_ptr<CommandSource> commands;
  if (!dxe.Script.empty() && dxe.Script != "-") {
    script_file.open(dxe.Script);
    commands = std::make_unique<CommandSource>(script_file, dxe.Script);
  } else if (dxe.Script == "-" || !isatty(STDIN_FILENO)) {
    commands = std::make_unique<CommandSource>(std::cin, "<stdin>");
    // True only for a pipe found without --script; an explicit --script - leaves it false.
    session.FromPipe = dxe.Script.empty();
  }
  // Null on a terminal without --script, which selects the interactive menu.
  session.Commands = commands.get();
  dxe.Session = &session;

  int status = 0;
  nlohmann::ordered_json boots = nlohmann::ordered_json::array(), last;
  // A driver that resets the VM before anyone could act would reboot it for
  // ever: a few such boots in a row end the run.
  unsigned resetsWhileStarting = 0;
  try {
    for (int number = 1;; ++number) {
      session.Boot = number;
      {
        // The inner block ends the Boot before the next one starts, so each boot gets a new
        // machine and core. The report has to be taken inside it.
        Boot boot(*options, dxe, paths);
        status = boot.Run(out, err);
        if (options->json) last = boot.Report();
      }
      nlohmann::ordered_json entry = {
          {"boot", number}, {"status", status}, {"reset", session.Reset ? session.ResetText : ""}};
      if (options->json) entry.update(last);
      boots.push_back(entry);
      if (!session.Reset) break;
      // Counts only resets in a row: a boot that resets later than the driver start sets it back
      // to 0. Start, start, menu, start counts 1, 2, 0, 1 and goes on; three starts in a row stop
      // the run.
      resetsWhileStarting = session.ResetWhileStarting ? resetsWhileStarting + 1 : 0;
      if (resetsWhileStarting == kMaxResetsWhileStarting) {
        const std::string why =
            (session.ResetBy.empty() ? std::string("the platform") : "DXE driver " + session.ResetBy) +
            " reset the VM while the drivers started in " + std::to_string(resetsWhileStarting) +
            " boots in a row; the VM stops here";
        err << "quna-sim boot: " << why << "\n";
        session.Errors.push_back(why);
        status = 1;
        break;
      }
      if (dxe.NoReboot) {
        if (!options->json) out << "the VM stops here (--no-reboot)\n";
        std::string next;
        // Fetching the next command is the way to learn whether any are left; it also moves the
        // line number to the first command that will not run.
        if (commands && commands->Next(&next))
          err << "quna-sim boot: --no-reboot: " << commands->Name() << " stops before line " << commands->LineNumber()
              << "; it and the lines after it are not run\n";
        break;
      }
      if (!options->json) out << "\n=== the VM reboots: boot " << number + 1 << " ===\n";
    }
  } catch (const std::exception &e) {
    // A boot left by an exception adds no entry to boots, and last still holds the report of the
    // boot before it, if there was one.
    err << "quna-sim boot: " << e.what() << "\n";
    session.Errors.push_back(e.what());
    status = 1;
  }
  if (options->json) {
    // The last boot's report forms the top level, with every finished boot repeated under "boots".
    // If no boot finished, the object starts empty.
    nlohmann::ordered_json report = last.is_object() ? last : nlohmann::ordered_json::object();
    report["boots"] = boots;
    if (commands) {
      // Any end other than a failure or a reset is reported as "done".
      const char *end = session.End == ScriptEnd::Failed  ? "failed"
                        : session.End == ScriptEnd::Reset ? "reset"
                                                          : "done";
      report["script"] = {{"name", commands->Name()},
                          {"lines", commands->LineNumber()},
                          {"end", end},
                          {"unsaved", session.Unsaved},
                          {"output", session.MenuOutput}};
    }
    report["errors"] = session.Errors;
    report["exit_status"] = status;
    out << SpacedJson(report) << "\n";
  }
  return status;
}

// An object at namespace scope, so the command is registered during start-up, without a call from
// elsewhere in this code.
SimCommandRegistration registration({"boot", "boot the simulated VM: PEI, DXE, then the setup menu", RunBoot,
                                     BootOptionRows});

}  // namespace
}  // namespace quna
