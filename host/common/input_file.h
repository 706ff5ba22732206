// Files named on a command line or found by one (measured files, images,
// event logs, variable data, the variable store): the one place that decides
// whether such a file may be read and that reads it. (A script is read as a
// stream instead, since it may come from a pipe.) A file is read only when it is a regular one within the
// caller's bound, and whole, into memory of the reader's own: a file that
// changes size while it is read is an ordinary error naming it, and a change
// afterwards changes nothing the reader holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quna {

// Why `path` may not be read, or empty when it may: it cannot be opened, it is
// a folder or any other file that is not a regular one (a device, a FIFO:
// never waited on), or it holds more than max_size bytes.
std::string CheckInputFile(const std::string &path, uint64_t max_size);

// A file's bytes in pages of their own (huge pages for a large file, so that
// reading 50 MB costs little more than the copy out of the page cache).
class InputBytes {
 public:
  InputBytes() = default;
  InputBytes(const InputBytes &) = delete;
  InputBytes &operator=(const InputBytes &) = delete;
  ~InputBytes();

  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend bool ReadInputFile(const std::string &, uint64_t, InputBytes *, std::string *);
  void Release();

  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// Reads `path` whole. Refuses, with false and the path and the reason in
// *error, what CheckInputFile refuses and a file whose size changes while it
// is read. Whatever *bytes held before is gone either way.
bool ReadInputFile(const std::string &path, uint64_t max_size, InputBytes *bytes, std::string *error);
bool ReadInputFile(const std::string &path, uint64_t max_size, std::vector<uint8_t> *bytes, std::string *error);

// For tests: runs for every file read, once it is opened and judged and
// before its bytes are read (where another program may change it); an empty
// function removes the hook.
void SetInputFileHook(std::function<void(const std::string &path)> after_open);

}  // namespace quna
