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

// Opens Path and judges it; the descriptor (the caller closes it) and its size,
// or -1 and the reason.
int Open(const std::string &Path, uint64_t MaxSize, uint64_t *Size, std::string *Reason) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; for a regular file the flag changes nothing.
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *Reason = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) *Reason = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) *Reason = "is a folder, not a file";
  else if (!S_ISREG(st.st_mode)) *Reason = "is not a regular file";
  else if ((uint64_t)st.st_size > MaxSize)
    *Reason = "holds " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(MaxSize) + " allowed";
  else {
    *Size = (uint64_t)st.st_size;
    return fd;
  }
  close(fd);
  return -1;
}

// Reads exactly Size bytes of fd into Buffer, and checks that the file ends
// there: a file cut short or grown while it is read is refused.
bool ReadExactly(int fd, uint8_t *Buffer, uint64_t Size, std::string *Reason) {
  for (uint64_t done = 0; done <= Size;) {
    uint8_t past;
    const bool last = done == Size;
    const ssize_t n = last ? read(fd, &past, 1) : read(fd, Buffer + done, Size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *Reason = std::strerror(errno);
      return false;
    }
    if (last && n == 0) return true;
    if (n == 0 || last) {
      *Reason = "changed size while it was read (it held " + std::to_string(Size) + " bytes when opened)";
      return false;
    }
    done += (uint64_t)n;
  }
  return true;
}

template <typename Fill>
bool Read(const std::string &Path, uint64_t MaxSize, std::string *Error, Fill fill) {
  std::string reason;
  uint64_t size = 0;
  const int fd = Open(Path, MaxSize, &size, &reason);
  if (fd >= 0 && AfterOpenHook()) AfterOpenHook()(Path);
  const bool ok = fd >= 0 && fill(fd, size, &reason);
  if (fd >= 0) close(fd);
  if (!ok) *Error = Path + ": " + reason;
  return ok;
}

}  // namespace

std::string CheckInputFile(const std::string &Path, uint64_t MaxSize) {
  std::string reason;
  uint64_t size = 0;
  const int fd = Open(Path, MaxSize, &size, &reason);
  if (fd >= 0) close(fd);
  return reason;
}

void SetInputFileHook(std::function<void(const std::string &Path)> AfterOpen) {
  AfterOpenHook() = std::move(AfterOpen);
}

InputBytes::~InputBytes() { Release(); }

void InputBytes::Release() {
  if (Data_ != nullptr) munmap(Data_, Mapped_);
  Data_ = nullptr;
  Size_ = Mapped_ = 0;
}

bool ReadInputFile(const std::string &Path, uint64_t MaxSize, InputBytes *Bytes, std::string *Error) {
  Bytes->Release();
  return Read(Path, MaxSize, Error, [&](int fd, uint64_t size, std::string *reason) {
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
    Bytes->Data_ = aligned;
    Bytes->Mapped_ = mapped;
    if (!ReadExactly(fd, aligned, size, reason)) {
      Bytes->Release();
      return false;
    }
    Bytes->Size_ = (size_t)size;
    return true;
  });
}

bool ReadInputFile(const std::string &Path, uint64_t MaxSize, std::vector<uint8_t> *Bytes, std::string *Error) {
  Bytes->clear();
  return Read(Path, MaxSize, Error, [&](int fd, uint64_t size, std::string *reason) {
    Bytes->resize(size);
    if (ReadExactly(fd, Bytes->data(), size, reason)) return true;
    Bytes->clear();
    return false;
  });
}

}  // namespace quna
