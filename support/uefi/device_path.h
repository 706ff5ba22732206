// Device paths (UEFI 2.10, chapter 10): the node header, the node types this
// system builds or reads, and the utilities and to-text protocols.
#pragma once

#include "support/uefi/base.h"

// Section 10.2. Nodes are byte-packed and may sit at any alignment.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Low byte first, and counts the 4-byte header as well as the data after it. A byte pair rather
  // than a UINT16 keeps the struct's alignment at 1, so a node can be read at an odd address.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_VLAN_DP 0x14
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_FILEPATH_DP 0x04
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// The PNP id of a PCI root bridge, as an ACPI _HID: EISA "PNP0A03".
#define EISA_PNP_ID(id) ((UINT32)(((id) << 16) | 0x41D0))

// Function comes before Device, the reverse of the usual device.function notation, so positional
// initializers must keep this order.
struct __attribute__((packed)) PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node");

struct __attribute__((packed)) ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Holds the compressed EISA form: EISA_PNP_ID(0x0A03) gives 0x0A0341D0, with the product number
  // in the high half and the "PNP" code in the low half.
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node");

struct __attribute__((packed)) VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");

struct EFI_MAC_ADDRESS {
  // Fixed at 32 bytes whatever the address length; an Ethernet address fills only the first 6.
  UINT8 Addr[32];
};

struct __attribute__((packed)) MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  // Sits at offset 36 and makes the node 37 bytes long, so the node after it starts at an odd
  // offset. This is why the wider fields of the other nodes need packed structs.
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC node");

struct __attribute__((packed)) VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6, "VLAN node");

// A hardware vendor node under Guid, then the end node: the whole device path
// of a handle that a module makes for its own forms.
struct __attribute__((packed)) VENDOR_HARDWARE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  // Must follow Vendor without a gap: a walker that adds the vendor node's Length of 20 has to
  // land exactly here.
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(VENDOR_HARDWARE_PATH) == 24, "vendor node and end node");

// Returns the path by value, and being constexpr it can initialize a constant. A caller that
// installs the path on a handle must keep its copy alive for as long as the handle exposes it.
inline constexpr VENDOR_HARDWARE_PATH VendorHardwarePath(const EFI_GUID &Guid) {
  // Each Length covers its own node only, 20 and then 4, not the 24 of the whole path. Both fit in
  // the low byte, so the high byte is 0.
  return {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, Guid},
          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
}

// Joins the bytes low first: {0x14, 0x00} gives 20 and {0x2C, 0x01} gives 300. The value is
// returned as stored, so a caller stepping through a path must check that it is at least 4; a
// length of 0 would leave it on the same node.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
}
// Tests both fields because an end-of-instance node shares the type 0x7F. For that node the result
// is false, and a walk carries on into the next instance.
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Section 10.5.
typedef UINTN(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_PATH)(const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                                              const EFI_DEVICE_PATH_PROTOCOL *Src2);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_NODE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE)(
    EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance, UINTN *DevicePathInstanceSize);
typedef BOOLEAN(EFIAPI *EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_CREATE_NODE)(UINT8 NodeType, UINT8 NodeSubType,
                                                                              UINT16 NodeLength);

// Separately built modules call through this table by offset, so the order of the members is
// binary interface. The assertions below pin all eight pointers, 8 bytes each, 64 in total.
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE GetDevicePathSize;
  EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH DuplicateDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_PATH AppendDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_NODE AppendDeviceNode;
  EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE AppendDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE GetNextDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE IsDevicePathMultiInstance;
  EFI_DEVICE_PATH_UTILS_CREATE_NODE CreateDeviceNode;
};
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetDevicePathSize) == 0, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, DuplicateDevicePath) == 8, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDevicePath) == 16, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDeviceNode) == 24, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, AppendDevicePathInstance) == 32, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetNextDevicePathInstance) == 40, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, IsDevicePathMultiInstance) == 48, "utilities layout");
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode) == 56, "utilities layout");
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 64, "utilities size");

// Section 10.6.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                                       BOOLEAN AllowShortcuts);
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                                       BOOLEAN AllowShortcuts);
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDeviceNodeToText) == 0, "to-text layout");
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8, "to-text layout");
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16, "to-text size");
static_assert(offsetof(PCI_DEVICE_PATH, Function) == 4 && offsetof(PCI_DEVICE_PATH, Device) == 5, "PCI node");
static_assert(offsetof(ACPI_HID_DEVICE_PATH, HID) == 4 && offsetof(ACPI_HID_DEVICE_PATH, UID) == 8, "ACPI node");
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4, "vendor node");
static_assert(offsetof(MAC_ADDR_DEVICE_PATH, MacAddress) == 4 && offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36,
              "MAC node");
static_assert(offsetof(VLAN_DEVICE_PATH, VlanId) == 4, "VLAN node");

// The interface installed under this GUID is the first node of the path itself, not a table of
// functions as with the two protocols below.
inline constexpr EFI_GUID EfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EfiDevicePathUtilitiesProtocolGuid = {
    0x0379BE4E, 0xD706, 0x437D, {0xB0, 0x37, 0xED, 0xB8, 0x2F, 0xB7, 0x72, 0xA4}};
inline constexpr EFI_GUID EfiDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
