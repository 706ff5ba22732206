#include "harness/in_place.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/loader/damaged_images.h"
#include "host/loader/test_image.h"

namespace quna {
namespace {

using namespace test_image;

constexpr uint32_t kSlot = 0x8000;

// A slot as the ROM has one: the file read to its start, the rest whatever
// was there before.
struct Slot {
  alignas(4096) uint8_t Bytes[kSlot];
  std::string Error;
  PE_IMAGE_INFO Info;
  UINT32 Fixups = 0;

  bool Place(const std::vector<uint8_t> &File, uint32_t SlotSize = kSlot) {
    memset(Bytes, 0xAF, sizeof Bytes);
    memcpy(Bytes, File.data(), File.size());
    char text[PE_ERROR_TEXT_SIZE] = {};
    const bool ok = PlaceImageInPlace(Bytes, (UINT32)File.size(), SlotSize, &Info, &Fixups, text, sizeof text);
    Error = text;
    return ok;
  }
  uint64_t At(size_t Offset) const {
    uint64_t v;
    memcpy(&v, &Bytes[Offset], 8);
    return v;
  }
};

TEST(PlaceImageInPlace, RelocatesForTheSlotAndZeroesPastTheFile) {
  Slot slot;
  const std::vector<uint8_t> file = MinimalImage(true);
  ASSERT_TRUE(slot.Place(file)) << slot.Error;
  EXPECT_EQ(reinterpret_cast<uint64_t>(slot.Bytes) + 0x2008, slot.At(0x2000));
  EXPECT_EQ(1u, slot.Fixups);
  EXPECT_EQ(0x1000u, slot.Info.EntryPoint);
  for (size_t i = file.size(); i < 0x4000; ++i) ASSERT_EQ(0, slot.Bytes[i]) << "at 0x" << std::hex << i;
  EXPECT_EQ(0xAF, slot.Bytes[0x4000]) << "past the image";
}

TEST(PlaceImageInPlace, RefusesEveryDamageOfTheSharedTable) {
  const std::vector<uint8_t> good = MinimalImage(true);
  PeInfo info;
  std::string error;
  ASSERT_TRUE(ParsePeImage(good.data(), good.size(), &info, &error)) << error;
  Slot slot;
  for (const ImageDamage &d : ImageDamages()) {
    std::vector<uint8_t> file = good;
    d.apply(file, info);
    EXPECT_FALSE(slot.Place(file)) << d.name;
    EXPECT_NE(std::string::npos, slot.Error.find(d.refusal)) << d.name << ": " << slot.Error;
  }
}

// What only an image run in place can get wrong.
TEST(PlaceImageInPlace, RefusesWhatCannotRunWhereItLies) {
  struct Case {
    const char *Name;
    void (*Damage)(std::vector<uint8_t> &);
    uint32_t SlotSize;
    const char *Refusal;
  } cases[] = {
      {"the slot is the image", [](std::vector<uint8_t> &) {}, 0x4000, nullptr},
      {"one byte more than its slot", [](std::vector<uint8_t> &) {}, 0x3FFF, "needs more than its slot"},
      {"a section away from its address", [](std::vector<uint8_t> &b) { Put32(b, kSections + 40 * 1 + 20, 0x2200); },
       kSlot, "section 1 is at file offset 0x2200 but runs at 0x2000: not built to run in place"},
      // The walk reads the directory from the image it patches: a target in
      // the directory would change the blocks under it.
      {"a target in the directory's last bytes",
       [](std::vector<uint8_t> &b) {
         Put32(b, 0x3000, 0x3000);
         Put16(b, 0x3008, 0xA004);
       },
       kSlot, "lies in the relocation directory"},
      {"a target ending where the directory starts",
       [](std::vector<uint8_t> &b) {
         Put32(b, 0x3000, 0x2FF0);
         Put16(b, 0x3008, 0xA008);
       },
       kSlot, nullptr},
      {"a target one byte into the directory",
       [](std::vector<uint8_t> &b) {
         Put32(b, 0x3000, 0x2FF0);
         Put16(b, 0x3008, 0xA009);
       },
       kSlot, "lies in the relocation directory"},
      {"a target just past the directory",
       [](std::vector<uint8_t> &b) {
         Put32(b, 0x3000, 0x3000);
         Put16(b, 0x3008, 0xA00C);
       },
       kSlot, nullptr},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> file = MinimalImage(true);
    c.Damage(file);
    Slot slot;
    EXPECT_EQ(c.Refusal == nullptr, slot.Place(file, c.SlotSize)) << c.Name << ": " << slot.Error;
    if (c.Refusal != nullptr) {
      EXPECT_NE(std::string::npos, slot.Error.find(c.Refusal)) << c.Name << ": " << slot.Error;
    }
  }
}

// A wake's images: the pages a run changed are put back from the kept copy,
// and only those, whatever page or byte of it changed; a kept page that has
// lost its sum is never written back.
TEST(RestoreChangedPages, WritesBackExactlyThePagesThatDiffer) {
  constexpr uint32_t kSize = 3 * 0x1000 + 13;  // a last page that is not whole: a word and 5 bytes
  struct Case {
    const char *Name;
    std::vector<uint32_t> Changed;
    uint32_t Pages;
  } cases[] = {
      {"nothing changed", {}, 0},
      {"the first byte", {0}, 1},
      {"the last byte of the first page", {0xFFF}, 1},
      {"the first byte of the second page", {0x1000}, 1},
      {"both ends of one page", {0x2000, 0x2FFF}, 1},
      {"the last byte of the short page", {kSize - 1}, 1},
      {"every page", {0, 0x1800, 0x2001, 0x3000}, 4},
  };
  std::vector<uint8_t> kept(kSize);
  for (uint32_t i = 0; i < kSize; ++i) kept[i] = (uint8_t)(i * 7 + 3);
  UINT32 sums[4];
  KeptPageSums(kept.data(), kSize, sums);
  for (const Case &c : cases) {
    std::vector<uint8_t> image = kept;
    image.push_back(0xAF);  // past the image: not the kept copy's
    for (uint32_t at : c.Changed) image[at] ^= 0x5A;
    EXPECT_EQ((INT32)c.Pages, RestoreChangedPages(image.data(), kept.data(), kSize, sums)) << c.Name;
    EXPECT_EQ(0, memcmp(image.data(), kept.data(), kSize)) << c.Name;
    EXPECT_EQ(0xAF, image[kSize]) << c.Name;
  }
  // A byte of the kept copy changed, in a page the run changed too or in
  // one it left: either way that page differs from the image, and its sum
  // no longer holds. The short last page included.
  for (uint32_t at : {0x1000u, 0x1FFFu, kSize - 1}) {
    std::vector<uint8_t> damaged = kept, image = kept;
    damaged[at] ^= 0x01;
    EXPECT_EQ(-1, RestoreChangedPages(image.data(), damaged.data(), kSize, sums)) << "kept byte " << at;
    image[at] ^= 0x10;
    EXPECT_EQ(-1, RestoreChangedPages(image.data(), damaged.data(), kSize, sums)) << "both at " << at;
  }
}

// Each page's sum is of that page alone, up to the short last one.
TEST(KeptPageSums, ASumPerPage) {
  constexpr uint32_t kSize = 2 * 0x1000 + 3;
  std::vector<uint8_t> kept(kSize + 1);
  for (uint32_t i = 0; i < kSize; ++i) kept[i] = (uint8_t)(i * 13 + 1);
  UINT32 sums[4] = {0, 0, 0, 0xDEAD};
  KeptPageSums(kept.data(), kSize, sums);
  EXPECT_EQ(KeptImageSum(kept.data(), 0x1000), sums[0]);
  EXPECT_EQ(KeptImageSum(kept.data() + 0x1000, 0x1000), sums[1]);
  EXPECT_EQ(KeptImageSum(kept.data() + 0x2000, 3), sums[2]);
  EXPECT_EQ(0xDEADu, sums[3]) << "a cell past the last page";
}

// The sum a kept copy is trusted by sees a change in any byte of it, up to
// the last one of a length that is no whole number of words, and none past it.
TEST(KeptImageSum, ChangesWithEveryByteOfItsRangeAlone) {
  std::vector<uint8_t> bytes(4 * 3 + 3 + 1, 0);
  const uint32_t size = (uint32_t)bytes.size() - 1;
  const UINT32 zeros = KeptImageSum(bytes.data(), size);
  EXPECT_NE(0u, zeros) << "zeroed memory";
  EXPECT_NE(zeros, KeptImageSum(bytes.data(), size - 1)) << "one byte shorter";
  for (uint32_t i = 0; i < size; ++i) {
    bytes[i] = 1;
    EXPECT_NE(zeros, KeptImageSum(bytes.data(), size)) << "byte " << i;
    bytes[i] = 0;
  }
  bytes[size] = 1;
  EXPECT_EQ(zeros, KeptImageSum(bytes.data(), size)) << "past the end";
}

}  // namespace
}  // namespace quna
