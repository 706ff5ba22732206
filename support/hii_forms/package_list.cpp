// Registering a package list made of a module's stored package arrays.
#include <stdarg.h>

#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN LengthPrefix = 4;
constexpr UINT8 EndPackage[4] = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};

UINT32 StoredLength(const UINT8 *Array) {
  UINT32 Length;
  CopyBytes(&Length, Array, sizeof(Length));
  return Length;
}

}  // namespace

EFI_HII_HANDLE RegisterPackageList(const EFI_GUID *Guid, EFI_HANDLE DeviceHandle, ...) {
  if (DxeHiiDatabase == nullptr || Guid == nullptr) return nullptr;
  constexpr UINT64 MaximumList = 0xFFFFFFFFu - sizeof(EFI_HII_PACKAGE_LIST_HEADER) - sizeof(EndPackage);

  va_list Arrays;
  va_start(Arrays, DeviceHandle);
  UINT64 Sum = 0;
  bool Valid = true;
  for (const UINT8 *Array = va_arg(Arrays, const UINT8 *); Array != nullptr; Array = va_arg(Arrays, const UINT8 *)) {
    UINT32 Length = StoredLength(Array);
    if (Length < LengthPrefix) Valid = false;
    else Sum += Length - LengthPrefix;
    if (Sum > MaximumList) Valid = false;
  }
  va_end(Arrays);
  if (!Valid || Sum == 0) return nullptr;

  UINTN Total = (UINTN)Sum + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EndPackage);
  UINT8 *List = static_cast<UINT8 *>(PoolAllocZero(Total));
  if (List == nullptr) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER Header = {*Guid, (UINT32)Total};
  CopyBytes(List, &Header, sizeof(Header));
  UINTN Out = sizeof(Header);
  va_start(Arrays, DeviceHandle);
  for (const UINT8 *Array = va_arg(Arrays, const UINT8 *); Array != nullptr; Array = va_arg(Arrays, const UINT8 *)) {
    UINTN Length = StoredLength(Array) - LengthPrefix;
    CopyBytes(List + Out, Array + LengthPrefix, Length);
    Out += Length;
  }
  va_end(Arrays);
  CopyBytes(List + Out, EndPackage, sizeof(EndPackage));

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = DxeHiiDatabase->NewPackageList(DxeHiiDatabase,
                                                     reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List),
                                                     DeviceHandle, &Handle);
  PoolFree(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}
