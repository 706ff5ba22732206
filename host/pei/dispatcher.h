// The PEI dispatcher: runs a PEIM as soon as everything its manifest depends
// on is installed, and keeps going until nothing more can run.
#pragma once

#include <string>
#include <vector>

#include "host/common/manifest.h"
#include "host/pei/pei_core.h"

namespace quna {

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
