// quna-sim resume: a normal boot that saves the resume state, then an S3
// resume, with S3Wake loaded from its module object for each boot.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/pei/dispatcher.h"
#include "host/sim/command.h"

namespace quna {

// The S3Wake module: its manifest and its loadable object.
struct SimModule {
  ModuleManifest manifest;
  std::string object;
};

// Runs `quna-sim resume` with the arguments after the sub-command; the path
// goes to `out`, refusals and usage to `err`. Returns the exit status.
// The options of quna-sim resume, for its help.
std::vector<SimOption> ResumeOptionRows(const SimPaths &Paths);

int SimResume(const std::vector<std::string> &args, const SimModule &module, std::ostream &out, std::ostream &err);

}  // namespace quna
