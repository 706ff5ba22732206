/*
 * Tries each path with the system calls themselves and turns a failure into text. Apart from the
 * making of the state folder, stat comes first to tell folders from files, then a real open with
 * the wanted access decides. Each descriptor is closed at once, so a caller holds nothing and its
 * own later open can still fail. Reason reads errno and has to run before another call can change
 * it.
 */
#include "host/sim/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quna {
namespace {

std::string Reason() { return std::strerror(errno); }

// Opening is the one test of readability that holds for every user (root too).
std::string CanOpen(const std::string &Path, int Flags) {
  // Without O_NONBLOCK, opening a pipe that has no writer yet would wait here instead of
  // returning.
  const int fd = open(Path.c_str(), Flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Reason();
  close(fd);
  return std::string();
}

}  // namespace

std::string CheckReadable(const std::string &Path) {
  struct stat st;
  if (stat(Path.c_str(), &st) != 0) return Reason();
  if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
  return CanOpen(Path, O_RDONLY);
}

std::string CheckFolder(const std::string &Path) {
  struct stat st;
  if (stat(Path.c_str(), &st) != 0) return Reason();
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  return CanOpen(Path, O_RDONLY | O_DIRECTORY);
}

std::string CheckWritableFile(const std::string &Path) {
  struct stat st;
  if (stat(Path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    return CanOpen(Path, O_WRONLY);
  }
  // Only a missing name goes on to the trial creation. O_EXCL makes sure that the file unlinked
  // below is the one made here.
  if (errno != ENOENT) return Reason();
  const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot be created: " + Reason();
  close(fd);
  unlink(Path.c_str());
  return std::string();
}

std::string PrepareStateFolder(const std::string &Path) {
  std::error_code ec;
  std::filesystem::create_directories(Path, ec);
  if (ec) return "cannot be created: " + ec.message();
  if (const std::string why = CheckFolder(Path); !why.empty()) return why;
  // Writable: a file can be made in it.
  std::string probe = Path + "/.write-test-XXXXXX";
  // mkstemp replaces the X's in probe itself, so probe then names the file to unlink.
  const int fd = mkstemp(probe.data());
  if (fd < 0) return "cannot be written: " + Reason();
  close(fd);
  unlink(probe.c_str());
  return std::string();
}

}  // namespace quna
