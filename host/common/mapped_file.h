// Files named on a command line: opened only when they are regular and within
// a bound, and mapped read-only for inputs too large to copy (the pages come
// straight from the page cache, so a 50 MB file costs no copy and no fresh
// buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quna {

// Opens Path for reading and returns the descriptor (the caller closes it),
// with the file's size in *Size. Refuses, with -1 and the path and the reason
// in *Error, what cannot be opened, a folder or any other file that is not a
// regular one (a device, a FIFO: never waited on), and a file larger than
// MaxSize bytes.
int OpenRegularFile(const std::string &Path, uint64_t MaxSize, uint64_t *Size, std::string *Error);

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  ~MappedFile();

  // Maps the file whole, refusing what OpenRegularFile refuses. An empty file
  // maps to no bytes.
  bool Open(const std::string &Path, uint64_t MaxSize, std::string *Error);

  const uint8_t *data() const { return Data_; }
  size_t size() const { return Size_; }

 private:
  const uint8_t *Data_ = nullptr;
  size_t Size_ = 0;
  std::string Path_;
};

}  // namespace quna
