// The `resume` sub-command of quna-sim.
#include "host/sim/command.h"
#include "host/sim/resume.h"

namespace quna {
namespace {

// Status 1 here means the manifest could not be read; the arguments have not been looked at yet.
int RunResume(const std::vector<std::string> &args, const SimPaths &paths, std::ostream &out, std::ostream &err) {
  std::string error;
  std::optional<ModuleManifest> manifest = ReadManifest(paths.source_dir + "/s3_wake", &error);
  if (!manifest) {
    err << "quna-sim resume: " << error << "\n";
    return 1;
  }
  // The object's file name is taken from the manifest's name, so a manifest named S3Wake loads
  // S3Wake.so.
  return SimResume(args, {*manifest, paths.modules_dir + "/" + manifest->name + ".so"}, out, err);
}

const SimCommandRegistration kResume({"resume", "a normal boot that saves the resume state, then an S3 resume",
                                      RunResume, ResumeOptionRows});

}  // namespace
}  // namespace quna
