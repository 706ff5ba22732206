// The driver model: loaded image, driver binding and component name
// protocols (UEFI 2.10, sections 9.1, 11.1, 11.5).
#pragma once

#include "support/uefi/device_path.h"
#include "support/uefi/system_table.h"

// Section 9.1.
struct EFI_LOADED_IMAGE_PROTOCOL {
  // Four bytes of padding follow this 32-bit field, because the next member is a pointer-sized
  // handle that must start at offset 8. Adding a second UINT32 here would fill that gap without
  // moving anything, so the size check alone would not notice it.
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // This counts bytes, not characters: load options holding "ab" as CHAR16 with a terminator give
  // 6. The field ends at 52, and four padding bytes bring LoadOptions to 56.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  // The two memory types are 32-bit enumerations that share one eight-byte slot, at 80 and 84.
  // That leaves Unload aligned at 88 with no padding before it.
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // The image itself fills this in if it can be unloaded. Null means that it offers no unload
  // routine, so test it before a direct call.
  EFI_IMAGE_UNLOAD Unload;
};
// These checks turn a layout change into a build failure, since firmware reads and writes the same
// bytes by fixed offset. They assume 8-byte pointers, so a 32-bit target would stop here rather
// than run with shifted fields.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 16, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 40, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 84, "loaded image layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88, "loaded image layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "loaded image size");

// Section 11.1.
struct EFI_DRIVER_BINDING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_SUPPORTED)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_START)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_BINDING_STOP)(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_DRIVER_BINDING_SUPPORTED Supported;
  EFI_DRIVER_BINDING_START Start;
  EFI_DRIVER_BINDING_STOP Stop;
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Supported) == 0, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Start) == 8, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Stop) == 16, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32, "driver binding layout");
static_assert(offsetof(EFI_DRIVER_BINDING_PROTOCOL, DriverBindingHandle) == 40, "driver binding layout");
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48, "driver binding size");

// Sections 11.4 and 11.5: both protocols have one layout; the older one takes
// ISO 639-2 language codes, the newer one RFC 4646 codes.
struct EFI_COMPONENT_NAME_PROTOCOL;
struct EFI_COMPONENT_NAME2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                               CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                   const CHAR8 *Language, CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_DRIVER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                const CHAR8 *Language, CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                                                    EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                    const CHAR8 *Language, CHAR16 **ControllerName);
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_COMPONENT_NAME2_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME GetControllerName;
  const CHAR8 *SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, GetDriverName) == 0, "component name layout");
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, GetControllerName) == 8, "component name layout");
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == 16, "component name layout");
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24, "component name size");
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, GetDriverName) == 0, "component name 2 layout");
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, GetControllerName) == 8, "component name 2 layout");
static_assert(offsetof(EFI_COMPONENT_NAME2_PROTOCOL, SupportedLanguages) == 16, "component name 2 layout");
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24, "component name 2 size");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Revision) == 0, "loaded image layout");

inline constexpr EFI_GUID EfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// The file path an image was loaded from, which the firmware installs on the
// image's handle (UEFI 2.10, section 9.2).
inline constexpr EFI_GUID EfiLoadedImageDevicePathProtocolGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};
inline constexpr EFI_GUID EfiDriverBindingProtocolGuid = {
    0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
inline constexpr EFI_GUID EfiComponentNameProtocolGuid = {
    0x107A772C, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EfiComponentName2ProtocolGuid = {
    0x6A7A5CFF, 0xE8D9, 0x4F70, {0xBA, 0xDA, 0x75, 0xAB, 0x30, 0x25, 0xCE, 0x14}};
