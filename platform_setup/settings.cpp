// "PlatformConfig": the preferred resolution for the next boot.
#include "platform_setup/platform_setup.h"
#include "support/hii_config/hii_config.h"
#include "support/strings/strings.h"

// Moves the preferred resolution between the variable store and a fixed-size record; the load
// accepts a value of another length and tells through Flags what it held. On an error return,
// Record and Flags stay untouched.
EFI_STATUS LoadPlatformSettings(PlatformSettingsRecord *Record, UINT64 *Flags) {
  if (DxeRuntimeServices == nullptr) return EFI_NOT_FOUND;
  UINTN Size = 0;
  EFI_STATUS Status =
      DxeRuntimeServices->GetVariable(PLATFORM_CONFIG_VARIABLE, &PlatformSettingsGuid, nullptr, &Size, nullptr);
  // With a size of 0, any non-empty value answers EFI_BUFFER_TOO_SMALL and puts its length in
  // Size.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    if (EFI_ERROR(Status)) return Status;
    // An empty variable.
    ClearBytes(Record, sizeof(*Record));
    *Flags = 0;
    return EFI_SUCCESS;
  }
  UINT8 *Value = static_cast<UINT8 *>(PoolAlloc(Size));
  if (Value == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = DxeRuntimeServices->GetVariable(PLATFORM_CONFIG_VARIABLE, &PlatformSettingsGuid, nullptr, &Size, Value);
  if (EFI_ERROR(Status)) {
    PoolFree(Value);
    return Status;
  }
  *Flags = 0;
  if (Size > sizeof(*Record)) {
    CopyBytes(Record, Value, sizeof(*Record));
    *Flags = SETTINGS_HAS_RESOLUTION | SETTINGS_LONGER_THAN_KNOWN;
  } else {
    // Clearing first matters for short values: 4 bytes of an 8-byte record leave the rest zero and
    // Flags 0.
    ClearBytes(Record, sizeof(*Record));
    CopyBytes(Record, Value, Size);
    if (Size == sizeof(*Record)) *Flags = SETTINGS_HAS_RESOLUTION;
  }
  PoolFree(Value);
  return EFI_SUCCESS;
}

// Stores exactly one record, a length the load flags as SETTINGS_HAS_RESOLUTION alone.
EFI_STATUS SavePlatformSettings(const PlatformSettingsRecord *Record) {
  if (DxeRuntimeServices == nullptr) return EFI_NOT_FOUND;
  return DxeRuntimeServices->SetVariable(PLATFORM_CONFIG_VARIABLE, &PlatformSettingsGuid, PLATFORM_CONFIG_ATTRIBUTES,
                                         sizeof(*Record), Record);
}
