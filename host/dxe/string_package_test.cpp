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
  quna::StringPackage Out;
  if (!DecodeStrings(package, &Out)) return std::nullopt;
  return Out;
}

// A package covers ids 1 to 0xFFFF: a skip or a text that takes it one id
// further is refused.
TEST(StringPackage, IdsEndAt0xFFFF) {
  const struct {
    const char *Name;
    std::vector<Bytes> Blocks;
    size_t Ids;  // 0: refused
  } Cases[] = {
      {"skips up to the last id", {Skip2(0xFFFF), End()}, 0xFFFF},
      {"skips past the last id", {Skip2(0xFFFF), Skip1(1), End()}, 0},
      {"text at the last id", {Skip2(0xFFFE), Ucs2(u"z"), End()}, 0xFFFF},
      {"text past the last id", {Skip2(0xFFFF), Ucs2(u"z"), End()}, 0},
      {"duplicate past the last id", {Ucs2(u"a"), Skip2(0xFFFE), Dup(1), End()}, 0},
  };
  for (const auto &c : Cases) {
    auto Got = Decoded(StringPackage("en", c.Blocks));
    EXPECT_EQ(c.Ids != 0, Got.has_value()) << c.Name;
    if (Got) {
      EXPECT_EQ(c.Ids, Got->Strings.size()) << c.Name;
    }
  }
}

// Each block, and the whole package, cut before its last byte is refused;
// whole, it is read.
TEST(StringPackage, BlocksCutShortAreRefused) {
  Bytes Ext1 = {EFI_HII_SIBT_EXT1, 0x01, 4, 0xEE};
  Bytes Ext2 = {EFI_HII_SIBT_EXT2, 0x01, 5, 0, 0xEE};
  Bytes Ext4 = {EFI_HII_SIBT_EXT4, 0x01, 7, 0, 0, 0, 0xEE};
  Bytes Run = {EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'a', 0, 0, 0, 'b', 0, 0, 0};
  const std::pair<const char *, Bytes> Blocks[] = {
      {"UCS-2", Ucs2(u"ab")}, {"UCS-2 run", Run}, {"SKIP1", Skip1(3)}, {"SKIP2", Skip2(300)},
      {"DUPLICATE", Dup(1)},  {"EXT1", Ext1},     {"EXT2", Ext2},      {"EXT4", Ext4},
  };
  for (const auto &[Name, Block] : Blocks) {
    const Bytes Whole = StringPackage("en", {Ucs2(u"first"), Block, End()});
    EXPECT_TRUE(Decoded(Whole).has_value()) << Name;
    // The package's bytes end inside the block (the length field says so too).
    for (size_t Cut = 1; Cut < Block.size() + 1; ++Cut) {
      Bytes Short(Whole.begin(), Whole.end() - 1 - Cut);
      Short[0] = (UINT8)Short.size();
      Short[1] = (UINT8)(Short.size() >> 8);
      EXPECT_FALSE(Decoded(Short).has_value()) << Name << " cut by " << Cut;
    }
  }
  // An extended block whose length ends inside its own header: read as a
  // length, its last byte (0) would be taken for the END block.
  const Bytes InsideHeader[] = {{EFI_HII_SIBT_EXT2, 0x01, 3, 0}, {EFI_HII_SIBT_EXT4, 0x01, 5, 0, 0, 0}};
  for (const Bytes &Block : InsideHeader)
    EXPECT_FALSE(Decoded(StringPackage("en", {Block, End()})).has_value()) << (int)Block[0];
}

TEST(StringPackage, DuplicatesTakeTheTextOfAnEarlierId) {
  auto Got = Decoded(StringPackage("en", {Ucs2(u"a"), Dup(1), Dup(2), Skip1(1), End()}));
  ASSERT_TRUE(Got.has_value());
  ASSERT_EQ(4u, Got->Strings.size());
  EXPECT_EQ(u"a", *Got->Strings[1]);
  EXPECT_EQ(u"a", *Got->Strings[2]);
  EXPECT_FALSE(Got->Strings[3].has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Ucs2(u"a"), Dup(0), End()})).has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Dup(1), End()})).has_value());
  EXPECT_FALSE(Decoded(StringPackage("en", {Ucs2(u"a"), Dup(2), End()})).has_value());
}

// Encoding writes each run of ids without text as SKIP1 blocks up to 255 ids
// and SKIP2 blocks above, and decodes back to the same ids.
TEST(StringPackage, EncodingPicksTheSkipBlockForEachRun) {
  for (size_t Run : {1u, 254u, 255u, 256u, 0xFFFDu}) {
    quna::StringPackage In = *Decoded(StringPackage("en", {End()}));
    In.Strings.resize(Run + 2);
    In.Strings.front() = u"a";
    In.Strings.back() = u"b";
    const Bytes Out = EncodeStrings(In);
    const Bytes Skip = Run <= 255 ? Skip1((UINT8)Run) : Skip2((UINT16)Run);
    EXPECT_EQ(StringPackage("en", {Ucs2(u"a"), Skip, Ucs2(u"b"), End()}), Out) << Run;
    auto Back = Decoded(Out);
    ASSERT_TRUE(Back.has_value()) << Run;
    EXPECT_EQ(In.Strings, Back->Strings) << Run;
  }
  EXPECT_EQ(StringPackage("en-US", {End()}), quna::NewStringPackage("en-US"));
}

}  // namespace
