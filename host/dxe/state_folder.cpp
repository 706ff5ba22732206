// A boot's state folder: the variable store, under the folder's lock.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "host/dxe/dxe_core_state.h"

namespace quna {

namespace {

// The state folder's parts.
constexpr char kStoreName[] = "variables.bin";
constexpr char kLockName[] = "lock";

// Removes the temporary files of replacements that never reached their
// rename; only the lock's holder writes any, so under the lock all are stale.
void RemoveStaleTemporaries(const std::string &Dir) {
  DIR *d = opendir(Dir.c_str());
  if (!d) return;
  const std::string prefix = std::string(kStoreName) + kVariableTempInfix;
  while (dirent *entry = readdir(d))
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), entry->d_name, 0);
  closedir(d);
}

}  // namespace

bool DxeCore::UseStateFolder(const std::string &Dir, std::string *Error, double WaitSeconds) {
  auto fail = [&](const std::string &why) {
    if (Error) *Error = "state folder " + Dir + ": " + why;
    return false;
  };
  if (S->StateLock.Held()) return fail("this core already uses a state folder");
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) return fail("cannot create it: " + ec.message());
  StateFolderLock &lock = S->StateLock;
  std::string holder, error;
  auto waiting = [&](const std::string &who) {
    fprintf(stderr, "quna: state folder %s is in use by %s; waiting for it to end\n", Dir.c_str(), who.c_str());
  };
  switch (lock.Take(Dir + "/" + kLockName, WaitSeconds, waiting, &holder, &error)) {
    case StateFolderLock::Outcome::kTaken: break;
    case StateFolderLock::Outcome::kFailed: return fail(error);
    case StateFolderLock::Outcome::kBusy: {
      std::string waited;
      if (WaitSeconds > 0) {
        char text[32];
        snprintf(text, sizeof text, "%g", WaitSeconds);
        waited = " (waited " + std::string(text) + (WaitSeconds == 1 ? " second)" : " seconds)");
      }
      return fail("in use by " + holder + waited);
    }
  }
  // An existing store is only read here: a folder whose files can be written
  // but that takes no new file would fail at the first commit instead.
  if (access(Dir.c_str(), W_OK | X_OK) != 0) {
    const std::string why = strerror(errno);
    lock.Release();
    return fail("cannot write to it: " + why);
  }
  RemoveStaleTemporaries(Dir);
  if (!UseVariableFile(Dir + "/" + kStoreName, &error)) {
    lock.Release();
    return fail(error);
  }
  return true;
}

}  // namespace quna
