/*
 * Simulates the driver phase of a boot: command-line texts become modelled devices, DXE drivers
 * are loaded and started against them, and a setup menu then works on the forms they registered.
 * TakeDxeOptions checks the option texts, and the device setup later parses the same texts again
 * without looking at the result. Load comes first, then Run, which calls Start itself; a test may
 * call Start instead. All of them work on one State object, whose Log lines Start prints and
 * copies into the JSON Report. A platform reset cuts the sequence short, and a DxeSession passed
 * in the options carries the script position and the health states into the next boot.
 */
#include "host/sim/dxe_phase.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "host/browser/browser.h"
#include "host/devices/graphics_output_model.h"
#include "host/devices/health_driver.h"
#include "host/devices/network_controller.h"
#include "host/devices/platform_config_db_model.h"
#include "host/dxe/dxe_core.h"
#include "host/loader/dxe_dispatcher.h"
#include "host/machine/machine.h"
#include "host/common/input_file.h"
#include "host/common/text.h"
#include "host/sim/setup_menu.h"
#include "host/sim/setup_screen.h"
#include "support/uefi/ifr.h"

namespace quna {

namespace {

constexpr const char *kDefaultNic = "52:54:00:12:34:56";
constexpr const char *kDefaultGop = "640x480,800x600,1024x768,1280x1024,1920x1080";
// These entries go through ParseHealth like a user's own, so a new one has to be NAME:STATE with a
// state from kHealthStates.
constexpr const char *kDefaultHealth[] = {"Storage Driver:repair", "Network Boot Driver:config"};

std::string DefaultStateDir(const SimPaths &Paths) {
  // weakly_canonical folds the ".." away and, unlike canonical, accepts a folder that does not
  // exist yet.
  return std::filesystem::weakly_canonical(Paths.modules_dir + "/../state").string();
}

bool ParseMac(const std::string &Text, std::vector<uint8_t> *Mac) {
  Mac->clear();
  std::istringstream in(Text);
  for (std::string part; std::getline(in, part, ':');) {
    // Both characters are checked before the conversion because std::stoul alone would also take a
    // sign or a leading blank, such as "+5". A part of one digit is refused as well:
    // "52:54:0:12:34:56" fails at its third part.
    if (part.size() != 2 || !isxdigit((unsigned char)part[0]) || !isxdigit((unsigned char)part[1])) return false;
    Mac->push_back((uint8_t)std::stoul(part, nullptr, 16));
  }
  return Mac->size() == 6;
}

bool ParseModes(const std::string &Text, std::vector<GraphicsMode> *Modes) {
  Modes->clear();
  std::istringstream in(Text);
  for (std::string mode; std::getline(in, mode, ',');) {
    unsigned w = 0, h = 0;
    char x = 0, extra = 0;
    // The fourth conversion is there to catch trailing text: "800x600" converts three items and
    // passes, "800x600i" converts four and is refused. An empty item between two commas converts
    // nothing and is refused too. The limit of 16384 is inclusive for both sides.
    if (std::sscanf(mode.c_str(), "%u%c%u%c", &w, &x, &h, &extra) != 3 || x != 'x' || w == 0 || h == 0 || w > 16384 ||
        h > 16384)
      return false;
    Modes->push_back({w, h});
  }
  // An empty text runs the loop zero times, so the empty list has to be refused here.
  return !Modes->empty();
}

struct HealthSpec {
  std::string Name;
  EFI_DRIVER_HEALTH_STATUS State;
};

// The one table behind both the parser and the help text: a state added here is accepted by
// --health and listed by HealthStateNames, in this order.
constexpr std::pair<const char *, EFI_DRIVER_HEALTH_STATUS> kHealthStates[] = {
    {"healthy", EfiDriverHealthStatusHealthy},
    {"repair", EfiDriverHealthStatusRepairRequired},
    {"config", EfiDriverHealthStatusConfigurationRequired},
    {"failed", EfiDriverHealthStatusFailed},
    {"reconnect", EfiDriverHealthStatusReconnectRequired},
    {"reboot", EfiDriverHealthStatusRebootRequired}};

// "healthy, repair, config, failed, reconnect or reboot"
std::string HealthStateNames() {
  std::string names;
  const size_t count = std::size(kHealthStates);
  for (size_t i = 0; i < count; ++i)
    names += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + kHealthStates[i].first;
  return names;
}

// NAME:STATE; false with the reason in Error.
bool ParseHealth(const std::string &Text, HealthSpec *Spec, std::string *Error = nullptr) {
  // Searching from the right lets a name hold colons itself: "A:B:repair" gives the name "A:B" and
  // the state "repair". A colon at position 0 would mean an empty name.
  const size_t colon = Text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    if (Error) *Error = "--health takes NAME:STATE, not \"" + Text + "\"";
    return false;
  }
  Spec->Name = Text.substr(0, colon);
  const std::string state = Text.substr(colon + 1);
  // The comma expression stores the state and returns true. When no row matches, Spec->Name has
  // already been written but Spec->State has not, so a caller must not use Spec after a failure.
  for (const auto &[name, value] : kHealthStates)
    if (state == name) return Spec->State = value, true;
  if (Error) *Error = "--health " + Text + ": the state \"" + state + "\" is none of " + HealthStateNames();
  return false;
}

}  // namespace

std::string DefaultImagesDir(const SimPaths &Paths) {
  // The environment variable wins over the source tree, and --images wins over both, since
  // TakeDxeOptions starts from this value and overwrites it.
  if (const char *dir = std::getenv("QUNA_IMAGES_DIR")) return dir;
  return Paths.source_dir + "/build/images";
}

std::vector<std::string> DxeImageNames(const SimPaths &Paths) {
  std::vector<std::string> names;
  // Refused manifests are passed over without a message here; Load collects them for the boot log.
  // The type test and the ".efi" name have to stay in step with the paths Load builds.
  for (const ModuleManifest &m : FindManifests(Paths.source_dir, nullptr))
    if (m.type == "DXE_DRIVER") names.push_back(m.name + ".efi");
  return names;
}

std::vector<SimOption> DxeOptionRows(const SimPaths &Paths) {
  // The row with an empty option is the heading. The defaults come from the same constants and
  // functions that TakeDxeOptions uses, so the help shows the values that really apply in this
  // environment.
  return {
      {"", "DXE phase and setup menu:"},
      {"--nic MAC", "a network controller (repeatable; default " + std::string(kDefaultNic) + ")"},
      {"--gop WxH,...", "the graphics output's modes (default " + std::string(kDefaultGop) + ")"},
      {"--health NAME:STATE", "a driver-health driver, STATE " + HealthStateNames() + " (repeatable; default \"" +
                                  kDefaultHealth[0] + "\" and \"" + kDefaultHealth[1] + "\")"},
      {"--state DIR", "the non-volatile variables: resolution, VLANs (default " + DefaultStateDir(Paths) + ")"},
      {"--wait SECONDS",
       "how long to wait for another boot that holds the --state folder, 0 for not at all "
       "(default " +
           std::to_string(kDefaultStateWaitSeconds) + ")"},
      {"--images DIR", "the firmware images (default " + DefaultImagesDir(Paths) + ", or QUNA_IMAGES_DIR)"},
      {"--host-modules", "the host-compiled drivers instead of the images (default: the images)"},
      {"--script FILE|-",
       "setup menu commands from FILE or standard input (default: the full-screen menu at a "
       "terminal, else the commands of standard input)"},
      {"--line", "the line-mode menu at a terminal instead of the full screen"},
      {"--quiet", "a script's commands are not echoed (default: echoed)"},
      {"--no-reboot", "a reset ends the run (default: the VM boots again, and a script goes on with its next line)"},
  };
}

// Defaults are set first and then overwritten option by option. Unknown arguments are kept in
// their order, and *Args is replaced only on success; after a failure *O may already hold some of
// the options.
bool TakeDxeOptions(std::vector<std::string> *Args, const SimPaths &Paths, DxeOptions *O, std::string *Error) {
  std::vector<std::string> rest;
  O->Gop = kDefaultGop;
  O->StateDir = DefaultStateDir(Paths);
  O->ImagesDir = DefaultImagesDir(Paths);
  bool nics = false, health = false;
  for (size_t i = 0; i < Args->size(); ++i) {
    const std::string &a = (*Args)[i];
    // Advances the loop's own index, so the value is consumed and not looked at as an option.
    // Whatever follows is taken as it stands, which is what lets "--script -" work. The reference
    // a stays valid because Args is not changed inside the loop.
    auto value = [&](std::string *v) {
      if (i + 1 >= Args->size()) return *Error = a + " needs a value", false;
      *v = (*Args)[++i];
      return true;
    };
    std::string v;
    if (a == "--host-modules") {
      O->HostModules = true;
    } else if (a == "--line") {
      O->Line = true;
    } else if (a == "--quiet") {
      O->Echo = false;
    } else if (a == "--no-reboot") {
      O->NoReboot = true;
    } else if (a == "--nic") {
      std::vector<uint8_t> mac;
      if (!value(&v)) return false;
      if (!ParseMac(v, &mac)) return *Error = "--nic takes a MAC address like " + std::string(kDefaultNic), false;
      // The first --nic drops whatever list the caller had put in O, and later ones append: two
      // --nic options give exactly two controllers, without the default one.
      if (!nics) O->Nics.clear();
      nics = true;
      O->Nics.push_back(v);
    } else if (a == "--gop") {
      std::vector<GraphicsMode> modes;
      if (!value(&v)) return false;
      if (!ParseModes(v, &modes)) return *Error = "--gop takes modes like " + std::string(kDefaultGop), false;
      O->Gop = v;
    } else if (a == "--health") {
      HealthSpec spec;
      if (!value(&v)) return false;
      if (!ParseHealth(v, &spec, Error)) return false;
      health = true;
      O->Health.push_back(v);
    } else if (a == "--wait") {
      if (!value(&v) || !ParseStateWait(v, &O->WaitSeconds, Error)) return false;
    } else if (a == "--state" || a == "--images" || a == "--script") {
      if (!value(&v)) return false;
      (a == "--state" ? O->StateDir : a == "--images" ? O->ImagesDir : O->Script) = v;
    } else {
      rest.push_back(a);
    }
  }
  // Without a --nic or --health the default list replaces what O held, so these two lists are
  // filled after the loop and not before it.
  if (!nics) O->Nics = {kDefaultNic};
  if (!health) O->Health.assign(std::begin(kDefaultHealth), std::end(kDefaultHealth));
  *Args = rest;
  return true;
}

// The member order matters. Core is declared before the browser, the dispatcher and the device
// models because they are built on it, and since members are destroyed in reverse, they are gone
// before Core is. The destructor's body runs ahead of all that, so Core hears about the
// outstanding pool before its own teardown.
struct DxePhase::State {
  DxeOptions Options;
  SimPaths Paths;
  DxeCore Core;
  FormBrowser Browser{Core};
  DxeDispatcher Dispatcher{Core};
  std::unique_ptr<PlatformConfigDbModel> ConfigDb;
  HobListModel Hobs;
  std::vector<std::unique_ptr<NetworkController>> Nics;
  std::unique_ptr<GraphicsOutputModel> Gop;
  // Shares its index with HealthDevices and Options.Health: entry i of each is the same driver.
  // KeepHealthStates relies on this, so they must grow together.
  std::vector<std::unique_ptr<HealthDriverModel>> HealthDrivers;
  std::vector<std::pair<std::string, EFI_HANDLE>> HealthDevices;  // each driver's name and controller
  std::vector<LoadedModule> Modules;
  std::vector<std::string> Log;
  // Start returns false both for a failed driver and for a reset; this flag is how Run tells the
  // two apart.
  bool StartReset = false;
  // Both arrays exist from the start, so a report has them even when nothing was logged. The
  // "reset" key is added by Run when there was a reset.
  nlohmann::json Report = {{"log", nlohmann::json::array()}, {"drivers", nlohmann::json::array()}};

  ~State() { Core.AllowOutstandingPool(); }  // drivers keep their lifetime allocations

  void AddPlatformDevices() {
    ConfigDb = std::make_unique<PlatformConfigDbModel>(Core);
    Hobs.Install(Core);
    for (size_t i = 0; i < Options.Nics.size(); ++i) {
      NetworkControllerOptions o;
      ParseMac(Options.Nics[i], &o.mac);
      // Controllers take consecutive PCI device numbers from 3: the first is Pci(0x3,0x0), the
      // second Pci(0x4,0x0), and the eighth prints in hexadecimal as Pci(0xA,0x0).
      o.pci_device = (uint8_t)(3 + i);
      o.keep_vlans = true;
      Nics.push_back(std::make_unique<NetworkController>(Core, o));
      char where[64];
      std::snprintf(where, sizeof where, " at PciRoot(0x0)/Pci(0x%X,0x0)", o.pci_device);
      std::string vlans;
      for (const NetworkController::Vlan &v : Nics.back()->Vlans())
        vlans += (vlans.empty() ? "" : ", ") + std::to_string(v.id);
      Log.push_back("network controller " + Options.Nics[i] + where +
                    (vlans.empty() ? "" : ", VLANs kept from an earlier boot: " + vlans));
      if (!Nics.back()->KeptVlansProblem().empty())
        Log.push_back("network controller " + Options.Nics[i] + ": " + Nics.back()->KeptVlansProblem());
    }
    for (size_t i = 0; i < Options.Health.size(); ++i) AddHealthDriver(i);
  }

  void AddHealthDriver(size_t Index) {
    HealthSpec spec;
    ParseHealth(Options.Health[Index], &spec);
    // After a reset the device is as the last boot left it.
    bool kept = false;
    if (Options.Session != nullptr)
      if (auto it = Options.Session->HealthStates.find(spec.Name); it != Options.Session->HealthStates.end()) {
        // The kept state wins over the command line: a driver given as "Storage Driver:repair"
        // that was healthy when the last boot reset starts healthy now. The lookup goes by name,
        // so drivers of the same name share one kept state.
        spec.State = it->second;
        kept = true;
      }
    auto driver = std::make_unique<HealthDriverModel>(Core, spec.Name.c_str());
    EFI_HANDLE controller = Core.CreateHandle((spec.Name + " device").c_str());
    ComponentNameModel &names = driver->OfferComponentName2("en-US");
    names.driver_names["en-US"] = Ucs2FromUtf8(spec.Name);
    // KeepHealthStates rebuilds this "Device N" text to recognise the entry the user pressed;
    // change both together.
    names.controller_names[{controller, nullptr, "en-US"}] = Widen("Device " + std::to_string(Index));
    // The driver's own strings: its setup form's title and a message.
    const EFI_GUID formSet = {
        0x5A1D0000u + (UINT32)Index, 0x4E57, 0x4C19, {0x9A, 0x10, 0x51, 0x55, 0x4E, 0x41, 0x00, (UINT8)Index}};
    // Its configuration form names the device and says what it lacks.
    std::vector<std::vector<UINT8>> packages = {
        HiiStringsPackage("en-US", {Ucs2FromUtf8(spec.Name + " Setup"), Widen(StateMessage(spec.State)),
                                    Widen("Controller: Device " + std::to_string(Index))})};
    // Drivers in other states register strings alone; this is the same condition under which
    // form_list is set below.
    if (spec.State == EfiDriverHealthStatusConfigurationRequired)
      packages.push_back(HiiFormSetPackage(formSet, {EfiHiiDriverHealthFormsetGuid}, {3, 2}));
    EFI_HII_HANDLE list = driver->RegisterPackageList(HiiPackageList(formSet, packages));
    driver->SetDriverState(spec.State);
    HealthDriverModel::InstanceState &state = driver->Instance(controller);
    state.status = spec.State;
    // The id 2, like the ids {3, 2} of the form set, goes by the order of the strings in the
    // package above: 2 is the state message and 3 the controller line. Reordering those strings
    // changes what is shown.
    if (list != nullptr && spec.State != EfiDriverHealthStatusHealthy) state.messages = {{list, 2}};
    if (spec.State == EfiDriverHealthStatusConfigurationRequired) state.form_list = list;
    if (spec.State == EfiDriverHealthStatusRepairRequired) {
      // Repaired, the device is healthy and its start-up message is gone.
      state.after_repair = EfiDriverHealthStatusHealthy;
      state.messages_after_repair.emplace();
    }
    Log.push_back("driver-health driver \"" + spec.Name + "\": " + StateMessage(spec.State) +
                  (kept ? " (as the last boot left it)" : ""));
    HealthDrivers.push_back(std::move(driver));
    HealthDevices.push_back({spec.Name, controller});
  }

  // The boot resets: what each driver-health driver reports now lasts into
  // the next boot, but for the device whose entry the user pressed to have
  // the reboot it needed (its entry's prompt is the driver's and the
  // controller's name).
  void KeepHealthStates(DxeSession &Session) {
    for (size_t i = 0; i < HealthDrivers.size(); ++i) {
      EFI_DRIVER_HEALTH_STATUS state = HealthDrivers[i]->Instance(HealthDevices[i].second).status;
      // For the driver "Storage Driver" at index 0 the prompt compared is "Storage Driver Device
      // 0".
      const bool pressed = SquashBlanks(Browser.ResetBy()) == HealthDevices[i].first + " Device " + std::to_string(i);
      // A press changes nothing for other states: a device that still needs repair at the reset
      // needs it in the next boot too.
      if (pressed && state == EfiDriverHealthStatusRebootRequired) state = EfiDriverHealthStatusHealthy;
      Session.HealthStates[HealthDevices[i].first] = state;
    }
  }

  // The message a driver gives with its state (it stays after a repair).
  static std::string StateMessage(EFI_DRIVER_HEALTH_STATUS S) {
    switch (S) {
      case EfiDriverHealthStatusRepairRequired: return "Errors were found on the device at start.";
      case EfiDriverHealthStatusConfigurationRequired: return "The device has no configuration yet.";
      case EfiDriverHealthStatusFailed: return "The device does not answer.";
      case EfiDriverHealthStatusReconnectRequired: return "The device was reconfigured.";
      case EfiDriverHealthStatusRebootRequired: return "The device firmware was updated.";
      default: return "The device works.";
    }
  }
};

bool ParseStateWait(const std::string &Text, unsigned *Seconds, std::string *Error) {
  char *end = nullptr;
  errno = 0;
  const unsigned long seconds = std::strtoul(Text.c_str(), &end, 10);
  // The first character must be a digit because strtoul would accept blanks and signs and turn
  // "-1" into a huge number. *end refuses "5s", errno a number too large for unsigned long, and
  // the limit makes the cast below lossless: 86400 passes, 86401 does not. *Seconds is left alone
  // on failure.
  if (Text.empty() || !isdigit((unsigned char)Text[0]) || *end || errno || seconds > kMaxStateWaitSeconds) {
    *Error =
        "--wait takes a number of seconds, 0 to " + std::to_string(kMaxStateWaitSeconds) + ", not \"" + Text + "\"";
    return false;
  }
  *Seconds = (unsigned)seconds;
  return true;
}

// The options are copied, but Options.Session stays a pointer, so the session has to outlive this
// object.
DxePhase::DxePhase(const DxeOptions &Options, const SimPaths &Paths) : S(std::make_unique<State>()) {
  S->Options = Options;
  S->Paths = Paths;
}

// Defined here because the header only declares State, and unique_ptr needs the complete type to
// delete it.
DxePhase::~DxePhase() = default;

const std::vector<LoadedModule> &DxePhase::Modules() const { return S->Modules; }

bool DxePhase::Load(std::string *Error) {
  // The folder stays locked while this boot lives: a second boot with the
  // same --state waits for it instead of mixing its commits with ours.
  if (!S->Core.UseStateFolder(S->Options.StateDir, Error, S->Options.WaitSeconds)) return false;
  std::vector<std::string> errors;
  const std::vector<ModuleManifest> manifests = FindManifests(S->Paths.source_dir, &errors);
  // A refused manifest costs one log line and the boot goes on, while a driver that cannot be read
  // or added ends Load. The line waits in Log until Start prints it.
  for (const std::string &e : errors) S->Log.push_back("manifest refused: " + e);
  for (const ModuleManifest &m : manifests) {
    if (m.type != "DXE_DRIVER") continue;
    const std::string path = S->Options.HostModules ? S->Paths.modules_dir + "/" + m.name + ".so"
                                                    : S->Options.ImagesDir + "/" + m.name + ".efi";
    std::vector<uint8_t> bytes;
    std::string error;
    // The file is read even for host objects, which AddObject takes by path, because Modules must
    // hold the bytes for the measurements. Base stays 0 for those objects.
    if (!ReadInputFile(path, kMaxImageFileBytes, &bytes, &error)) {
      *Error = "DXE driver " + m.name + " is not built: " + error;
      return false;
    }
    uint64_t base = 0;
    const bool ok = S->Options.HostModules ? S->Dispatcher.AddObject(m, path, &error)
                                           : S->Dispatcher.AddImage(m, path, bytes, &error, &base);
    if (!ok) {
      *Error = "DXE driver " + m.name + ": " + error;
      return false;
    }
    S->Modules.push_back({m.name, bytes, base});
  }
  return true;
}

bool DxePhase::Start(std::ostream &Out) {
  State &s = *S;
  s.AddPlatformDevices();
  bool ok = true;
  std::vector<DxeDriverRun> runs;
  // RunScenario tells whether the platform reset while the drivers ran; the steps below that need
  // a living platform are skipped then.
  bool reset = s.Core.RunScenario([&] { runs = s.Dispatcher.Dispatch(); });
  for (const DxeDriverRun &r : runs) {
    if (!r.started) {
      s.Log.push_back("DXE driver " + r.name + ": not started, " + r.problem);
      s.Report["drivers"].push_back({{"name", r.name}, {"started", false}, {"problem", r.problem}});
      // The loop goes on after a failure so that the log and the report cover the other drivers as
      // well.
      ok = false;
      continue;
    }
    s.Report["drivers"].push_back({{"name", r.name}, {"started", true}, {"status", StatusName(r.status)}});
    const EFI_LOADED_IMAGE_PROTOCOL *li = s.Core.LoadedImage(r.image);
    char where[64] = "";
    if (li && li->ImageBase) std::snprintf(where, sizeof where, " (image at %p)", li->ImageBase);
    s.Log.push_back("DXE driver " + r.name + ": " + StatusName(r.status) + where);
    if (r.status != EFI_SUCCESS) ok = false;
  }
  // What the platform settings driver published from the stored preference.
  if (s.ConfigDb->Writes().empty()) s.Log.push_back("configuration database: no writes (no stored resolution)");
  for (const ConfigDbWrite &w : s.ConfigDb->Writes()) {
    const std::string name = PlatformTokenName(w.token);
    s.Log.push_back("configuration database: " + (name.empty() ? "" : name + ", ") + "token " +
                    std::to_string(w.token) + " = " + std::to_string(w.value));
  }

  // Connect every controller, as the boot manager does; then a graphics output appears.
  if (!reset) {
    reset = s.Core.RunScenario([&] {
      for (EFI_HANDLE h : s.Core.HandlesWith(EfiDevicePathProtocolGuid))
        s.Core.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
    });
    s.Log.push_back(
        "controllers connected: " + std::to_string(s.Core.HandlesWith(EfiHiiConfigAccessProtocolGuid).size()) +
        " handles with a form's config access");
    std::vector<GraphicsMode> modes;
    ParseModes(s.Options.Gop, &modes);
    s.Gop = std::make_unique<GraphicsOutputModel>(s.Core, modes);
    // The short circuit matters: after a reset during the connecting, the graphics output is not
    // installed any more.
    reset = reset || s.Core.RunScenario([&] { s.Gop->Install(); });
    s.Log.push_back("graphics output with " + std::to_string(modes.size()) + " modes (" + s.Options.Gop + ")");
  }
  if (reset) s.Log.push_back("the platform reset during the DXE phase");
  // A driver may offer several form sets under one title (the health
  // manager's form for every driver and its form for those that need
  // configuring): each title once, with how many there are.
  std::vector<std::pair<std::string, unsigned>> titles;
  for (const MenuEntry &e : s.Browser.Menu()) {
    // A linear search in a vector keeps the titles in menu order, which a map would not. Titles A,
    // B, A are logged as "A" (2 form sets), "B".
    auto same = std::find_if(titles.begin(), titles.end(), [&](const auto &t) { return t.first == e.title; });
    if (same == titles.end()) titles.push_back({e.title, 1});
    else ++same->second;
  }
  std::string forms;
  for (const auto &[title, count] : titles)
    forms += (forms.empty() ? "\"" : ", \"") + title + "\"" +
             (count > 1 ? " (" + std::to_string(count) + " form sets)" : "");
  s.Log.push_back("form sets registered: " + (forms.empty() ? std::string("none") : forms));
  if (!s.Options.Quiet)
    for (const std::string &l : s.Log) Out << "  " << l << "\n";
  // The report gets the lines even when Quiet kept them off the stream, and this includes what
  // Load logged earlier.
  for (const std::string &l : s.Log) s.Report["log"].push_back(l);
  s.Log.clear();
  s.StartReset = reset;
  return ok && !reset;
}

DxeCore &DxePhase::Core() { return S->Core; }
FormBrowser &DxePhase::Browser() { return S->Browser; }
// The devices are created by Start, so these accessors must not be used before it. An index past
// the list throws std::out_of_range.
NetworkController &DxePhase::Nic(size_t Index) { return *S->Nics.at(Index); }
HealthDriverModel &DxePhase::HealthDriver(size_t Index) { return *S->HealthDrivers.at(Index); }
PlatformConfigDbModel &DxePhase::ConfigDb() { return *S->ConfigDb; }

nlohmann::json DxePhase::Report() const { return S->Report; }

namespace {

// The driver whose image holds Address, or empty.
std::string ImageAt(DxeCore &Core, const void *Address) {
  for (EFI_HANDLE h : Core.HandlesWith(EfiLoadedImageProtocolGuid)) {
    const EFI_LOADED_IMAGE_PROTOCOL *li = Core.LoadedImage(h);
    const auto *base = li ? static_cast<const uint8_t *>(li->ImageBase) : nullptr;
    // The end is exclusive: an image at 0x1000 of size 0x200 holds 0x1000 to 0x11FF.
    if (base && Address >= base && Address < base + li->ImageSize) return Core.HandleName(h);
  }
  // A driver from its host object (--host-modules): the object's file names it.
  Dl_info info;
  // The extension test leaves out the simulator's own program and libraries with a versioned name,
  // whose extension is not ".so". The stem equals the manifest's name because Load built the path
  // from it.
  if (Address && dladdr(Address, &info) && info.dli_fname && std::filesystem::path(info.dli_fname).extension() == ".so")
    return std::filesystem::path(info.dli_fname).stem().string();
  return std::string();
}

std::string ResetText(const std::optional<DxeReset> &Reset, const std::string &By) {
  // Without a recorded reset there is no type to name and By is ignored. With one, a warm reset
  // and "HealthManager" give "ResetSystem(warm) by HealthManager".
  if (!Reset) return "the platform reset";
  const std::string by = By.empty() ? "" : " by " + By;
  switch (Reset->type) {
    case EfiResetWarm: return "ResetSystem(warm)" + by;
    case EfiResetShutdown: return "ResetSystem(shutdown)" + by;
    default: return "ResetSystem(cold)" + by;
  }
}

}  // namespace

int DxePhase::Run(std::ostream &Out, std::ostream &Err) {
  State &s = *S;
  // Stands in when the options name no session, so the code below need not test for null; its
  // contents end with this call.
  DxeSession own;
  DxeSession &session = s.Options.Session ? *s.Options.Session : own;
  // A session is reused from boot to boot, so last time's flag must be cleared, while Errors and
  // MenuOutput go on growing over the run.
  session.Reset = false;
  auto error = [&](const std::string &e) {
    session.Errors.push_back(e);
    Err << "quna-sim boot: " << e << "\n";
  };
  const bool started = Start(Out);
  const auto resetBy = [&] { return s.Core.LastReset() ? ImageAt(s.Core, s.Core.LastReset()->caller) : ""; };
  session.ResetWhileStarting = false;
  // Tested before the started flag, since a reset also makes Start return false and would
  // otherwise be reported as a failed driver. The status is 1 here too; session.Reset is what
  // tells the caller to boot again.
  if (s.StartReset) {
    session.Reset = true;
    session.ResetWhileStarting = true;
    session.ResetBy = resetBy();
    session.ResetText = ResetText(s.Core.LastReset(), session.ResetBy) + " while the drivers started";
    s.KeepHealthStates(session);
    s.Report["reset"] = session.ResetText;
    if (!s.Options.Quiet) Out << "  " << session.ResetText << ": the VM resets\n";
    return 1;
  }
  if (!started) {
    error("a DXE driver did not start or failed; no setup menu");
    return 1;
  }

  // The setup menu. The JSON report keeps what it printed.
  std::ostringstream captured;
  // When not Quiet the menu writes straight to Out and captured stays empty, so session.MenuOutput
  // gains text in Quiet mode alone.
  std::ostream &menuOut = s.Options.Quiet ? captured : Out;
  SetupMenu menu(s.Browser, menuOut, s.Options.Echo);
  bool ok = true;
  const bool reset = s.Core.RunScenario([&] {
    if (session.Commands != nullptr) {
      // Line number 0 means that no command has been read yet, so the opening screen is printed in
      // the first boot and not again when the script goes on after a reset.
      if (session.FromPipe && session.Commands->LineNumber() == 0) menuOut << menu.ScreenText();
      session.End = menu.RunScript(*session.Commands);
      if (session.End == ScriptEnd::Failed) {
        ok = false;
        error(menu.Error());
      }
    } else if (!s.Options.Quiet && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
      const std::string notice = session.Boot > 1 ? "the VM rebooted: boot " + std::to_string(session.Boot) : "";
      // Probed once: a terminal without a full screen gets TERM=dumb, since
      // the line editor reads TERM too and would complain in words of its own.
      static const std::string terminal = FullScreenUnavailable();
      if (!terminal.empty()) setenv("TERM", "dumb", 1);
      // With --line the user chose the line mode, so no reason is printed for it.
      const std::string unavailable = s.Options.Line ? "" : terminal;
      if (!unavailable.empty()) Out << "The line mode: " << unavailable << " for the full screen.\n";
      if (s.Options.Line || !unavailable.empty()) {
        if (!notice.empty()) Out << notice << "\n";
        ok = menu.RunInteractive(TerminalLineReader([&menu](const std::string &Line) { return menu.Completions(Line); },
                                                    HistoryFile(), Err));
      } else {
        std::string dropped;
        ok = RunSetupScreen(s.Browser, notice, &dropped);
        if (!dropped.empty()) error(dropped);
      }
    } else if (!s.Options.Quiet) {
      // With neither a script nor a terminal there is nobody to give commands, so the menu is
      // shown once and the run goes on.
      Out << menu.ScreenText();
    }
  });
  session.MenuOutput += captured.str();
  // A reset can end the scenario or be noted by the browser; either counts. Unlike a reset during
  // the start, this one does not force status 1: the checks below still run and decide it.
  if (reset || s.Browser.ResetRequested()) {
    session.Reset = true;
    session.ResetBy = resetBy();
    session.ResetText = ResetText(s.Core.LastReset(), session.ResetBy) + " from the setup menu";
    s.KeepHealthStates(session);
    s.Report["reset"] = session.ResetText;
    menuOut << "  " << session.ResetText << ": the VM resets\n";
  } else if (!menu.Unsaved().empty()) {
    // Whatever ended the menu, the user's changes are not dropped in silence.
    session.Unsaved = menu.UnsavedWarning();
    error(session.Unsaved + (session.Commands ? ": the script ended without save or discard" : ""));
    ok = false;
  }
  // A commit the store did not take is lost to the next boot: never a success.
  for (const std::string &e : s.Core.VariableStoreErrors()) {
    error("the variable store kept its previous version: " + e);
    ok = false;
  }
  for (const std::string &p : s.Browser.Problems()) error("form browser: " + p);
  // Browser problems leave ok as it is, so they have to be tested here to make the exit status 1.
  return ok && s.Browser.Problems().empty() ? 0 : 1;
}

}  // namespace quna
