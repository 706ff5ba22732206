// A helper the binding and form tests share: the bytes of a device path, its
// end node included.
#pragma once

#include <stdint.h>

#include <vector>

#include "support/uefi/device_path.h"

namespace vlan_setup_test {

inline std::vector<uint8_t> PathBytesOf(const VOID *Path) {
  const UINT8 *p = static_cast<const UINT8 *>(Path);
  size_t n = 0;
  for (;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    n += DevicePathNodeLength(node);
    if (IsDevicePathEnd(node)) return {p, p + n};
  }
}

}  // namespace vlan_setup_test
