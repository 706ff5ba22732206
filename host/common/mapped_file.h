// A regular file mapped read-only, for inputs too large to copy: the pages
// come straight from the page cache, so a 50 MB file costs no copy and no
// fresh buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quna {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  ~MappedFile();

  // Maps the file whole. Refuses, with the path and the reason in *Error,
  // what cannot be opened, anything that is not a regular file, and a file
  // larger than MaxSize bytes. An empty file maps to no bytes.
  bool Open(const std::string &Path, uint64_t MaxSize, std::string *Error);

  const uint8_t *data() const { return Data_; }
  size_t size() const { return Size_; }

 private:
  const uint8_t *Data_ = nullptr;
  size_t Size_ = 0;
  std::string Path_;
};

}  // namespace quna
