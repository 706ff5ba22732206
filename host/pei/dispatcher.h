// Module manifests and the PEI dispatcher. Each module folder carries a
// module.ini of `key = value` lines:
//   name     the module's name (and of its object, modules/<name>.so)
//   type     PEIM or DXE_DRIVER
//   guid     the module's file GUID
//   entry    the entry point's symbol
//   support  the support folders it links (the image build reads this)
//   depends  GUIDs of the PPIs (PEIM) or protocols (DXE_DRIVER) that must be
//            installed before it runs, separated by blanks; empty for none
// The dispatcher runs a PEIM as soon as everything it depends on is installed,
// and keeps going until nothing more can run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/pei/pei_core.h"

namespace quna {

struct ModuleManifest {
  std::string folder, name, type, entry;
  EFI_GUID guid{};
  std::vector<std::string> support;
  std::vector<EFI_GUID> depends;
};

// Reads `folder`/module.ini; nullopt with the reason in *error.
std::optional<ModuleManifest> ReadManifest(const std::string &folder, std::string *error);
// The manifests of every folder of the source tree that has one, by folder name.
std::vector<ModuleManifest> FindManifests(const std::string &source_dir, std::vector<std::string> *errors);

struct ModuleRun {
  std::string name;
  bool started = false;
  bool returned = false;  // false for a module whose entry point never came back
  EFI_STATUS status = EFI_NOT_STARTED;
  std::string problem;  // why it was not started
};

class PeiDispatcher {
 public:
  explicit PeiDispatcher(PeiCore &core) : core_(core) {}
  ~PeiDispatcher();
  PeiDispatcher(const PeiDispatcher &) = delete;
  PeiDispatcher &operator=(const PeiDispatcher &) = delete;

  // A module from its shared object, loaded with RTLD_LOCAL so that it shares
  // no global with any other module.
  bool AddObject(const ModuleManifest &manifest, const std::string &path, std::string *error);
  // A module linked into the program itself (a test holds one module).
  void AddEntry(const ModuleManifest &manifest, EFI_PEIM_ENTRY_POINT2 entry);

  // Runs the modules in the order their dependencies allow and returns Runs().
  // A module may end the scenario (Machine::Escape) from inside its entry
  // point: nothing of the dispatch is lost, and Runs() then shows it started
  // but not returned.
  std::vector<ModuleRun> Dispatch();
  // The modules started so far in order, then the ones that could not start.
  std::vector<ModuleRun> Runs() const;

 private:
  struct Module {
    ModuleManifest manifest;
    EFI_PEIM_ENTRY_POINT2 entry;
    bool done = false;
  };
  bool Ready(const Module &module) const;

  PeiCore &core_;
  std::vector<Module> modules_;
  std::vector<ModuleRun> started_;
  std::vector<void *> handles_;
};

}  // namespace quna
