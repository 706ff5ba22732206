#include "host/common/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quna {
namespace {

constexpr size_t kHugePage = 2u << 20;

std::function<void(const std::string &)> &AfterOpenHook() {
  static std::function<void(const std::string &)> hook;
  return hook;
}

// Opens path and judges it; the descriptor (the caller closes it) and its size,
// or -1 and the reason.
int Open(const std::string &path, uint64_t max_size, uint64_t *size, std::string *reason) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; for a regular file the flag changes nothing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) *reason = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) *reason = "is a folder, not a file";
  else if (!S_ISREG(st.st_mode)) *reason = "is not a regular file";
  else if ((uint64_t)st.st_size > max_size)
    *reason = "holds " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max_size) + " allowed";
  else {
    *size = (uint64_t)st.st_size;
    return fd;
  }
  close(fd);
  return -1;
}

// Reads exactly size bytes of fd into buffer, and checks that the file ends
// there: a file cut short or grown while it is read is refused.
bool ReadExactly(int fd, uint8_t *buffer, uint64_t size, std::string *reason) {
  for (uint64_t done = 0; done <= size;) {
    uint8_t past;
    const bool last = done == size;
    const ssize_t n = last ? read(fd, &past, 1) : read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      return false;
    }
    if (last && n == 0) return true;
    if (n == 0 || last) {
      *reason = "changed size while it was read (it held " + std::to_string(size) + " bytes when opened)";
      return false;
    }
    done += (uint64_t)n;
  }
  return true;
}

template <typename Fill>
bool Read(const std::string &path, uint64_t max_size, std::string *error, Fill fill) {
  std::string reason;
  uint64_t size = 0;
  const int fd = Open(path, max_size, &size, &reason);
  if (fd >= 0 && AfterOpenHook()) AfterOpenHook()(path);
  const bool ok = fd >= 0 && fill(fd, size, &reason);
  if (fd >= 0) close(fd);
  if (!ok) *error = path + ": " + reason;
  return ok;
}

}  // namespace

std::string CheckInputFile(const std::string &path, uint64_t max_size) {
  std::string reason;
  uint64_t size = 0;
  const int fd = Open(path, max_size, &size, &reason);
  if (fd >= 0) close(fd);
  return reason;
}

void SetInputFileHook(std::function<void(const std::string &path)> after_open) {
  AfterOpenHook() = std::move(after_open);
}

InputBytes::~InputBytes() { Release(); }

void InputBytes::Release() {
  if (data_ != nullptr) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

bool ReadInputFile(const std::string &path, uint64_t max_size, InputBytes *bytes, std::string *error) {
  bytes->Release();
  return Read(path, max_size, error, [&](int fd, uint64_t size, std::string *reason) {
    if (size == 0) return ReadExactly(fd, nullptr, 0, reason);
    // Whole huge pages on a huge-page boundary: the extra mapped around them
    // is given back at once.
    const size_t mapped = (size + kHugePage - 1) / kHugePage * kHugePage;
    void *p = mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      *reason = std::strerror(errno);
      return false;
    }
    uint8_t *raw = static_cast<uint8_t *>(p);
    uint8_t *aligned = raw + (kHugePage - reinterpret_cast<uintptr_t>(raw) % kHugePage) % kHugePage;
    if (aligned != raw) munmap(raw, aligned - raw);
    if (aligned + mapped != raw + mapped + kHugePage)
      munmap(aligned + mapped, raw + mapped + kHugePage - (aligned + mapped));
    madvise(aligned, mapped, MADV_HUGEPAGE);
    bytes->data_ = aligned;
    bytes->mapped_ = mapped;
    if (!ReadExactly(fd, aligned, size, reason)) {
      bytes->Release();
      return false;
    }
    bytes->size_ = (size_t)size;
    return true;
  });
}

bool ReadInputFile(const std::string &path, uint64_t max_size, std::vector<uint8_t> *bytes, std::string *error) {
  bytes->clear();
  return Read(path, max_size, error, [&](int fd, uint64_t size, std::string *reason) {
    bytes->resize(size);
    if (ReadExactly(fd, bytes->data(), size, reason)) return true;
    bytes->clear();
    return false;
  });
}

}  // namespace quna
