// A PE32+ loader for firmware images: checks a file image with the firmware's
// parser (support/pe_image), lays it out at a load address and applies its
// base relocations. It refuses anything malformed with a message that says
// what.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pe_image/pe_image.h"

namespace quna {

// A section as the firmware parser reads it.
using PeSection = PE_SECTION;

// What the headers say, after every check passed, with the section table.
struct PeInfo : PE_IMAGE_INFO {
  PeInfo() : PE_IMAGE_INFO() {}
  std::vector<PeSection> sections;
};

// Parses and checks a file image. On failure returns false and says why.
bool ParsePeImage(const uint8_t *file, size_t file_size, PeInfo *info, std::string *error);

// Lays out a parsed image in memory (info.SizeOfImage bytes, zeroed by the
// caller) as if loaded at load_address, and applies the base relocations.
bool LayOutPeImage(const uint8_t *file, size_t file_size, const PeInfo &info, uint8_t *memory, uint64_t load_address,
                   std::string *error);

// An image laid out and made executable: in memory of its own (Load), or in
// memory its caller placed it in (LoadInto), such as guest pages.
class LoadedPeImage {
 public:
  LoadedPeImage() = default;
  LoadedPeImage(const LoadedPeImage &) = delete;
  LoadedPeImage &operator=(const LoadedPeImage &) = delete;
  // Unmaps memory of its own; memory of the caller's is readable and
  // writable again, all of it, and stays mapped.
  ~LoadedPeImage();

  // The whole pages an image of info takes.
  static size_t PagesOf(const PeInfo &info);

  // Loads the file's bytes into memory mapped for it, wherever the host
  // chooses; false with a message for a malformed image.
  bool Load(const std::vector<uint8_t> &file, std::string *error);
  // Loads the file's bytes into memory, `size` bytes mapped readable and
  // writable, page-aligned and at least PagesOf(the image) pages, that the
  // caller keeps until this image is gone. The image runs where it lies: its
  // relocations are applied for memory's address. (LeakSanitizer finds the
  // pool blocks that only the image's data holds when memory is in a root
  // region, as guest memory is.)
  bool LoadInto(const std::vector<uint8_t> &file, uint8_t *memory, size_t size, std::string *error);

  const PeInfo &Info() const { return info_; }
  uint8_t *Base() const { return base_; }
  uint64_t Size() const { return mapped_; }
  void *EntryPoint() const { return base_ + info_.EntryPoint; }

 private:
  // Lays the parsed image out in [memory, memory + size) and makes its code
  // read-only and executable.
  bool Place(const std::vector<uint8_t> &file, const PeInfo &info, uint8_t *memory, size_t size, std::string *error);

  PeInfo info_;
  uint8_t *base_ = nullptr;
  size_t mapped_ = 0;
  bool owned_ = false;  // base_ was mapped by Load
};

// No firmware image file is larger.
constexpr uint64_t kMaxImageFileBytes = 64u << 20;

}  // namespace quna
