// The HII string protocol over the decoded string packages: GetString through
// every block type, NewString and SetString across languages, edits exported
// again and kept through an update, GetLanguages.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;

namespace {

struct HiiStrings : Hii {
  EFI_HII_HANDLE h = nullptr;
  void SetUp() override {
    // en: 1 "One", 2-3 skipped, 4 "Four", 5 a duplicate of 1, 6-261 skipped, 262 "Big".
    // fr: 1 "Un", 2 skipped, 3 "Trois".
    h = Register(
        List({StringPackage("en-US", {Ucs2(u"One"), Skip1(2), Ucs2(u"Four"), Dup(1), Skip2(256), Ucs2(u"Big"), End()}),
              StringPackage("fr-FR", {Ucs2(u"Un"), Skip1(1), Ucs2(u"Trois"), End()})}),
        nullptr);
  }
  EFI_STATUS Get(const char *lang, EFI_STRING_ID id, std::u16string *text) {
    CHAR16 buf[64];
    UINTN size = sizeof buf;
    EFI_STATUS st = str->GetString(str, lang, h, id, buf, &size, nullptr);
    if (st == EFI_SUCCESS) *text = buf;
    return st;
  }
};

TEST_F(HiiStrings, GetStringWalksTheBlocks) {
  const struct {
    const char *lang;
    EFI_STRING_ID id;
    EFI_STATUS status;
    const char16_t *text;
  } cases[] = {
      {"en-US", 1, EFI_SUCCESS, u"One"},
      {"en-US", 4, EFI_SUCCESS, u"Four"},
      {"en-US", 5, EFI_SUCCESS, u"One"},    // DUPLICATE
      {"en-US", 262, EFI_SUCCESS, u"Big"},  // after SKIP2
      {"EN-us", 1, EFI_SUCCESS, u"One"},    // languages compare without case
      {"fr-FR", 3, EFI_SUCCESS, u"Trois"},
      {"en-US", 2, EFI_NOT_FOUND, nullptr},         // skipped in every language
      {"en-US", 3, EFI_INVALID_LANGUAGE, nullptr},  // only in French
      {"fr-FR", 4, EFI_INVALID_LANGUAGE, nullptr},  // only in English
      {"de-DE", 1, EFI_INVALID_LANGUAGE, nullptr},  // a language the list lacks
      {"en-US", 263, EFI_NOT_FOUND, nullptr},       // past every package
      {"en-US", 0, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const auto &c : cases) {
    std::u16string text;
    EXPECT_EQ(c.status, Get(c.lang, c.id, &text)) << c.lang << " " << c.id;
    if (c.text) {
      EXPECT_EQ(std::u16string(c.text), text) << c.lang << " " << c.id;
    }
  }
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetString(str, "en-US", h, 4, nullptr, &size, nullptr));
  EXPECT_EQ(10u, size);  // "Four" and its terminator, in bytes
  CHAR16 buf[4];
  size = sizeof buf;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetString(str, "en-US", h, 4, buf, &size, nullptr));
  EXPECT_EQ(10u, size);
}

TEST_F(HiiStrings, NewStringReservesItsIdInEveryLanguage) {
  EFI_STRING_ID id = 0;
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "fr-FR", nullptr, u"Nouveau", nullptr));
  EXPECT_EQ(263, id);  // after the highest id of any language
  std::u16string text;
  EXPECT_EQ(EFI_SUCCESS, Get("fr-FR", 263, &text));
  EXPECT_EQ(u"Nouveau", text);
  EXPECT_EQ(EFI_INVALID_LANGUAGE, Get("en-US", 263, &text));
  // What was there stays.
  EXPECT_EQ(EFI_SUCCESS, Get("en-US", 262, &text));
  EXPECT_EQ(u"Big", text);
  EXPECT_EQ(EFI_SUCCESS, Get("fr-FR", 3, &text));
  // The next one in English takes 264, skipping 263 there.
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "en-US", nullptr, u"New", nullptr));
  EXPECT_EQ(264, id);
  EXPECT_EQ(EFI_INVALID_LANGUAGE, Get("fr-FR", 264, &text));
  // The French package now ends with skips for the ids it lacks: exported and
  // registered again elsewhere, it gives the same answers.
  Bytes exported = Export(h);
  memcpy(exported.data(), &kVenGuid, 16);
  EFI_HII_HANDLE copy = Register(exported, nullptr);
  CHAR16 buf[32];
  UINTN size = sizeof buf;
  EXPECT_EQ(EFI_SUCCESS, str->GetString(str, "en-US", copy, 264, buf, &size, nullptr));
  EXPECT_EQ(u"New", std::u16string(buf));
  // A language the list lacks gets a package of its own.
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "de-DE", u"Deutsch", u"Neu", nullptr));
  EXPECT_EQ(265, id);
  char langs[32];
  size = sizeof langs;
  ASSERT_EQ(EFI_SUCCESS, str->GetLanguages(str, h, langs, &size));
  EXPECT_STREQ("en-US;fr-FR;de-DE", langs);
}

TEST_F(HiiStrings, SetStringReplacesOrFillsAnIdOfTheList) {
  ASSERT_EQ(EFI_SUCCESS, str->SetString(str, h, 1, "en-US", u"First", nullptr));
  ASSERT_EQ(EFI_SUCCESS, str->SetString(str, h, 2, "fr-FR", u"Deux", nullptr));  // was skipped
  std::u16string text;
  EXPECT_EQ(EFI_SUCCESS, Get("en-US", 1, &text));
  EXPECT_EQ(u"First", text);
  EXPECT_EQ(EFI_SUCCESS, Get("en-US", 5, &text));  // the duplicate kept the old text
  EXPECT_EQ(u"One", text);
  EXPECT_EQ(EFI_SUCCESS, Get("fr-FR", 2, &text));
  EXPECT_EQ(u"Deux", text);
  EXPECT_EQ(EFI_SUCCESS, Get("fr-FR", 3, &text));
  EXPECT_EQ(u"Trois", text);
  EXPECT_EQ(EFI_NOT_FOUND, str->SetString(str, h, 999, "en-US", u"x", nullptr));
  EXPECT_EQ(EFI_NOT_FOUND, str->SetString(str, h, 1, "de-DE", u"x", nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, str->SetString(str, h, 1, "en-US", nullptr, nullptr));
}

// What the database exports after each edit: a package that an edit touches
// is written again as plain UCS-2 and SKIP blocks (duplicates spelled out,
// the other blocks and whatever followed END dropped); NewString touches every
// string package of the list, SetString only the one it changes, and a package
// that nothing touched keeps its registered bytes. A listener that exports
// when told of the change sees the same bytes.
TEST_F(Hii, StringEditsExportAsPlainBlocksOfTheTouchedPackages) {
  Bytes two_strings = {0x16, 2, 0, 'A', 0, 0, 0, 'B', 0, 0, 0};  // STRINGS_UCS2 "A", "B"
  Bytes ext1 = {0x30, 0x01, 4, 0};                               // EXT1 of 4 bytes, no id
  // en: 1 "One", 2 = 1, 3-4 skipped, 5 "A", 6 "B", 7-306 skipped. fr: 1 "Un", then bytes after END.
  Bytes en = StringPackage("en-US", {Ucs2(u"One"), Dup(1), ext1, Skip1(2), two_strings, Skip2(300), End()});
  Bytes fr = StringPackage("fr-FR", {Ucs2(u"Un"), End(), {0xEE, 0xEE}});
  Bytes form = FormPackage(1), dp = Package(EFI_HII_PACKAGE_DEVICE_PATH, path);
  EFI_HII_HANDLE h = Register(List({form, en, fr}), driver);
  Bytes seen;
  core.AddHiiListener([&](EFI_HII_HANDLE l, quna::HiiListChange) { seen = core.ExportPackageList(l); });
  enum Op { kNew, kSet, kUpdate };
  const struct {
    Op op;
    const char *lang;
    EFI_STRING_ID id;  // kSet: the id set; kNew: the id expected
    const char16_t *text;
    EFI_STATUS status;
    std::vector<Bytes> after;  // the list's packages afterwards
  } steps[] = {
      {kSet, "fr-FR", 1, u"Un!", EFI_SUCCESS, {form, en, StringPackage("fr-FR", {Ucs2(u"Un!"), End()}), dp}},
      {kNew,
       "fr-FR",
       307,
       u"Nouveau",
       EFI_SUCCESS,
       {form, StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Skip1(2), Ucs2(u"A"), Ucs2(u"B"), Skip2(301), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), End()}), dp}},
      {kSet,
       "en-US",
       3,
       u"Three",
       EFI_SUCCESS,
       {form,
        StringPackage(
            "en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"), Skip2(301), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), End()}), dp}},
      {kNew,
       "de-DE",
       308,
       u"Neu",
       EFI_SUCCESS,
       {form,
        StringPackage(
            "en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"), Skip2(302), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(1), End()}), dp,
        StringPackage("de-DE", {Skip2(307), Ucs2(u"Neu"), End()})}},
      {kSet,
       "de-DE",
       1,
       u"Eins",
       EFI_SUCCESS,
       {form,
        StringPackage(
            "en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"), Skip2(302), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(1), End()}), dp,
        StringPackage("de-DE", {Ucs2(u"Eins"), Skip2(306), Ucs2(u"Neu"), End()})}},
      {kSet, "fr-FR", 309, u"x", EFI_NOT_FOUND, {}},  // past every package: nothing changes
      {kNew,
       "en-us",
       309,
       u"Last",
       EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"),
                                Skip2(302), Ucs2(u"Last"), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(2), End()}), dp,
        StringPackage("de-DE", {Ucs2(u"Eins"), Skip2(306), Ucs2(u"Neu"), Skip1(1), End()})}},
      // A new string package replaces every string package of the list.
      {kUpdate, "fr-FR", 0, u"Frais", EFI_SUCCESS, {form, dp, StringPackage("fr-FR", {Ucs2(u"Frais"), End()})}},
      {kNew,
       "fr-FR",
       2,
       u"Encore",
       EFI_SUCCESS,
       {form, dp, StringPackage("fr-FR", {Ucs2(u"Frais"), Ucs2(u"Encore"), End()})}},
  };
  Bytes last = Export(h);
  for (const auto &s : steps) {
    std::string what = quna::DxeUtf8(s.text);
    seen.clear();
    EFI_STATUS st;
    if (s.op == kNew) {
      EFI_STRING_ID id = 0;
      st = str->NewString(str, h, &id, s.lang, nullptr, s.text, nullptr);
      EXPECT_EQ(s.id, id) << what;
    } else if (s.op == kSet) {
      st = str->SetString(str, h, s.id, s.lang, s.text, nullptr);
    } else {
      st = db->UpdatePackageList(db, h, Hdr(List({StringPackage(s.lang, {Ucs2(s.text), End()})})));
    }
    ASSERT_EQ(s.status, st) << what;
    Bytes now = Export(h);
    EXPECT_EQ(s.after.empty() ? last : List(s.after), now) << what;
    EXPECT_EQ(st == EFI_SUCCESS ? now : Bytes(), seen) << what;
    if (st == EFI_SUCCESS) {
      CHAR16 buf[16];
      UINTN size = sizeof buf;
      EXPECT_EQ(EFI_SUCCESS, str->GetString(str, s.lang, h, s.op == kUpdate ? 1 : s.id, buf, &size, nullptr)) << what;
      EXPECT_EQ(std::u16string(s.text), std::u16string(buf)) << what;
    }
    last = now;
  }
}

// Edits not exported yet stay with their packages when an update of another
// type moves the packages of the list.
TEST_F(Hii, StringEditsFollowTheirPackagesThroughAnUpdate) {
  EFI_HII_HANDLE h = Register(
      List({FormPackage(1), StringPackage("en-US", {Ucs2(u"A"), End()}), StringPackage("fr-FR", {Ucs2(u"Un"), End()})}),
      nullptr);
  EFI_STRING_ID id = 0;
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "fr-FR", nullptr, u"Deux", nullptr));
  ASSERT_EQ(EFI_SUCCESS, str->SetString(str, h, 1, "en-US", u"AA", nullptr));
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "en-US", nullptr, u"C", nullptr));
  EXPECT_EQ(3, id);
  EXPECT_EQ(List({StringPackage("en-US", {Ucs2(u"AA"), Skip1(1), Ucs2(u"C"), End()}),
                  StringPackage("fr-FR", {Ucs2(u"Un"), Ucs2(u"Deux"), Skip1(1), End()}), FormPackage(2)}),
            Export(h));
}

TEST_F(HiiStrings, GetLanguagesAnswersAProbe) {
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetLanguages(str, h, nullptr, &size));
  EXPECT_EQ(12u, size);  // "en-US;fr-FR" and its terminator
  char langs[12];
  EXPECT_EQ(EFI_SUCCESS, str->GetLanguages(str, h, langs, &size));
  EXPECT_STREQ("en-US;fr-FR", langs);
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, h));
  EXPECT_EQ(EFI_NOT_FOUND, str->GetLanguages(str, h, langs, &size));
}

}  // namespace
