// The network controller's kept VLAN list: what the VLAN config protocol
// changes is written to the controller's variable, and a controller made
// later with the same MAC (the next boot) starts with it.
#include "host/devices/network_controller.h"

#include <gtest/gtest.h>

namespace quna {
namespace {

const std::vector<uint8_t> kMac = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};

NetworkControllerOptions Kept() {
  NetworkControllerOptions o;
  o.mac = kMac;
  o.keep_vlans = true;
  return o;
}

std::vector<std::pair<uint16_t, uint8_t>> VlansOf(const NetworkController &nic) {
  std::vector<std::pair<uint16_t, uint8_t>> out;
  for (const NetworkController::Vlan &v : nic.Vlans()) out.push_back({v.id, v.priority});
  return out;
}

TEST(NetworkControllerKeptVlans, TheProtocolsChangesAreWrittenToTheControllersVariable) {
  EXPECT_EQ(VlanVariableName(kMac), u"525400ABCDEF");
  DxeCore core;
  NetworkController nic(core, Kept());
  EFI_VLAN_CONFIG_PROTOCOL *vlan = nic.VlanConfig();
  ASSERT_EQ(EFI_SUCCESS, vlan->Set(vlan, 100, 3));
  ASSERT_EQ(EFI_SUCCESS, vlan->Set(vlan, 4094, 7));
  std::vector<UINT8> data;
  UINT32 attributes = 0;
  ASSERT_TRUE(core.GetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid, &data, &attributes));
  EXPECT_EQ(data, (std::vector<UINT8>{100, 0, 3, 0, 0xFE, 0x0F, 7, 0}));
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A refused Set changes nothing.
  EXPECT_EQ(EFI_INVALID_PARAMETER, vlan->Set(vlan, 4095, 0));
  ASSERT_EQ(EFI_SUCCESS, vlan->Remove(vlan, 100));
  ASSERT_TRUE(core.GetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid, &data));
  EXPECT_EQ(data, (std::vector<UINT8>{0xFE, 0x0F, 7, 0}));
  // The last VLAN removed, nothing is kept.
  ASSERT_EQ(EFI_SUCCESS, vlan->Remove(vlan, 4094));
  EXPECT_FALSE(core.GetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid));
}

TEST(NetworkControllerKeptVlans, AControllerWithoutKeepVlansWritesNothing) {
  DxeCore core;
  NetworkControllerOptions o;
  o.mac = kMac;
  NetworkController nic(core, o);
  ASSERT_EQ(EFI_SUCCESS, nic.VlanConfig()->Set(nic.VlanConfig(), 100, 3));
  EXPECT_FALSE(core.GetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid));
}

TEST(NetworkControllerKeptVlans, AControllerStartsWithAWellFormedKeptList) {
  struct Case {
    const char *name;
    std::vector<UINT8> data;
    std::vector<std::pair<uint16_t, uint8_t>> vlans;  // what the controller starts with
    bool problem;
  } cases[] = {
      {"two VLANs at the range ends", {0, 0, 0, 0, 0xFE, 0x0F, 7, 0}, {{0, 0}, {4094, 7}}, false},
      {"one byte short", {100, 0, 3}, {}, true},
      {"one byte over", {100, 0, 3, 0, 1}, {}, true},
      {"an ID past 4094", {100, 0, 3, 0, 0xFF, 0x0F, 0, 0}, {}, true},
      {"a priority past 7", {100, 0, 8, 0}, {}, true},
  };
  for (const Case &c : cases) {
    DxeCore core;
    ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid,
                                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, c.data));
    NetworkController nic(core, Kept());
    EXPECT_EQ(VlansOf(nic), c.vlans) << c.name;
    EXPECT_EQ(!nic.KeptVlansProblem().empty(), c.problem) << c.name << ": " << nic.KeptVlansProblem();
    for (const auto &[id, priority] : c.vlans) EXPECT_NE(nic.VlanChild(id), nullptr) << c.name;
    // A malformed list stays as it was until the user changes the VLANs.
    std::vector<UINT8> after;
    ASSERT_TRUE(core.GetVariable(u"525400ABCDEF", EfiVlanConfigProtocolGuid, &after)) << c.name;
    EXPECT_EQ(after, c.data) << c.name;
  }
  // Another controller's list is not taken.
  DxeCore core;
  ASSERT_EQ(EFI_SUCCESS, core.SetVariable(u"525400ABCDEE", EfiVlanConfigProtocolGuid,
                                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {100, 0, 3, 0}));
  NetworkController nic(core, Kept());
  EXPECT_TRUE(nic.Vlans().empty());
}

}  // namespace
}  // namespace quna
