/*
 * Checks the PE loader on a small hand-made image: that it loads, relocates and runs, and that
 * damaged copies are refused with the expected words. The tests start from MinimalImage(), and the
 * parameterized ones change a few of its bytes by table, so a new case is a new row. ParsePeImage
 * fills the PeInfo that LayOutPeImage needs, while LoadedPeImage takes the file's bytes alone and
 * its code is called on the host. In the file .text lies at 0x200, .data at 0x400 and .reloc from
 * 0x600 to the end at 0x800.
 */
#include "host/loader/pe_image.h"
#include "host/loader/damaged_images.h"
#include "host/loader/test_image.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace quna {
namespace {

using namespace test_image;

TEST(PeImage, LoadsRelocatesAndRunsTheEntryPoint) {
  LoadedPeImage image;
  std::string error;
  ASSERT_TRUE(image.Load(MinimalImage(), &error)) << error;
  EXPECT_EQ(image.Info().sections.size(), 3u);
  using Entry = uint64_t(__attribute__((ms_abi)) *)();
  // The entry returns the pointer stored at the start of .data. It was linked as 0x140002008,
  // ImageBase + 0x2008, so an image moved to Base() must return Base() + 0x2008. EFI code follows
  // the Microsoft calling convention, hence ms_abi.
  const uint64_t pointer = reinterpret_cast<Entry>(image.EntryPoint())();
  EXPECT_EQ(pointer, reinterpret_cast<uint64_t>(image.Base()) + 0x2008);
}

// Replaces the relocation directory with two blocks, the first of which
// patches the header of the second: block 1 (page 0x3000) has one DIR64 entry
// at 0x300C, where block 2 begins; block 2 (page 0x2000) relocates the
// pointer in .data.
void TwoBlocksTheFirstPatchingTheSecond(std::vector<uint8_t> &b) {
  Put32(b, kOpt + 112 + 8 * 5 + 4, 24);
  // .reloc's virtual size grows with the directory, from 12 to 24 bytes, because the parser
  // refuses a directory that section data does not back.
  Put32(b, kSections + 40 * 2 + 8, 24);
  Put32(b, 0x600, 0x3000);
  Put32(b, 0x604, 12);
  // The top four bits are the type, 10 for DIR64, and the low twelve the offset in the page. Block
  // 1 takes 8 bytes of header and two 2-byte entries, so this patches the eight bytes at 0x3000 +
  // 12, block 2's page and size.
  Put16(b, 0x608, 0xA00C);
  Put16(b, 0x60A, 0);
  Put32(b, 0x60C, 0x2000);
  Put32(b, 0x610, 12);
  Put16(b, 0x614, 0xA000);
  Put16(b, 0x616, 0);
}

// One row of the layout table. A null change leaves the image as it is. load_address only enters
// the relocation arithmetic: nothing is mapped or run there.
struct Layout {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> change;
  uint64_t load_address;
  std::vector<std::pair<uint32_t, uint64_t>> expected;  // image offset, 64-bit value there
};

class PeImageLaysOut : public ::testing::TestWithParam<Layout> {};

TEST_P(PeImageLaysOut, AndRelocates) {
  std::vector<uint8_t> file = MinimalImage();
  if (GetParam().change) GetParam().change(file);
  PeInfo info;
  std::string error;
  ASSERT_TRUE(ParsePeImage(file.data(), file.size(), &info, &error)) << error;
  // The zeroes matter to LastEightBytesOfTheImage: no section data reaches 0x3FF8, so the
  // relocation there turns 0 into the move, 0x1000.
  std::vector<uint8_t> memory(info.SizeOfImage, 0);
  ASSERT_TRUE(LayOutPeImage(file.data(), file.size(), info, memory.data(), GetParam().load_address, &error)) << error;
  for (const auto &[offset, value] : GetParam().expected) {
    uint64_t got;
    memcpy(&got, &memory[offset], 8);
    EXPECT_EQ(got, value) << "at 0x" << std::hex << offset;
  }
}

// A relocated value is the linked one plus load_address minus kImageBase: for Moved, 0x140002008 +
// 0x7F0000000000 - 0x140000000 = 0x7F0000002008. In LastEightBytesOfTheImage the patched bytes end
// exactly at the image size, 0x4000, and the pointer in .data, which no entry names any more,
// keeps its linked value.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeImageLaysOut,
    ::testing::Values(Layout{"AtTheLinkedBase", nullptr, kImageBase, {{0x2000, 0x140002008}}},
                      Layout{"Moved", nullptr, 0x7F0000000000, {{0x2000, 0x7F0000002008}}},
                      // A virtual size of 0 means the raw size.
                      Layout{"DataWithoutVirtualSize",
                             [](auto &b) { Put32(b, kSections + 40 * 1 + 8, 0); },
                             kImageBase + 0x1000,
                             {{0x2000, 0x140003008}}},
                      Layout{"LastEightBytesOfTheImage",
                             [](auto &b) { Put32(b, 0x600, 0x3FF8); },
                             kImageBase + 0x1000,
                             {{0x2000, 0x140002008}, {0x3FF8, 0x1000}}},
                      // A block of only its header, ending the directory.
                      Layout{"HeaderOnlyBlock",
                             [](auto &b) {
                               // 20 bytes are the 12 of the first block and 8 for a header without
                               // entries. .reloc must grow to match.
                               Put32(b, kOpt + 112 + 8 * 5 + 4, 20);
                               Put32(b, kSections + 40 * 2 + 8, 20);
                               Put32(b, 0x60C, 0x1000);
                               Put32(b, 0x610, 8);
                             },
                             kImageBase + 0x1000,
                             {{0x2000, 0x140003008}}},
                      // The patched header of block 2 would name page 0x3000, and block 1's
                      // header would be patched in place of the pointer.
                      Layout{"PatchedBlockHeaderStillNamesItsPage",
                             TwoBlocksTheFirstPatchingTheSecond,
                             kImageBase + 0x1000,
                             {{0x2000, 0x140003008}, {0x3000, 0x0000000C00003000}, {0x300C, 0x0000000C00003000}}},
                      // Here the patched header would name a page past the image.
                      Layout{"PatchedBlockHeaderNamesNoPagePastTheImage",
                             TwoBlocksTheFirstPatchingTheSecond,
                             kImageBase + 0x10000000,
                             {{0x2000, 0x150002008}, {0x3000, 0x0000000C00003000}, {0x300C, 0x0000000C10002000}}}),
    [](const auto &info) { return std::string(info.param.name); });

// One row of the refusal table. Unlike Layout::change, damage must be set, as it is called
// unchecked; message is only a part of the expected error.
struct Malformed {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *message;
};

class PeImageRefuses : public ::testing::TestWithParam<Malformed> {};

TEST_P(PeImageRefuses, WithAClearMessage) {
  std::vector<uint8_t> file = MinimalImage();
  GetParam().damage(file);
  PeInfo info;
  std::string error;
  EXPECT_FALSE(ParsePeImage(file.data(), file.size(), &info, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << "got: " << error;
}

// The arithmetic of some rows: in SectionsOverlap .text ends at 0x1000 + 0x1800 = 0x2800, past
// .data's start at 0x2000; in SectionPastImage .data ends at 0x5000, past 0x4000; in RawPastFile
// the data ends at 0x7FF + 0x200 = 0x9FF, past 0x800. RelocTargetPastImage patches eight bytes
// from 0x3FF9, one byte too far. RelocDirectoryEndsInSevenBytes leaves 19 - 12 = 7 bytes, one
// short of a block header; .reloc grows too, or the directory would lack section data, a different
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeImageRefuses,
    ::testing::Values(
        Malformed{"Empty", [](auto &b) { b.clear(); }, "no MZ header"},
        Malformed{"TruncatedInDosHeader", [](auto &b) { b.resize(40); }, "no MZ header"},
        Malformed{"TruncatedInPeHeader", [](auto &b) { b.resize(kPe + 10); }, "outside the file"},
        Malformed{"TruncatedInHeaders", [](auto &b) { b.resize(kSections + 50); }, "passes the image or the file"},
        Malformed{"TruncatedInSectionData", [](auto &b) { b.resize(0x500); }, "raw data passes the end"},
        Malformed{"NoMz", [](auto &b) { b[0] = 'X'; }, "no MZ header"},
        Malformed{"PeOffsetPastEnd", [](auto &b) { Put32(b, 0x3C, 0xFFFFFFF0); }, "outside the file"},
        Malformed{"NoPeSignature", [](auto &b) { b[kPe] = 'Q'; }, "no PE signature"},
        Malformed{"Machine386", [](auto &b) { Put16(b, kPe + 4, 0x14C); }, "not x86-64"},
        Malformed{"Pe32Magic", [](auto &b) { Put16(b, kOpt, 0x10B); }, "not PE32+"},
        Malformed{"WindowsSubsystem", [](auto &b) { Put16(b, kOpt + 68, 2); }, "not an EFI subsystem"},
        Malformed{"OddAlignment", [](auto &b) { Put32(b, kOpt + 32, 0x1800); }, "bad alignment"},
        Malformed{"HugeImage", [](auto &b) { Put32(b, kOpt + 56, 0x7FFFFFFF); }, "out of range"},
        Malformed{"SectionsOverlap", [](auto &b) { Put32(b, kSections + 8, 0x1800); }, "overlaps"},
        Malformed{"SectionPastImage", [](auto &b) { Put32(b, kSections + 40 * 1 + 8, 0x3000); }, "passes the image size"},
        Malformed{"RawPastFile", [](auto &b) { Put32(b, kSections + 40 * 1 + 20, 0x7FF); }, "raw data passes the end"},
        Malformed{"WritableCode", [](auto &b) { Put32(b, kSections + 36, PE_SECTION_EXECUTE | PE_SECTION_WRITE); }, "writable and executable"},
        Malformed{"EntryInData", [](auto &b) { Put32(b, kOpt + 16, 0x2000); }, "not inside an executable section"},
        Malformed{"EntryPastImage", [](auto &b) { Put32(b, kOpt + 16, 0xFFFFFFF0); }, "not inside an executable section"},
        Malformed{"RelocDirectoryPastImage", [](auto &b) { Put32(b, kOpt + 112 + 44, 0x10000); }, "relocation directory passes"},
        // Laid out, the directory would end in zeros: a block of size 0.
        Malformed{"RelocSectionShorterThanDirectory", [](auto &b) { Put32(b, kSections + 40 * 2 + 8, 11); }, "not backed by section data"},
        Malformed{"RelocBlockTooSmall", [](auto &b) { Put32(b, 0x604, 4); }, "has size"},
        Malformed{"RelocBlockTooLarge", [](auto &b) { Put32(b, 0x604, 0x100); }, "has size"},
        Malformed{"RelocTypeHighLow", [](auto &b) { Put16(b, 0x608, 0x3000); }, "type 3 is not supported"},
        Malformed{"RelocTargetPastImage", [](auto &b) { Put32(b, 0x600, 0x3FF8); Put16(b, 0x608, 0xA001); }, "target"},
        Malformed{"RelocDirectoryEndsInSevenBytes",
                  [](auto &b) { Put32(b, kOpt + 112 + 8 * 5 + 4, 19); Put32(b, kSections + 40 * 2 + 8, 19); },
                  "truncated"},
        Malformed{"NoRelocations", [](auto &b) { Put32(b, kOpt + 112 + 44, 0); }, "no base relocations"}),
    [](const auto &info) { return std::string(info.param.name); });

// The damages every loader of the tree refuses, on the loader's own image.
TEST(PeImage, RefusesEveryDamageOfTheSharedTable) {
  const std::vector<uint8_t> good = MinimalImage();
  PeInfo info;
  std::string error;
  ASSERT_TRUE(ParsePeImage(good.data(), good.size(), &info, &error)) << error;
  for (const ImageDamage &d : ImageDamages()) {
    // A fresh copy for each damage, so that they do not add up. info describes the undamaged
    // image, which is why that one must parse first.
    std::vector<uint8_t> file = good;
    d.apply(file, info);
    PeInfo parsed;
    EXPECT_FALSE(ParsePeImage(file.data(), file.size(), &parsed, &error)) << d.name;
    EXPECT_NE(std::string::npos, error.find(d.refusal)) << d.name << ": " << error;
  }
}

TEST(PeImage, LoadsIntoTheCallersPagesAndLeavesThemWritable) {
  const std::vector<uint8_t> file = MinimalImage();  // 0x4000 bytes of image: 4 pages
  const size_t pages = 4, page = 4096;
  // One page more than the image needs: the refused case at memory + 16 claims four pages too, and
  // the spare page keeps its range mapped, so that only its alignment is wrong.
  void *mapped = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, mapped);
  uint8_t *memory = static_cast<uint8_t *>(mapped);
  memset(memory, 0xAF, pages * page);  // as pages a module had before
  {
    LoadedPeImage image;
    std::string error;
    ASSERT_TRUE(image.LoadInto(file, memory, pages * page, &error)) << error;
    EXPECT_EQ(memory, image.Base());
    // 0x2010 is the first byte past .data's virtual size of 16; it would still be 0xAF if LoadInto
    // left old contents in place.
    EXPECT_EQ(0, memory[0x2010]) << "what the file does not fill is zero";
    using Entry = uint64_t(__attribute__((ms_abi)) *)();
    EXPECT_EQ(reinterpret_cast<uint64_t>(memory) + 0x2008, reinterpret_cast<Entry>(image.EntryPoint())());
  }
  // The inner scope has ended, so the destructor has run; a page still read-only would crash the
  // test here. The new fill also shows whether a refused load below wrote code.
  memset(memory, 0x5A, pages * page);  // the code pages too, once the image is gone
  struct Case {
    const char *name;
    uint8_t *memory;
    size_t size;
  } refused[] = {{"a byte short", memory, pages * page - 1}, {"not page-aligned", memory + 16, pages * page}};
  for (const Case &c : refused) {
    LoadedPeImage image;
    std::string error;
    EXPECT_FALSE(image.LoadInto(file, c.memory, c.size, &error)) << c.name;
    EXPECT_NE(std::string::npos, error.find("cannot hold the image")) << c.name << ": " << error;
    EXPECT_EQ(0x5A, memory[0x1000]) << c.name << ": nothing laid out";
  }
  munmap(mapped, (pages + 1) * page);
}

TEST(PeImage, EverySingleByteTruncationIsRefusedOrLoadsWholly) {
  // Cutting the file anywhere must never crash the parser or let it read
  // past the end. The last section's raw data ends where the file ends, so
  // every cut leaves some section short and is refused; only the whole file
  // is accepted.
  const std::vector<uint8_t> full = MinimalImage();
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    // A vector of exactly cut bytes, not the full buffer with a smaller size, so that a read past
    // the cut leaves the vector, where a memory checker can notice it.
    std::vector<uint8_t> file(full.begin(), full.begin() + cut);
    PeInfo info;
    std::string error;
    EXPECT_EQ(cut == full.size(), ParsePeImage(file.data(), file.size(), &info, &error))
        << "a cut at " << cut << " of " << full.size() << ": " << error;
  }
}

}  // namespace
}  // namespace quna
