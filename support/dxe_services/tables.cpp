// Global variables and the configuration table of the system table.
#include "support/dxe_services/dxe_services.h"

EFI_STATUS ReadGlobalVariable(const CHAR16 *Name, VOID **Value, UINTN *Size) {
  // Comes first because the next statement already writes through Value.
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  if (DxeRuntimeServices == nullptr) return EFI_NOT_FOUND;
  UINTN DataSize = 0;
  // Size probe: with no room offered, a stored value answers EFI_BUFFER_TOO_SMALL and leaves its
  // size in DataSize.
  EFI_STATUS Status = DxeRuntimeServices->GetVariable(Name, &EfiGlobalVariableGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
  // For this size DataSize + 1 would wrap to 0, and the buffer would be far smaller than the room
  // offered below.
  if (DataSize == ~(UINTN)0) return EFI_OUT_OF_RESOURCES;
  // One zero byte more than stored: a text value is always terminated.
  UINT8 *Data = static_cast<UINT8 *>(PoolAllocZero(DataSize + 1));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  // DataSize is still the probed size, one less than allocated, so the service has no room to
  // overwrite the final zero byte.
  Status = DxeRuntimeServices->GetVariable(Name, &EfiGlobalVariableGuid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  *Value = Data;
  if (Size != nullptr) *Size = DataSize;
  return EFI_SUCCESS;
}

VOID *FindConfigurationTable(const EFI_GUID &Guid) {
  if (DxeSystemTable == nullptr || DxeSystemTable->ConfigurationTable == nullptr) return nullptr;
  for (UINTN Index = 0; Index < DxeSystemTable->NumberOfTableEntries; ++Index)
    if (GuidEqual(DxeSystemTable->ConfigurationTable[Index].VendorGuid, Guid))
      return DxeSystemTable->ConfigurationTable[Index].VendorTable;
  return nullptr;
}
