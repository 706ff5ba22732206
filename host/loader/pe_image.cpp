/*
 * Turns the bytes of a PE32+ file into a runnable image in this process. Parsing fills a PeInfo,
 * which the layout step trusts for every offset it copies from; the image is then relocated to its
 * real address and its code pages lose write access. LoadedPeImage does this either in memory it
 * maps and unmaps itself or in pages lent by the caller. Its members are set only once everything
 * has succeeded, so a failed load leaves it empty.
 */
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

// Both values are widened to unsigned long long, so a format must print them with an ll length.
// The false result lets callers return the call directly.
bool Fail(std::string *error, const char *format, uint64_t a = 0, uint64_t b = 0) {
  char text[160];
  snprintf(text, sizeof text, format, (unsigned long long)a, (unsigned long long)b);
  *error = text;
  return false;
}

}  // namespace

bool ParsePeImage(const uint8_t *file, size_t file_size, PeInfo *info, std::string *error) {
  *info = PeInfo();
  char text[PE_ERROR_TEXT_SIZE];
  if (!PeImageParse(file, file_size, info, text, sizeof text)) {
    *error = text;
    return false;
  }
  info->sections.resize(info->SectionCount);
  for (uint16_t i = 0; i < info->SectionCount; ++i) PeImageSection(file, info, i, &info->sections[i]);
  return true;
}

// The info must come from a successful parse of the same file, as the copies are not
// bounds-checked here. Memory must hold SizeOfImage bytes, and bytes no copy reaches keep their
// old content, so Place zeroes them first.
bool LayOutPeImage(const uint8_t *file, size_t file_size, const PeInfo &info, uint8_t *memory, uint64_t load_address,
                   std::string *error) {
  memcpy(memory, file, info.SizeOfHeaders);
  for (const PeSection &s : info.sections)
    memcpy(memory + s.VirtualAddress, file + s.RawOffset, PeSectionLaidOutBytes(&s));
  if (info.RelocSize == 0) {
    // With nothing to patch, the image is right only at its preferred base.
    if (load_address != info.ImageBase) return Fail(error, "image without relocations cannot move");
    return true;
  }
  // The blocks are read from the file, never from the laid-out image: a
  // relocation may patch the directory itself, and the next block's header
  // must not change under the walk.
  char text[PE_ERROR_TEXT_SIZE];
  // The distance is unsigned and wraps when loading below the preferred base: from 0x10000000 to
  // 0x400000 it is 0xFFFFFFFFF0400000, and adding that to a 64-bit pointer wraps to the right
  // address.
  if (!PeImageRelocate(file + info.RelocFileOffset, info.RelocSize, memory, info.SizeOfImage,
                       load_address - info.ImageBase, nullptr, text, sizeof text)) {
    *error = text;
    return false;
  }
  return true;
}

namespace {
constexpr size_t kPage = 4096;
}  // namespace

// Rounds up: 0x4000 bytes take 4 pages, 0x4001 take 5. Widening first keeps the sum from
// overflowing 32 bits.
size_t LoadedPeImage::PagesOf(const PeInfo &info) { return ((size_t)info.SizeOfImage + kPage - 1) / kPage; }

LoadedPeImage::~LoadedPeImage() {
  if (base_ == nullptr) return;
  if (!owned_) {
    // Lent pages go back to the caller writable, code included, so the caller must not free them
    // before this object is gone.
    mprotect(base_, mapped_, PROT_READ | PROT_WRITE);
    return;
  }
  // The weak symbol is null when no leak sanitizer is linked in. Unregistering comes before munmap
  // so that unmapped memory is not scanned.
  if (__lsan_unregister_root_region) __lsan_unregister_root_region(base_, mapped_);
  munmap(base_, mapped_);
}

bool LoadedPeImage::Place(const std::vector<uint8_t> &file, const PeInfo &info, uint8_t *memory, size_t size,
                          std::string *error) {
  memset(memory, 0, size);
  // All copying and patching must be finished before the loop below takes write access from the
  // code.
  if (!LayOutPeImage(file.data(), file.size(), info, memory, reinterpret_cast<uint64_t>(memory), error)) return false;
  // Code becomes read-only and executable; data stays writable, never both.
  for (const PeSection &s : info.sections) {
    if (!(s.Characteristics & PE_SECTION_EXECUTE)) continue;
    const size_t start = s.VirtualAddress & ~(kPage - 1);
    // Whole pages are covered: a section at 0x1000 of 0x1234 bytes is protected from 0x1000 to
    // 0x3000.
    const size_t end = ((uint64_t)s.VirtualAddress + s.VirtualSize + kPage - 1) & ~(kPage - 1);
    // With sections aligned to less than a page, code and data could share one, and protecting the
    // code would make that data read-only.
    if (info.SectionAlignment < kPage || mprotect(memory + start, end - start, PROT_READ | PROT_EXEC) != 0) {
      // Sections handled earlier in the loop may already be read-only, so the whole range is made
      // writable again before the caller takes it back.
      mprotect(memory, size, PROT_READ | PROT_WRITE);
      return Fail(error, "cannot make section at 0x%llx executable", s.VirtualAddress);
    }
  }
  return true;
}

bool LoadedPeImage::Load(const std::vector<uint8_t> &file, std::string *error) {
  if (base_ != nullptr) return Fail(error, "an image is already loaded here");
  PeInfo info;
  if (!ParsePeImage(file.data(), file.size(), &info, error)) return false;
  const size_t size = PagesOf(info) * kPage;
  void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Fail(error, "cannot map 0x%llx bytes", size);
  uint8_t *base = static_cast<uint8_t *>(memory);
  if (!Place(file, info, base, size, error)) {
    munmap(memory, size);
    return false;
  }
  info_ = info;
  base_ = base;
  mapped_ = size;
  owned_ = true;
  if (__lsan_register_root_region) __lsan_register_root_region(base_, mapped_);
  return true;
}

bool LoadedPeImage::LoadInto(const std::vector<uint8_t> &file, uint8_t *memory, size_t size, std::string *error) {
  if (base_ != nullptr) return Fail(error, "an image is already loaded here");
  PeInfo info;
  if (!ParsePeImage(file.data(), file.size(), &info, error)) return false;
  // Page protection works on whole pages, so the memory must start on a page boundary.
  if (reinterpret_cast<uintptr_t>(memory) % kPage != 0 || size < PagesOf(info) * kPage)
    return Fail(error, "0x%llx bytes at 0x%llx cannot hold the image", size, reinterpret_cast<uintptr_t>(memory));
  if (!Place(file, info, memory, size, error)) return false;
  info_ = info;
  base_ = memory;
  // The full size given is kept, even beyond the image, because the destructor resets the
  // protection of all of it.
  mapped_ = size;
  owned_ = false;
  return true;
}

}  // namespace quna
