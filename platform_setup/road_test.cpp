// One setting from the form to the next boot: the user picks a mode of the
// graphics output, the browser submits it, and the next start-up publishes it
// to the platform configuration database. The two boots share the variable
// store through its file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/browser/ifr_model.h"
#include "host/devices/graphics_output_model.h"
#include "host/devices/platform_config_db_model.h"
#include "host/dxe/dxe_core.h"
#include "platform_setup/platform_setup.h"

namespace quna {
namespace {

struct TempDir {
  std::string Path;
  TempDir() {
    char name[] = "/tmp/platform-road-XXXXXX";
    Path = mkdtemp(name);
  }
  ~TempDir() {
    unlink((Path + "/variables").c_str());
    rmdir(Path.c_str());
  }
};

// The config access of the form set's package list, found as a browser finds it.
EFI_HII_CONFIG_ACCESS_PROTOCOL *FormAccess(DxeCore &Core) {
  for (EFI_HII_HANDLE list : Core.PackageLists()) {
    EFI_HANDLE driver = Core.PackageListDriver(list);
    if (auto *access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
            Core.FindProtocol(driver, EfiHiiConfigAccessProtocolGuid)))
      return access;
  }
  return nullptr;
}

// The option texts of the one-of on form 1, as the browser would list them.
std::vector<std::u16string> OfferedModes(DxeCore &Core) {
  std::vector<std::u16string> texts;
  std::vector<UINT8> list = Core.ExportPackageList(PlatformHiiHandle);
  for (size_t off = sizeof(EFI_HII_PACKAGE_LIST_HEADER); off + 4 <= list.size();) {
    UINT32 header;
    memcpy(&header, &list[off], 4);
    UINT32 length = header & 0xFFFFFF;
    if (length < 4) break;
    std::vector<quna::FormSet> sets;
    std::string error;
    if ((header >> 24) == EFI_HII_PACKAGE_FORMS && ParseFormsPackage(&list[off], length, &sets, &error))
      for (auto &set : sets)
        for (auto &form : set.Forms)
          for (auto &statement : form.Statements)
            if (statement.Kind == StatementKind::OneOf && statement.QuestionId == PLATFORM_QID_NEXT_RESOLUTION)
              for (auto &option : statement.Options) {
                CHAR16 text[32];
                UINTN size = sizeof(text);
                if (Core.HiiString()->GetString(Core.HiiString(), "en-US", PlatformHiiHandle, option.Text, text,
                                                &size, nullptr) == EFI_SUCCESS)
                  texts.push_back(text);
              }
    off += length;
  }
  return texts;
}

TEST(PlatformRoad, AChosenModeIsPublishedAtTheNextBoot) {
  TempDir dir;
  const std::string store = dir.Path + "/variables";
  {
    DxeCore core;
    std::string error;
    ASSERT_TRUE(core.UseVariableFile(store, &error)) << error;
    PlatformConfigDbModel db(core);
    EFI_HANDLE image = core.CreateImageHandle("PlatformSetup");
    ASSERT_EQ(EFI_SUCCESS, core.RunEntryPoint(image, PlatformSetupEntry));
    EXPECT_TRUE(db.Writes().empty());  // nothing stored yet

    GraphicsOutputModel gop(core, {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}});
    ASSERT_EQ(EFI_SUCCESS, gop.Install());
    ASSERT_EQ((std::vector<std::u16string>{u"640x480", u"800x600", u"1024x768", u"1280x1024"}), OfferedModes(core));

    // The browser opens the form...
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = FormAccess(core);
    ASSERT_NE(nullptr, access);
    EFI_STRING progress = nullptr, results = nullptr;
    ASSERT_EQ(EFI_SUCCESS, access->ExtractConfig(access, nullptr, &progress, &results));
    std::u16string shown = results;
    core.HostFreePool(results);
    ASSERT_NE(std::u16string::npos, shown.find(u"&VALUE="));

    // ...the user picks 1280x1024 (index 3) and commits.
    EFI_IFR_TYPE_VALUE value = {};
    value.u32 = 3;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    EXPECT_EQ(EFI_SUCCESS, access->Callback(access, EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_NEXT_RESOLUTION,
                                            EFI_IFR_TYPE_NUM_SIZE_32, &value, &request));
    EXPECT_EQ(EFI_SUCCESS, access->Callback(access, EFI_BROWSER_ACTION_CHANGED, PLATFORM_QID_COMMIT,
                                            EFI_IFR_TYPE_ACTION, &value, &request));
    ASSERT_EQ(EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT, request);
    std::u16string response = shown;
    response.replace(response.find(u"&VALUE=") + 7, 8, u"00000003");  // the index's 4 bytes come first
    ASSERT_EQ(EFI_SUCCESS, access->RouteConfig(access, response.c_str(), &progress));

    std::vector<UINT8> data;
    ASSERT_TRUE(core.GetVariable(u"PlatformConfig", PlatformSettingsGuid, &data));
    EXPECT_EQ((std::vector<UINT8>{0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}), data);
    EXPECT_TRUE(db.Writes().empty());  // only the next boot publishes it
    EXPECT_EQ(EFI_SUCCESS, core.UnloadImage(image));
  }
  {
    DxeCore core;
    std::string error;
    ASSERT_TRUE(core.UseVariableFile(store, &error)) << error;
    PlatformConfigDbModel db(core);
    EFI_HANDLE image = core.CreateImageHandle("PlatformSetup");
    ASSERT_EQ(EFI_SUCCESS, core.RunEntryPoint(image, PlatformSetupEntry));
    ASSERT_EQ(5u, db.Writes().size());
    const UINTN tokens[] = {42, 37, 43, 38, 54};
    const UINT64 values[] = {1280, 1280, 1024, 1024, 1};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(tokens[i], db.Writes()[i].Token);
      EXPECT_EQ(values[i], db.Writes()[i].Value);
      EXPECT_EQ(i < 4 ? 32u : 8u, db.Writes()[i].Bits);
    }
    // The form shows the stored preference.
    EFI_HII_CONFIG_ACCESS_PROTOCOL *access = FormAccess(core);
    ASSERT_NE(nullptr, access);
    EFI_STRING progress = nullptr, results = nullptr;
    ASSERT_EQ(EFI_SUCCESS, access->ExtractConfig(access, nullptr, &progress, &results));
    std::u16string shown = results;
    core.HostFreePool(results);
    // "1280x1024" in the first bytes: its UCS-2 digits appear reversed at the end of VALUE.
    EXPECT_NE(std::u16string::npos, shown.find(u"003400320030003100780030003800320031"));
    EXPECT_EQ(EFI_SUCCESS, core.UnloadImage(image));
  }
}

}  // namespace
}  // namespace quna
