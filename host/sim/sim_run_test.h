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

// The simulator of the build tree under test (QUNA_BUILD_DIR, as CTest sets it).
inline std::string SimProgram() {
  const char *build = std::getenv("QUNA_BUILD_DIR");
  return std::string(build ? build : "build/host") + "/bin/quna-sim";
}

}  // namespace quna_sim_test
