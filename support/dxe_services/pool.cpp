// Pool memory of type EfiBootServicesData, and the device path of a handle.
#include "support/dxe_services/dxe_services.h"
#include "support/strings/strings.h"

// Null before DxeServicesStartup has supplied the boot services as well as on a failed allocation,
// so the helpers below need just one null check.
VOID *PoolAlloc(UINTN Size) {
  if (DxeBootServices == nullptr) return nullptr;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(DxeBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

VOID *PoolAllocZero(UINTN Size) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) ClearBytes(Buffer, Size);
  return Buffer;
}

VOID *PoolAllocCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAlloc(Size);
  if (Buffer != nullptr) CopyBytes(Buffer, Source, Size);
  return Buffer;
}

CHAR16 *PoolAllocWideText(UINTN Size) {
  // Size + 1 rounds an odd size up and the other + 1 is the terminator: 3 gives (4 / 2 + 1) * 2 =
  // 6 bytes, 0 gives 2.
  return static_cast<CHAR16 *>(PoolAllocZero(((Size + 1) / sizeof(CHAR16) + 1) * sizeof(CHAR16)));
}

VOID PoolFree(VOID *Buffer) {
  // A null Buffer is ignored here too.
  if (Buffer != nullptr && DxeBootServices != nullptr) DxeBootServices->FreePool(Buffer);
}

EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  if (DxeBootServices == nullptr) return nullptr;
  VOID *Interface = nullptr;
  // Interface is used only after success.
  if (EFI_ERROR(DxeBootServices->HandleProtocol(Handle, &EfiDevicePathProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}
