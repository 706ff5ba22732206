// quna-sim: runs the firmware on the simulated QUNA virtual machine.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "host/sim/command.h"

namespace quna {

namespace {
std::vector<SimCommand> &Table() {
  static std::vector<SimCommand> table;
  return table;
}
}  // namespace

const std::vector<SimCommand> &SimCommands() { return Table(); }

SimCommandRegistration::SimCommandRegistration(const SimCommand &command) {
  Table().push_back(command);
  std::sort(Table().begin(), Table().end(),
            [](const SimCommand &a, const SimCommand &b) { return std::string(a.name) < b.name; });
}

}  // namespace quna

namespace {

// The build tree is the parent of bin/, where this program lives, unless
// QUNA_BUILD_DIR names another.
quna::SimPaths FindPaths() {
  namespace fs = std::filesystem;
  quna::SimPaths paths;
  paths.source_dir = QUNA_SOURCE_DIR;
  fs::path build;
  if (const char *dir = std::getenv("QUNA_BUILD_DIR")) build = dir;
  else build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  paths.modules_dir = (build / "modules").string();
  return paths;
}

int Usage(std::ostream &out) {
  out << "usage: quna-sim <command> [options]\n";
  for (const quna::SimCommand &c : quna::SimCommands()) out << "  " << c.name << "\t" << c.summary << "\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(std::cerr);
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    Usage(std::cout);
    return 0;
  }
  for (const quna::SimCommand &c : quna::SimCommands()) {
    if (name != c.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    return c.run(args, FindPaths(), std::cout, std::cerr);
  }
  std::cerr << "quna-sim: no command `" << name << "`\n";
  return Usage(std::cerr);
}
