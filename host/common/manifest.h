// Module manifests. Each module folder carries a module.ini of
// `key = value` lines:
//   name     the module's name (and of its object, modules/<name>.so)
//   type     PEIM or DXE_DRIVER
//   guid     the module's file GUID
//   entry    the entry point's symbol
//   support  the support folders it links (the image build reads this)
//   depends  GUIDs of the PPIs (PEIM) or protocols (DXE_DRIVER) that must be
//            installed before it runs, separated by blanks; empty for none
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/uefi/base.h"

namespace quna {

struct ModuleManifest {
  std::string folder, name, type, entry;
  EFI_GUID guid{};
  std::vector<std::string> support;
  std::vector<EFI_GUID> depends;
};

// A manifest is a few lines; anything this large is not one.
constexpr uint64_t kMaxManifestBytes = 64 * 1024;

// Reads `folder`/module.ini; nullopt with the reason in *error (a file that
// cannot be read is refused as every input file is: its path and the cause).
std::optional<ModuleManifest> ReadManifest(const std::string &folder, std::string *error);
// The manifests of every folder of the source tree that has one, by folder name.
std::vector<ModuleManifest> FindManifests(const std::string &source_dir, std::vector<std::string> *errors);

}  // namespace quna
