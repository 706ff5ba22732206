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
void RemoveStaleTemporaries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = std::string(kStoreName) + kVariableTempInfix;
  while (dirent *entry = readdir(d))
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), entry->d_name, 0);
  closedir(d);
}

}  // namespace

bool DxeCore::UseStateFolder(const std::string &dir, std::string *error, double wait_seconds) {
  auto fail = [&](const std::string &why) {
    if (error) *error = "state folder " + dir + ": " + why;
    return false;
  };
  if (state_->state_lock.Held()) return fail("this core already uses a state folder");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create it: " + ec.message());
  StateFolderLock &lock = state_->state_lock;
  std::string holder, reason;
  auto waiting = [&](const std::string &who) {
    fprintf(stderr, "quna: state folder %s is in use by %s; waiting for it to end\n", dir.c_str(), who.c_str());
  };
  switch (lock.Take(dir + "/" + kLockName, wait_seconds, waiting, &holder, &reason)) {
    case StateFolderLock::Outcome::kTaken: break;
    case StateFolderLock::Outcome::kFailed: return fail(reason);
    case StateFolderLock::Outcome::kBusy: {
      std::string waited;
      if (wait_seconds > 0) {
        char text[32];
        snprintf(text, sizeof text, "%g", wait_seconds);
        waited = " (waited " + std::string(text) + (wait_seconds == 1 ? " second)" : " seconds)");
      }
      return fail("in use by " + holder + waited);
    }
  }
  // An existing store is only read here: a folder whose files can be written
  // but that takes no new file would fail at the first commit instead.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    const std::string why = strerror(errno);
    lock.Release();
    return fail("cannot write to it: " + why);
  }
  RemoveStaleTemporaries(dir);
  if (!UseVariableFile(dir + "/" + kStoreName, &reason)) {
    lock.Release();
    return fail(reason);
  }
  return true;
}

}  // namespace quna
