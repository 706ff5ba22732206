// Building and registering a package list made of a module's stored package
// arrays.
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

// The package list under Guid of the arrays in Arrays (ended by a null
// pointer), as new pool memory; null when an array's stored length is
// malformed, the packages are empty or too long for one list, or memory runs
// out.
EFI_HII_PACKAGE_LIST_HEADER *ListFromArrays(const EFI_GUID *Guid, va_list Arrays) {
  constexpr UINT64 MaximumList = 0xFFFFFFFFu - sizeof(EFI_HII_PACKAGE_LIST_HEADER) - sizeof(EndPackage);

  va_list Sizing;
  va_copy(Sizing, Arrays);
  UINT64 Sum = 0;
  bool Valid = true;
  for (const UINT8 *Array = va_arg(Sizing, const UINT8 *); Array != nullptr; Array = va_arg(Sizing, const UINT8 *)) {
    UINT32 Length = StoredLength(Array);
    if (Length < LengthPrefix) Valid = false;
    else Sum += Length - LengthPrefix;
    if (Sum > MaximumList) Valid = false;
  }
  va_end(Sizing);
  if (!Valid || Sum == 0) return nullptr;

  UINTN Total = (UINTN)Sum + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EndPackage);
  UINT8 *List = static_cast<UINT8 *>(PoolAllocZero(Total));
  if (List == nullptr) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER Header = {*Guid, (UINT32)Total};
  CopyBytes(List, &Header, sizeof(Header));
  UINTN Out = sizeof(Header);
  for (const UINT8 *Array = va_arg(Arrays, const UINT8 *); Array != nullptr; Array = va_arg(Arrays, const UINT8 *)) {
    UINTN Length = StoredLength(Array) - LengthPrefix;
    CopyBytes(List + Out, Array + LengthPrefix, Length);
    Out += Length;
  }
  CopyBytes(List + Out, EndPackage, sizeof(EndPackage));
  return reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
}

}  // namespace

EFI_HII_PACKAGE_LIST_HEADER *PackageListBuild(const EFI_GUID *Guid, ...) {
  if (Guid == nullptr) return nullptr;
  va_list Arrays;
  va_start(Arrays, Guid);
  EFI_HII_PACKAGE_LIST_HEADER *List = ListFromArrays(Guid, Arrays);
  va_end(Arrays);
  return List;
}

EFI_HII_HANDLE RegisterPackageList(const EFI_GUID *Guid, EFI_HANDLE DeviceHandle, ...) {
  if (DxeHiiDatabase == nullptr || Guid == nullptr) return nullptr;
  va_list Arrays;
  va_start(Arrays, DeviceHandle);
  EFI_HII_PACKAGE_LIST_HEADER *List = ListFromArrays(Guid, Arrays);
  va_end(Arrays);
  if (List == nullptr) return nullptr;

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = DxeHiiDatabase->NewPackageList(DxeHiiDatabase, List, DeviceHandle, &Handle);
  PoolFree(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}
