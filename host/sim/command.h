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

// One option of a command as its help shows it: "--measure PATH:MR" (a value
// follows the name) or "--json" (none), and what it does. A row whose usage
// is empty is a heading; one whose usage does not start with "--" (FILE) is
// a positional argument.
struct SimOption {
  std::string usage;
  std::string text;
};

struct SimCommand {
  const char *name;
  const char *summary;
  int (*run)(const std::vector<std::string> &args, const SimPaths &paths, std::ostream &out, std::ostream &err);
  // The command's options, for its help, for --opt=value and for "did you
  // mean"; null for a command that checks its arguments alone.
  std::vector<SimOption> (*options)(const SimPaths &paths) = nullptr;
};

const std::vector<SimCommand> &SimCommands();

struct SimCommandRegistration {
  explicit SimCommandRegistration(const SimCommand &command);
};

// The options as two aligned columns, wrapped before 80 columns.
std::string OptionsHelp(const std::vector<SimOption> &options);

// Rewrites each "--name=value" as "--name" "value" and refuses an option
// that is not among Options (naming the nearest one that is), a value given
// to an option that takes none, and a missing value. Tokens that follow an
// option as its value are left as they are. Given, when not null, receives
// the names of the options given.
bool ExpandOptions(const std::vector<SimOption> &options, std::vector<std::string> *args, std::string *error,
                   std::vector<std::string> *given = nullptr);

// The word among Candidates nearest to Word, when it is near enough to be
// a likely slip of the keyboard; empty otherwise.
std::string NearestWord(const std::string &word, const std::vector<std::string> &candidates);

}  // namespace quna
