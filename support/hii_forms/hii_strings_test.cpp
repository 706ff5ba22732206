// Strings in every language of a package list and the language choice, on
// the simulated DXE core.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/dxe/alloc_sweep.h"
#include "health_manager/health_manager.h"
#include "host/dxe/dxe_core.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/hii_forms/packages.h"
#include "support/strings/strings.h"

namespace {

constexpr const EFI_GUID &ListGuid = HealthManagerPackageListGuid;

// String 1 is the language name, string 2 a text of each language.
constexpr auto ThreeLanguages =
    PackageArrayOf(StringsPackage("en-US", 1, Ucs2String(u"English"), Ucs2String(u"Hello"), EndBlock()),
                   StringsPackage("fr-FR", 1, Ucs2String(u"Fran\u00e7ais"), Ucs2String(u"Bonjour"), EndBlock()),
                   StringsPackage("x-UEFI-ns", 1, Ucs2String(u"ns"), Ucs2String(u"hello-ns"), EndBlock()));
constexpr auto OnlyUefi = PackageArrayOf(StringsPackage("x-UEFI-ns", 1, Ucs2String(u"ns"), EndBlock()));

std::u16string Text(const CHAR16 *s) { return s == nullptr ? u"(null)" : std::u16string(s); }
std::string Narrow(const CHAR8 *s) { return s == nullptr ? "(null)" : std::string(s); }

class HiiStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    DxeServicesStartup(core.SystemTable());
    List = RegisterPackageList(&ListGuid, core.CreateHandle("driver"), ThreeLanguages.Bytes, nullptr);
    ASSERT_NE(nullptr, List);
  }

  // The string as the core holds it in Language, or "(none)".
  std::u16string Stored(EFI_STRING_ID Id, const char *Language) {
    CHAR16 Buffer[256];
    UINTN Size = sizeof(Buffer);
    EFI_STATUS Status = core.HiiString()->GetString(core.HiiString(), Language, List, Id, Buffer, &Size, nullptr);
    return Status == EFI_SUCCESS ? std::u16string(Buffer) : u"(none)";
  }

  void SetPlatformLanguage(const char *Language, size_t Size) {
    std::vector<UINT8> Data(Language, Language + Size);
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"PlatformLang", EfiGlobalVariableGuid,
                                            EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Data));
  }

  void SweepAllocationFailures(const std::function<bool()> &Step,
                               quna::AllocationFailure Rule = quna::AllocationFailure::FailsTheStep) {
    quna::SweepAllocationFailures(core, Step, Rule);
  }

  quna::DxeCore core;
  EFI_HII_HANDLE List = nullptr;
};

TEST_F(HiiStrings, LanguagesOfTheList) {
  CHAR8 *Languages = PackageListLanguages(List);
  EXPECT_EQ("en-US;fr-FR;x-UEFI-ns", Narrow(Languages));
  PoolFree(Languages);
  core.FailCall("HiiString.GetLanguages", EFI_INVALID_PARAMETER);
  EXPECT_EQ(nullptr, PackageListLanguages(List));
}

TEST_F(HiiStrings, StoreCreatesInEveryDisplayLanguage) {
  EFI_STRING_ID Id = StoreString(List, 0, u"Row 1");
  ASSERT_NE(0, Id);
  EXPECT_EQ(1u, core.CallCount("HiiString.NewString"));
  EXPECT_EQ(1u, core.CallCount("HiiString.SetString"));
  EXPECT_EQ(u"Row 1", Stored(Id, "en-US"));
  EXPECT_EQ(u"Row 1", Stored(Id, "fr-FR"));
  EXPECT_EQ(u"(none)", Stored(Id, "x-UEFI-ns"));

  EXPECT_EQ(2, StoreString(List, 2, u"Changed"));
  EXPECT_EQ(u"Changed", Stored(2, "en-US"));
  EXPECT_EQ(u"Changed", Stored(2, "fr-FR"));
  EXPECT_EQ(u"hello-ns", Stored(2, "x-UEFI-ns"));
}

TEST_F(HiiStrings, StoreFailures) {
  // Every language skipped.
  EFI_HII_HANDLE Uefi = RegisterPackageList(&ListGuid, core.CreateHandle("other"), OnlyUefi.Bytes, nullptr);
  ASSERT_NE(nullptr, Uefi);
  EXPECT_EQ(0, StoreString(Uefi, 0, u"x"));
  EXPECT_EQ(0u, core.CallCount("HiiString.NewString"));

  // A failure in the second language: 0, and the first keeps its string.
  core.FailCall("HiiString.SetString", EFI_OUT_OF_RESOURCES, 2);
  EXPECT_EQ(0, StoreString(List, 2, u"Half"));
  EXPECT_EQ(u"Half", Stored(2, "en-US"));
  EXPECT_EQ(u"Bonjour", Stored(2, "fr-FR"));

  // A failed creation in the first language: no other language is tried.
  core.ClearCalls();
  core.FailCall("HiiString.NewString", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(0, StoreString(List, 0, u"None"));
  EXPECT_EQ(1u, core.CallCount("HiiString.NewString"));
  EXPECT_EQ(0u, core.CallCount("HiiString.SetString"));

  SweepAllocationFailures([&] { return StoreString(List, 2, u"Swept") == 0; });
}

// Language lists as another firmware may answer them: the size cap, a list
// without its terminator, empty entries, and a language that only resembles
// the x-UEFI prefix.
TEST_F(HiiStrings, LanguageListsAsAnyFirmwareGivesThem) {
  auto Bytes = [](const std::string &s) { return std::vector<UINT8>(s.begin(), s.end()); };
  core.CraftLanguages(std::vector<UINT8>(WIDE_STRING_MAX + 1, 'a'));
  EXPECT_EQ(nullptr, PackageListLanguages(List));
  core.CraftLanguages(std::vector<UINT8>(WIDE_STRING_MAX, 'a'));
  CHAR8 *Longest = PackageListLanguages(List);
  ASSERT_NE(nullptr, Longest);
  EXPECT_EQ(size_t{WIDE_STRING_MAX}, Narrow(Longest).size());  // terminated one byte past what was given
  PoolFree(Longest);

  struct Case {
    const char *Languages;  // exactly these bytes, no terminator
    EFI_STRING_ID Id;       // what storing a new string gives (the next free id), 0 when a language is refused
    size_t Sets;            // SetString calls after the first language's NewString
  } Cases[] = {
      {"en-US", 3, 0},        {";;en-US;", 4, 0}, {"en-US;;fr-FR", 5, 1}, {"en-US;x-UEFI-other", 6, 0},
      {"en-US;x-UEFX", 0, 1},  // not the prefix: tried, and the core knows no such language
  };
  for (const Case &c : Cases) {
    core.ClearCalls();
    core.CraftLanguages(Bytes(c.Languages));
    EXPECT_EQ(c.Id, StoreString(List, 0, u"Row")) << c.Languages;
    EXPECT_EQ(1u, core.CallCount("HiiString.NewString")) << c.Languages;
    EXPECT_EQ(c.Sets, core.CallCount("HiiString.SetString")) << c.Languages;
  }
  core.CraftLanguages();
}

TEST_F(HiiStrings, FetchInThePlatformLanguage) {
  struct Case {
    const char *PlatformLanguage;  // null: not set
    size_t Size;
    const char16_t *Expected;
  } Cases[] = {
      {nullptr, 0, u"Hello"},                              // the list's first language
      {"fr-FR", 6, u"Bonjour"}, {"fr-FR", 5, u"Bonjour"},  // stored without its terminator
      {"fr", 3, u"Bonjour"},                               // a prefix of fr-FR
      {"de-DE", 6, u"Hello"},
  };
  for (const Case &c : Cases) {
    if (c.PlatformLanguage != nullptr) SetPlatformLanguage(c.PlatformLanguage, c.Size);
    CHAR16 *Fetched = FetchString(List, 2);
    EXPECT_EQ(std::u16string(c.Expected), Text(Fetched)) << Narrow(c.PlatformLanguage);
    if (Fetched != nullptr) PoolFree(Fetched);
  }
  EXPECT_EQ(nullptr, FetchString(List, 9));
}

// A string is fetched up to the longest the support library handles,
// 1000000 characters with the terminator (2000000 bytes); a longer one is
// not fetched.
TEST_F(HiiStrings, FetchedStringsAreCapped) {
  for (size_t Length : {999999u, 1000000u}) {
    const std::u16string Long(Length, u'a');
    ASSERT_EQ(2, StoreString(List, 2, Long.c_str()));
    CHAR16 *Fetched = FetchString(List, 2);
    EXPECT_EQ(Length == 999999u, Fetched != nullptr) << Length;
    if (Fetched != nullptr) {
      EXPECT_EQ(Length, WideLength(Fetched));
      PoolFree(Fetched);
    }
  }
}

TEST_F(HiiStrings, FetchFreesEverythingOnEveryPath) {
  SetPlatformLanguage("fr-FR", 6);
  // The variable's allocation is not needed: without it the first language
  // is taken.
  SweepAllocationFailures(
      [&] {
        CHAR16 *Fetched = FetchString(List, 2);
        if (Fetched == nullptr) return true;
        PoolFree(Fetched);
        return false;
      },
      quna::AllocationFailure::MayBeSurvived);
  core.FailCall("HiiString.GetString", EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(nullptr, FetchString(List, 2));
}

TEST_F(HiiStrings, ChooseLanguage) {
  struct Case {
    const char *Supported;
    bool Iso639;
    std::vector<const char *> Candidates;
    const char *Expected;  // null: none
  } Cases[] = {
      {"en-US;fr-FR", false, {"fr"}, "fr-FR"},
      {"en-US;fr-FR", false, {"fr-CA"}, "fr-FR"},  // shortened to fr
      {"en-US;fr-FR", false, {"", "de-DE", "en-US"}, "en-US"},
      {"en-US;fr-FR", false, {"de"}, nullptr},
      {"en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},  // a list counts by its first entry
      {";;en-US;;fr-FR;", false, {"fr-FR"}, "fr-FR"},
      {"en-US;fr-FR", false, {"en-US-x-private"}, "en-US"},
      {"en-US", false, {}, nullptr},
      {"", false, {"en"}, nullptr},
      {"engfra", true, {"fra"}, "fra"},
      {"engfra", true, {"english"}, "eng"},  // only its first three letters
      {"engfra", true, {"fr"}, "fra"},
      {"engfr", true, {"fr"}, nullptr},  // a tail shorter than a code ends the list
      {"engfr", true, {"fre", "eng"}, "eng"},
      {"en", true, {"e"}, nullptr},
  };
  for (const Case &c : Cases) {
    std::vector<const CHAR8 *> Candidates(c.Candidates.begin(), c.Candidates.end());
    Candidates.push_back(nullptr);
    CHAR8 *Chosen = ChooseLanguageFrom(c.Supported, c.Iso639, Candidates.data());
    EXPECT_EQ(Narrow(c.Expected), Narrow(Chosen))
        << c.Supported << " " << (c.Candidates.empty() ? "" : c.Candidates[0]);
    if (Chosen != nullptr) PoolFree(Chosen);
  }
  EXPECT_EQ(nullptr, ChooseLanguage(nullptr, FALSE, "en-US", nullptr));
  CHAR8 *Chosen = ChooseLanguage("en-US;fr-FR", FALSE, "de", "fr-BE", nullptr);
  EXPECT_EQ("fr-FR", Narrow(Chosen));
  PoolFree(Chosen);
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, ChooseLanguage("en-US", FALSE, "en", nullptr));
}

TEST_F(HiiStrings, EveryAllocationFailureIsReported) {
  auto Released = [](VOID *Result) {
    if (Result == nullptr) return true;
    PoolFree(Result);
    return false;
  };
  SweepAllocationFailures([&] { return Released(PackageListLanguages(List)); });
  SweepAllocationFailures([&] { return Released(ChooseLanguage("en-US;fr-FR", FALSE, "fr-CA", nullptr)); });
}

TEST_F(HiiStrings, MissingProtocolsAreNeverCalled) {
  DxeHiiString = nullptr;
  EXPECT_EQ(0, StoreString(List, 0, u"x"));
  EXPECT_EQ(nullptr, FetchString(List, 2));
  EXPECT_EQ(nullptr, PackageListLanguages(List));
}

}  // namespace
