// The VLAN node walk of the MAC text over any device path of any size.
#include <stdint.h>

#include <vector>

#include "vlan_setup/vlan_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Path(Data, Data + Size);
  VlanIdFromDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Path.size());
  return 0;
}
