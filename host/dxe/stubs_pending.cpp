// Temporary: the parts of the core still being written answer EFI_UNSUPPORTED.
#include "host/dxe/dxe_core_state.h"

namespace quna {

// Table fillers leave the structures they are given untouched, and the list and variable calls
// report nothing found or failure; only the device path measurement and the file hook setter do
// real work.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &) {}
void FillHiiDatabase(EFI_HII_DATABASE_PROTOCOL &) {}
void FillHiiString(EFI_HII_STRING_PROTOCOL &) {}
void FillHiiConfigRouting(EFI_HII_CONFIG_ROUTING_PROTOCOL &) {}
void FillDevicePathUtilities(EFI_DEVICE_PATH_UTILITIES_PROTOCOL &) {}
void FillDevicePathToText(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL &) {}

// Adds up the nodes' own length fields, end node included: a 12-byte node and a 4-byte end node
// give 16. Null or malformed paths give 0.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (!Path) return 0;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(Path);
  size_t n = 0;
  for (;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    size_t len = DevicePathNodeLength(node);
    // A length of 0 would never advance the walk, and the 65536-byte cap stops one that meets no
    // end node.
    if (len < 4 || n + len > 65536) return 0;
    n += len;
    if (IsDevicePathEnd(node)) return n;
  }
}

PackageList *DxeCoreState::LiveList(EFI_HII_HANDLE) const { return nullptr; }
void DxeCoreState::NotifyListeners(PackageList *, HiiListChange) {}
std::vector<UINT8> DxeCoreState::ExportList(const PackageList &) const { return {}; }

EFI_STATUS DxeCore::SetVariable(const CHAR16 *, const EFI_GUID &, UINT32, const std::vector<UINT8> &) {
  return EFI_UNSUPPORTED;
}
bool DxeCore::GetVariable(const CHAR16 *, const EFI_GUID &, std::vector<UINT8> *, UINT32 *) const { return false; }
bool DxeCore::UseVariableFile(const std::string &, std::string *Error) {
  // Error is optional, so callers may pass null.
  if (Error) *Error = "not yet";
  return false;
}
void DxeCore::SetVariableFileHook(std::function<void(const char *)> Hook) { S->FileHook = std::move(Hook); }

}  // namespace quna
