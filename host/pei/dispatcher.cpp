#include "host/pei/dispatcher.h"

#include <dlfcn.h>

#include "host/common/text.h"

namespace quna {

PeiDispatcher::~PeiDispatcher() {
  for (void *h : handles_) dlclose(h);
}

bool PeiDispatcher::AddObject(const ModuleManifest &manifest, const std::string &path, std::string *error) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *error = dlerror();
    return false;
  }
  // The build exports only quna_module_entry, the address of the entry point.
  void *entry = nullptr;
  if (auto *exported = static_cast<void *const *>(dlsym(handle, "quna_module_entry"))) entry = *exported;
  if (!entry) entry = dlsym(handle, manifest.entry.c_str());
  if (!entry) {
    *error = path + ": no entry point " + manifest.entry;
    dlclose(handle);
    return false;
  }
  handles_.push_back(handle);
  AddEntry(manifest, reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(entry));
  return true;
}

void PeiDispatcher::AddEntry(const ModuleManifest &manifest, EFI_PEIM_ENTRY_POINT2 entry) {
  modules_.push_back({manifest, entry});
}

bool PeiDispatcher::Ready(const Module &module) const {
  for (const EFI_GUID &g : module.manifest.depends)
    if (!core_.IsInstalled(g)) return false;
  return true;
}

std::vector<ModuleRun> PeiDispatcher::Dispatch() {
  // No object with a destructor lives across an entry point: a module that
  // leaves through the scenario escape must not skip one.
  for (bool progress = true; progress;) {
    progress = false;
    for (Module &m : modules_) {
      if (m.done || m.manifest.type != "PEIM" || !Ready(m)) continue;
      m.done = true;
      progress = true;
      started_.push_back({m.manifest.name, true, false, EFI_NOT_STARTED, ""});
      // The file handle is opaque to a module; this one names its manifest.
      const EFI_STATUS status = m.entry(&m.manifest, core_.services());
      started_.back().returned = true;
      started_.back().status = status;
    }
  }
  return Runs();
}

std::vector<ModuleRun> PeiDispatcher::Runs() const {
  std::vector<ModuleRun> runs = started_;
  for (const Module &m : modules_) {
    if (m.done || m.manifest.type != "PEIM") continue;
    std::string missing;
    for (const EFI_GUID &g : m.manifest.depends)
      if (!core_.IsInstalled(g)) missing += (missing.empty() ? "" : " ") + GuidText(g);
    runs.push_back({m.manifest.name, false, false, EFI_NOT_STARTED,
                    missing.empty() ? "not reached before the dispatch ended" : "waits for " + missing});
  }
  return runs;
}

}  // namespace quna
