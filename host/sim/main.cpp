// quna-sim: runs the firmware on the simulated QUNA virtual machine.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "host/common/input_file.h"
#include "host/common/manifest.h"
#include "host/common/text.h"
#include "host/loader/pe_image.h"
#include "host/sim/command.h"
#include "host/sim/dxe_phase.h"

namespace quna {

namespace {
// A static inside a function is built on the first call, so a registration that runs during static
// initialization finds a constructed table whatever the order of the source files.
std::vector<SimCommand> &Table() {
  static std::vector<SimCommand> table;
  return table;
}
}  // namespace

const std::vector<SimCommand> &SimCommands() { return Table(); }

SimCommandRegistration::SimCommandRegistration(const SimCommand &command) {
  Table().push_back(command);
  // Sorting after each insertion keeps the usage text in name order, however the registrations
  // ran. Wrapping one side in std::string compares the text even where name is a plain character
  // pointer.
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
  // On Linux /proc/self/exe links to the running program: from /b/bin/quna-sim, two steps up give
  // /b, and the modules are looked for in /b/modules. QUNA_BUILD_DIR replaces /b only; source_dir
  // stays as compiled in.
  if (const char *dir = std::getenv("QUNA_BUILD_DIR")) build = dir;
  else build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  paths.modules_dir = (build / "modules").string();
  return paths;
}

// Returns 2 so that an error path can return it directly; main drops that value for a help request
// and exits with 0.
int Usage(std::ostream &out) {
  out << "usage: quna-sim <command> [options]\n"
         "       quna-sim --version\n"
         "Runs the QUNA firmware on the simulated QUNA virtual machine.\n\n";
  std::vector<quna::SimOption> rows;
  for (const quna::SimCommand &c : quna::SimCommands()) rows.push_back({c.name, c.summary});
  rows.push_back({"help COMMAND", "a command's options (as quna-sim COMMAND --help)"});
  out << quna::OptionsHelp(rows) << "\n`quna-sim <command> --help` lists a command's options.\n";
  return 2;
}

// Null when no name matches exactly. The pointer leads into the table, so it holds only while no
// further command is registered.
const quna::SimCommand *FindCommand(const std::string &name) {
  for (const quna::SimCommand &c : quna::SimCommands())
    if (name == c.name) return &c;
  return nullptr;
}

// "no command `bot`; did you mean `boot`?"
int UnknownCommand(const std::string &name) {
  // main handles help itself before it searches the table, so the word is added by hand; `hlp` is
  // then answered with `help`.
  std::vector<std::string> names = {"help"};
  for (const quna::SimCommand &c : quna::SimCommands()) names.push_back(c.name);
  const std::string near = quna::NearestWord(name, names);
  std::cerr << "quna-sim: no command `" << name << "`" << (near.empty() ? "" : "; did you mean `" + near + "`?")
            << "\n";
  return Usage(std::cerr);
}

std::string Sha256(const std::vector<uint8_t> &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // length comes back as the digest's real size, 32 bytes for SHA-256, while the buffer has room
  // for the largest digest; only length bytes become hex.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return quna::HexBytes(digest, length);
}

// The version, and which firmware it would run: each module's image and
// object by their SHA-256, so that two runs can be told apart by their build.
int Version(const quna::SimPaths &paths, std::ostream &out) {
  out << "quna-sim " << QUNA_VERSION << "\n";
  std::vector<std::string> errors;
  const std::vector<quna::ModuleManifest> modules = quna::FindManifests(paths.source_dir, &errors);
  for (const auto &[title, dir, suffix] :
       {std::tuple{"images", quna::DefaultImagesDir(paths), ".efi"}, std::tuple{"objects", paths.modules_dir, ".so"}}) {
    out << title << " (" << dir << "):\n";
    for (const quna::ModuleManifest &m : modules) {
      std::vector<uint8_t> bytes;
      std::string error;
      // The name goes out before the file is read, so a module without a readable file still has
      // its row. Such rows leave the exit status at 0.
      out << "  " << m.name << suffix << "  ";
      if (quna::ReadInputFile(dir + "/" + m.name + suffix, quna::kMaxImageFileBytes, &bytes, &error))
        out << "sha256 " << Sha256(bytes) << "\n";
      else out << "not built\n";
    }
  }
  out << "quna-sim boot runs the PEI modules from their objects, the DXE drivers from their images\n"
         "(from their objects with --host-modules).\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage(std::cerr);
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (name == "-h" || name == "--help" || (name == "help" && args.empty())) {
    Usage(std::cout);
    return 0;
  }
  if (name == "--version" || name == "-V") return Version(FindPaths(), std::cout);
  if (name == "help") {
    // quna-sim help boot: the command's own help.
    if (args.size() > 1) {
      std::cerr << "quna-sim: help takes one command, not " << args.size() << "\n";
      return Usage(std::cerr);
    }
    // Once rewritten as `boot --help`, the request takes the same lookup as any command, so `help
    // bot` gets the suggestion too.
    name = args[0];
    args = {"--help"};
  }
  const quna::SimCommand *command = FindCommand(name);
  if (command == nullptr) return UnknownCommand(name);
  const quna::SimPaths paths = FindPaths();
  if (command->options != nullptr) {
    std::string error;
    std::vector<std::string> given;
    // ExpandOptions writes args only on success, so after a refusal args still holds the words as
    // typed and the search for --json sees them. given holds option names without their values, so
    // a value that happens to read --version does not ask for the version.
    if (!quna::ExpandOptions(command->options(paths), &args, &error, &given)) {
      std::cerr << "quna-sim " << name << ": " << error << "\nTry `quna-sim " << name << " --help`.\n";
      // A program that asked for JSON learns why there is none of the rest.
      if (std::find(args.begin(), args.end(), "--json") != args.end())
        std::cout << "{\"errors\": [" << nlohmann::json(error).dump() << "], \"exit_status\": 2}\n";
      return 2;
    }
    // Every command answers --version as the program does.
    if (std::find(given.begin(), given.end(), "--version") != given.end()) return Version(paths, std::cout);
  }
  return command->run(args, paths, std::cout, std::cerr);
}
