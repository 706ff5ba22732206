/*
 * Turns the bytes of a PE32+ file into a runnable image in two stages. ParsePeImage checks
 * headers, sections and relocation blocks and fills a PeInfo; LayOutPeImage then copies and
 * relocates, relying on those checks for its copy bounds. LoadedPeImage joins the two: Load maps
 * fresh memory, LoadInto uses the caller's, and both go through Place and set the members only
 * after it succeeds, so a failed load leaves the object empty. ReadFileBytes fetches a file's
 * bytes for such a load.
 */
#include "host/loader/pe_image.h"

#include "host/common/mapped_file.h"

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
// Weak, so both symbols are null when the sanitizer is not linked in; callers test them before the
// call.
extern "C" void __lsan_unregister_root_region(const void *, size_t) __attribute__((weak));

namespace quna {
namespace {

constexpr uint32_t kMaxImageSize = 64u << 20;
constexpr uint16_t kMaxSections = 96;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr int kRelocDirectory = 5;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;

// Assembled byte by byte, so the fields read as little-endian and p needs no alignment.
uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t Get64(const uint8_t *p) { return Get32(p) | (uint64_t)Get32(p + 4) << 32; }

// Both values travel as unsigned long long, so a Format may use only %ll conversions, two at the
// most. Returning false lets a caller report and leave in one statement.
bool Fail(std::string *Error, const char *Format, uint64_t A = 0, uint64_t B = 0) {
  char text[160];
  snprintf(text, sizeof text, Format, (unsigned long long)A, (unsigned long long)B);
  *Error = text;
  return false;
}

// True when [Start, Start + Size) lies inside [0, Limit).
bool Inside(uint64_t Start, uint64_t Size, uint64_t Limit) { return Start <= Limit && Size <= Limit - Start; }

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// How many of a section's file bytes the layout copies: its raw data, cut to
// its virtual size when it has one.
uint32_t LaidOutBytes(const PeSection &S) {
  // With raw size 0x400, a virtual size of 0x300 copies 0x300 bytes; a virtual size of 0x900
  // copies 0x400 and leaves the rest zero.
  return S.VirtualSize != 0 && S.VirtualSize < S.RawSize ? S.VirtualSize : S.RawSize;
}

// Walks the base relocation blocks in Relocs (Size bytes) and hands Patch the
// image offset of every DIR64 target. Each block and each target is checked
// before it is used; false with the reason at the first bad one.
template <typename PatchFn>
bool WalkRelocations(const uint8_t *Relocs, uint32_t Size, uint32_t ImageSize, std::string *Error,
                     PatchFn Patch) {
  for (uint64_t at = 0; at < Size;) {
    if (Size - at < 8) return Fail(Error, "relocation block at 0x%llx truncated", at);
    const uint32_t page = Get32(Relocs + at);
    const uint32_t blockSize = Get32(Relocs + at + 4);
    // A block size of 0 would keep the walk at the same place forever. An even size keeps the
    // two-byte entries whole, and the bound by Size - at keeps them inside the directory.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > Size - at)
      return Fail(Error, "relocation block at 0x%llx has size 0x%llx", at, blockSize);
    for (uint32_t e = 8; e < blockSize; e += 2) {
      // The top four bits are the type, the low twelve the offset in the page: 0xA008 on page
      // 0x2000 is type 10, target 0x2008.
      const uint16_t entry = Get16(Relocs + at + e);
      const uint16_t type = entry >> 12;
      // Absolute entries only pad a block and patch nothing.
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64) return Fail(Error, "relocation type %llu is not supported", type);
      const uint64_t target = (uint64_t)page + (entry & 0xFFF);
      // All eight bytes of the target must fit: in an image of 0x4000 bytes the last accepted
      // target is 0x3FF8.
      if (!Inside(target, 8, ImageSize)) return Fail(Error, "relocation target 0x%llx passes the image", target);
      Patch((uint32_t)target);
    }
    at += blockSize;
  }
  return true;
}

}  // namespace

// Info is filled while the checks run, so after a failure it may hold unchecked values and must
// not be used.
bool ParsePeImage(const uint8_t *File, size_t FileSize, PeInfo *Info, std::string *Error) {
  *Info = PeInfo();
  // The 64 bytes also cover the four-byte header offset read at 0x3C next.
  if (FileSize < 64 || File[0] != 'M' || File[1] != 'Z') return Fail(Error, "not an image: no MZ header");
  const uint64_t pe = Get32(File + 0x3C);
  // 24 bytes are the signature (4) and the COFF header (20), so the fixed-offset reads below stay
  // in the file.
  if (!Inside(pe, 24, FileSize)) return Fail(Error, "PE header offset 0x%llx lies outside the file", pe);
  if (memcmp(File + pe, "PE\0\0", 4) != 0) return Fail(Error, "no PE signature at 0x%llx", pe);

  const uint8_t *coff = File + pe + 4;
  Info->Machine = Get16(coff);
  const uint16_t sections = Get16(coff + 2);
  const uint16_t optSize = Get16(coff + 16);
  const uint16_t characteristics = Get16(coff + 18);
  if (Info->Machine != kPeMachineX64) return Fail(Error, "machine 0x%llx is not x86-64", Info->Machine);
  const uint64_t opt = pe + 24;
  // 112 bytes is the part of a PE32+ optional header before its data directories; the last field
  // read from it starts at 108.
  if (optSize < 112 || !Inside(opt, optSize, FileSize)) return Fail(Error, "optional header truncated");
  const uint8_t *o = File + opt;
  if (Get16(o) != 0x20B) return Fail(Error, "optional header magic 0x%llx is not PE32+", Get16(o));

  Info->EntryPoint = Get32(o + 16);
  Info->ImageBase = Get64(o + 24);
  Info->SectionAlignment = Get32(o + 32);
  const uint32_t fileAlignment = Get32(o + 36);
  Info->SizeOfImage = Get32(o + 56);
  Info->SizeOfHeaders = Get32(o + 60);
  Info->Subsystem = Get16(o + 68);
  const uint32_t directories = Get32(o + 108);

  if (Info->Subsystem != kPeSubsystemEfiApplication && Info->Subsystem != kPeSubsystemEfiBootServiceDriver &&
      Info->Subsystem != kPeSubsystemEfiRuntimeDriver)
    return Fail(Error, "subsystem %llu is not an EFI subsystem", Info->Subsystem);
  if (!IsPowerOfTwo(Info->SectionAlignment) || !IsPowerOfTwo(fileAlignment) ||
      fileAlignment > Info->SectionAlignment)
    return Fail(Error, "bad alignment: sections 0x%llx, file 0x%llx", Info->SectionAlignment, fileAlignment);
  if (Info->SizeOfImage == 0 || Info->SizeOfImage > kMaxImageSize)
    return Fail(Error, "image size 0x%llx out of range", Info->SizeOfImage);
  if (Info->SizeOfHeaders > Info->SizeOfImage || Info->SizeOfHeaders > FileSize)
    return Fail(Error, "header size 0x%llx passes the image or the file", Info->SizeOfHeaders);
  // Each directory entry takes 8 bytes, so 16 of them need an optional header of 112 + 128 = 240
  // bytes.
  if (directories > 16 || 112 + 8ull * directories > optSize)
    return Fail(Error, "%llu data directories do not fit the optional header", directories);
  // With five directories or fewer, RelocRva and RelocSize stay 0, which counts as an image
  // without relocations.
  if (directories > kRelocDirectory) {
    Info->RelocRva = Get32(o + 112 + 8 * kRelocDirectory);
    Info->RelocSize = Get32(o + 112 + 8 * kRelocDirectory + 4);
  }

  if (sections == 0 || sections > kMaxSections) return Fail(Error, "%llu sections", sections);
  const uint64_t table = opt + optSize;
  if (!Inside(table, 40ull * sections, FileSize) || table + 40ull * sections > Info->SizeOfHeaders)
    return Fail(Error, "section table passes the headers");

  // Sections must come in ascending order. Starting at the end of the headers also keeps the first
  // section from overwriting them in the layout.
  uint64_t previousEnd = Info->SizeOfHeaders;
  for (uint16_t i = 0; i < sections; ++i) {
    const uint8_t *h = File + table + 40ull * i;
    PeSection s;
    // A name of exactly eight characters has no terminator, hence the bounded length.
    s.Name.assign(reinterpret_cast<const char *>(h), strnlen(reinterpret_cast<const char *>(h), 8));
    s.VirtualSize = Get32(h + 8);
    s.VirtualAddress = Get32(h + 12);
    s.RawSize = Get32(h + 16);
    s.RawOffset = Get32(h + 20);
    s.Characteristics = Get32(h + 36);
    // The larger size is reserved, so the layout's copy stays inside the section's own span
    // whichever size limits it.
    const uint64_t span = s.VirtualSize > s.RawSize ? s.VirtualSize : s.RawSize;
    if (s.VirtualAddress % Info->SectionAlignment != 0 || s.VirtualAddress < previousEnd)
      return Fail(Error, "section %llu at 0x%llx is misaligned or overlaps", i, s.VirtualAddress);
    if (!Inside(s.VirtualAddress, span, Info->SizeOfImage))
      return Fail(Error, "section %llu passes the image size", i);
    if (s.RawSize != 0 && !Inside(s.RawOffset, s.RawSize, FileSize))
      return Fail(Error, "section %llu raw data passes the end of the file", i);
    if ((s.Characteristics & kSectionWrite) && (s.Characteristics & kSectionExecute))
      return Fail(Error, "section %llu is both writable and executable", i);
    previousEnd = s.VirtualAddress + span;
    Info->Sections.push_back(s);
  }

  // Only the virtual size counts here, so an executable section whose virtual size is 0 cannot
  // hold the entry point.
  bool entryInCode = false;
  for (const PeSection &s : Info->Sections)
    if ((s.Characteristics & kSectionExecute) && Info->EntryPoint >= s.VirtualAddress &&
        Info->EntryPoint < (uint64_t)s.VirtualAddress + s.VirtualSize)
      entryInCode = true;
  if (!entryInCode) return Fail(Error, "entry point 0x%llx is not inside an executable section", Info->EntryPoint);

  if (Info->RelocSize != 0) {
    if (!Inside(Info->RelocRva, Info->RelocSize, Info->SizeOfImage))
      return Fail(Error, "relocation directory passes the image");
    // The directory must lie in the part of its section that the file
    // supplies and the layout copies; past the virtual size the laid-out
    // image holds zeros instead of the blocks.
    bool backed = false;
    for (const PeSection &s : Info->Sections)
      if (Info->RelocRva >= s.VirtualAddress &&
          (uint64_t)Info->RelocRva + Info->RelocSize <= (uint64_t)s.VirtualAddress + LaidOutBytes(s)) {
        // A directory at 0x3010 in a section at 0x3000 with raw offset 0x600 lies at 0x610 in the
        // file.
        Info->RelocFileOffset = s.RawOffset + (Info->RelocRva - s.VirtualAddress);
        backed = true;
      }
    if (!backed) return Fail(Error, "relocation directory is not backed by section data");
    // A dry run that patches nothing: a bad block is refused before any image memory is written.
    if (!WalkRelocations(File + Info->RelocFileOffset, Info->RelocSize, Info->SizeOfImage, Error,
                         [](uint32_t) {}))
      return false;
  } else if (!(characteristics & kRelocsStripped)) {
    // Nothing to relocate is fine only for an image that says so.
    return Fail(Error, "image has no base relocations");
  }
  return true;
}

// Info must come from a successful ParsePeImage of these same bytes. Memory need not lie at
// LoadAddress; the latter only decides the relocation delta.
bool LayOutPeImage(const uint8_t *File, size_t FileSize, const PeInfo &Info, uint8_t *Memory,
                   uint64_t LoadAddress, std::string *Error) {
  memcpy(Memory, File, Info.SizeOfHeaders);
  for (const PeSection &s : Info.Sections) memcpy(Memory + s.VirtualAddress, File + s.RawOffset, LaidOutBytes(s));
  if (Info.RelocSize == 0) {
    if (LoadAddress != Info.ImageBase) return Fail(Error, "image without relocations cannot move");
    return true;
  }
  // The blocks are read from the file, never from the laid-out image: a
  // relocation may patch the directory itself, and the next block's header
  // must not change under the walk.
  const uint64_t delta = LoadAddress - Info.ImageBase;
  return WalkRelocations(File + Info.RelocFileOffset, Info.RelocSize, Info.SizeOfImage, Error,
                         [&](uint32_t Target) {
                           uint64_t value;
                           // Copied through a local because a target may be unaligned.
                           memcpy(&value, Memory + Target, 8);
                           // Unsigned wraparound makes a move downwards work too: from base
                           // 0x10000000 to 0x400000, the pointer 0x10002008 becomes 0x402008.
                           value += delta;
                           memcpy(Memory + Target, &value, 8);
                         });
}

namespace {
constexpr size_t kPage = 4096;
}  // namespace

// Rounds up: 0x4000 bytes take 4 pages, 0x4001 take 5.
size_t LoadedPeImage::PagesOf(const PeInfo &Info) { return ((size_t)Info.SizeOfImage + kPage - 1) / kPage; }

LoadedPeImage::~LoadedPeImage() {
  if (Base_ == nullptr) return;
  if (!Owned_) {
    // Code pages were left read-only by Place; without this, whoever writes to them next would
    // fault.
    mprotect(Base_, Mapped_, PROT_READ | PROT_WRITE);
    return;
  }
  // Unregistered before the unmapping, so that a leak scan never reads a region that is gone.
  if (__lsan_unregister_root_region) __lsan_unregister_root_region(Base_, Mapped_);
  munmap(Base_, Mapped_);
}

bool LoadedPeImage::Place(const std::vector<uint8_t> &File, const PeInfo &Info, uint8_t *Memory, size_t Size,
                          std::string *Error) {
  // Clears what an earlier user left in the memory; gaps and the tails of sections must read as
  // zero.
  memset(Memory, 0, Size);
  if (!LayOutPeImage(File.data(), File.size(), Info, Memory, reinterpret_cast<uint64_t>(Memory), Error))
    return false;
  // Code becomes read-only and executable; data stays writable, never both.
  for (const PeSection &s : Info.Sections) {
    if (!(s.Characteristics & kSectionExecute)) continue;
    const size_t start = s.VirtualAddress & ~(kPage - 1);
    // Widened to whole pages: a section at 0x1000 with virtual size 0x234 protects 0x1000 up to
    // 0x2000.
    const size_t end = ((uint64_t)s.VirtualAddress + s.VirtualSize + kPage - 1) & ~(kPage - 1);
    // With sections aligned to less than a page, code and data could share one, and protecting the
    // code would make that data read-only.
    if (Info.SectionAlignment < kPage || mprotect(Memory + start, end - start, PROT_READ | PROT_EXEC) != 0) {
      // Earlier code sections may already be read-only, so the whole range is made writable again
      // before the caller gets it back.
      mprotect(Memory, Size, PROT_READ | PROT_WRITE);
      return Fail(Error, "cannot make section at 0x%llx executable", s.VirtualAddress);
    }
  }
  return true;
}

bool LoadedPeImage::Load(const std::vector<uint8_t> &File, std::string *Error) {
  // A second load would overwrite Base_ and lose track of the first image's memory.
  if (Base_ != nullptr) return Fail(Error, "an image is already loaded here");
  PeInfo info;
  if (!ParsePeImage(File.data(), File.size(), &info, Error)) return false;
  const size_t size = PagesOf(info) * kPage;
  void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Fail(Error, "cannot map 0x%llx bytes", size);
  uint8_t *base = static_cast<uint8_t *>(memory);
  if (!Place(File, info, base, size, Error)) {
    // Base_ is not set yet, so the destructor would not release this mapping.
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
  // mprotect works on whole pages, so Place needs an aligned start and room up to the end of the
  // last page.
  if (reinterpret_cast<uintptr_t>(Memory) % kPage != 0 || Size < PagesOf(info) * kPage)
    return Fail(Error, "0x%llx bytes at 0x%llx cannot hold the image", Size, reinterpret_cast<uintptr_t>(Memory));
  if (!Place(File, info, Memory, Size, Error)) return false;
  Info_ = info;
  Base_ = Memory;
  // The caller's full size, not the image's, so the destructor restores access to all of it.
  Mapped_ = Size;
  Owned_ = false;
  return true;
}

bool ReadFileBytes(const std::string &Path, std::vector<uint8_t> *Bytes, std::string *Error, uint64_t MaxSize) {
  Bytes->clear();
  uint64_t size = 0;
  const int fd = OpenRegularFile(Path, MaxSize, &size, Error);
  if (fd < 0) return false;
  // Closes the descriptor on every return from here on.
  struct FdCloser {
    int Fd;
    ~FdCloser() { close(Fd); }
  } closer{fd};
  auto fail = [&](const std::string &Reason) {
    *Error = Path + ": " + Reason;
    return false;
  };
  Bytes->resize(size);
  // A read may return less than asked, so it goes on from done. An empty file skips the loop and
  // succeeds with no bytes.
  for (uint64_t done = 0; done < size;) {
    const ssize_t n = read(fd, Bytes->data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Bytes->clear();
      return fail(strerror(errno));
    }
    // End of file before the expected size; without this exit the loop would never finish.
    if (n == 0) {
      Bytes->clear();
      return fail("became shorter while it was read");
    }
    done += (uint64_t)n;
  }
  return true;
}

}  // namespace quna
