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

bool MappedFile::Open(const std::string &Path, uint64_t MaxSize, std::string *Error) {
  auto fail = [&](const std::string &why) {
    *Error = Path + ": " + why;
    return false;
  };
  // Non-blocking, so that a FIFO is refused rather than waited on.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return fail(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return fail(S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
  }
  if ((uint64_t)st.st_size > MaxSize) {
    close(fd);
    return fail("larger than " + std::to_string(MaxSize) + " bytes");
  }
  Path_ = Path;
  Size_ = (size_t)st.st_size;
  if (Size_ != 0) {
    void *p = mmap(nullptr, Size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      close(fd);
      Size_ = 0;
      return fail(std::strerror(e));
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
