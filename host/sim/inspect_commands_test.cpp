// The inspection commands on a small platform: a controller with a child
// that its driver made, two drivers (one naming itself), pages of three
// owners; and the commands as the setup's line mode runs them.
#include "host/sim/inspect_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/dxe/dxe_test_support.h"
#include "host/machine/guest_pages.h"
#include "host/machine/machine.h"
#include "host/sim/setup_menu.h"
#include "support/uefi/driver_model.h"

namespace quna {
namespace {

using dxe_test::Dp;
using dxe_test::PciPath;

EFI_STATUS EFIAPI NameOfTheDriver(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  static CHAR16 English[] = u"Network Driver", French[] = u"Pilote réseau";
  *Name = std::string(Language) == "en-US" ? English : French;
  return EFI_SUCCESS;
}

// Handles in creation order: 1 and 2 the core's own, 3 "Net" (image), 4
// "Plain" (image), 5 "Nic" (a controller), 6 "Vlan" (its child).
struct Platform : ::testing::Test {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_HANDLE netImage = core.CreateImageHandle("Net");
  EFI_HANDLE plainImage = core.CreateImageHandle("Plain");
  std::vector<UINT8> nic_path = PciPath(3), vlan_path = PciPath(3, 100);
  EFI_HANDLE nic = core.CreateDeviceHandle(Dp(nic_path), "Nic");
  EFI_HANDLE vlan = core.CreateDeviceHandle(Dp(vlan_path), "Vlan");
  EFI_DRIVER_BINDING_PROTOCOL net = {nullptr, nullptr, nullptr, 0x10, netImage, netImage};
  EFI_DRIVER_BINDING_PROTOCOL plain = {nullptr, nullptr, nullptr, 0xA, plainImage, plainImage};
  EFI_COMPONENT_NAME2_PROTOCOL names = {NameOfTheDriver, nullptr, "en-US;fr-FR"};

  void SetUp() override {
    ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&netImage, EfiDriverBindingProtocolGuid, &net));
    ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&netImage, EfiComponentName2ProtocolGuid, &names));
    ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&plainImage, EfiDriverBindingProtocolGuid, &plain));
    // Net drives the controller and made the VLAN child of it.
    VOID *iface;
    ASSERT_EQ(EFI_SUCCESS,
              bs->OpenProtocol(nic, &EfiDevicePathProtocolGuid, &iface, netImage, nic, EFI_OPEN_PROTOCOL_BY_DRIVER));
    ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(nic, &EfiDevicePathProtocolGuid, &iface, netImage, vlan,
                                            EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  }
};

TEST_F(Platform, HandlesListEachHandleWithItsProtocolsByName) {
  EXPECT_EQ(
      "  1 DxeCore: EFI_LOADED_IMAGE_PROTOCOL\n"
      "  2 DxeCoreProtocols: EFI_HII_DATABASE_PROTOCOL, EFI_HII_STRING_PROTOCOL, EFI_HII_CONFIG_ROUTING_PROTOCOL, "
      "EFI_DEVICE_PATH_UTILITIES_PROTOCOL, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL\n"
      "  3 Net: EFI_LOADED_IMAGE_PROTOCOL, EFI_DRIVER_BINDING_PROTOCOL, EFI_COMPONENT_NAME2_PROTOCOL\n"
      "  4 Plain: EFI_LOADED_IMAGE_PROTOCOL, EFI_DRIVER_BINDING_PROTOCOL\n"
      "  5 Nic: EFI_DEVICE_PATH_PROTOCOL\n"
      "  6 Vlan: EFI_DEVICE_PATH_PROTOCOL\n",
      HandlesText(core));
}

// A driver's name comes from its component name in the first language it
// offers, else from its image; only by-driver opens count as controllers.
TEST_F(Platform, DriversShowVersionControllersNameAndImage) {
  VOID *iface;
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(vlan, &EfiDevicePathProtocolGuid, &iface, plainImage, vlan,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(
      "   DRV VERSION    CTRL  DRIVER NAME                          IMAGE\n"
      "     3 0x00000010    1  Network Driver                       Net\n"
      "     4 0x0000000A    0  Plain                                Plain\n",
      DriversText(core));
  // A name longer than any line buffer is printed whole, on its own row.
  const std::string longName(300, 'L');
  EFI_HANDLE longImage = core.CreateImageHandle(longName.c_str());
  EFI_DRIVER_BINDING_PROTOCOL longBinding = {nullptr, nullptr, nullptr, 1, longImage, longImage};
  ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&longImage, EfiDriverBindingProtocolGuid, &longBinding));
  EXPECT_NE(std::string::npos, DriversText(core).find("    0  " + longName + " " + longName + "\n"))
      << DriversText(core);
}

TEST_F(Platform, DevTreeIndentsTheChildrenADriverMade) {
  EXPECT_EQ(
      "  Ctrl[5] Nic  PciRoot(0x0)/Pci(0x3,0x0)\n"
      "    Ctrl[6] Vlan  PciRoot(0x0)/Pci(0x3,0x0)/Vlan(100)\n",
      DevTreeText(core));
  // A child opened through two of its parent's protocols is one child; a
  // driver that makes a child its parent's parent does not loop the tree.
  ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&nic, EfiLoadedImageProtocolGuid, &plain));
  VOID *iface;
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(nic, &EfiLoadedImageProtocolGuid, &iface, netImage, vlan,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(vlan, &EfiDevicePathProtocolGuid, &iface, netImage, nic,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  // A child that is gone is not shown.
  EFI_HANDLE gone = nullptr;
  ASSERT_EQ(EFI_SUCCESS, core.InstallProtocol(&gone, EfiLoadedImageProtocolGuid, &plain));
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(vlan, &EfiDevicePathProtocolGuid, &iface, netImage, gone,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  ASSERT_EQ(EFI_SUCCESS, core.UninstallProtocol(gone, EfiLoadedImageProtocolGuid, &plain));
  ASSERT_FALSE(core.HandleExists(gone));
  std::vector<UINT8> rootPath = PciPath(1);
  EFI_HANDLE root = core.CreateDeviceHandle(Dp(rootPath), "Root");
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocol(root, &EfiDevicePathProtocolGuid, &iface, netImage, nic,
                                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  EXPECT_EQ(
      "  Ctrl[7] Root  PciRoot(0x0)/Pci(0x1,0x0)\n"
      "    Ctrl[5] Nic  PciRoot(0x0)/Pci(0x3,0x0)\n"
      "      Ctrl[6] Vlan  PciRoot(0x0)/Pci(0x3,0x0)/Vlan(100)\n",
      DevTreeText(core));
}

// Pages by owner and type, in address order, each run as one range; pages
// freed and taken again by host code are the host's.
TEST_F(Platform, MemMapShowsEachRunOfPagesByType) {
  auto ranges = [&] {
    std::vector<std::tuple<UINT64, UINT64, EFI_MEMORY_TYPE, bool>> out;
    for (const DxeMemoryRange &r : core.MemoryMap()) out.emplace_back(r.start, r.pages, r.type, r.host);
    return out;
  };
  using Ranges = decltype(ranges());
  constexpr UINT64 Pages = kDxeMemorySize / kGuestPageSize, Top = kDxeMemoryBase + kDxeMemorySize;
  EXPECT_EQ((Ranges{{kDxeMemoryBase, Pages, EfiConventionalMemory, false}}), ranges());
  EFI_PHYSICAL_ADDRESS a, b, c;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &b));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &c));
  ASSERT_EQ(Top - 4 * kGuestPageSize, c);
  EXPECT_EQ((Ranges{{kDxeMemoryBase, Pages - 4, EfiConventionalMemory, false},
                    {c, 1, EfiLoaderData, false},
                    {b, 3, EfiBootServicesData, false}}),
            ranges());
  ASSERT_EQ(EFI_SUCCESS, bs->FreePages(b, 1));
  ASSERT_EQ(b, *core.GuestMemory().Allocate(1));
  EXPECT_EQ((Ranges{{kDxeMemoryBase, Pages - 4, EfiConventionalMemory, false},
                    {c, 1, EfiLoaderData, false},
                    {b, 1, EfiBootServicesCode, true},
                    {a, 2, EfiBootServicesData, false}}),
            ranges());
  const std::string text = MemMapText(core);
  EXPECT_NE(std::string::npos,
            text.find("  EfiLoaderData                000000001FFFC000 000000001FFFCFFF          1\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("  EfiBootServicesCode (host)            1 pages (4 KiB)\n")) << text;
  EXPECT_NE(std::string::npos, text.find("  pool: ")) << text;
  // Each type apart, past the first eight too; an OEM type by its number.
  EFI_PHYSICAL_ADDRESS nvs, oem;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(10), 1, &nvs));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(0x70000001), 1, &oem));
  const std::string more = MemMapText(core);
  EXPECT_NE(std::string::npos, more.find("  EfiACPIMemoryNVS                      1 pages (4 KiB)\n")) << more;
  EXPECT_NE(std::string::npos, more.find("  type 0x70000001                       1 pages (4 KiB)\n")) << more;
}

TEST_F(Platform, TheLineModeRunsTheCommandsAndRefusesArguments) {
  FormBrowser browser(core);
  std::ostringstream out;
  SetupMenu menu(browser, out);
  for (const char *command : kInspectCommands) {
    out.str("");
    EXPECT_TRUE(menu.Execute(command)) << command << ": " << menu.Error();
    EXPECT_FALSE(out.str().empty()) << command;
    EXPECT_FALSE(menu.Execute(std::string(command) + " extra")) << command;
    EXPECT_EQ(std::string(command) + " takes no arguments, got 1", menu.Error());
  }
  EXPECT_TRUE(menu.Execute("drivers"));
  EXPECT_NE(std::string::npos, out.str().find("Network Driver"));
  EXPECT_FALSE(menu.Execute("handle"));
  EXPECT_NE(std::string::npos, menu.Error().find("handles, drivers, devtree, memmap")) << menu.Error();
}

}  // namespace
}  // namespace quna
