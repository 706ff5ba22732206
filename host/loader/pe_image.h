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
  std::vector<PeSection> Sections;
};

// Parses and checks a file image. On failure returns false and says why.
bool ParsePeImage(const uint8_t *File, size_t FileSize, PeInfo *Info, std::string *Error);

// Lays out a parsed image in Memory (Info.SizeOfImage bytes, zeroed by the
// caller) as if loaded at LoadAddress, and applies the base relocations.
bool LayOutPeImage(const uint8_t *File, size_t FileSize, const PeInfo &Info, uint8_t *Memory, uint64_t LoadAddress,
                   std::string *Error);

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

  // The whole pages an image of Info takes.
  static size_t PagesOf(const PeInfo &Info);

  // Loads the file's bytes into memory mapped for it, wherever the host
  // chooses; false with a message for a malformed image.
  bool Load(const std::vector<uint8_t> &File, std::string *Error);
  // Loads the file's bytes into Memory, Size bytes mapped readable and
  // writable, page-aligned and at least PagesOf(the image) pages, that the
  // caller keeps until this image is gone. The image runs where it lies: its
  // relocations are applied for Memory's address. (LeakSanitizer finds the
  // pool blocks that only the image's data holds when Memory is in a root
  // region, as guest memory is.)
  bool LoadInto(const std::vector<uint8_t> &File, uint8_t *Memory, size_t Size, std::string *Error);

  const PeInfo &Info() const { return Info_; }
  uint8_t *Base() const { return Base_; }
  uint64_t Size() const { return Mapped_; }
  void *EntryPoint() const { return Base_ + Info_.EntryPoint; }

 private:
  // Lays the parsed image out in [Memory, Memory + Size) and makes its code
  // read-only and executable.
  bool Place(const std::vector<uint8_t> &File, const PeInfo &Info, uint8_t *Memory, size_t Size, std::string *Error);

  PeInfo Info_;
  uint8_t *Base_ = nullptr;
  size_t Mapped_ = 0;
  bool Owned_ = false;  // Base_ was mapped by Load
};

// No firmware image file is larger.
constexpr uint64_t kMaxImageFileBytes = 64u << 20;

}  // namespace quna
