// The sub-commands of quna-sim. Each lives in a file of its own and adds
// itself to the table with a SimCommandRegistration at namespace scope.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quna {

// Where the simulator finds the module manifests and the built objects.
struct SimPaths {
  std::string source_dir;   // the tree with the module folders and their module.ini
  std::string modules_dir;  // build/<tree>/modules, the module objects
};

struct SimCommand {
  const char *name;
  const char *summary;
  int (*run)(const std::vector<std::string> &args, const SimPaths &paths, std::ostream &out, std::ostream &err);
};

const std::vector<SimCommand> &SimCommands();

struct SimCommandRegistration {
  explicit SimCommandRegistration(const SimCommand &command);
};

}  // namespace quna
