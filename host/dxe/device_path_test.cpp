// The device-path utilities and the device path to text of the nodes this
// system meets.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/hii_test_support.h"

using namespace hii_test;

namespace {

Bytes NicPath() {
  Bytes p = {ACPI_DEVICE_PATH,     ACPI_DP,   12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
             HARDWARE_DEVICE_PATH, HW_PCI_DP, 6,  0, 0,    3};
  Bytes mac = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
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
  Bytes vlan = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0};
  EFI_DEVICE_PATH_PROTOCOL *joined = u->AppendDeviceNode(Dp(nic), Dp(vlan));
  ASSERT_NE(nullptr, joined);
  EXPECT_TRUE(core.IsPoolBlock(joined));
  Bytes expected(nic.begin(), nic.end() - 4);
  expected.insert(expected.end(), vlan.begin(), vlan.end());
  Put(expected, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  ASSERT_EQ(expected.size(), u->GetDevicePathSize(joined));
  EXPECT_EQ(0, memcmp(expected.data(), joined, expected.size()));
  EFI_DEVICE_PATH_PROTOCOL *dup = u->DuplicateDevicePath(joined);
  EXPECT_EQ(0, memcmp(expected.data(), dup, expected.size()));
  EFI_DEVICE_PATH_PROTOCOL *both = u->AppendDevicePath(Dp(nic), Dp(nic));
  EXPECT_EQ(2 * nic.size() - 4, u->GetDevicePathSize(both));
  EFI_DEVICE_PATH_PROTOCOL *node = u->CreateDeviceNode(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6);
  EXPECT_EQ(6, DevicePathNodeLength(node));
  EFI_DEVICE_PATH_PROTOCOL *alone = u->AppendDeviceNode(nullptr, node);
  EXPECT_EQ(10u, u->GetDevicePathSize(alone));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(joined));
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
  path.erase(path.end() - 4, path.end());
  Put(path, {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 100, 0});
  Bytes ven = VendorPath();
  path.insert(path.end(), ven.begin(), ven.end() - 4);
  Put(path, {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 22, 0});
  const UINT8 *g = reinterpret_cast<const UINT8 *>(&kVenGuid);
  path.insert(path.end(), g, g + 16);
  Put(path, {0xAB, 0x01});
  Put(path, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  CHAR16 *text = t->ConvertDevicePathToText(Dp(path), FALSE, TRUE);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(
      "PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/Vlan(100)/VenHw(5a3c9e21-7b44-4e0d-8c1f-62d093ae157b)/"
      "VenHw(5a3c9e21-7b44-4e0d-8c1f-62d093ae157b,ab01)",
      A(text));
  EXPECT_TRUE(core.IsPoolBlock(text));
  core.BootServices()->FreePool(text);
  text = t->ConvertDevicePathToText(Dp(path), FALSE, FALSE);
  EXPECT_EQ(0u, A(text).find("Acpi(PNP0A03,0)/Pci(0x3,0x0)"));
  core.BootServices()->FreePool(text);
  text = t->ConvertDeviceNodeToText(Dp(path), FALSE, TRUE);
  EXPECT_EQ("PciRoot(0x0)", A(text));
  core.BootServices()->FreePool(text);
  Bytes end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  text = t->ConvertDevicePathToText(Dp(end), FALSE, TRUE);
  EXPECT_EQ("", A(text));
  core.BootServices()->FreePool(text);
  EXPECT_EQ(nullptr, t->ConvertDevicePathToText(nullptr, FALSE, TRUE));
  core.FailAllocation(1);
  EXPECT_EQ(nullptr, t->ConvertDevicePathToText(Dp(path), FALSE, TRUE));
}

}  // namespace
