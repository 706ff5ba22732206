// The DXE phase of quna-sim boot: the DXE core with the platform's devices
// (network controllers, a graphics output, driver-health drivers, the
// platform configuration database), the three DXE drivers started from their
// firmware images (or host objects), controllers connected, and then the
// setup menu, from a script or a terminal.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/sim/command.h"
#include "host/sim/setup_menu.h"
#include "support/uefi/driver_health.h"

namespace quna {

// What lasts from one boot to the next within one run of quna-sim boot: the
// script (which goes on in the next boot after a reset), and what the run's
// report needs.
struct DxeSession {
  CommandSource *Commands = nullptr;  // null: no script
  bool FromPipe = false;              // commands from standard input without --script
  bool Reset = false;                 // the last boot ended in a reset
  std::string ResetText;              // "ResetSystem(warm) by HealthManager from the setup menu"
  bool ResetWhileStarting = false;    // the reset came before the setup menu, from no command of a person
  std::string ResetBy;                // the driver that asked for it, when known
  int Boot = 1;                       // which boot of the run this is
  // Each driver-health driver's state when the last boot reset, by name: the
  // devices keep what was repaired or configured across the reboot.
  std::map<std::string, EFI_DRIVER_HEALTH_STATUS> HealthStates;
  ScriptEnd End = ScriptEnd::Done;
  std::vector<std::string> Errors;  // every error of the run, as printed on standard error
  std::string Unsaved;              // the warning about changes left unsaved, if any
  std::string MenuOutput;           // the menu's output, kept for the JSON report
};

// How long a boot waits for another that holds its --state folder.
constexpr unsigned kDefaultStateWaitSeconds = 10;
constexpr unsigned kMaxStateWaitSeconds = 86400;
// --wait's value: whole seconds from 0 to kMaxStateWaitSeconds.
bool ParseStateWait(const std::string &Text, unsigned *Seconds, std::string *Error);

struct DxeOptions {
  std::vector<std::string> Nics;    // MAC addresses, "52:54:00:12:34:56"
  std::string Gop;                  // "640x480,800x600,..."
  std::vector<std::string> Health;  // "NAME:STATE", STATE one of healthy repair config failed reconnect reboot
  std::string StateDir;             // the non-volatile variables live here
  unsigned WaitSeconds = kDefaultStateWaitSeconds;  // for another boot that holds StateDir
  std::string ImagesDir;                            // where the firmware images are
  bool HostModules = false;                         // the host-compiled objects instead of the images
  std::string Script;             // "-" for standard input; empty: a terminal, or the commands of a pipe
  bool Line = false;              // the line mode at a terminal instead of the full screen
  bool Echo = true;               // a script's commands are printed before their output
  bool NoReboot = false;          // a reset ends the run instead of booting again
  bool Quiet = false;             // no log, no menu output (the JSON report)
  DxeSession *Session = nullptr;  // where the run keeps its script and outcome; null: a session of its own
};

// Reads the DXE options from Args, removing them; the rest stays for the
// PEI phase. False with a message for a malformed option.
bool TakeDxeOptions(std::vector<std::string> *Args, const SimPaths &Paths, DxeOptions *Options, std::string *Error);
// Where the firmware images are unless --images says: QUNA_IMAGES_DIR, or
// the source tree's build/images.
std::string DefaultImagesDir(const SimPaths &Paths);
// The image files the DXE phase loads from --images: "VlanSetup.efi", ...
std::vector<std::string> DxeImageNames(const SimPaths &Paths);
// The DXE options for the help, each with its default.
std::vector<SimOption> DxeOptionRows(const SimPaths &Paths);

// A module the boot is about to load, for the measurements: its name, its
// file's bytes and the address it will run at.
struct LoadedModule {
  std::string Name;
  std::vector<uint8_t> Bytes;
  uint64_t Base = 0;
};

class DxeCore;
class FormBrowser;
class NetworkController;
class HealthDriverModel;
class PlatformConfigDbModel;

class DxePhase {
 public:
  DxePhase(const DxeOptions &Options, const SimPaths &Paths);
  ~DxePhase();

  // Loads the drivers (maps the images) without starting them; false with
  // the reason in Error.
  bool Load(std::string *Error);
  const std::vector<LoadedModule> &Modules() const;
  // Adds the devices, starts the drivers, connects the controllers and adds
  // the graphics output; the boot log goes to Out. False when a driver did
  // not start or failed, or the platform reset.
  bool Start(std::ostream &Out);
  // Start, then the setup menu. Returns the exit status: 0, or 1 when a
  // driver failed, the script did, or changes were left unsaved. The
  // session tells whether the platform reset.
  int Run(std::ostream &Out, std::ostream &Err);
  // The DXE phase for the JSON report: the log and each driver's result.
  nlohmann::json Report() const;

  // The platform, for tests.
  DxeCore &Core();
  FormBrowser &Browser();
  NetworkController &Nic(size_t Index);
  HealthDriverModel &HealthDriver(size_t Index);
  PlatformConfigDbModel &ConfigDb();

 private:
  struct State;
  std::unique_ptr<State> S;
};

}  // namespace quna
