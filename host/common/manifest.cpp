/*
 * Turns module.ini files into ModuleManifest values. FindManifests gathers the folders that hold
 * such a file and hands each to ReadManifest, which loads the bytes through ReadInputFile, walks
 * them line by line and checks the whole once the last line is in. A refused folder costs only its
 * own entry: the reason goes to the errors list, when there is one, and the scan goes on.
 */
#include "host/common/manifest.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "host/common/input_file.h"
#include "host/common/text.h"

namespace quna {
namespace {

std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::optional<ModuleManifest> ReadManifest(const std::string &folder, std::string *error) {
  const std::string path = folder + "/module.ini";
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(path, kMaxManifestBytes, &bytes, error)) return std::nullopt;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  ModuleManifest m;
  m.folder = folder;
  // A GUID has no empty state as the strings have, so whether one was given is tracked apart.
  bool has_guid = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may hold more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": not a `key = value` line";
      return std::nullopt;
    }
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // Keys not listed here are passed over. A repeated key replaces the earlier value, except
    // depends, whose GUIDs add up.
    if (key == "name") m.name = value;
    else if (key == "type") m.type = value;
    else if (key == "entry") m.entry = value;
    else if (key == "support") m.support = Words(value);
    else if (key == "guid") {
      auto g = ParseGuid(value);
      if (!g) {
        *error = path + ": guid is not a GUID";
        return std::nullopt;
      }
      m.guid = *g;
      has_guid = true;
    } else if (key == "depends") {
      for (const std::string &w : Words(value)) {
        auto g = ParseGuid(w);
        if (!g) {
          *error = path + ": depends names `" + w + "`, which is not a GUID";
          return std::nullopt;
        }
        m.depends.push_back(*g);
      }
    }
  }
  // Checked after the last line because keys may stand in any order; a key with an empty value
  // counts as missing.
  if (m.name.empty() || m.type.empty() || m.entry.empty() || !has_guid) {
    *error = path + ": name, type, guid and entry are required";
    return std::nullopt;
  }
  if (m.type != "PEIM" && m.type != "DXE_DRIVER") {
    *error = path + ": type is PEIM or DXE_DRIVER";
    return std::nullopt;
  }
  return m;
}

std::vector<ModuleManifest> FindManifests(const std::string &source_dir, std::vector<std::string> *errors) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(source_dir, ec))
    if (entry.is_directory() && fs::exists(entry.path() / "module.ini")) folders.push_back(entry.path().string());
  // directory_iterator promises no order; sorting keeps the result the same from run to run.
  std::sort(folders.begin(), folders.end());
  std::vector<ModuleManifest> manifests;
  for (const std::string &folder : folders) {
    std::string error;
    if (auto m = ReadManifest(folder, &error)) manifests.push_back(*m);
    else if (errors) errors->push_back(error);
  }
  return manifests;
}

}  // namespace quna
