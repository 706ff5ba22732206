// The HII database, HII string and config routing of the simulated core, and
// its device-path utilities and text.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"

using quna::DxeCore;

namespace {

using Bytes = std::vector<UINT8>;

// Default GUID of the lists that List builds. Tests that need a second list under another GUID
// pass kVenGuid, which is also the vendor GUID in VendorPath.
constexpr EFI_GUID kListGuid = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};
constexpr EFI_GUID kVenGuid = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

void Put(Bytes &b, std::initializer_list<UINT8> x) { b.insert(b.end(), x); }
// Appends the low byte first, as UEFI structures store integers: 0x1234 goes in as 34 12.
void Put16(Bytes &b, UINT16 v) { Put(b, {(UINT8)v, (UINT8)(v >> 8)}); }

// Puts the 4-byte package header before Body: a 24-bit little-endian length that counts the header
// itself, then the type. A 4-byte body gives the bytes 08 00 00 and the type.
Bytes Package(UINT8 Type, const Bytes &Body) {
  Bytes p;
  UINT32 len = (UINT32)Body.size() + 4;
  Put(p, {(UINT8)len, (UINT8)(len >> 8), (UINT8)(len >> 16), Type});
  p.insert(p.end(), Body.begin(), Body.end());
  return p;
}

// A string block that takes one id: the type byte, the characters as 16-bit units and a 16-bit
// zero. "One" becomes 1 + 3 * 2 + 2 = 9 bytes.
Bytes Ucs2(const char16_t *Text) {
  Bytes b = {EFI_HII_SIBT_STRING_UCS2};
  for (; *Text; ++Text) Put16(b, *Text);
  Put16(b, 0);
  return b;
}
// Passes over n ids without giving them a string. The count is one byte, so longer runs need
// Skip2.
Bytes Skip1(UINT8 n) { return {EFI_HII_SIBT_SKIP1, n}; }
Bytes Skip2(UINT16 n) { return {EFI_HII_SIBT_SKIP2, (UINT8)n, (UINT8)(n >> 8)}; }
// Takes an id of its own and answers with the text of the string with the given id, which must
// come earlier in the package.
Bytes Dup(UINT16 id) { return {EFI_HII_SIBT_DUPLICATE, (UINT8)id, (UINT8)(id >> 8)}; }
Bytes End() { return {EFI_HII_SIBT_END}; }

// Builds a string package from ready-made blocks. No END block is added here, so callers pass
// End() themselves, and a test can leave it out to get a malformed package.
Bytes StringPackage(const char *Language, std::vector<Bytes> Blocks) {
  Bytes body(42, 0);  // HdrSize, StringInfoOffset, LanguageWindow, LanguageName
  // 46 is the 4-byte package header plus the 42 fixed bytes above; the language name and its zero
  // follow. For "en-US" this gives 46 + 5 + 1 = 52. HdrSize and StringInfoOffset get the same
  // value because the blocks start right after the name.
  UINT32 hdr = 46 + (UINT32)strlen(Language) + 1;
  memcpy(&body[0], &hdr, 4);
  memcpy(&body[4], &hdr, 4);
  body.insert(body.end(), Language, Language + strlen(Language) + 1);
  for (const Bytes &b : Blocks) body.insert(body.end(), b.begin(), b.end());
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

// An 8-byte form package. Marker only makes packages differ, so that a comparison of exports shows
// which one survived.
Bytes FormPackage(UINT8 Marker) { return Package(EFI_HII_PACKAGE_FORMS, {0x29, 0x02, Marker, Marker}); }

// Lays out a package list: a 16-byte GUID, a 32-bit total length, the packages in the order given
// and a closing 4-byte END package. With one form package that is 20 + 8 + 4 = 32 bytes.
Bytes List(std::vector<Bytes> Packages, const EFI_GUID &Guid = kListGuid) {
  Bytes l(20);
  memcpy(l.data(), &Guid, 16);
  for (const Bytes &p : Packages) l.insert(l.end(), p.begin(), p.end());
  Put(l, {4, 0, 0, EFI_HII_PACKAGE_END});
  // Taken after the END package is in, since the total covers the whole list including its header
  // and END.
  UINT32 total = (UINT32)l.size();
  memcpy(&l[16], &total, 4);
  return l;
}
// A view into the vector, not a copy: b must outlive the use of the pointer. A temporary passed
// inside a call lives until that full expression ends, which is enough for the calls here.
const EFI_HII_PACKAGE_LIST_HEADER *Hdr(const Bytes &b) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(b.data());
}

// A vendor node of 4 + 16 = 20 bytes and the 4-byte end node, 24 bytes together. Callers that
// embed the node in a longer path cut the last 4 bytes off.
Bytes VendorPath() {
  Bytes p = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const UINT8 *g = reinterpret_cast<const UINT8 *>(&kVenGuid);
  p.insert(p.end(), g, g + 16);
  Put(p, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// Member order matters: core must exist before the protocols are fetched from it, and path before
// driver, whose handle is created from its bytes. googletest builds a new fixture for each test,
// so lists and faults don't carry over.
struct Hii : ::testing::Test {
  DxeCore core;
  EFI_HII_DATABASE_PROTOCOL *db = core.HiiDatabase();
  EFI_HII_STRING_PROTOCOL *str = core.HiiString();
  Bytes path = VendorPath();
  EFI_HANDLE driver = core.CreateDeviceHandle(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), "Driver");

  // Exports in the usual two calls: a probe with size 0 learns the length, then a buffer of just
  // that length is filled. A null handle asks for the whole database. The probe is expected to
  // fail, so this can't be used where the export is empty.
  Bytes Export(EFI_HII_HANDLE h) {
    UINTN size = 0;
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, db->ExportPackageLists(db, h, &size, nullptr));
    Bytes out(size);
    EXPECT_EQ(EFI_SUCCESS, db->ExportPackageLists(db, h, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(out.data())));
    EXPECT_EQ(out.size(), size);
    return out;
  }
  // Registers a list that must be accepted and returns its handle, or null after a recorded
  // failure.
  EFI_HII_HANDLE Register(const Bytes &list, EFI_HANDLE handle) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(EFI_SUCCESS, db->NewPackageList(db, Hdr(list), handle, &h));
    return h;
  }
};

// ---- HII database ------------------------------------------------------------------------

TEST_F(Hii, NewPackageListAddsTheDriverHandlesDevicePath) {
  Bytes strings = StringPackage("en-US", {Ucs2(u"Hello"), End()});
  EFI_HII_HANDLE h = Register(List({FormPackage(1), strings}), driver);
  // The device-path package comes after the packages of the caller and before END, and holds the
  // whole path including its end node.
  Bytes expected = List({FormPackage(1), strings, Package(EFI_HII_PACKAGE_DEVICE_PATH, path)});
  EXPECT_EQ(expected, Export(h));
  // The core's own export must agree with the protocol's; listeners in later tests rely on it.
  EXPECT_EQ(expected, core.ExportPackageList(h));
  EFI_HANDLE back = nullptr;
  EXPECT_EQ(EFI_SUCCESS, db->GetPackageListHandle(db, h, &back));
  EXPECT_EQ(driver, back);
  // Without a device path on the handle, nothing is added.
  EFI_HII_HANDLE bare = Register(List({FormPackage(2)}), core.CreateHandle());
  EXPECT_EQ(List({FormPackage(2)}), Export(bare));
  // The same GUID from the same driver handle is refused.
  EFI_HII_HANDLE again = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->NewPackageList(db, Hdr(List({FormPackage(3)})), driver, &again));
}

TEST_F(Hii, ExportAnswersProbesAndUnknownHandles) {
  EFI_HII_HANDLE a = Register(List({FormPackage(1)}), nullptr);
  // A second GUID keeps the two lists apart, since both are registered with a null driver handle.
  EFI_HII_HANDLE b = Register(List({FormPackage(2)}, kVenGuid), nullptr);
  Bytes all = Export(nullptr);  // every list, one after the other
  Bytes ea = Export(a), eb = Export(b);
  ea.insert(ea.end(), eb.begin(), eb.end());
  EXPECT_EQ(ea, all);
  UINTN size = 3;
  Bytes small(3);
  // A buffer that is too small still gets the needed length back in size: 3 goes in, 32 comes out.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            db->ExportPackageLists(db, a, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(small.data())));
  EXPECT_EQ(Export(a).size(), size);
  size = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->ExportPackageLists(db, a, nullptr, nullptr));
  size = 8;
  // A null buffer is a probe only when size is 0. With 8 it is an invalid parameter, although 8 is
  // also too small for the list.
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->ExportPackageLists(db, a, &size, nullptr));
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, a));
  size = 0;
  // Once the list is gone, even a probe answers not found rather than buffer too small.
  EXPECT_EQ(EFI_NOT_FOUND, db->ExportPackageLists(db, a, &size, nullptr));
  EXPECT_EQ(EFI_NOT_FOUND, db->RemovePackageList(db, a));
  EFI_HANDLE h;
  EXPECT_EQ(EFI_NOT_FOUND, db->GetPackageListHandle(db, a, &h));
  // Removing one list leaves the other registered.
  EXPECT_EQ(std::vector<EFI_HII_HANDLE>{b}, core.PackageLists());
}

TEST_F(Hii, UpdateReplacesThePackagesOfTheTypesGivenAndKeepsTheOthers) {
  Bytes en = StringPackage("en-US", {Ucs2(u"A"), End()});
  Bytes guidPkg = Package(EFI_HII_PACKAGE_TYPE_GUID, Bytes(16, 0x77));
  EFI_HII_HANDLE h = Register(List({FormPackage(1), en, guidPkg}), nullptr);
  std::vector<quna::HiiListChange> changes;
  // Added after Register, so the registration itself is not among the recorded changes. The lambda
  // holds h and changes by reference, and both live to the end of the test.
  core.AddHiiListener([&](EFI_HII_HANDLE l, quna::HiiListChange c) {
    EXPECT_EQ(h, l);
    changes.push_back(c);
  });
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
  // The old form package goes, the untouched packages close up in their old order, and the new one
  // is added at the end rather than put in the old place.
  EXPECT_EQ(List({en, guidPkg, FormPackage(2)}), Export(h));
  Bytes fr = StringPackage("fr-FR", {Ucs2(u"B"), End()});
  // Two types at once, with two form packages for one: replacement goes by type, not package by
  // package. en and form 2 go, and the three new packages follow guidPkg in the order given.
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({fr, FormPackage(3), FormPackage(4)}))));
  EXPECT_EQ(List({guidPkg, fr, FormPackage(3), FormPackage(4)}), Export(h));
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, h));
  EXPECT_EQ((std::vector<quna::HiiListChange>{quna::HiiListChange::Updated, quna::HiiListChange::Updated,
                                                quna::HiiListChange::Removed}),
            changes);
  EXPECT_EQ(EFI_NOT_FOUND, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
}

TEST_F(Hii, MalformedListsAreRefused) {
  Bytes good = List({FormPackage(1)});
  std::vector<std::pair<const char *, Bytes>> cases;
  Bytes shortList = good;
  shortList[16] = 12;  // total length below the header
  cases.push_back({"list shorter than its header", shortList});
  Bytes longPkg = good;
  // Byte 20 is the low byte of the first package's length, right after the 20-byte list header.
  // Only 32 - 20 = 12 bytes are left there, far fewer than 64.
  longPkg[20] = 0x40;  // the form package claims 64 bytes
  cases.push_back({"package past the list", longPkg});
  Bytes tinyPkg = good;
  // A package length counts its own 4-byte header, so 2 can't be right.
  tinyPkg[20] = 2;
  cases.push_back({"package shorter than its header", tinyPkg});
  cases.push_back({"string block of an unknown type", List({StringPackage("en", {{0x99}, End()})})});
  // The walk over string blocks ends at END; without it the walk would reach the end of the
  // package first.
  cases.push_back({"string package without END", List({StringPackage("en", {Ucs2(u"x")})})});
  // Dup(2) is the first block, so it takes id 1 and refers to id 2, which is defined only by the
  // block after it.
  cases.push_back({"duplicate of a later id", List({StringPackage("en", {Dup(2), Ucs2(u"x"), End()})})});
  for (const auto &c : cases) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(EFI_INVALID_PARAMETER, db->NewPackageList(db, Hdr(c.second), nullptr, &h)) << c.first;
  }
  // A refused list leaves nothing behind. The cases share one GUID and a null handle, so a
  // leftover could also make a later case fail for the wrong reason.
  EXPECT_TRUE(core.PackageLists().empty());
}

// A crafted export stands in for every list until it is cleared: the probe
// asks its size, a buffer of that size holds exactly its bytes, and updates
// are taken without changing what the database holds.
TEST_F(Hii, CraftedExportAnswersEveryRequestUntilCleared) {
  EFI_HII_HANDLE h = Register(List({FormPackage(1)}), nullptr);
  const Bytes crafted = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};  // not even a list header
  core.CraftExport(crafted);
  // A registered handle, the null that normally means every list, and a pointer that is no list
  // handle get the same answer: the handle plays no part while an export is crafted.
  for (EFI_HII_HANDLE asked : {h, (EFI_HII_HANDLE) nullptr, reinterpret_cast<EFI_HII_HANDLE>(&core)}) {
    // One byte short of the crafted 5, so the needed size must come back as 5.
    UINTN size = crafted.size() - 1;
    Bytes small(size);
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
              db->ExportPackageLists(db, asked, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(small.data())));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(crafted, Export(asked));
  }
  // Nothing to export: even the probe succeeds.
  core.CraftExport(Bytes{});
  UINTN size = 0;
  EXPECT_EQ(EFI_SUCCESS, db->ExportPackageLists(db, h, &size, nullptr));
  EXPECT_EQ(0u, size);
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, nullptr, Hdr(List({FormPackage(3)}))));
  // A missing list is still refused while an export is crafted, though a null handle was accepted
  // just before.
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->UpdatePackageList(db, h, nullptr));
  // The refused call counts as well: two accepted updates and one with a null list.
  EXPECT_EQ(3u, core.CallCount("HiiDatabase.UpdatePackageList"));
  // The crafted bytes go with the call faults, and the list is as it was.
  core.CraftExport(crafted);
  core.ClearFaults();
  // Still form 1: neither of the accepted updates reached the stored list.
  EXPECT_EQ(List({FormPackage(1)}), Export(h));
  core.CraftExport(crafted);
  // Without an argument the crafted export is cleared. That differs from passing empty bytes,
  // which crafts an empty export.
  core.CraftExport();
  EXPECT_EQ(List({FormPackage(1)}), Export(h));
  EXPECT_EQ(EFI_NOT_FOUND, db->UpdatePackageList(db, nullptr, Hdr(List({FormPackage(3)}))));
}

TEST_F(Hii, ListPackageListsByType) {
  EFI_HII_HANDLE forms = Register(List({FormPackage(1)}), nullptr);
  EFI_HII_HANDLE strings = Register(List({StringPackage("en", {End()})}, kVenGuid), nullptr);
  EFI_HII_HANDLE out[4];
  UINTN size = 0;
  // The probe counts lists, not packages, and asks for one handle for each of the two.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr));
  EXPECT_EQ(2 * sizeof(EFI_HII_HANDLE), size);
  // Each call overwrites size with the bytes it returned, so it is set back to the full capacity
  // before the next one.
  size = sizeof out;
  ASSERT_EQ(EFI_SUCCESS, db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, out));
  ASSERT_EQ(sizeof(EFI_HII_HANDLE), size);
  EXPECT_EQ(forms, out[0]);
  size = sizeof out;
  ASSERT_EQ(EFI_SUCCESS, db->ListPackageLists(db, EFI_HII_PACKAGE_STRINGS, nullptr, &size, out));
  EXPECT_EQ(strings, out[0]);
  size = sizeof out;
  // No list has a font package, which is reported as not found rather than as success with an
  // empty result.
  EXPECT_EQ(EFI_NOT_FOUND, db->ListPackageLists(db, EFI_HII_PACKAGE_FONTS, nullptr, &size, out));
}

// ---- HII strings ------------------------------------------------------------------------

struct HiiStrings : Hii {
  EFI_HII_HANDLE h = nullptr;
  // Both languages share one id space, and their gaps differ on purpose: id 2 is missing in both,
  // 3 exists only in French and 4 only in English. That tells "no such id" from "not in this
  // language". Skip2(256) after id 5 covers 6 to 261, so "Big" gets 262.
  void SetUp() override {
    // en: 1 "One", 2-3 skipped, 4 "Four", 5 a duplicate of 1, 6-261 skipped, 262 "Big".
    // fr: 1 "Un", 2 skipped, 3 "Trois".
    h = Register(List({StringPackage("en-US", {Ucs2(u"One"), Skip1(2), Ucs2(u"Four"), Dup(1), Skip2(256),
                                                Ucs2(u"Big"), End()}),
                       StringPackage("fr-FR", {Ucs2(u"Un"), Skip1(1), Ucs2(u"Trois"), End()})}),
                 nullptr);
  }
  // Reads one string of h. Size is in bytes, and text is written only on success, so a failed call
  // leaves the caller's old value in place.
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
    const char *Lang;
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    const char16_t *Text;
  } cases[] = {
      {"en-US", 1, EFI_SUCCESS, u"One"},
      {"en-US", 4, EFI_SUCCESS, u"Four"},
      {"en-US", 5, EFI_SUCCESS, u"One"},  // DUPLICATE
      {"en-US", 262, EFI_SUCCESS, u"Big"},  // after SKIP2
      {"EN-us", 1, EFI_SUCCESS, u"One"},  // languages compare without case
      {"fr-FR", 3, EFI_SUCCESS, u"Trois"},
      {"en-US", 2, EFI_NOT_FOUND, nullptr},          // skipped in every language
      {"en-US", 3, EFI_INVALID_LANGUAGE, nullptr},   // only in French
      {"fr-FR", 4, EFI_INVALID_LANGUAGE, nullptr},   // only in English
      {"de-DE", 1, EFI_INVALID_LANGUAGE, nullptr},   // a language the list lacks
      {"en-US", 263, EFI_NOT_FOUND, nullptr},        // past every package
      {"en-US", 0, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const auto &c : cases) {
    std::u16string text;
    // The status depends on the other packages too: an id that some other language has gives
    // invalid language, and an id that none has gives not found.
    EXPECT_EQ(c.Status, Get(c.Lang, c.Id, &text)) << c.Lang << " " << c.Id;
    if (c.Text) {
      EXPECT_EQ(std::u16string(c.Text), text) << c.Lang << " " << c.Id;
    }
  }
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetString(str, "en-US", h, 4, nullptr, &size, nullptr));
  EXPECT_EQ(10u, size);  // "Four" and its terminator, in bytes
  // Four characters, or 8 bytes: room for the letters of "Four" but not for its terminator, so the
  // call must fail and ask for 5 * 2 = 10 bytes.
  CHAR16 buf[4];
  size = sizeof buf;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetString(str, "en-US", h, 4, buf, &size, nullptr));
  EXPECT_EQ(10u, size);
}

TEST_F(HiiStrings, NewStringReservesItsIdInEveryLanguage) {
  EFI_STRING_ID id = 0;
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "fr-FR", nullptr, u"Nouveau", nullptr));
  // French ended at id 3 and English at 262. The new id follows the larger, and the French ids 4
  // to 262 stay without text.
  EXPECT_EQ(263, id);  // after the highest id of any language
  std::u16string text;
  EXPECT_EQ(EFI_SUCCESS, Get("fr-FR", 263, &text));
  EXPECT_EQ(u"Nouveau", text);
  // The id now exists in the list but has no English text, so the answer is invalid language,
  // where id 263 gave not found before NewString.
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
  // The GUID is the first 16 bytes of the list. Replacing it keeps the copy from clashing with h,
  // which has the same null driver handle.
  memcpy(exported.data(), &kVenGuid, 16);
  EFI_HII_HANDLE copy = Register(exported, nullptr);
  CHAR16 buf[32];
  UINTN size = sizeof buf;
  // This works only if the exported skips keep the numbering; one id too few or too many would
  // move "New" away from 264.
  EXPECT_EQ(EFI_SUCCESS, str->GetString(str, "en-US", copy, 264, buf, &size, nullptr));
  EXPECT_EQ(u"New", std::u16string(buf));
  // A language the list lacks gets a package of its own.
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "de-DE", u"Deutsch", u"Neu", nullptr));
  // The id counter belongs to the list, so even a new package goes on from 264 instead of starting
  // at 1.
  EXPECT_EQ(265, id);
  char langs[32];
  size = sizeof langs;
  ASSERT_EQ(EFI_SUCCESS, str->GetLanguages(str, h, langs, &size));
  // The new language comes last, as its package was added at the end.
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
  // SetString fills or replaces ids the list already has; it doesn't create new ones as NewString
  // does.
  EXPECT_EQ(EFI_NOT_FOUND, str->SetString(str, h, 999, "en-US", u"x", nullptr));
  // An unknown language is not found here, while GetString calls it an invalid language.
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
  // One block that takes two ids: the type, a 16-bit count of 2, then two zero-terminated strings
  // one after the other. An edit writes it out again as two separate blocks.
  Bytes twoStrings = {0x16, 2, 0, 'A', 0, 0, 0, 'B', 0, 0, 0};  // STRINGS_UCS2 "A", "B"
  Bytes ext1 = {0x30, 0x01, 4, 0};                               // EXT1 of 4 bytes, no id
  // en: 1 "One", 2 = 1, 3-4 skipped, 5 "A", 6 "B", 7-306 skipped. fr: 1 "Un", then bytes after END.
  Bytes en = StringPackage("en-US", {Ucs2(u"One"), Dup(1), ext1, Skip1(2), twoStrings, Skip2(300), End()});
  // The two bytes after END are part of the registered package. They last until an edit rewrites
  // this package.
  Bytes fr = StringPackage("fr-FR", {Ucs2(u"Un"), End(), {0xEE, 0xEE}});
  Bytes form = FormPackage(1), dp = Package(EFI_HII_PACKAGE_DEVICE_PATH, path);
  EFI_HII_HANDLE h = Register(List({form, en, fr}), driver);
  Bytes seen;
  // Exports from inside the notification, so an edit must already be in place when listeners are
  // told of it.
  core.AddHiiListener([&](EFI_HII_HANDLE l, quna::HiiListChange) { seen = core.ExportPackageList(l); });
  enum Op { kNew, kSet, kUpdate };
  // Each step works on what the one before left, so the order matters. The new id 307 follows the
  // English end at 306: English skips 7 to 307, which is 301 ids, and French skips 2 to 306, which
  // is 305. Adjacent skips merge into one block, SKIP1 for short runs and SKIP2 for these long
  // ones.
  const struct {
    Op Do;
    const char *Lang;
    EFI_STRING_ID Id;  // kSet: the id set; kNew: the id expected
    const char16_t *Text;
    EFI_STATUS Status;
    // Left empty for a step that must fail; the list is then compared with the export before that
    // step.
    std::vector<Bytes> After;  // the list's packages afterwards
  } steps[] = {
      {kSet, "fr-FR", 1, u"Un!", EFI_SUCCESS, {form, en, StringPackage("fr-FR", {Ucs2(u"Un!"), End()}), dp}},
      {kNew, "fr-FR", 307, u"Nouveau", EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Skip1(2), Ucs2(u"A"), Ucs2(u"B"), Skip2(301), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), End()}), dp}},
      {kSet, "en-US", 3, u"Three", EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"),
                                Skip2(301), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), End()}), dp}},
      {kNew, "de-DE", 308, u"Neu", EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"),
                                Skip2(302), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(1), End()}), dp,
        StringPackage("de-DE", {Skip2(307), Ucs2(u"Neu"), End()})}},
      {kSet, "de-DE", 1, u"Eins", EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"),
                                Skip2(302), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(1), End()}), dp,
        StringPackage("de-DE", {Ucs2(u"Eins"), Skip2(306), Ucs2(u"Neu"), End()})}},
      {kSet, "fr-FR", 309, u"x", EFI_NOT_FOUND, {}},  // past every package: nothing changes
      {kNew, "en-us", 309, u"Last", EFI_SUCCESS,
       {form,
        StringPackage("en-US", {Ucs2(u"One"), Ucs2(u"One"), Ucs2(u"Three"), Skip1(1), Ucs2(u"A"), Ucs2(u"B"),
                                Skip2(302), Ucs2(u"Last"), End()}),
        StringPackage("fr-FR", {Ucs2(u"Un!"), Skip2(305), Ucs2(u"Nouveau"), Skip1(2), End()}), dp,
        StringPackage("de-DE", {Ucs2(u"Eins"), Skip2(306), Ucs2(u"Neu"), Skip1(1), End()})}},
      // A new string package replaces every string package of the list.
      {kUpdate, "fr-FR", 0, u"Frais", EFI_SUCCESS, {form, dp, StringPackage("fr-FR", {Ucs2(u"Frais"), End()})}},
      {kNew, "fr-FR", 2, u"Encore", EFI_SUCCESS,
       {form, dp, StringPackage("fr-FR", {Ucs2(u"Frais"), Ucs2(u"Encore"), End()})}},
  };
  Bytes last = Export(h);
  for (const auto &s : steps) {
    std::string what = quna::DxeUtf8(s.Text);
    // Cleared so that a step which notifies nobody leaves it empty instead of showing the previous
    // step's export.
    seen.clear();
    EFI_STATUS st;
    if (s.Do == kNew) {
      EFI_STRING_ID id = 0;
      st = str->NewString(str, h, &id, s.Lang, nullptr, s.Text, nullptr);
      // Reached only by kNew steps, all of which are expected to succeed.
      EXPECT_EQ(s.Id, id) << what;
    } else if (s.Do == kSet) {
      st = str->SetString(str, h, s.Id, s.Lang, s.Text, nullptr);
    } else {
      // The list has a single string package, enough to drop the packages of every other language
      // too. The device-path and form packages are of other types and stay.
      st = db->UpdatePackageList(db, h, Hdr(List({StringPackage(s.Lang, {Ucs2(s.Text), End()})})));
    }
    ASSERT_EQ(s.Status, st) << what;
    Bytes now = Export(h);
    EXPECT_EQ(s.After.empty() ? last : List(s.After), now) << what;
    // A successful edit shows the listener the same bytes as a later export. A refused one must
    // not notify at all.
    EXPECT_EQ(st == EFI_SUCCESS ? now : Bytes(), seen) << what;
    if (st == EFI_SUCCESS) {
      CHAR16 buf[16];
      UINTN size = sizeof buf;
      // An update step carries no id of its own; its package has one string, so that is read as id
      // 1.
      EXPECT_EQ(EFI_SUCCESS, str->GetString(str, s.Lang, h, s.Do == kUpdate ? 1 : s.Id, buf, &size, nullptr)) << what;
      EXPECT_EQ(std::u16string(s.Text), std::u16string(buf)) << what;
    }
    last = now;
  }
}

// Edits not exported yet stay with their packages when an update of another
// type moves the packages of the list.
TEST_F(Hii, StringEditsFollowTheirPackagesThroughAnUpdate) {
  EFI_HII_HANDLE h = Register(List({FormPackage(1), StringPackage("en-US", {Ucs2(u"A"), End()}),
                                    StringPackage("fr-FR", {Ucs2(u"Un"), End()})}),
                              nullptr);
  EFI_STRING_ID id = 0;
  // Both languages end at id 1, so the new French string is id 2 and English lacks that id.
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "fr-FR", nullptr, u"Deux", nullptr));
  ASSERT_EQ(EFI_SUCCESS, str->SetString(str, h, 1, "en-US", u"AA", nullptr));
  // Removing the form package in front moves the string packages from places 1 and 2 to 0 and 1,
  // and the new form goes last. Edits kept by the old place would land on the wrong package.
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
  ASSERT_EQ(EFI_SUCCESS, str->NewString(str, h, &id, "en-US", nullptr, u"C", nullptr));
  EXPECT_EQ(3, id);
  // English gets a skip for id 2 before "C" at 3, and French one for id 3 after "Deux" at 2.
  EXPECT_EQ(List({StringPackage("en-US", {Ucs2(u"AA"), Skip1(1), Ucs2(u"C"), End()}),
                  StringPackage("fr-FR", {Ucs2(u"Un"), Ucs2(u"Deux"), Skip1(1), End()}), FormPackage(2)}),
            Export(h));
}

TEST_F(HiiStrings, GetLanguagesAnswersAProbe) {
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, str->GetLanguages(str, h, nullptr, &size));
  EXPECT_EQ(12u, size);  // "en-US;fr-FR" and its terminator
  // Exactly the 12 bytes the probe asked for, 5 + 1 + 5 + 1, so a buffer with no spare room is
  // accepted.
  char langs[12];
  EXPECT_EQ(EFI_SUCCESS, str->GetLanguages(str, h, langs, &size));
  EXPECT_STREQ("en-US;fr-FR", langs);
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, h));
  EXPECT_EQ(EFI_NOT_FOUND, str->GetLanguages(str, h, langs, &size));
}

// ---- Config routing ---------------------------------------------------------------------

std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }
std::string A(const CHAR16 *s) { return quna::DxeUtf8(s); }

// A header as the support library builds it: GUID bytes in memory order,
// NAME as 4 hex digits per character, PATH as 2 per byte.
std::string Header(const EFI_GUID &g, const char *name, const Bytes &path) {
  char b[8];
  std::string s = "GUID=";
  // Memory order, not the printed order of a GUID: on a little-endian host kVenGuid, which starts
  // with 0x11B34006, gives 0640b311 first.
  for (int i = 0; i < 16; ++i) {
    snprintf(b, sizeof b, "%02x", reinterpret_cast<const UINT8 *>(&g)[i]);
    s += b;
  }
  s += "&NAME=";
  for (const char *p = name; *p; ++p) {
    // The cast keeps a char above 0x7F from being sign-extended to eight hex digits. 'V' becomes
    // 0056.
    snprintf(b, sizeof b, "%04x", (unsigned char)*p);
    s += b;
  }
  s += "&PATH=";
  for (UINT8 x : path) {
    snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

struct Routing : ::testing::Test {
  DxeCore core;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *r = core.HiiConfigRouting();
  // A valid header, in lower-case hex, that the tests put before their OFFSET, WIDTH and VALUE
  // elements.
  std::string hdr = Header(kVenGuid, "VlanNvData", VendorPath());
};

TEST_F(Routing, ConfigToBlockWritesEachElementAtItsOffsetInReverseByteOrder) {
  UINT8 block[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  // The elements are out of offset order and don't cover the block. VALUE is a hex number whose
  // lowest byte goes to the lowest address: AA55 at offset 0 writes 55, then AA.
  std::u16string resp = U(hdr + "&OFFSET=3&WIDTH=1&VALUE=7&OFFSET=0&WIDTH=2&VALUE=AA55");
  UINTN size = sizeof block;
  EFI_STRING progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->ConfigToBlock(r, resp.c_str(), block, &size, &progress));
  // Bytes 2, 4 and 5 belong to no element and keep what the caller had there.
  const UINT8 expected[6] = {0x55, 0xAA, 0x02, 0x07, 0x04, 0x05};
  EXPECT_EQ(0, memcmp(expected, block, 6));
  EXPECT_EQ(resp.c_str() + resp.size(), progress);
  // The size stays as passed in, although the last byte written is at offset 3.
  EXPECT_EQ(6u, size);
}

TEST_F(Routing, BlockToConfigWritesLowerCaseValuesInReverseByteOrder) {
  const UINT8 block[6] = {0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01};
  std::string upperHdr = hdr;
  for (char &c : upperHdr)
    if (c >= 'a' && c <= 'f') c -= 32;
  upperHdr.replace(0, 5, "GUID=");
  // The hex digits a to f of the header are now upper case, and the second offset has leading
  // zeros, to show which parts are normalized and which are echoed.
  std::u16string req = U(upperHdr + "&OFFSET=0&WIDTH=3&OFFSET=0005&WIDTH=1");
  EFI_STRING config = nullptr, progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress));
  // The header comes back in lower case, while the offset keeps its text 0005. The bytes 12 34 AB
  // read as one number, highest address first, give ab3412.
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=3&VALUE=ab3412&OFFSET=0005&WIDTH=1&VALUE=01", A(config));
  EXPECT_EQ(req.c_str() + req.size(), progress);
  // The result is a pool allocation that the caller has to free.
  EXPECT_TRUE(core.IsPoolBlock(config));
  core.BootServices()->FreePool(config);
}

TEST_F(Routing, CraftedBlockToConfigRewritesTheResultUntilCleared) {
  const UINT8 block[1] = {0x5A};
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=1");
  std::u16string built;
  // The callback gets the response as it was really built, and what it returns is handed to the
  // caller instead.
  core.CraftBlockToConfig([&](const std::u16string &b) {
    built = b;
    return std::u16string(u"GUID=00");
  });
  // Returns the text or the status in one string, so both can be compared the same way. It takes
  // req by reference: assigning req below changes what the next call sends.
  auto convert = [&] {
    EFI_STRING config = nullptr, progress = nullptr;
    EFI_STATUS status = r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress);
    std::string text = status == EFI_SUCCESS ? A(config) : "(status " + std::to_string(status) + ")";
    if (config) core.BootServices()->FreePool(config);
    return text;
  };
  EXPECT_EQ("GUID=00", convert());
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", A(built.c_str()));
  // A refused request never reaches the rewrite.
  built.clear();
  // Offset 1 with width 1 ends at 2, past the 1-byte block.
  req = U(hdr + "&OFFSET=1&WIDTH=1");
  EXPECT_EQ("(status " + std::to_string(EFI_DEVICE_ERROR) + ")", convert());
  EXPECT_TRUE(built.empty());
  req = U(hdr + "&OFFSET=0&WIDTH=1");
  core.CraftBlockToConfig();
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", convert());
  core.CraftBlockToConfig([](const std::u16string &) { return std::u16string(u"x"); });
  core.ClearFaults();
  EXPECT_EQ(hdr + "&OFFSET=0&WIDTH=1&VALUE=5a", convert());
}

TEST_F(Routing, RoundTripOfAWholeVarstore) {
  UINT8 state[104];
  // 37 is odd, so the values don't repeat within 256 steps and the 104 bytes all differ. A shifted
  // or swapped byte can't go unnoticed.
  for (int i = 0; i < 104; ++i) state[i] = (UINT8)(i * 37 + 5);
  // 0x68 is 104: the width is hexadecimal, and its 16 digits with leading zeros must be accepted.
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=0000000000000068");
  EFI_STRING config = nullptr, progress = nullptr;
  ASSERT_EQ(EFI_SUCCESS, r->BlockToConfig(r, req.c_str(), state, sizeof state, &config, &progress));
  UINT8 back[104] = {};
  UINTN size = sizeof back;
  // The output of one direction is the input of the other, and both reverse the bytes, so the
  // state comes back in its own order.
  ASSERT_EQ(EFI_SUCCESS, r->ConfigToBlock(r, config, back, &size, &progress));
  EXPECT_EQ(0, memcmp(state, back, sizeof state));
  // Progress points at the terminator inside config, so it has to be read before config is freed.
  EXPECT_EQ(0, *progress);
  core.BootServices()->FreePool(config);
}

TEST_F(Routing, BlockToConfigRefusesMalformedRequests) {
  const UINT8 block[6] = {};
  // On failure progress points at the '&' where the first bad element starts: "&OFFSET=0&WIDTH=2"
  // is 17 characters, hence hdr.size() + 17 when one good element comes first. A bad header gives
  // 0. Offset 4 with width 3 ends at 7 and overruns the 6-byte block, while offset 0 with width 6
  // just fits.
  const struct {
    std::string Request;
    EFI_STATUS Status;
    int Progress;  // offset into the request; -1: the terminator
  } cases[] = {
      {"GUIX=00", EFI_NOT_FOUND, 0},
      {hdr.substr(0, 40), EFI_NOT_FOUND, 0},  // a cut header
      {hdr + "&OFFSET=0&WIDTH=2&VALUE=0000", EFI_INVALID_PARAMETER, (int)hdr.size() + 17},
      {hdr + "&OFFSET=zz&WIDTH=1", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=0&WIDTH=1&OFFSET=1", EFI_INVALID_PARAMETER, (int)hdr.size() + 17},
      {hdr + "&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=0&WIDTH=1x", EFI_INVALID_PARAMETER, (int)hdr.size()},
      {hdr + "&OFFSET=4&WIDTH=3", EFI_DEVICE_ERROR, (int)hdr.size()},  // past the block
      {hdr + "&OFFSET=0&WIDTH=6", EFI_SUCCESS, -1},
      {hdr, EFI_SUCCESS, -1},
  };
  for (const auto &c : cases) {
    std::u16string req = U(c.Request);
    EFI_STRING config = nullptr, progress = nullptr;
    EXPECT_EQ(c.Status, r->BlockToConfig(r, req.c_str(), block, sizeof block, &config, &progress)) << c.Request;
    EXPECT_EQ(req.c_str() + (c.Progress < 0 ? req.size() : (size_t)c.Progress), progress) << c.Request;
    if (config) core.BootServices()->FreePool(config);
    // config starts out null and must stay null on failure, so there is nothing to free then.
    EXPECT_EQ(c.Status == EFI_SUCCESS, config != nullptr);
  }
  std::u16string req = U(hdr + "&OFFSET=0&WIDTH=1");
  EFI_STRING config = nullptr, progress = nullptr;
  // With nothing to read from, the refusal is reported at the start of the request.
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->BlockToConfig(r, req.c_str(), nullptr, 6, &config, &progress));
  EXPECT_EQ(req.c_str(), progress);
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->BlockToConfig(r, nullptr, block, 6, &config, &progress));
  // Makes the next allocation fail, which the conversion must report with progress back at the
  // start.
  core.FailAllocation(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, r->BlockToConfig(r, req.c_str(), block, 6, &config, &progress));
  EXPECT_EQ(req.c_str(), progress);
}

TEST_F(Routing, ConfigToBlockStopsAtTheFirstElementThatIsNotABlockConfig) {
  const struct {
    std::string Tail;
    EFI_STATUS Status;
    // "&OFFSET=1&WIDTH=1&VALUE=aa" is 26 characters, so 26 points at the second element.
    int Progress;  // offset after the header; -1: the terminator
    // Elements are written as they are read: a bad second element leaves the first one's byte in
    // place. An element that doesn't fit the block writes nothing.
    Bytes Block;   // what the 4-byte block holds afterwards (it starts as 00 11 22 33)
    // Changed only when the block is too small, to the size that would do: offset 2 plus width 4
    // gives 6. Progress is then at the terminator, since the string itself was well formed.
    UINTN Size;    // *BlockSize afterwards
  } cases[] = {
      {"&OFFSET=1&WIDTH=1&VALUE=aa&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, 26, {0x00, 0xAA, 0x22, 0x33}, 4},
      {"&OFFSET=1&WIDTH=1&VALUE=aa&WIDTH=1", EFI_INVALID_PARAMETER, 26, {0x00, 0xAA, 0x22, 0x33}, 4},
      {"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, 0, {0x00, 0x11, 0x22, 0x33}, 4},
      {"&OFFSET=0&WIDTH=1&VALUE=123", EFI_INVALID_PARAMETER, 0, {0x00, 0x11, 0x22, 0x33}, 4},  // 3 digits > 1 byte
      {"&OFFSET=0&WIDTH=1&VALUE=0012", EFI_SUCCESS, -1, {0x12, 0x11, 0x22, 0x33}, 4},         // leading zeros
      {"&OFFSET=0&WIDTH=2&VALUE=5", EFI_SUCCESS, -1, {0x05, 0x00, 0x22, 0x33}, 4},           // zero-extended
      {"&OFFSET=2&WIDTH=4&VALUE=01020304", EFI_BUFFER_TOO_SMALL, -1, {0x00, 0x11, 0x22, 0x33}, 6},
      {"&OFFSET=0&WIDTH=1&VALUE=ff&ALTCFG=0000", EFI_INVALID_PARAMETER, 26, {0xFF, 0x11, 0x22, 0x33}, 4},
  };
  for (const auto &c : cases) {
    std::u16string resp = U(hdr + c.Tail);
    UINT8 block[4] = {0x00, 0x11, 0x22, 0x33};
    UINTN size = sizeof block;
    EFI_STRING progress = nullptr;
    EXPECT_EQ(c.Status, r->ConfigToBlock(r, resp.c_str(), block, &size, &progress)) << c.Tail;
    EXPECT_EQ(resp.c_str() + (c.Progress < 0 ? resp.size() : hdr.size() + (size_t)c.Progress), progress) << c.Tail;
    EXPECT_EQ(c.Block, Bytes(block, block + 4)) << c.Tail;
    EXPECT_EQ(c.Size, size) << c.Tail;
  }
  // Two hex digits can't make a GUID, which takes 32, so the header is refused even though the
  // element after it is well formed.
  std::u16string bad = U("GUID=12&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=00");
  UINT8 block[4];
  UINTN size = 4;
  EFI_STRING progress = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, r->ConfigToBlock(r, bad.c_str(), block, &size, &progress));
  EXPECT_EQ(bad.c_str(), progress);
}

// ---- Device paths ------------------------------------------------------------------------

Bytes NicPath() {
  // An ACPI node of 12 bytes with its hardware id low byte first, which the text test shows as
  // PNP0A03, then a PCI node with function 0 before device 3. With the MAC and end nodes the path
  // is 12 + 6 + 37 + 4 = 59 bytes.
  Bytes p = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
             HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 3};
  Bytes mac = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // The address field is 32 bytes whatever the length of the address, so the 6 bytes are padded
  // with zeros. Header, field and interface type make up the 37 in the node's length.
  mac.resize(4 + 32, 0);
  mac.push_back(1);  // IfType: Ethernet
  p.insert(p.end(), mac.begin(), mac.end());
  Put(p, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}
EFI_DEVICE_PATH_PROTOCOL *Dp(Bytes &b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(b.data()); }

TEST(DxeDevicePath, UtilitiesBuildPoolPaths) {
  DxeCore core;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *u = core.DevicePathUtilities();
  Bytes nic = NicPath();
  EXPECT_EQ(nic.size(), u->GetDevicePathSize(Dp(nic)));
  EXPECT_EQ(0u, u->GetDevicePathSize(nullptr));
  // A single node without an end node, holding VLAN id 100 low byte first.
  Bytes vlan = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0};
  EFI_DEVICE_PATH_PROTOCOL *joined = u->AppendDeviceNode(Dp(nic), Dp(vlan));
  ASSERT_NE(nullptr, joined);
  EXPECT_TRUE(core.IsPoolBlock(joined));
  // The new node goes before the end node, so the expected path drops the old end and closes again
  // after the VLAN node: 59 + 6 = 65 bytes.
  Bytes expected(nic.begin(), nic.end() - 4);
  expected.insert(expected.end(), vlan.begin(), vlan.end());
  Put(expected, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  ASSERT_EQ(expected.size(), u->GetDevicePathSize(joined));
  EXPECT_EQ(0, memcmp(expected.data(), joined, expected.size()));
  EFI_DEVICE_PATH_PROTOCOL *dup = u->DuplicateDevicePath(joined);
  EXPECT_EQ(0, memcmp(expected.data(), dup, expected.size()));
  EFI_DEVICE_PATH_PROTOCOL *both = u->AppendDevicePath(Dp(nic), Dp(nic));
  // The first path loses its 4-byte end node and the second keeps its own: 2 * 59 - 4 = 114.
  EXPECT_EQ(2 * nic.size() - 4, u->GetDevicePathSize(both));
  EFI_DEVICE_PATH_PROTOCOL *node = u->CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6);
  EXPECT_EQ(6, DevicePathNodeLength(node));
  EFI_DEVICE_PATH_PROTOCOL *alone = u->AppendDeviceNode(nullptr, node);
  // Appending to a null path still gives a complete one: the 6-byte node and a 4-byte end node.
  EXPECT_EQ(10u, u->GetDevicePathSize(alone));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(joined));
  // Unlike AppendDevicePath, this keeps the two paths apart as instances of one path.
  EFI_DEVICE_PATH_PROTOCOL *multi = u->AppendDevicePathInstance(Dp(nic), Dp(nic));
  EXPECT_TRUE(u->IsDevicePathMultiInstance(multi));
  for (VOID *p : {(VOID *)joined, (VOID *)dup, (VOID *)both, (VOID *)node, (VOID *)alone, (VOID *)multi})
    core.BootServices()->FreePool(p);
  // A malformed path (a node shorter than its header) has no size.
  Bytes broken = {1, 1, 2, 0};
  EXPECT_EQ(0u, u->GetDevicePathSize(Dp(broken)));
  EXPECT_EQ(nullptr, u->AppendDeviceNode(Dp(broken), Dp(vlan)));
}

TEST(DxeDevicePath, TextOfTheNodesThisSystemMeets) {
  DxeCore core;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *t = core.DevicePathToText();
  Bytes path = NicPath();
  // Takes off the end node so that more nodes can follow; one is added again at the very end.
  path.erase(path.end() - 4, path.end());
  Put(path, {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0});
  Bytes ven = VendorPath();
  path.insert(path.end(), ven.begin(), ven.end() - 4);
  // A vendor node may carry data after its GUID: 4 + 16 + 2 = 22 bytes. The two extra bytes appear
  // in the text after a comma as ab01.
  Put(path, {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 22, 0});
  const UINT8 *g = reinterpret_cast<const UINT8 *>(&kVenGuid);
  path.insert(path.end(), g, g + 16);
  Put(path, {0xAB, 0x01});
  Put(path, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  CHAR16 *text = t->ConvertDevicePathToText(Dp(path), FALSE, TRUE);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(
      "PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/Vlan(100)/VenHw(11b34006-d85b-4d0a-a290-d5a571310ef7)/"
      "VenHw(11b34006-d85b-4d0a-a290-d5a571310ef7,ab01)",
      A(text));
  EXPECT_TRUE(core.IsPoolBlock(text));
  core.BootServices()->FreePool(text);
  // The last argument allows shortcut forms. Without it the root bridge is spelled Acpi(PNP0A03,0)
  // instead of PciRoot(0x0).
  text = t->ConvertDevicePathToText(Dp(path), FALSE, FALSE);
  // A find result of 0 means the text starts with this prefix; the rest isn't compared.
  EXPECT_EQ(0u, A(text).find("Acpi(PNP0A03,0)/Pci(0x3,0x0)"));
  core.BootServices()->FreePool(text);
  // Given a whole path, the node conversion covers just its first node.
  text = t->ConvertDeviceNodeToText(Dp(path), FALSE, TRUE);
  EXPECT_EQ("PciRoot(0x0)", A(text));
  core.BootServices()->FreePool(text);
  Bytes end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  text = t->ConvertDevicePathToText(Dp(end), FALSE, TRUE);
  // A path with nothing but an end node gives an empty string that still has to be freed, while a
  // null path gives null.
  EXPECT_EQ("", A(text));
  core.BootServices()->FreePool(text);
  EXPECT_EQ(nullptr, t->ConvertDevicePathToText(nullptr, FALSE, TRUE));
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, t->ConvertDevicePathToText(Dp(path), FALSE, TRUE));
}

}  // namespace

namespace {

// Mutated inputs never crash the parsers or read past their buffers (the
// sanitizers watch), and whatever is accepted exports as it was registered.
TEST(DxeHiiRobustness, MutatedListsAndConfigStrings) {
  DxeCore core;
  EFI_HII_DATABASE_PROTOCOL *db = core.HiiDatabase();
  EFI_HII_STRING_PROTOCOL *str = core.HiiString();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *r = core.HiiConfigRouting();
  const Bytes seed = List({StringPackage("en-US", {Ucs2(u"One"), Skip1(2), Dup(1), Skip2(3), Ucs2(u"Z"), End()}),
                           FormPackage(7)});
  const std::string hdr = Header(kVenGuid, "Data", VendorPath());
  const std::string seedConfig = hdr + "&OFFSET=1&WIDTH=2&VALUE=a0b1&OFFSET=0&WIDTH=1&VALUE=7";
  // A fixed starting value makes each run go through the same mutations, so a failure can be
  // repeated. The unsigned arithmetic wraps as intended.
  unsigned state = 12345;
  // Gives 0 to 32767 from the upper bits of the state; the low bits of such a generator repeat
  // with short periods.
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; ++round) {
    Bytes list = seed;
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) list[next() % list.size()] = (UINT8)next();
    // About one round in four also cuts the list short, to anything from the bare 20-byte header
    // up to its full length.
    if (next() % 4 == 0) list.resize(20 + next() % (list.size() - 19));
    // The list is copied to a buffer of exactly the bytes it has, whatever its header claims.
    UINT32 claimed;
    memcpy(&claimed, &list[16], 4);
    // The protocol gets no buffer length and has to go by the header, so a total beyond the real
    // bytes would make a correct parser read too far. It is lowered to the real size.
    if (claimed > list.size()) {
      claimed = (UINT32)list.size();
      memcpy(&list[16], &claimed, 4);
    }
    // A total below 20 is left as it is to be refused, but the buffer still holds a complete
    // header for the parser to read.
    Bytes exact(list.begin(), list.begin() + std::max<UINT32>(claimed, 20));
    memcpy(&exact[0], &round, sizeof round);  // a GUID of its own
    EFI_HII_HANDLE h = nullptr;
    if (db->NewPackageList(db, Hdr(exact), nullptr, &h) == EFI_SUCCESS) {
      Bytes back = core.ExportPackageList(h);
      // The export may be longer than what was registered by at most 4 bytes, the size of an END
      // package.
      ASSERT_LE(back.size(), exact.size() + 4);
      CHAR16 buf[8];
      for (EFI_STRING_ID id = 1; id < 12; ++id) {
        UINTN size = sizeof buf;
        // The status is ignored, since a mutated list may answer anything. The seed's ids end at
        // 8, so 9 to 11 also try ids past its end.
        str->GetString(str, "en-US", h, id, buf, &size, nullptr);
      }
      EFI_STRING_ID id;
      str->NewString(str, h, &id, "en-US", nullptr, u"N", nullptr);
      // Keeps the lists of earlier rounds from piling up in the database.
      db->RemovePackageList(db, h);
    }
    std::u16string config = U(seedConfig);
    for (int k = 0, n = 1 + next() % 3; k < n; ++k) {
      size_t at = next() % config.size();
      // Mostly characters that mean something in a config string, so a fair share of the mutations
      // get past the first checks.
      const char16_t picks[] = u"&=0aF9GUIDOFFSETWIDTHVALUE";
      if (next() % 3 == 0) config.erase(at, 1);
      else config[at] = picks[next() % (sizeof picks / 2 - 1)];
    }
    UINT8 block[4] = {};
    UINTN size = sizeof block;
    EFI_STRING progress = nullptr;
    r->ConfigToBlock(r, config.c_str(), block, &size, &progress);
    // Whatever the outcome, progress must point into the input or at its terminator.
    ASSERT_TRUE(progress >= config.c_str() && progress <= config.c_str() + config.size());
    EFI_STRING out = nullptr;
    // The same string serves as a request. Its VALUE parts are normally refused, but a mutation
    // can turn them into something else, so a result is possible and is freed below.
    r->BlockToConfig(r, config.c_str(), block, sizeof block, &out, &progress);
    ASSERT_TRUE(progress >= config.c_str() && progress <= config.c_str() + config.size());
    if (out) core.BootServices()->FreePool(out);
  }
  // After all rounds no pool block may be left, which also covers the paths that gave up halfway.
  EXPECT_EQ(0u, core.OutstandingPoolBlocks());
}

}  // namespace
