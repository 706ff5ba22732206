// The string-package codec on its own: the id limit, every block cut short,
// duplicates, and the SKIP blocks that encoding picks for each run of ids
// without text.
#include "host/dxe/string_package.h"

#include <gtest/gtest.h>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;
using quna::DecodeStrings;
using quna::EncodeStrings;

namespace {

std::optional<quna::StringPackage> Decoded(const Bytes &package) {
  quna::StringPackage out;
  if (!DecodeStrings(package, &out)) return std::nullopt;
  return out;
}

// A package covers ids 1 to 0xFFFF: a skip or a text that takes it one id
// further is refused.
TEST(StringPackage, IdsEndAt0xFFFF) {
  const struct {
    const char *name;
    std::vector<Bytes> blocks;
    size_t ids;  // 0: refused
  } cases[] = {
      {"skips up to the last id", {Skip2(0xFFFF), End()}, 0xFFFF},
      {"skips past the last id", {Skip2(0xFFFF), Skip1(1), End()}, 0},
      {"text at the last id", {Skip2(0xFFFE), Ucs2(u"z"), End()}, 0xFFFF},
      {"text past the last id", {Skip2(0xFFFF), Ucs2(u"z"), End()}, 0},
      {"duplicate past the last id", {Ucs2(u"a"), Skip2(0xFFFE), Dup(1), End()}, 0},
  };
  for (const auto &c : cases) {
    auto got = Decoded(StringPackage("en", c.blocks));
    EXPECT_EQ(c.ids != 0, got.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(c.ids, got->strings.size()) << c.name;
    }
  }
}

// Each block, and the whole package, cut before its last byte is refused;
// whole, it is read.
TEST(StringPackage, BlocksCutShortAreRefused) {
  Bytes ext1 = {EFI_HII_SIBT_EXT1, 0x01, 4, 0xEE};
  Bytes ext2 = {EFI_HII_SIBT_EXT2, 0x01, 5, 0, 0xEE};
  Bytes ext4 = {EFI_HII_SIBT_EXT4, 0x01, 7, 0, 0, 0, 0xEE};
  Bytes run = {EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'a', 0, 0, 0, 'b', 0, 0, 0};
  const std::pair<const char *, Bytes> blocks[] = {
      {"UCS-2", Ucs2(u"ab")}, {"UCS-2 run", run}, {"SKIP1", Skip1(3)}, {"SKIP2", Skip2(300)},
      {"DUPLICATE", Dup(1)},  {"EXT1", ext1},     {"EXT2", ext2},      {"EXT4", ext4},
  };
  for (const auto &[name, block] : blocks) {
    const Bytes whole = StringPackage("en", {Ucs2(u"first"), block, End()});
    EXPECT_TRUE(Decoded(whole).has_value()) << name;
    // The package's bytes end inside the block (the length field says so too).
    for (size_t cut = 1; cut < block.size() + 1; ++cut) {
      Bytes shortened(whole.begin(), whole.end() - 1 - cut);
      shortened[0] = (UINT8)shortened.size();
      shortened[1] = (UINT8)(shortened.size() >> 8);
      EXPECT_FALSE(Decoded(shortened).has_value()) << name << " cut by " << cut;
    }
  }
  // An extended block whose length ends inside its own header: read as a
  // length, its last byte (0) would be taken for the END block.
  const Bytes inside_header[] = {{EFI_HII_SIBT_EXT2, 0x01, 3, 0}, {EFI_HII_SIBT_EXT4, 0x01, 5, 0, 0, 0}};
  for (const Bytes &block : inside_header)
    EXPECT_FALSE(Decoded(StringPackage("en", {block, End()})).has_value()) << (int)block[0];
}

TEST(StringPackage, DuplicatesTakeTheTextOfAnEarlierId) {
  auto got = Decoded(StringPackage("en", {Ucs2(u"a"), Dup(1), Dup(2), Skip1(1), End()}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(4u, got->strings.size());
  EXPECT_EQ(u"a", *got->strings[1]);
  EXPECT_EQ(u"a", *got->strings[2]);
  EXPECT_FALSE(got->strings[3].has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Ucs2(u"a"), Dup(0), End()})).has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Dup(1), End()})).has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Ucs2(u"a"), Dup(2), End()})).has_value());
}

// Encoding writes each run of ids without text as SKIP1 blocks up to 255 ids
// and SKIP2 blocks above, and decodes back to the same ids.
TEST(StringPackage, EncodingPicksTheSkipBlockForEachRun) {
  for (size_t run : {1u, 254u, 255u, 256u, 0xFFFDu}) {
    quna::StringPackage in = *Decoded(StringPackage("en", {End()}));
    in.strings.resize(run + 2);
    in.strings.front() = u"a";
    in.strings.back() = u"b";
    const Bytes out = EncodeStrings(in);
    const Bytes skip = run <= 255 ? Skip1((UINT8)run) : Skip2((UINT16)run);
    EXPECT_EQ(StringPackage("en", {Ucs2(u"a"), skip, Ucs2(u"b"), End()}), out) << run;
    auto back = Decoded(out);
    ASSERT_TRUE(back.has_value()) << run;
    EXPECT_EQ(in.strings, back->strings) << run;
  }
  EXPECT_EQ(StringPackage("en-US", {End()}), quna::NewStringPackage("en-US"));
}

}  // namespace
