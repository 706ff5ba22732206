// The driver health protocol, its message list and states (UEFI 2.10,
// section 11.10). The form set class of driver configuration forms is in
// support/uefi/ifr.h.
#pragma once

#include "support/uefi/hii.h"
#include "support/uefi/system_table.h"

enum EFI_DRIVER_HEALTH_STATUS : UINT32 {
  EfiDriverHealthStatusHealthy,
  EfiDriverHealthStatusRepairRequired,
  EfiDriverHealthStatusConfigurationRequired,
  EfiDriverHealthStatusFailed,
  EfiDriverHealthStatusReconnectRequired,
  EfiDriverHealthStatusRebootRequired,
};
static_assert(sizeof(EFI_DRIVER_HEALTH_STATUS) == 4, "driver health status is 32 bits");
static_assert(EfiDriverHealthStatusRebootRequired == 5, "driver health status values");

// One message of a driver; a list ends at the first entry with a null
// HiiHandle.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
};
static_assert(offsetof(EFI_DRIVER_HEALTH_HII_MESSAGE, HiiHandle) == 0, "driver health message layout");
static_assert(offsetof(EFI_DRIVER_HEALTH_HII_MESSAGE, StringId) == 8, "driver health message layout");
static_assert(offsetof(EFI_DRIVER_HEALTH_HII_MESSAGE, MessageCode) == 16, "driver health message layout");
static_assert(sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE) == 24, "driver health message size");

struct EFI_DRIVER_HEALTH_PROTOCOL;
// Progress of a repair: Value out of Limit.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR_NOTIFY)(UINTN Value, UINTN Limit);
// MessageList (a pool array the caller frees) and FormHiiHandle may be null
// when the caller does not want them.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_GET_HEALTH_STATUS)(EFI_DRIVER_HEALTH_PROTOCOL *This,
                                                                EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                                                EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                                                EFI_HII_HANDLE *FormHiiHandle);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR)(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_HANDLE ChildHandle,
                                                     EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify);
struct EFI_DRIVER_HEALTH_PROTOCOL {
  EFI_DRIVER_HEALTH_GET_HEALTH_STATUS GetHealthStatus;
  EFI_DRIVER_HEALTH_REPAIR Repair;
};
static_assert(offsetof(EFI_DRIVER_HEALTH_PROTOCOL, GetHealthStatus) == 0, "driver health layout");
static_assert(offsetof(EFI_DRIVER_HEALTH_PROTOCOL, Repair) == 8, "driver health layout");
static_assert(sizeof(EFI_DRIVER_HEALTH_PROTOCOL) == 16, "driver health size");

inline constexpr EFI_GUID EfiDriverHealthProtocolGuid = {
    0x2A534210, 0x9280, 0x41D8, {0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27}};
