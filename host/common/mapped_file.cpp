#include "host/common/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quna {
namespace {

// A mapped file that shrinks while it is read faults the reader (SIGBUS):
// say which file changed and end the program, instead of a bare crash.
const char *g_mapped_path = nullptr;

void OnBusError(int) {
  static const char prefix[] = "quna: a mapped input changed size while it was read: ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  if (g_mapped_path) (void)!write(STDERR_FILENO, g_mapped_path, strlen(g_mapped_path));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(1);
}

}  // namespace

MappedFile::~MappedFile() {
  if (Data_) munmap(const_cast<uint8_t *>(Data_), Size_);
  if (g_mapped_path == Path_.c_str()) g_mapped_path = nullptr;
}

int OpenRegularFile(const std::string &Path, uint64_t MaxSize, uint64_t *Size, std::string *Error) {
  auto fail = [&](int fd, const std::string &why) {
    if (fd >= 0) close(fd);
    *Error = Path + ": " + why;
    return -1;
  };
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; for a regular file the flag changes nothing.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(-1, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(fd, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(fd, "is a folder, not a file");
  if (!S_ISREG(st.st_mode)) return fail(fd, "is not a regular file");
  *Size = (uint64_t)st.st_size;
  if (*Size > MaxSize)
    return fail(fd, "holds " + std::to_string(*Size) + " bytes, more than the " + std::to_string(MaxSize) + " allowed");
  return fd;
}

bool MappedFile::Open(const std::string &Path, uint64_t MaxSize, std::string *Error) {
  uint64_t size = 0;
  const int fd = OpenRegularFile(Path, MaxSize, &size, Error);
  if (fd < 0) return false;
  Path_ = Path;
  Size_ = (size_t)size;
  if (Size_ != 0) {
    void *p = mmap(nullptr, Size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      close(fd);
      Size_ = 0;
      *Error = Path + ": " + std::strerror(e);
      return false;
    }
    Data_ = static_cast<const uint8_t *>(p);
    struct sigaction action {};
    action.sa_handler = OnBusError;
    sigaction(SIGBUS, &action, nullptr);
    g_mapped_path = Path_.c_str();
  }
  close(fd);
  return true;
}

}  // namespace quna
