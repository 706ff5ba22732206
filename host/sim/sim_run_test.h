// Running quna-sim as a program from a test: the path of the build tree's
// simulator and a shell command's standard output and exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quna_sim_test {

struct CommandRun {
  int status;  // the exit status, -1 when the command did not exit
  std::string out;
};

inline CommandRun RunCommand(const std::string &command) {
  CommandRun run{0, ""};
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A shell command's standard output and standard error apart; the error
// goes through ErrFile on the way.
struct SplitRun {
  int status;
  std::string out, err;
};
inline SplitRun RunSplit(const std::string &command, const std::string &err_file) {
  CommandRun run = RunCommand(command + " 2>" + err_file);
  SplitRun split{run.status, run.out, ""};
  if (FILE *f = std::fopen(err_file.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) split.err.append(buffer, n);
    std::fclose(f);
  }
  return split;
}

// The simulator of the build tree under test (QUNA_BUILD_DIR, as CTest sets it).
inline std::string SimProgram() {
  const char *build = std::getenv("QUNA_BUILD_DIR");
  return std::string(build ? build : "build/host") + "/bin/quna-sim";
}

}  // namespace quna_sim_test
