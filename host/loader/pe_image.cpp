#include "host/loader/pe_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// LeakSanitizer scans registered regions for pointers; an image's data
// section may hold the only reference to pool blocks the module keeps.
extern "C" void __lsan_register_root_region(const void *, size_t) __attribute__((weak));
extern "C" void __lsan_unregister_root_region(const void *, size_t) __attribute__((weak));

namespace quna {
namespace {

bool Fail(std::string *Error, const char *Format, uint64_t A = 0, uint64_t B = 0) {
  char text[160];
  snprintf(text, sizeof text, Format, (unsigned long long)A, (unsigned long long)B);
  *Error = text;
  return false;
}

}  // namespace

bool ParsePeImage(const uint8_t *File, size_t FileSize, PeInfo *Info, std::string *Error) {
  *Info = PeInfo();
  char text[PE_ERROR_TEXT_SIZE];
  if (!PeImageParse(File, FileSize, Info, text, sizeof text)) {
    *Error = text;
    return false;
  }
  Info->Sections.resize(Info->SectionCount);
  for (uint16_t i = 0; i < Info->SectionCount; ++i) PeImageSection(File, Info, i, &Info->Sections[i]);
  return true;
}

bool LayOutPeImage(const uint8_t *File, size_t FileSize, const PeInfo &Info, uint8_t *Memory, uint64_t LoadAddress,
                   std::string *Error) {
  memcpy(Memory, File, Info.SizeOfHeaders);
  for (const PeSection &s : Info.Sections)
    memcpy(Memory + s.VirtualAddress, File + s.RawOffset, PeSectionLaidOutBytes(&s));
  if (Info.RelocSize == 0) {
    if (LoadAddress != Info.ImageBase) return Fail(Error, "image without relocations cannot move");
    return true;
  }
  // The blocks are read from the file, never from the laid-out image: a
  // relocation may patch the directory itself, and the next block's header
  // must not change under the walk.
  char text[PE_ERROR_TEXT_SIZE];
  if (!PeImageRelocate(File + Info.RelocFileOffset, Info.RelocSize, Memory, Info.SizeOfImage,
                       LoadAddress - Info.ImageBase, nullptr, text, sizeof text)) {
    *Error = text;
    return false;
  }
  return true;
}

namespace {
constexpr size_t kPage = 4096;
}  // namespace

size_t LoadedPeImage::PagesOf(const PeInfo &Info) { return ((size_t)Info.SizeOfImage + kPage - 1) / kPage; }

LoadedPeImage::~LoadedPeImage() {
  if (Base_ == nullptr) return;
  if (!Owned_) {
    mprotect(Base_, Mapped_, PROT_READ | PROT_WRITE);
    return;
  }
  if (__lsan_unregister_root_region) __lsan_unregister_root_region(Base_, Mapped_);
  munmap(Base_, Mapped_);
}

bool LoadedPeImage::Place(const std::vector<uint8_t> &File, const PeInfo &Info, uint8_t *Memory, size_t Size,
                          std::string *Error) {
  memset(Memory, 0, Size);
  if (!LayOutPeImage(File.data(), File.size(), Info, Memory, reinterpret_cast<uint64_t>(Memory), Error)) return false;
  // Code becomes read-only and executable; data stays writable, never both.
  for (const PeSection &s : Info.Sections) {
    if (!(s.Characteristics & PE_SECTION_EXECUTE)) continue;
    const size_t start = s.VirtualAddress & ~(kPage - 1);
    const size_t end = ((uint64_t)s.VirtualAddress + s.VirtualSize + kPage - 1) & ~(kPage - 1);
    if (Info.SectionAlignment < kPage || mprotect(Memory + start, end - start, PROT_READ | PROT_EXEC) != 0) {
      mprotect(Memory, Size, PROT_READ | PROT_WRITE);
      return Fail(Error, "cannot make section at 0x%llx executable", s.VirtualAddress);
    }
  }
  return true;
}

bool LoadedPeImage::Load(const std::vector<uint8_t> &File, std::string *Error) {
  if (Base_ != nullptr) return Fail(Error, "an image is already loaded here");
  PeInfo info;
  if (!ParsePeImage(File.data(), File.size(), &info, Error)) return false;
  const size_t size = PagesOf(info) * kPage;
  void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Fail(Error, "cannot map 0x%llx bytes", size);
  uint8_t *base = static_cast<uint8_t *>(memory);
  if (!Place(File, info, base, size, Error)) {
    munmap(memory, size);
    return false;
  }
  Info_ = info;
  Base_ = base;
  Mapped_ = size;
  Owned_ = true;
  if (__lsan_register_root_region) __lsan_register_root_region(Base_, Mapped_);
  return true;
}

bool LoadedPeImage::LoadInto(const std::vector<uint8_t> &File, uint8_t *Memory, size_t Size, std::string *Error) {
  if (Base_ != nullptr) return Fail(Error, "an image is already loaded here");
  PeInfo info;
  if (!ParsePeImage(File.data(), File.size(), &info, Error)) return false;
  if (reinterpret_cast<uintptr_t>(Memory) % kPage != 0 || Size < PagesOf(info) * kPage)
    return Fail(Error, "0x%llx bytes at 0x%llx cannot hold the image", Size, reinterpret_cast<uintptr_t>(Memory));
  if (!Place(File, info, Memory, Size, Error)) return false;
  Info_ = info;
  Base_ = Memory;
  Mapped_ = Size;
  Owned_ = false;
  return true;
}

}  // namespace quna
