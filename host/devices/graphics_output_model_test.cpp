/*
 * Checks the graphics output model through the protocol's own function pointers, as a driver would
 * call them, and checks its installation against the core's handle database.
 */
#include "host/devices/graphics_output_model.h"

#include <gtest/gtest.h>

namespace quna {
namespace {

TEST(GraphicsOutputModel, QueryModeReportsEachModeInFreshPool) {
  DxeCore core;
  GraphicsOutputModel gop(core, {{640, 480}, {1024, 768}});
  // Mode 1 fails from the start, yet MaxMode below still counts it.
  gop.FailQueryMode(1, EFI_DEVICE_ERROR);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *p = gop.Protocol();
  ASSERT_EQ(2u, p->Mode->MaxMode);
  EXPECT_EQ(640u, p->Mode->Info->HorizontalResolution);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(EFI_SUCCESS, p->QueryMode(p, 0, &size, &info));
  EXPECT_EQ(sizeof(*info), size);
  EXPECT_TRUE(core.IsPoolBlock(info));
  EXPECT_EQ(640u, info->HorizontalResolution);
  EXPECT_EQ(480u, info->VerticalResolution);
  // The information belongs to the caller, so the test returns it to the pool itself.
  core.HostFreePool(info);

  // Cleared so that the check after the failing query can tell that the output pointer was left
  // alone.
  info = nullptr;
  EXPECT_EQ(EFI_DEVICE_ERROR, p->QueryMode(p, 1, &size, &info));
  EXPECT_EQ(nullptr, info);
  EXPECT_EQ(EFI_INVALID_PARAMETER, p->QueryMode(p, 2, &size, &info));
  // The failing mode 1 and the out-of-range mode 2 are recorded as well.
  EXPECT_EQ((std::vector<UINT32>{0, 1, 2}), gop.QueriedModes());

  // Selecting mode 1 succeeds although its query fails.
  EXPECT_EQ(EFI_SUCCESS, p->SetMode(p, 1));
  EXPECT_EQ(1u, p->Mode->Mode);
  EXPECT_EQ(1024u, p->Mode->Info->HorizontalResolution);
  EXPECT_EQ(EFI_UNSUPPORTED, p->SetMode(p, 2));
}

TEST(GraphicsOutputModel, InstallAndUninstallOnItsOwnHandle) {
  DxeCore core;
  GraphicsOutputModel gop(core, {{800, 600}});
  EXPECT_TRUE(core.HandlesWith(EfiGraphicsOutputProtocolGuid).empty());
  ASSERT_EQ(EFI_SUCCESS, gop.Install());
  EXPECT_EQ(gop.Protocol(), core.FindProtocol(gop.Handle(), EfiGraphicsOutputProtocolGuid));
  gop.Uninstall();
  EXPECT_TRUE(core.HandlesWith(EfiGraphicsOutputProtocolGuid).empty());
}

}  // namespace
}  // namespace quna
