// One setting from the form to the next boot: the user picks a mode of the
// graphics output in the simulated form browser, which submits it, and the
// next start-up publishes it to the platform configuration database. The two
// boots share the variable store through its file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/browser/browser.h"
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

// The line of the open form whose prompt is Prompt, or null.
const ScreenLine *LineOf(const std::vector<ScreenLine> &Screen, const std::string &Prompt) {
  for (const ScreenLine &Line : Screen)
    if (Line.prompt == Prompt) return &Line;
  return nullptr;
}

TEST(PlatformRoad, AChosenModeIsPublishedAtTheNextBoot) {
  TempDir dir;
  const std::string store = dir.Path + "/variables";
  {
    DxeCore core;
    std::string error;
    ASSERT_TRUE(core.UseVariableFile(store, &error)) << error;
    PlatformConfigDbModel db(core);
    FormBrowser browser(core);
    EFI_HANDLE image = core.CreateImageHandle("PlatformSetup");
    ASSERT_EQ(EFI_SUCCESS, core.RunEntryPoint(image, PlatformSetupEntry));
    EXPECT_TRUE(db.Writes().empty());  // nothing stored yet

    GraphicsOutputModel gop(core, {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}});
    ASSERT_EQ(EFI_SUCCESS, gop.Install());

    // The user opens the form, picks 1280x1024 and commits.
    ASSERT_TRUE(browser.Open("QUNA Platform Configuration")) << browser.Error();
    std::vector<ScreenLine> screen = browser.Screen();
    const ScreenLine *current = LineOf(screen, "Preferred Resolution at Next Boot");
    ASSERT_NE(nullptr, current);
    EXPECT_EQ("Unset", current->value);
    const ScreenLine *next = LineOf(screen, "Change Preferred Resolution for Next Boot");
    ASSERT_NE(nullptr, next);
    EXPECT_EQ((std::vector<std::string>{"640x480", "800x600", "1024x768", "1280x1024"}), next->options);
    ASSERT_TRUE(browser.Choose("Change Preferred Resolution for Next Boot", "1280x1024")) << browser.Error();
    ASSERT_TRUE(browser.Press("Commit Changes and Exit")) << browser.Error();
    EXPECT_FALSE(browser.IsOpen());  // submitted and left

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
    FormBrowser browser(core);
    EFI_HANDLE image = core.CreateImageHandle("PlatformSetup");
    ASSERT_EQ(EFI_SUCCESS, core.RunEntryPoint(image, PlatformSetupEntry));
    ASSERT_EQ(5u, db.Writes().size());
    const UINTN tokens[] = {42, 37, 43, 38, 54};
    const UINT64 values[] = {1280, 1280, 1024, 1024, 1};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(tokens[i], db.Writes()[i].token);
      EXPECT_EQ(values[i], db.Writes()[i].value);
      EXPECT_EQ(i < 4 ? 32u : 8u, db.Writes()[i].bits);
    }
    // The form shows the stored preference, and the list offers it as chosen.
    GraphicsOutputModel gop(core, {{800, 600}, {1280, 1024}});
    ASSERT_EQ(EFI_SUCCESS, gop.Install());
    ASSERT_TRUE(browser.Open("QUNA Platform Configuration")) << browser.Error();
    std::vector<ScreenLine> screen = browser.Screen();
    const ScreenLine *current = LineOf(screen, "Preferred Resolution at Next Boot");
    ASSERT_NE(nullptr, current);
    EXPECT_EQ("1280x1024", current->value);
    const ScreenLine *next = LineOf(screen, "Change Preferred Resolution for Next Boot");
    ASSERT_NE(nullptr, next);
    EXPECT_EQ("1280x1024", next->value);
    browser.Close();
    EXPECT_EQ(EFI_SUCCESS, core.UnloadImage(image));
  }
}

}  // namespace
}  // namespace quna
