#include "host/common/text.h"

#include <gtest/gtest.h>

namespace quna {
namespace {

TEST(Text, StatusNamesAndGuids) {
  EXPECT_EQ("EFI_SUCCESS", StatusName(EFI_SUCCESS));
  EXPECT_EQ("EFI_UNSUPPORTED", StatusName(EFI_UNSUPPORTED));
  EXPECT_EQ("EFI_HTTP_ERROR", StatusName(EFI_HTTP_ERROR));
  EXPECT_EQ("0x800000000000001D", StatusName(EFIERR(29)));
  EXPECT_FALSE(ParseGuid("D79DF6B0-EF44-43BD-9797-43E93BCF5FAG").has_value());
  EXPECT_FALSE(ParseGuid("D79DF6B0EEF44-43BD-9797-43E93BCF5FA8").has_value());
}

}  // namespace
}  // namespace quna
