// The HII database: registration with the driver handle's device path,
// export and its size probe, updates by package type, malformed lists, the
// crafted export and the listing by type.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;

namespace {

TEST_F(Hii, NewPackageListAddsTheDriverHandlesDevicePath) {
  Bytes strings = StringPackage("en-US", {Ucs2(u"Hello"), End()});
  EFI_HII_HANDLE h = Register(List({FormPackage(1), strings}), driver);
  Bytes expected = List({FormPackage(1), strings, Package(EFI_HII_PACKAGE_DEVICE_PATH, path)});
  EXPECT_EQ(expected, Export(h));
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
  EFI_HII_HANDLE b = Register(List({FormPackage(2)}, kVenGuid), nullptr);
  Bytes all = Export(nullptr);  // every list, one after the other
  Bytes ea = Export(a), eb = Export(b);
  ea.insert(ea.end(), eb.begin(), eb.end());
  EXPECT_EQ(ea, all);
  UINTN size = 3;
  Bytes small(3);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            db->ExportPackageLists(db, a, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(small.data())));
  EXPECT_EQ(Export(a).size(), size);
  size = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->ExportPackageLists(db, a, nullptr, nullptr));
  size = 8;
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->ExportPackageLists(db, a, &size, nullptr));
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, a));
  size = 0;
  EXPECT_EQ(EFI_NOT_FOUND, db->ExportPackageLists(db, a, &size, nullptr));
  EXPECT_EQ(EFI_NOT_FOUND, db->RemovePackageList(db, a));
  EFI_HANDLE h;
  EXPECT_EQ(EFI_NOT_FOUND, db->GetPackageListHandle(db, a, &h));
  EXPECT_EQ(std::vector<EFI_HII_HANDLE>{b}, core.PackageLists());
}

TEST_F(Hii, UpdateReplacesThePackagesOfTheTypesGivenAndKeepsTheOthers) {
  Bytes en = StringPackage("en-US", {Ucs2(u"A"), End()});
  Bytes guid_pkg = Package(EFI_HII_PACKAGE_TYPE_GUID, Bytes(16, 0x77));
  EFI_HII_HANDLE h = Register(List({FormPackage(1), en, guid_pkg}), nullptr);
  std::vector<quna::HiiListChange> changes;
  core.AddHiiListener([&](EFI_HII_HANDLE l, quna::HiiListChange c) {
    EXPECT_EQ(h, l);
    changes.push_back(c);
  });
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
  EXPECT_EQ(List({en, guid_pkg, FormPackage(2)}), Export(h));
  Bytes fr = StringPackage("fr-FR", {Ucs2(u"B"), End()});
  ASSERT_EQ(EFI_SUCCESS, db->UpdatePackageList(db, h, Hdr(List({fr, FormPackage(3), FormPackage(4)}))));
  EXPECT_EQ(List({guid_pkg, fr, FormPackage(3), FormPackage(4)}), Export(h));
  EXPECT_EQ(EFI_SUCCESS, db->RemovePackageList(db, h));
  EXPECT_EQ((std::vector<quna::HiiListChange>{quna::HiiListChange::Updated, quna::HiiListChange::Updated,
                                              quna::HiiListChange::Removed}),
            changes);
  EXPECT_EQ(EFI_NOT_FOUND, db->UpdatePackageList(db, h, Hdr(List({FormPackage(2)}))));
}

TEST_F(Hii, MalformedListsAreRefused) {
  Bytes good = List({FormPackage(1)});
  std::vector<std::pair<const char *, Bytes>> cases;
  Bytes short_list = good;
  short_list[16] = 12;  // total length below the header
  cases.push_back({"list shorter than its header", short_list});
  Bytes long_pkg = good;
  long_pkg[20] = 0x40;  // the form package claims 64 bytes
  cases.push_back({"package past the list", long_pkg});
  Bytes tiny_pkg = good;
  tiny_pkg[20] = 2;
  cases.push_back({"package shorter than its header", tiny_pkg});
  cases.push_back({"string block of an unknown type", List({StringPackage("en", {{0x99}, End()})})});
  cases.push_back({"string package without END", List({StringPackage("en", {Ucs2(u"x")})})});
  cases.push_back({"duplicate of a later id", List({StringPackage("en", {Dup(2), Ucs2(u"x"), End()})})});
  for (const auto &c : cases) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(EFI_INVALID_PARAMETER, db->NewPackageList(db, Hdr(c.second), nullptr, &h)) << c.first;
  }
  EXPECT_TRUE(core.PackageLists().empty());
}

// A crafted export stands in for every list until it is cleared: the probe
// asks its size, a buffer of that size holds exactly its bytes, and updates
// are taken without changing what the database holds.
TEST_F(Hii, CraftedExportAnswersEveryRequestUntilCleared) {
  EFI_HII_HANDLE h = Register(List({FormPackage(1)}), nullptr);
  const Bytes crafted = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};  // not even a list header
  core.CraftExport(crafted);
  for (EFI_HII_HANDLE asked : {h, (EFI_HII_HANDLE) nullptr, reinterpret_cast<EFI_HII_HANDLE>(&core)}) {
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
  EXPECT_EQ(EFI_INVALID_PARAMETER, db->UpdatePackageList(db, h, nullptr));
  EXPECT_EQ(3u, core.CallCount("HiiDatabase.UpdatePackageList"));
  // The crafted bytes go with the call faults, and the list is as it was.
  core.CraftExport(crafted);
  core.ClearFaults();
  EXPECT_EQ(List({FormPackage(1)}), Export(h));
  core.CraftExport(crafted);
  core.CraftExport();
  EXPECT_EQ(List({FormPackage(1)}), Export(h));
  EXPECT_EQ(EFI_NOT_FOUND, db->UpdatePackageList(db, nullptr, Hdr(List({FormPackage(3)}))));
}

TEST_F(Hii, ListPackageListsByType) {
  EFI_HII_HANDLE forms = Register(List({FormPackage(1)}), nullptr);
  EFI_HII_HANDLE strings = Register(List({StringPackage("en", {End()})}, kVenGuid), nullptr);
  EFI_HII_HANDLE out[4];
  UINTN size = 0;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr));
  EXPECT_EQ(2 * sizeof(EFI_HII_HANDLE), size);
  size = sizeof out;
  ASSERT_EQ(EFI_SUCCESS, db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, out));
  ASSERT_EQ(sizeof(EFI_HII_HANDLE), size);
  EXPECT_EQ(forms, out[0]);
  size = sizeof out;
  ASSERT_EQ(EFI_SUCCESS, db->ListPackageLists(db, EFI_HII_PACKAGE_STRINGS, nullptr, &size, out));
  EXPECT_EQ(strings, out[0]);
  size = sizeof out;
  EXPECT_EQ(EFI_NOT_FOUND, db->ListPackageLists(db, EFI_HII_PACKAGE_FONTS, nullptr, &size, out));
}

}  // namespace
