// quna-sim resume: a normal boot that saves the resume state, the sleep, and
// an S3 resume of the simulated VM, with S3Wake loaded from its module object
// for each boot as a real firmware would load it anew. Prints the path the
// resume took, or one JSON object with --json.
#include "host/sim/resume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/devices/chipset.h"
#include "host/devices/s3_platform.h"
#include "host/pei/dispatcher.h"
#include "host/common/text.h"

namespace quna {

namespace {

constexpr const char *kUsage =
    "usage: quna-sim resume [OPTION]...\n"
    "A normal boot that saves the resume state, then an S3 resume through S3Wake. Exits 0\n"
    "when the resume reaches the OS waking vector, 1 when it halts or ends elsewhere.\n"
    "\n";

}  // namespace

// The usage strings work as data, since option names and the need for a value are read from them,
// so a row must agree with its branch in Parse. Parse has no branch for --help or --version:
// SimResume answers the first before parsing, and main answers the second for a command with an
// option table. The parameter is unused, so the help can pass an empty SimPaths.
std::vector<SimOption> ResumeOptionRows(const SimPaths &) {
  return {
      {"--smm", "the platform has SMM (default: none)"},
      {"--chipset q35|i440fx", "the emulated chipset (default q35)"},
      {"--cpus N", "processors, 1 to 64 (default 1)"},
      {"--facs-version N", "the FACS version, 0 to 255 (default 2)"},
      {"--facs-flags X", "the FACS flags (default 0x2, 64-bit wake supported)"},
      {"--ospm-flags X", "the OSPM flags (default 0x1, 64-bit wake)"},
      {"--vectors both|x-only|legacy-only|none", "the waking vectors the OS left (default both)"},
      {"--no-facs", "no ACPI FACS (default: one)"},
      {"--script-fails", "the boot script fails (default: it succeeds)"},
      {"--missing ITEM",
       "leave a saved item out: context-address, context, executor-address, executor-context "
       "or mtrr-state (default: none)"},
      {"--fail-alloc", "pool allocations fail during the resume (default: they succeed)"},
      {"--tdx", "a TDX trust domain, which the simulator refuses for a resume"},
      {"--json", "one JSON object instead of text (default: text)"},
      {"--help", "this help"},
      {"--version", "the version, and the images and objects it would run"},
  };
}

namespace {

// What a run without options uses. The defaults of the saved state and the platform come from
// ResumeSetup itself; the rest are set here.
struct Options {
  ResumeSetup setup;
  ChipsetKind chipset = ChipsetKind::Q35;
  bool tdx = false;
  unsigned cpus = 1;
  bool fail_alloc = false;
  bool json = false;
};

// Leaves *value alone on failure. Base 0 takes decimal, 0x for hex and a leading 0 for octal, so
// "010" is 8.
bool ParseNumber(const std::string &text, uint64_t max, uint64_t *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // *end catches text after the digits, as in "4k". The sign needs its own test because strtoull
  // wraps negative numbers: "-18446744073709551615" comes back as 1 and would pass the range
  // check.
  if (errno || *end || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

// Nullopt with the reason in *error.
std::optional<Options> Parse(const std::vector<std::string> &args, std::string *error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Takes the next word as the value and moves i past it, so the loop does not read it as an
    // option. a stays bound to the option's own word, so messages written after the move still
    // name the option.
    auto value = [&](std::string *out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (a == "--smm") {
      o.setup.smm = true;
    } else if (a == "--tdx") {
      o.tdx = true;
    } else if (a == "--no-facs") {
      o.setup.facs = false;
    } else if (a == "--script-fails") {
      o.setup.script_fails = true;
    } else if (a == "--fail-alloc") {
      o.fail_alloc = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--chipset") {
      if (!value(&v)) return std::nullopt;
      if (v == "q35") o.chipset = ChipsetKind::Q35;
      else if (v == "i440fx") o.chipset = ChipsetKind::I440fx;
      else return *error = "--chipset is q35 or i440fx, not " + v, std::nullopt;
    } else if (a == "--cpus") {
      if (!value(&v)) return std::nullopt;
      // ParseNumber has only an upper limit, so zero is refused here. The comma expression stores
      // the message first and then returns nullopt, the pattern of the other refusals too.
      if (!ParseNumber(v, 64, &n) || n == 0) return *error = "--cpus takes 1 to 64, not " + v, std::nullopt;
      o.cpus = (unsigned)n;
    } else if (a == "--facs-version") {
      if (!value(&v)) return std::nullopt;
      if (!ParseNumber(v, 0xFF, &n)) return *error = "--facs-version takes 0 to 255, not " + v, std::nullopt;
      o.setup.facs_version = (uint8_t)n;
    } else if (a == "--facs-flags" || a == "--ospm-flags") {
      if (!value(&v)) return std::nullopt;
      // a still names the option although i has moved on, so it serves both the message and the
      // choice of field below.
      if (!ParseNumber(v, 0xFFFFFFFF, &n)) return *error = a + " takes a 32-bit value, not " + v, std::nullopt;
      (a == "--facs-flags" ? o.setup.facs_flags : o.setup.ospm_flags) = (uint32_t)n;
    } else if (a == "--vectors") {
      if (!value(&v)) return std::nullopt;
      if (v == "both") o.setup.vectors = WakeVectors::Both;
      else if (v == "x-only") o.setup.vectors = WakeVectors::XOnly;
      else if (v == "legacy-only") o.setup.vectors = WakeVectors::LegacyOnly;
      else if (v == "none") o.setup.vectors = WakeVectors::None;
      else return *error = "--vectors is both, x-only, legacy-only or none, not " + v, std::nullopt;
    } else if (a == "--missing") {
      if (!value(&v)) return std::nullopt;
      // An empty result means an unknown name here, while in the finished options an empty missing
      // means that nothing is left out. That is why the name is checked at once.
      o.setup.missing = ParseSavedItem(v);
      if (!o.setup.missing) return *error = "--missing: no saved item " + v, std::nullopt;
    } else {
      *error = "unknown option " + a;
      return std::nullopt;
    }
  }
  // Each option has been checked on its own only; whether the combination can run is left to
  // CheckMachineConfig. A repeated option keeps its last value.
  return o;
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)v);
  return text;
}

// The value 0x03031005 has two meanings, so the type decides between them: its low byte holds the
// kind of code and the high bits the severity, which the mask removes. An unlisted value gives an
// empty string, and the report then shows the numbers alone.
const char *CodeName(uint32_t type, uint32_t value) {
  bool error = (type & 0xFF) == EFI_ERROR_CODE;
  switch (value) {
    case 0x03031003: return "EFI_SW_PEI_EC_S3_BOOT_SCRIPT_ERROR";
    case 0x03031004: return "EFI_SW_PEI_EC_S3_OS_WAKE_ERROR";
    case 0x03031005: return error ? "EFI_SW_PEI_EC_S3_RESUME_FAILED" : "EFI_SW_PEI_PC_S3_BOOT_SCRIPT";
    case 0x03031006: return "EFI_SW_PEI_PC_OS_WAKE";
    default: return "";
  }
}

// One boot's PEI dispatch of S3Wake, from its module object.
struct Boot {
  // The dispatcher is built on *core, so core is declared first: members are destroyed in reverse
  // order and the dispatcher goes before the core it was given.
  std::unique_ptr<PeiCore> core;
  std::unique_ptr<PeiDispatcher> dispatcher;
  std::vector<ModuleRun> runs;
};

// The caller must have set boot.core. False means that the object could not be added and nothing
// was dispatched; true means only that the dispatch ran, and how each module fared is in runs.
bool Dispatch(Boot &boot, const SimModule &module, std::string *error) {
  boot.dispatcher = std::make_unique<PeiDispatcher>(*boot.core);
  if (!boot.dispatcher->AddObject(module.manifest, module.object, error)) return false;
  boot.runs = boot.dispatcher->Dispatch();
  return true;
}

}  // namespace

// Runs both boots on one machine and reports the second. Returns 0 for help or when the OS was
// entered, 2 for bad options or a refused configuration, and 1 when the module could not be added
// or the resume ended in any other way.
int SimResume(const std::vector<std::string> &args, const SimModule &module, std::ostream &out, std::ostream &err) {
  // Help is looked for before parsing, so it is shown even beside an option that Parse would
  // refuse.
  for (const std::string &a : args)
    if (a == "-h" || a == "--help") {
      out << kUsage << OptionsHelp(ResumeOptionRows({}));
      return 0;
    }
  std::string error;
  std::optional<Options> parsed = Parse(args, &error);
  if (!parsed) {
    err << "quna-sim resume: " << error << "\nTry `quna-sim resume --help`.\n";
    return 2;
  }
  const Options &o = *parsed;
  MachineConfig config;
  config.cpu_count = o.cpus;
  config.tdx = o.tdx;
  config.smm = o.setup.smm;
  config.s3_resume = true;
  // The check comes before the Machine is built, so a refused combination ends with status 2 and
  // no boot is started.
  std::string refusal = CheckMachineConfig(config);
  if (!refusal.empty()) {
    err << "quna-sim resume: refused: " << refusal << "\n";
    return 2;
  }

  // The machine and its chipset outlive both boots; what the first one leaves in memory is how the
  // second finds its state.
  Machine machine(config);
  Chipset chipset(machine, o.chipset);

  // The normal boot: S3Wake prepares the store and offers its PPI; then the
  // boot-time code outside the firmware saves the resume state.
  std::string normal_status;
  {
    // The block ends the first boot's core and dispatcher before the sleep, so the resume can
    // share nothing with them but the machine.
    Boot normal;
    normal.core = std::make_unique<PeiCore>(machine);
    if (!Dispatch(normal, module, &error)) {
      err << "quna-sim resume: " << error << "\n";
      return 1;
    }
    // The text is copied out because runs ends with the block. A failing status does not stop the
    // run; it shows in the text report.
    for (const ModuleRun &r : normal.runs) normal_status += r.name + " " + StatusName(r.status) + " ";
    // This has to follow the dispatch, which prepares the store, and precede the sleep. The item
    // named by --missing travels in o.setup.
    SaveResumeState(machine, o.setup);
  }
  EnterSleep(machine);
  // The wake resets the machine: the PM block is off until S3Wake enables it again.
  chipset.ResetOnWake();

  // The S3 resume: a new PEI phase on the same memory.
  Boot resume;
  // The first core took the default configuration; this one is told that it wakes from S3.
  PeiCoreConfig resume_config;
  resume_config.boot_mode = BOOT_ON_S3_RESUME;
  resume.core = std::make_unique<PeiCore>(machine, resume_config);
  S3Platform platform(machine, *resume.core, o.setup);
  // Counted after the platform is built and before the dispatch, so that the report lists only
  // later PPIs. With 3 present here and 5 at the end, it shows those at index 3 and 4.
  size_t first_ppi = resume.core->Ppis().size();
  if (!Dispatch(resume, module, &error)) {
    err << "quna-sim resume: " << error << "\n";
    return 1;
  }
  // Set only after the dispatch, so the module's entry can still allocate and the failures strike
  // the resume itself.
  if (o.fail_alloc) resume.core->FailAllocatePool();
  ScenarioEnd end = platform.Resume();

  // The outcome is told by the exact reason text, so these strings must match those that the
  // platform gives.
  bool halted = end.escaped && end.reason == "halted";
  const std::optional<OsEntry> &os = platform.OsEntered();
  // os is part of the condition, so later code may read through it wherever entered is true.
  bool entered = end.escaped && end.reason == "OS entered" && os;
  auto ppis = resume.core->Ppis();
  auto codes = resume.core->StatusCodes();
  std::vector<MmMessage> messages;
  // Both PPIs may be absent. The messages then stay empty and the counts keep their initial
  // values, so the JSON has the same fields in each case.
  if (platform.MmCommunicationPpi()) messages = platform.MmCommunicationPpi()->Messages();
  MmAccess::Counts smram;
  if (platform.MmAccessPpi()) smram = platform.MmAccessPpi()->CallCounts();
  auto smis = platform.Apic().Smis();

  if (o.json) {
    out << "{\"os_entry\": \"" << (entered ? os->mode : "none") << "\", \"halted\": " << (halted ? "true" : "false")
        << ", \"status_codes\": [";
    for (size_t i = 0; i < codes.size(); ++i)
      out << (i ? ", " : "") << "{\"type\": \"" << Hex32(codes[i].type) << "\", \"value\": \"" << Hex32(codes[i].value)
          << "\"}";
    out << "], \"ppis\": [";
    // The list starts at first_ppi and not at 0, so the comma test compares with that index; a
    // test against 0 would put a comma before the first entry.
    for (size_t i = first_ppi; i < ppis.size(); ++i)
      out << (i > first_ppi ? ", " : "") << "\"" << GuidText(ppis[i].guid) << "\"";
    out << "], \"mm_messages\": [";
    for (size_t i = 0; i < messages.size(); ++i) out << (i ? ", " : "") << "\"" << GuidText(messages[i].guid) << "\"";
    out << "], \"smram\": {\"opened\": " << smram.opened << ", \"closed\": " << smram.closed
        << ", \"locked\": " << smram.locked << "}, \"smis\": " << smis.size()
        << ", \"mtrr_restored_cpus\": " << platform.MtrrRestoredCpus() << ", \"ended\": \"" << end.reason << "\"}\n";
    return entered ? 0 : 1;
  }

  out << "normal boot (" << ChipsetName(o.chipset) << ", " << o.cpus << (o.cpus == 1 ? " processor" : " processors")
      << "): " << normal_status << "\n";
  out << "  resume state saved:";
  // Count stands after the last item and ends the loop. An empty optional differs from every item,
  // so with nothing left out the whole list is printed.
  for (int i = 0; i < (int)SavedItem::Count; ++i)
    if (o.setup.missing != (SavedItem)i) out << " " << SavedItemName((SavedItem)i);
  if (o.setup.missing) out << " (left out: " << SavedItemName(*o.setup.missing) << ")";
  out << "\nS3 resume" << (o.setup.smm ? " with SMM" : "") << ":\n";
  // The sleep cleared both homes; the resume copies them back.
  uint64_t context_word = 0, executor_word = 0;
  // Both words start at zero and are read from guest memory after the resume, so a word that is
  // not zero shows as "yes". With --missing the report can thus say "no" for a context that never
  // came back.
  machine.ReadGuest(s3::kResumeContext + 24, &context_word, 8);
  machine.ReadGuest(s3::kExecutorContext, &executor_word, 8);
  out << "  restored in place: context " << (context_word ? "yes" : "no") << ", executor context "
      << (executor_word ? "yes" : "no") << "\n";
  if (platform.MmAccessPpi()) {
    out << "  SMRAM:";
    for (const std::string &line : platform.MmAccessPpi()->Log()) out << " " << line << ",";
    out << " (opened " << smram.opened << ", closed " << smram.closed << ", locked " << smram.locked << ")\n";
  }
  // Only the SMM path restores the MTRRs (through the MP services).
  if (o.setup.smm) out << "  MTRRs restored on " << platform.MtrrRestoredCpus() << " of " << o.cpus << " processors\n";
  else out << "  MTRRs: not restored, as on every resume without SMM (only the SMM path restores them)\n";
  for (const ApicCommand &c : smis) {
    out << "  SMI " << Hex32(c.command) << " to";
    for (uint32_t id : c.targets) out << " APIC " << id;
    out << "\n";
  }
  // The entry records tell which way the resume went. The executor's line has a second context,
  // the one to return to, which the SMM line does not print.
  for (const EntryRecord &e : platform.SmmEntries())
    out << "  SMM resume code entered (context " << Hex(e.context1) << ", stack top " << Hex(e.stack_top) << ")\n";
  for (const EntryRecord &e : platform.ExecutorEntries())
    out << "  boot-script executor entered (context " << Hex(e.context1) << ", return context " << Hex(e.context2)
        << ", stack top " << Hex(e.stack_top) << ")\n";
  // The text report adds a name to the GUID, where the JSON gives the bare GUID for programs to
  // compare.
  for (size_t i = first_ppi; i < ppis.size(); ++i) out << "  PPI installed: " << GuidWithName(ppis[i].guid) << "\n";
  for (const MmMessage &m : messages) out << "  MM message: " << GuidWithName(m.guid) << "\n";
  for (const StatusCodeRecord &c : codes)
    out << "  status code: type " << Hex32(c.type) << " value " << Hex32(c.value) << " " << CodeName(c.type, c.value)
        << "\n";
  if (entered) {
    out << "  OS entered: " << os->mode << " waking vector at " << Hex(os->vector);
    // The selector is printed for the 32-bit entry alone; "paging off" is fixed text that goes
    // with this mode and is not read from the record.
    if (os->mode == "32-bit") out << ", code segment " << Hex(os->selector) << ", paging off";
    out << "\n";
  } else if (halted) {
    out << "  halted\n";
  } else {
    out << "  ended: " << end.reason << "\n";
  }
  // Machine faults are listed whatever the outcome and do not change the exit status, which
  // follows the OS entry as in the JSON branch.
  for (const std::string &v : machine.Violations()) out << "  machine fault: " << v << "\n";
  return entered ? 0 : 1;
}

}  // namespace quna
