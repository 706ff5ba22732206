// The DXE phase of quna-sim boot: the DXE core with the platform's devices
// (network controllers, a graphics output, driver-health drivers, the
// platform configuration database), the three DXE drivers started from their
// firmware images (or host objects), controllers connected, and then the
// setup menu, from a script or a terminal.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/sim/command.h"

namespace quna {

struct DxeOptions {
  std::vector<std::string> Nics;    // MAC addresses, "52:54:00:12:34:56"
  std::string Gop;                  // "640x480,800x600,..."
  std::vector<std::string> Health;  // "NAME:STATE", STATE one of healthy repair config failed reconnect reboot
  std::string StateDir;             // the non-volatile variables live here
  std::string ImagesDir;            // where the firmware images are
  bool HostModules = false;         // the host-compiled objects instead of the images
  std::string Script;               // "-" for standard input; empty: a terminal, or just the menu
  bool Quiet = false;               // no log, no menu (the JSON output)
};

// Reads the DXE options from Args, removing them; the rest stays for the
// PEI phase. False with a message for a malformed option.
bool TakeDxeOptions(std::vector<std::string> *Args, const SimPaths &Paths, DxeOptions *Options, std::string *Error);
extern const char *const kDxeUsage;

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
  // driver failed or the script did.
  int Run(std::ostream &Out, std::ostream &Err);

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
