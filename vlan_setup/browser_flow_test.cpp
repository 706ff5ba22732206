// The VLAN form through the simulated form browser, an independent reader of
// its packages: what a user sees, and what adding and removing a VLAN does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/browser/browser.h"
#include "host/devices/network_controller.h"
#include "host/dxe/dxe_core.h"
#include "vlan_setup/vlan_setup.h"

using quna::DxeCore;
using quna::FormBrowser;
using quna::NetworkController;
using quna::ScreenLine;

namespace {

// Plays one user's session on the VLAN form: open it, add a VLAN, tick another for removal, and
// read the screen back after the steps. The browser passes the input to the driver's callback and
// the simulated controller holds the resulting VLANs, so both ends are compared. The steps build
// on each other: VLAN 7, put on the controller before the main form opens, is the one removed at
// the end.
std::string Trim(const std::string &Text) {
  size_t First = Text.find_first_not_of(' '), Last = Text.find_last_not_of(' ');
  // For "  ab " First is 2 and Last is 3, so two characters are kept. Text of spaces alone has no
  // First and gives an empty string.
  return First == std::string::npos ? "" : Text.substr(First, Last - First + 1);
}

std::string Show(const std::vector<ScreenLine> &Screen) {
  std::string Text;
  for (const ScreenLine &Line : Screen) Text += "[" + Line.prompt + "|" + Line.value + "]\n";
  return Text;
}

// The result points into Screen, so it is no longer valid once Screen is assigned anew.
const ScreenLine *LineOf(const std::vector<ScreenLine> &Screen, const std::string &Prompt) {
  for (const ScreenLine &Line : Screen)
    if (Trim(Line.prompt) == Prompt) return &Line;
  return nullptr;
}

TEST(VlanBrowserFlow, AddAndRemoveAVlan) {
  DxeCore Core;
  FormBrowser Browser(Core);
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  ASSERT_EQ(EFI_SUCCESS, Core.RunEntryPoint(Image, VlanSetupEntry));
  NetworkController Nic(Core);
  ASSERT_EQ(EFI_SUCCESS, Core.BootServices()->ConnectController(Nic.Controller(), nullptr, nullptr, TRUE));

  std::vector<quna::MenuEntry> Menu = Browser.Menu();
  ASSERT_EQ(1u, Menu.size()) << testing::PrintToString(Browser.Problems());
  EXPECT_EQ("VLAN Configuration", Menu[0].title);
  ASSERT_TRUE(Browser.Open(Menu[0])) << Browser.Error();

  // The entry form: one goto into the main form, which refreshes the list.
  std::vector<ScreenLine> Screen = Browser.Screen();
  ASSERT_EQ(1u, Screen.size()) << Show(Screen);
  EXPECT_EQ("Enter Configuration Menu", Trim(Screen[0].prompt));
  // Added after the driver started and the form was opened, so it can be listed only if entering
  // the main form reads the VLANs again.
  Nic.AddVlan(7, 1);
  ASSERT_TRUE(Browser.Press("Enter Configuration Menu")) << Browser.Error();
  EXPECT_EQ("VLAN Configuration", Browser.FormTitle());
  Screen = Browser.Screen();
  ASSERT_NE(nullptr, LineOf(Screen, "VLAN ID")) << Show(Screen);
  ASSERT_NE(nullptr, LineOf(Screen, "Priority")) << Show(Screen);
  EXPECT_NE(nullptr, LineOf(Screen, "VLAN ID:   7, Priority:1")) << Show(Screen);

  // Values outside the questions' ranges never reach the driver.
  EXPECT_FALSE(Browser.SetNumber("VLAN ID", "4095"));
  EXPECT_FALSE(Browser.SetNumber("Priority", "8"));

  ASSERT_TRUE(Browser.SetNumber("VLAN ID", "100")) << Browser.Error();
  ASSERT_TRUE(Browser.SetNumber("Priority", "3")) << Browser.Error();
  ASSERT_TRUE(Browser.Press("Add VLAN")) << Browser.Error();
  ASSERT_EQ(2u, Nic.Vlans().size());
  EXPECT_EQ(100, Nic.Vlans()[1].id);
  EXPECT_EQ(3, Nic.Vlans()[1].priority);
  Screen = Browser.Screen();
  EXPECT_NE(nullptr, LineOf(Screen, "VLAN ID: 100, Priority:3")) << Show(Screen);
  ASSERT_NE(nullptr, LineOf(Screen, "VLAN ID"));
  EXPECT_EQ("0", Trim(LineOf(Screen, "VLAN ID")->value));  // the inputs are cleared

  // The ID is padded to three places, so 7 has two more spaces before it than 100.
  ASSERT_TRUE(Browser.SetCheck("VLAN ID:   7, Priority:1", true)) << Browser.Error();
  ASSERT_TRUE(Browser.Press("Remove VLAN")) << Browser.Error();
  ASSERT_EQ(1u, Nic.Vlans().size());
  // The first row was ticked, so 100 remaining shows that the mark was matched to the right VLAN.
  EXPECT_EQ(100, Nic.Vlans()[0].id);
  Screen = Browser.Screen();
  EXPECT_EQ(nullptr, LineOf(Screen, "VLAN ID:   7, Priority:1")) << Show(Screen);
  EXPECT_NE(nullptr, LineOf(Screen, "VLAN ID: 100, Priority:3")) << Show(Screen);

  Browser.Close();
  ASSERT_EQ(EFI_SUCCESS, Core.BootServices()->DisconnectController(Nic.Controller(), Image, nullptr));
}

}  // namespace
