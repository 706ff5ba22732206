// The driver model: connect and stop order, recursion through children, and
// what a driver that will not stop holds.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"

using namespace dxe_test;

namespace {

// A bus driver that binds to controllers with the test protocol and makes two
// children with the child protocol; a child driver that binds to those.
struct ModelLog {
  // The callbacks append a line on entry, before doing any work, so a refused probe or a failed
  // stop shows up too and the tests can compare the exact order.
  std::vector<std::string> calls;
  // BusStart appends in creation order, so entry 0 goes with g_child_paths[0] and
  // g_child_iface[0]; BusStop relies on this to find what it installed.
  std::vector<EFI_HANDLE> children;
  EFI_STATUS start_status = EFI_SUCCESS;
  EFI_STATUS stop_status = EFI_SUCCESS;
} g_log;
int g_child_iface[2];
// Static storage keeps the path bytes in place after BusStart returns, while the child handles
// still carry them as their device paths.
std::vector<UINT8> g_child_paths[2];

EFI_STATUS EFIAPI BusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.calls.push_back("Bus.Supported " + core->HandleName(Controller));
  // A test open leaves no open record, so the probe needs no CloseProtocol and no interface
  // pointer; its status is the answer to Supported.
  return core->BootServices()->OpenProtocol(Controller, &kTestProtocolGuid, nullptr, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
EFI_STATUS EFIAPI BusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  EFI_BOOT_SERVICES *bs = core->BootServices();
  g_log.calls.push_back("Bus.Start " + core->HandleName(Controller));
  VOID *iface;
  // The open by driver makes this driver the manager of the controller: DisconnectController finds
  // it through this record, and a second start fails here before any child is made.
  EFI_STATUS st = bs->OpenProtocol(Controller, &kTestProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                   EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (st != EFI_SUCCESS) return st;
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE child = nullptr;
    // The second argument, 10 or 11, makes the two paths differ; UEFI refuses to install a device
    // path that another handle already has.
    g_child_paths[i] = PciPath(3, 10 + i);
    bs->InstallMultipleProtocolInterfaces(&child, &EfiDevicePathProtocolGuid, Dp(g_child_paths[i]), &kChildProtocolGuid,
                                          &g_child_iface[i], nullptr);
    core->NameHandle(child, i ? "Child1" : "Child0");
    // This open ties the child to its parent. A recursive connect and the child list passed to
    // BusStop are both built from such records.
    bs->OpenProtocol(Controller, &kTestProtocolGuid, &iface, This->DriverBindingHandle, child,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    g_log.children.push_back(child);
  }
  return g_log.start_status;
}
EFI_STATUS EFIAPI BusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  DxeCore *core = DxeCore::Current();
  EFI_BOOT_SERVICES *bs = core->BootServices();
  std::string call = "Bus.Stop " + core->HandleName(Controller) + " " + std::to_string(Count);
  for (UINTN i = 0; i < Count; ++i) call += " " + core->HandleName(Children[i]);
  g_log.calls.push_back(call);
  // Refusing here, after the log entry but before the first close, leaves opens and children as
  // they were, so a later stop can still succeed.
  if (g_log.stop_status != EFI_SUCCESS) return g_log.stop_status;
  // The call with no children is the last step: it drops the controller's by-driver open made in
  // BusStart.
  if (Count == 0) return bs->CloseProtocol(Controller, &kTestProtocolGuid, This->DriverBindingHandle, Controller);
  for (UINTN i = 0; i < Count; ++i) {
    bs->CloseProtocol(Controller, &kTestProtocolGuid, This->DriverBindingHandle, Children[i]);
    // Uninstalling needs the same interface pointers as installing, so the handle is mapped back
    // to its index: Child0 gives 0, otherwise 1.
    int k = Children[i] == g_log.children[0] ? 0 : 1;
    // Where the child driver still holds the child protocol, this makes the core call ChildStop
    // first. With both protocols gone the handle itself ceases to exist.
    EFI_STATUS st = bs->UninstallMultipleProtocolInterfaces(
        Children[i], &EfiDevicePathProtocolGuid, Dp(g_child_paths[k]), &kChildProtocolGuid, &g_child_iface[k], nullptr);
    if (st != EFI_SUCCESS) return st;
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ChildSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.calls.push_back("Child.Supported " + core->HandleName(Controller));
  return core->BootServices()->OpenProtocol(Controller, &kChildProtocolGuid, nullptr, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}
EFI_STATUS EFIAPI ChildStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  DxeCore *core = DxeCore::Current();
  g_log.calls.push_back("Child.Start " + core->HandleName(Controller));
  VOID *iface;
  // Holding the protocol by driver is what later brings ChildStop into the uninstall that BusStop
  // makes.
  return core->BootServices()->OpenProtocol(Controller, &kChildProtocolGuid, &iface, This->DriverBindingHandle,
                                            Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}
EFI_STATUS EFIAPI ChildStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *) {
  DxeCore *core = DxeCore::Current();
  g_log.calls.push_back("Child.Stop " + core->HandleName(Controller) + " " + std::to_string(Count));
  return core->BootServices()->CloseProtocol(Controller, &kChildProtocolGuid, This->DriverBindingHandle, Controller);
}

struct DriverModel : ::testing::Test {
  DxeCore core;
  // Version 0x10 against the child driver's 0x20 fixes the order of the probes: the higher one is
  // asked first.
  EFI_DRIVER_BINDING_PROTOCOL bus = {BusSupported, BusStart, BusStop, 0x10, nullptr, nullptr};
  EFI_DRIVER_BINDING_PROTOCOL child = {ChildSupported, ChildStart, ChildStop, 0x20, nullptr, nullptr};
  EFI_HANDLE ctrl = nullptr;
  int iface = 0;
  std::vector<UINT8> path = PciPath(3);
  void SetUp() override {
    // The log is global and outlives the fixture, so it is reset here, including a stop_status
    // that an earlier test set.
    g_log = ModelLog();
    for (EFI_DRIVER_BINDING_PROTOCOL *b : {&bus, &child}) {
      EFI_HANDLE image = core.CreateImageHandle(b == &bus ? "BusDriver" : "ChildDriver");
      b->ImageHandle = b->DriverBindingHandle = image;
      core.InstallProtocol(&image, EfiDriverBindingProtocolGuid, b);
    }
    ctrl = core.CreateDeviceHandle(Dp(path), "Nic");
    core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  }
};

TEST_F(DriverModel, ConnectTriesHighestVersionFirstAndFollowsChildrenWhenRecursive) {
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->ConnectController(ctrl, nullptr, nullptr, TRUE));
  const std::vector<std::string> expected = {
      "Child.Supported Nic",
      "Bus.Supported Nic",
      "Bus.Start Nic",
      // The child driver has the higher version; after its Start the search
      // goes on with the drivers not yet asked.
      "Child.Supported Child0",
      "Child.Start Child0",
      "Bus.Supported Child0",
      "Child.Supported Child1",
      "Child.Start Child1",
      "Bus.Supported Child1",
  };
  EXPECT_EQ(expected, g_log.calls);
}

TEST_F(DriverModel, ConnectAllStartsEveryDriverThatSupportsAController) {
  core.ConnectAll();
  // ConnectAll lists the handles before the bus driver starts, so these children are reached by
  // recursion from Nic.
  ASSERT_EQ(2u, g_log.children.size());
  for (EFI_HANDLE c : g_log.children) {
    auto info = core.OpenInfo(c, kChildProtocolGuid);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(child.DriverBindingHandle, info[0].agent);
  }
  EXPECT_EQ(0u, core.CallCount("ConnectController"));  // host actions are not recorded
}

TEST_F(DriverModel, ConnectWithoutRecursionLeavesChildrenAlone) {
  EXPECT_EQ(EFI_SUCCESS, core.BootServices()->ConnectController(ctrl, nullptr, nullptr, FALSE));
  // The three are Child.Supported Nic, Bus.Supported Nic and Bus.Start Nic; the children exist but
  // no driver was offered them.
  EXPECT_EQ(3u, g_log.calls.size());
  // The core handle lacks both the test and the child protocol, so no driver starts.
  EXPECT_EQ(EFI_NOT_FOUND, core.BootServices()->ConnectController(core.CoreHandle(), nullptr, nullptr, FALSE));
}

TEST_F(DriverModel, DisconnectStopsChildrenFirstThenTheController) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, TRUE));
  g_log.calls.clear();
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, nullptr));
  // The bus driver destroys its children; the uninstall of each asks the
  // child driver that holds it to stop first.
  const std::vector<std::string> expected = {"Bus.Stop Nic 2 Child0 Child1", "Child.Stop Child0 0",
                                             "Child.Stop Child1 0", "Bus.Stop Nic 0"};
  EXPECT_EQ(expected, g_log.calls);
  EXPECT_FALSE(core.HandleExists(g_log.children[0]));
  EXPECT_FALSE(core.HandleExists(g_log.children[1]));
  EXPECT_TRUE(core.OpenInfo(ctrl, kTestProtocolGuid).empty());
  // Nothing manages the controller now.
  g_log.calls.clear();
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, nullptr));
  EXPECT_TRUE(g_log.calls.empty());
}

TEST_F(DriverModel, AProtocolHeldByADriverThatWillNotStopCannotBeUninstalled) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  // Without recursion the child driver holds nothing, so the refusal comes from the bus driver
  // alone.
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, FALSE));
  g_log.calls.clear();
  g_log.stop_status = EFI_DEVICE_ERROR;  // the bus driver refuses to stop
  EXPECT_EQ(EFI_ACCESS_DENIED, core.UninstallProtocol(ctrl, kTestProtocolGuid, &iface));
  EXPECT_EQ(&iface, core.FindProtocol(ctrl, kTestProtocolGuid));
  ASSERT_FALSE(g_log.calls.empty());
  EXPECT_EQ("Bus.Stop Nic 2 Child0 Child1", g_log.calls[0]);
  g_log.stop_status = EFI_SUCCESS;
  EXPECT_EQ(EFI_SUCCESS, core.UninstallProtocol(ctrl, kTestProtocolGuid, &iface));
  EXPECT_EQ("Bus.Stop Nic 0", g_log.calls.back());
}

TEST_F(DriverModel, DisconnectOfOneChildStopsOnlyIt) {
  EFI_BOOT_SERVICES *bs = core.BootServices();
  ASSERT_EQ(EFI_SUCCESS, bs->ConnectController(ctrl, nullptr, nullptr, FALSE));
  g_log.calls.clear();
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, nullptr, g_log.children[1]));
  // Child0 remains, so the bus driver keeps the controller and no stop with a count of 0 follows.
  EXPECT_EQ((std::vector<std::string>{"Bus.Stop Nic 1 Child1"}), g_log.calls);
  EXPECT_TRUE(core.HandleExists(g_log.children[0]));
  g_log.calls.clear();
  // With no child named, the driver gives up the controller entirely: the remaining child first,
  // then the controller.
  EXPECT_EQ(EFI_SUCCESS, bs->DisconnectController(ctrl, bus.DriverBindingHandle, nullptr));
  EXPECT_EQ((std::vector<std::string>{"Bus.Stop Nic 1 Child0", "Bus.Stop Nic 0"}), g_log.calls);
}

}  // namespace
