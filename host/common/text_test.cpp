#include "host/common/text.h"

#include <gtest/gtest.h>

namespace quna {
namespace {

TEST(Text, StatusNamesAndGuids) {
  EXPECT_EQ("EFI_SUCCESS", StatusName(EFI_SUCCESS));
  EXPECT_EQ("EFI_UNSUPPORTED", StatusName(EFI_UNSUPPORTED));
  EXPECT_EQ("EFI_HTTP_ERROR", StatusName(EFI_HTTP_ERROR));
  EXPECT_EQ("0x800000000000001D", StatusName(EFIERR(29)));
  // Past the last name of each table: the number.
  EXPECT_EQ("0x8000000000000024", StatusName(EFIERR(36)));
  EXPECT_EQ("EFI_WARN_RESET_REQUIRED", StatusName(EFI_WARN_RESET_REQUIRED));
  EXPECT_EQ("0x0000000000000008", StatusName(8));
  EXPECT_FALSE(ParseGuid("D79DF6B0-EF44-43BD-9797-43E93BCF5FAG").has_value());
  EXPECT_FALSE(ParseGuid("D79DF6B0EEF44-43BD-9797-43E93BCF5FA8").has_value());
}

// The GUIDs as the UEFI and PI specifications print them.
TEST(Text, KnownGuidsAreNamed) {
  struct Case {
    const char *guid, *name;
  } cases[] = {
      {"6D582DBC-DB85-4514-8FCC-5ADF6227B147", "EFI_PEI_S3_RESUME2_PPI"},
      {"9E23D768-D2F3-4366-9FC3-3A7ABA864374", "EFI_VLAN_CONFIG_PROTOCOL"},
      {"330D4706-F2A0-4E4F-A369-B66FA8D54385", "EFI_HII_CONFIG_ACCESS_PROTOCOL"},
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "EFI_GLOBAL_VARIABLE"},
      // The resume's own names, as its registry form gives them.
      {"88C9D306-0900-4EB5-8260-3E2DBEDA1F89", "ScriptDoneSignal"},
      // What VlanSetup installs on a controller it manages, as `handles` shows it.
      {"E4F61863-FE2C-4B56-A8F4-08519BC439DF", "VlanContext"},
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8D", ""},
  };
  for (const Case &c : cases) {
    const std::optional<EFI_GUID> guid = ParseGuid(c.guid);
    ASSERT_TRUE(guid.has_value()) << c.guid;
    EXPECT_EQ(GuidName(*guid), c.name) << c.guid;
    EXPECT_EQ(GuidWithName(*guid), c.name[0] ? std::string(c.name) + " (" + c.guid + ")" : c.guid);
  }
}

TEST(Text, Utf8BecomesUcs2) {
  struct Case {
    const char *utf8;
    std::u16string ucs2;
  } cases[] = {
      {"Net", u"Net"},
      {"R\xC3\xA9seau", u"R\u00E9seau"},                        // two bytes
      {"\xE7\xBD\x91\xE5\x8D\xA1", u"\u7F51\u5361"},            // three bytes
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80", u"\u0080\u07FF\u0800"},  // the ends of the two- and three-byte forms
      {"\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},            // either side of the surrogates
      {"\xF0\x9F\x98\x80!", u"\uFFFD!"},                        // beyond the basic plane
      {"a\xC3", u"a\uFFFD"},                                    // cut short
      {"\xC3(", u"\uFFFD("},                                    // no continuation
      {"\xC1\xBF|\xE0\x9F\xBF", u"\uFFFD|\uFFFD"},              // overlong: the last ones of each form
      {"\xED\xA0\x80x\xED\xBF\xBF", u"\uFFFDx\uFFFD"},          // the first and last surrogates
      {"\x80z", u"\uFFFDz"},                                    // a stray continuation
  };
  for (const Case &c : cases) EXPECT_EQ(Ucs2FromUtf8(c.utf8), c.ucs2) << c.utf8;
}

}  // namespace
}  // namespace quna
