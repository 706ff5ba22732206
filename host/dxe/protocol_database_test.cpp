// The protocol database: install and uninstall, locating, by-driver
// exclusivity and the open rules, all-or-nothing multiple installs, and
// LocateDevicePath.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/dxe/dxe_test_support.h"

using namespace dxe_test;

namespace {

// A null handle asks the install for a new handle, and the handle lives only as long as it carries
// a protocol. The steps build on each other: h stays in use after the uninstall to show that a
// stale handle value is refused.
TEST(DxeCoreProtocols, InstallFindUninstallAndTheHandleGoesWithItsLastProtocol) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  int iface = 0, other = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->InstallProtocolInterface(&h, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &iface));
  ASSERT_NE(nullptr, h);
  // Install refuses a GUID the handle already carries before it adds anything. The different
  // interface pointer does not matter, and the lookups below still find &iface.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->InstallProtocolInterface(&h, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &other));
  VOID *found = nullptr;
  EXPECT_EQ(EFI_SUCCESS, bs->HandleProtocol(h, &kTestProtocolGuid, &found));
  EXPECT_EQ(&iface, found);
  // found still holds &iface from the call above. Open clears the output before it looks for the
  // protocol, so a failed lookup leaves null and not the old pointer.
  EXPECT_EQ(EFI_UNSUPPORTED, bs->HandleProtocol(h, &kOtherProtocolGuid, &found));
  EXPECT_EQ(nullptr, found);
  EXPECT_EQ(EFI_SUCCESS, bs->LocateProtocol(&kTestProtocolGuid, nullptr, &found));
  EXPECT_EQ(&iface, found);
  // The uninstall matches the interface pointer as well as the GUID. With &other nothing is
  // removed, which leaves the protocol for the next line to take away.
  EXPECT_EQ(EFI_NOT_FOUND, bs->UninstallProtocolInterface(h, &kTestProtocolGuid, &other));
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallProtocolInterface(h, &kTestProtocolGuid, &iface));
  EXPECT_FALSE(core.HandleExists(h));
  // The handle itself is dead now, so the answer is EFI_INVALID_PARAMETER; a live handle without
  // the protocol gives EFI_UNSUPPORTED, as above.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->HandleProtocol(h, &kTestProtocolGuid, &found));
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateProtocol(&kTestProtocolGuid, nullptr, &found));
}

TEST(DxeCoreProtocols, LocateHandleBufferByProtocolAndAllHandles) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateHandleBuffer(ByProtocol, &kTestProtocolGuid, nullptr, &n, &buf));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(nullptr, buf);
  int a = 0, b = 0;
  EFI_HANDLE ha = nullptr, hb = nullptr;
  bs->InstallProtocolInterface(&ha, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &a);
  bs->InstallProtocolInterface(&hb, &kTestProtocolGuid, EFI_NATIVE_INTERFACE, &b);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandleBuffer(ByProtocol, &kTestProtocolGuid, nullptr, &n, &buf));
  ASSERT_EQ(2u, n);
  // The order is fixed: HandlesByProtocol sorts by the serial each install was given, so ha,
  // installed first, comes first.
  EXPECT_EQ(ha, buf[0]);
  EXPECT_EQ(hb, buf[1]);
  // The array is a pool block that belongs to the caller. Without the FreePool after each
  // successful call the core would count it as a leak when it ends.
  EXPECT_TRUE(core.IsPoolBlock(buf));
  bs->FreePool(buf);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &buf));
  EXPECT_GE(n, 4u);  // the core's image and protocol handles, and these two
  bs->FreePool(buf);
  // LocateHandle: the size probe.
  UINTN size = 0;
  // A size of 0 is too small for two handles, so the call only reports the bytes needed: 2 * 8 =
  // 16 with 8-byte handles.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, bs->LocateHandle(ByProtocol, &kTestProtocolGuid, nullptr, &size, nullptr));
  EXPECT_EQ(2 * sizeof(EFI_HANDLE), size);
}

TEST(DxeCoreProtocols, OpenByDriverIsExclusive) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_HANDLE driver_a = core.CreateImageHandle("DriverA"), driver_b = core.CreateImageHandle("DriverB");
  int iface = 0;
  EFI_HANDLE ctrl = core.CreateHandle("Controller");
  core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  VOID *got = nullptr;
  // The rows run in order against the same protocol, and each one meets the opens that earlier
  // rows left behind. Moving driver_b's by-driver row to the top would make it succeed and turn
  // driver_a's rows into refusals.
  const struct {
    EFI_HANDLE agent;
    UINT32 attributes;
    EFI_STATUS expected;
    bool interface;
  } steps[] = {
      {driver_a, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_SUCCESS, true},
      {driver_a, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ALREADY_STARTED, true},  // the same driver again
      {driver_b, EFI_OPEN_PROTOCOL_BY_DRIVER, EFI_ACCESS_DENIED, false},   // another driver
      {driver_b, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE, EFI_ACCESS_DENIED, false},
      {driver_b, EFI_OPEN_PROTOCOL_GET_PROTOCOL, EFI_SUCCESS, true},  // looking is always allowed
  };
  for (const auto &s : steps) {
    // Reset for each row, so that a pointer from the row before cannot pass for this row's result.
    got = nullptr;
    EXPECT_EQ(s.expected, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, s.agent, ctrl, s.attributes))
        << core.HandleName(s.agent) << " attributes 0x" << std::hex << s.attributes;
    // EFI_ALREADY_STARTED still hands out the interface, while EFI_ACCESS_DENIED leaves null.
    EXPECT_EQ(s.interface ? &iface : nullptr, got);
  }
  auto info = core.OpenInfo(ctrl, kTestProtocolGuid);
  // Five opens leave two records, driver_a's by-driver open and driver_b's get open. The refused
  // opens add none, and the repeated by-driver open returns before any count is raised, so
  // open_count stays 1.
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ(driver_a, info[0].agent);
  EXPECT_EQ(EFI_OPEN_PROTOCOL_BY_DRIVER, info[0].attributes);
  EXPECT_EQ(1u, info[0].open_count);
  // A by-driver open blocks the uninstall.
  EXPECT_EQ(EFI_ACCESS_DENIED, bs->UninstallProtocolInterface(ctrl, &kTestProtocolGuid, &iface));
  // CloseProtocol: only the agent and controller that opened it.
  EXPECT_EQ(EFI_NOT_FOUND, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driver_a, driver_b));
  EXPECT_EQ(EFI_SUCCESS, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driver_a, ctrl));
  EXPECT_EQ(EFI_NOT_FOUND, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driver_a, ctrl));
  // driver_b's earlier get open is still recorded but holds nothing. With driver_a's open closed,
  // no by-driver or exclusive open stands in the way.
  EXPECT_EQ(EFI_SUCCESS, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver_b, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER));
  // Close matches agent and controller, not attributes, so this one call removes both of
  // driver_b's records, the get open and the by-driver open.
  EXPECT_EQ(EFI_SUCCESS, bs->CloseProtocol(ctrl, &kTestProtocolGuid, driver_b, ctrl));
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallProtocolInterface(ctrl, &kTestProtocolGuid, &iface));
}

TEST(DxeCoreProtocols, OpenProtocolParameterRules) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  EFI_HANDLE driver = core.CreateImageHandle("Driver");
  int iface = 0;
  EFI_HANDLE ctrl = core.CreateHandle("Controller");
  core.InstallProtocol(&ctrl, kTestProtocolGuid, &iface);
  VOID *got = nullptr;
  // The handle and the controller are the same here; a child controller must be a different handle
  // from the one whose protocol it opens.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, nullptr, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER));
  // 0x40 is none of the attribute values that Open's switch accepts, so it falls to the default
  // case.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, 0x40));
  // Only a test open may pass a null interface pointer, because it is the one kind that writes no
  // result.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  EXPECT_EQ(EFI_SUCCESS,
            bs->OpenProtocol(ctrl, &kTestProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
  EXPECT_EQ(EFI_UNSUPPORTED,
            bs->OpenProtocol(ctrl, &kOtherProtocolGuid, nullptr, driver, ctrl, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
  EXPECT_TRUE(core.OpenInfo(ctrl, kTestProtocolGuid).empty());  // a test open leaves no trace
  // OpenProtocolInformation: a pool array the caller frees.
  bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Same agent, controller and attributes as the open before, so the existing record's count goes
  // from 1 to 2 and no second record appears.
  bs->OpenProtocol(ctrl, &kTestProtocolGuid, &got, driver, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(EFI_SUCCESS, bs->OpenProtocolInformation(ctrl, &kTestProtocolGuid, &entries, &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(2u, entries[0].OpenCount);
  bs->FreePool(entries);
}

TEST(DxeCoreProtocols, InstallMultipleIsAllOrNothing) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  int a = 0, b = 0, c = 0;
  // Equal paths in two separate buffers: the duplicate below can only be noticed by comparing the
  // bytes, not the addresses.
  std::vector<UINT8> path = PciPath(3), same = PciPath(3);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->InstallMultipleProtocolInterfaces(&h, &EfiDevicePathProtocolGuid, Dp(path),
                                                               &kTestProtocolGuid, &a, nullptr));
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  auto calls = core.CallsTo("InstallMultipleProtocolInterfaces");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("EFI_DEVICE_PATH_PROTOCOL,1F0A4C36-7B1D-4E0C-9B21-5A608D11C201", calls[0].text);
  // The logged arguments are the interface pointers alone, in the order of the pairs; the GUIDs
  // are in the text.
  EXPECT_EQ((std::vector<UINT64>{(UINT64)(uintptr_t)path.data(), (UINT64)(uintptr_t)&a}), calls[0].args);
  // A new handle with a device path that h already carries: nothing installed.
  EFI_HANDLE h2 = nullptr;
  // The refused device path comes second in the list, so the check that follows also covers the
  // pair ahead of it.
  EXPECT_EQ(EFI_ALREADY_STARTED, bs->InstallMultipleProtocolInterfaces(&h2, &kOtherProtocolGuid, &b,
                                                                       &EfiDevicePathProtocolGuid, Dp(same), nullptr));
  EXPECT_EQ(nullptr, h2);
  EXPECT_TRUE(core.HandlesWith(kOtherProtocolGuid).empty());
  // A GUID already on the handle: EFI_INVALID_PARAMETER, and the first pair is taken back.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->InstallMultipleProtocolInterfaces(&h, &kOtherProtocolGuid, &b, &kTestProtocolGuid, &c, nullptr));
  EXPECT_EQ(nullptr, core.FindProtocol(h, kOtherProtocolGuid));
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  // The uninstall twin: a pair that is not there puts back what it removed.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolGuid, &a, &kOtherProtocolGuid, &b, nullptr));
  // The test protocol is first in the list and kOtherProtocolGuid is not on h, so the failure has
  // to restore &a. The device path was not named and keeps the handle alive.
  EXPECT_EQ(&a, core.FindProtocol(h, kTestProtocolGuid));
  EXPECT_TRUE(core.HandleExists(h));
  EXPECT_EQ(EFI_SUCCESS, bs->UninstallMultipleProtocolInterfaces(h, &kTestProtocolGuid, &a, &EfiDevicePathProtocolGuid,
                                                                 Dp(path), nullptr));
  EXPECT_FALSE(core.HandleExists(h));
}

TEST(DxeCoreProtocols, LocateDevicePathFindsTheClosestHandleAndMovesThePath) {
  DxeCore core;
  EFI_BOOT_SERVICES *bs = core.BootServices();
  std::vector<UINT8> nic_path = PciPath(3), vlan_path = PciPath(3, 100), other_path = PciPath(4);
  EFI_HANDLE nic = core.CreateDeviceHandle(Dp(nic_path), "Nic");
  EFI_HANDLE other = core.CreateDeviceHandle(Dp(other_path), "Other");
  int iface = 0;
  core.InstallProtocol(&nic, kTestProtocolGuid, &iface);
  // Both handles carry the protocol, so only the device path can decide between them.
  core.InstallProtocol(&other, kTestProtocolGuid, &iface);
  // PciRoot(0)/Pci(3,0)/Vlan(100): the NIC, with Vlan(100) left.
  EFI_DEVICE_PATH_PROTOCOL *rest = Dp(vlan_path);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
  EXPECT_EQ(nic, found);
  // The matched part is 18 bytes, 12 for the PciRoot node and 6 for the Pci node, so rest now
  // points at the Vlan node inside the caller's own buffer.
  EXPECT_EQ(vlan_path.data() + 18, reinterpret_cast<UINT8 *>(rest));
  EXPECT_EQ(MSG_VLAN_DP, rest->SubType);
  // An exact match leaves the path at its end node.
  rest = Dp(nic_path);
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
  EXPECT_TRUE(IsDevicePathEnd(rest));
  // A handle with the path but not the protocol does not count.
  std::vector<UINT8> lone = PciPath(9);
  core.CreateDeviceHandle(Dp(lone));
  rest = Dp(lone);
  // The other two handles have the protocol, but their paths, Pci 3 and Pci 4, do not lead to this
  // one.
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateDevicePath(&kTestProtocolGuid, &rest, &found));
}

}  // namespace
