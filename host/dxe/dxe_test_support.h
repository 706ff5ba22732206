// What the DXE core's tests share: protocol GUIDs of their own, PCI device
// paths as bytes, and a collector of the core's violations.
#pragma once

#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"

namespace dxe_test {

using quna::DxeCore;

inline constexpr EFI_GUID kTestProtocolGuid = {
    0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x01}};
inline constexpr EFI_GUID kChildProtocolGuid = {
    0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x02}};
inline constexpr EFI_GUID kOtherProtocolGuid = {
    0x1F0A4C36, 0x7B1D, 0x4E0C, {0x9B, 0x21, 0x5A, 0x60, 0x8D, 0x11, 0xC2, 0x03}};

// A device path: PciRoot(0x0)/Pci(DEV,0x0)[/Vlan(VLAN)], as bytes.
inline std::vector<UINT8> PciPath(UINT8 device, int vlan = -1) {
  std::vector<UINT8> p = {ACPI_DEVICE_PATH,     ACPI_DP,   12, 0, 0xD0, 0x41,  0x03, 0x0A, 0, 0, 0, 0,
                          HARDWARE_DEVICE_PATH, HW_PCI_DP, 6,  0, 0,    device};
  p.reserve(p.size() + 10);  // room for what follows: g++ -O2 misjudges the inserts' bounds otherwise
  if (vlan >= 0) p.insert(p.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, (UINT8)vlan, (UINT8)(vlan >> 8)});
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}
inline EFI_DEVICE_PATH_PROTOCOL *Dp(std::vector<UINT8> &bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
}

struct Violations {
  std::vector<std::string> list;
  void Attach(DxeCore &core) {
    core.OnViolation([this](const std::string &m) { list.push_back(m); });
  }
  bool Contains(const std::string &part) const {
    for (const auto &m : list)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace dxe_test
