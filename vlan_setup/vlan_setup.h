// VlanSetup: a driver-binding driver that gives every controller with a VLAN
// configuration service a "VLAN Configuration" form, in which the user adds
// or updates IEEE 802.1Q VLANs and removes ticked ones.
//
// The module's parts: the driver binding and component names
// (driver_binding.cpp), the form's config access and its actions
// (config_access.cpp), the form content, MAC text and VLAN list
// (form_content.cpp) and the stored packages (packages.cpp).
#pragma once

#include "support/hii_forms/packages.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/hii.h"
#include "support/uefi/network.h"
#include "support/uefi/system_guids.h"

#define VLAN_VARSTORE_NAME u"VlanNvData"
#define VLAN_VARSTORE_ID 1

// Forms, labels and questions of the form package.
#define VLAN_FORM_MAIN 1
#define VLAN_FORM_ENTRY 2
#define VLAN_LABEL_LIST_START 0x0001
#define VLAN_LABEL_LIST_END 0xFFFF
#define VLAN_QID_NEW_ID 0x0001
#define VLAN_QID_NEW_PRIORITY 0x0002
#define VLAN_QID_FIRST_MARK 0x0003
#define VLAN_QID_ADD 0x1000
#define VLAN_QID_REMOVE 0x2000
#define VLAN_QID_OPEN_MAIN 0x3000

// Strings of the string package, in its order.
#define VLAN_STR_LANGUAGE_NAME 1
#define VLAN_STR_FORM_SET_TITLE 2
#define VLAN_STR_FORM_SET_HELP 3  // replaced by the title, which names the device
#define VLAN_STR_FORM_TITLE 4
#define VLAN_STR_FORM_HELP 5  // not referenced by the forms
#define VLAN_STR_NEW_SUBTITLE 6
#define VLAN_STR_ID_PROMPT 7
#define VLAN_STR_ID_HELP 8
#define VLAN_STR_PRIORITY_PROMPT 9
#define VLAN_STR_PRIORITY_HELP 10
#define VLAN_STR_ADD_PROMPT 11
#define VLAN_STR_ADD_HELP 12
#define VLAN_STR_LIST_SUBTITLE 13
#define VLAN_STR_MARK_HELP 14
#define VLAN_STR_REMOVE_PROMPT 15
#define VLAN_STR_REMOVE_HELP 16
#define VLAN_STR_BLANK 17
#define VLAN_STR_OPEN_MAIN_PROMPT 18
#define VLAN_STR_OPEN_MAIN_HELP 19

// The driver binding's version.
#define VLAN_DRIVER_VERSION 0x0A

// Rows of the configured-VLAN list; one removal tick each.
#define VLAN_LIST_MAX 100

// The varstore: input fields of the next add, then one tick per list row.
struct __attribute__((packed)) VlanNvData {
  UINT16 NewVlanId;
  UINT8 NewPriority;
  UINT8 RemoveMarks[VLAN_LIST_MAX];
  UINT8 Reserved;
};
static_assert(offsetof(VlanNvData, NewPriority) == 2, "VlanNvData layout");
static_assert(offsetof(VlanNvData, RemoveMarks) == 3, "VlanNvData layout");
static_assert(offsetof(VlanNvData, Reserved) == 103, "VlanNvData layout");
static_assert(sizeof(VlanNvData) == 104, "VlanNvData is the form's 104-byte varstore");
#define VLAN_NV_DATA_SIZE sizeof(VlanNvData)

// "VCPD" followed by four zero bytes.
#define VLAN_CONTEXT_SIGNATURE 0x44504356ULL

// One per managed controller, from Start to the Stop without children.
struct VlanControllerContext {
  UINT64 Signature;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;  // directly after Signature
  EFI_HII_HANDLE FormPackageHandle;
  EFI_HANDLE FormHandle;
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath;  // owned
  EFI_HANDLE Controller;
  EFI_HANDLE BindingHandle;
  EFI_DEVICE_PATH_PROTOCOL *ControllerDevicePath;  // the controller's own, not owned
  EFI_VLAN_CONFIG_PROTOCOL *VlanService;
  CHAR16 *MacText;  // owned
  UINT16 ListedCount;
  UINT16 ListedVlanIds[VLAN_LIST_MAX];
  // Set while the form handle holds its child open of the VLAN service, so
  // that removal closes only an open that exists.
  BOOLEAN FormChildOpen;
};
static_assert(offsetof(VlanControllerContext, ConfigAccess) == 8, "ConfigAccess follows Signature");

// The context around a config access instance, or null when the signature
// found there is not that of a live context.
VlanControllerContext *VlanContextFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access);

// The stored packages (packages.cpp), registered in this order.
extern const PackageArray<996> VlanStringPackage;
extern const PackageArray<269> VlanFormPackage;

// The vendor node that makes each form handle's device path unique.
extern const VENDOR_DEVICE_PATH VlanFormVendorNode;

// ---- Driver binding (driver_binding.cpp) ----
extern "C" EFI_STATUS EFIAPI VlanSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VlanSetupSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VlanSetupStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VlanSetupStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI VlanSetupGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI VlanSetupGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                         CHAR16 **DriverName);
EFI_STATUS EFIAPI VlanSetupGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                             const CHAR8 *Language, CHAR16 **ControllerName);
EFI_STATUS EFIAPI VlanSetupGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                             EFI_HANDLE Child, const CHAR8 *Language, CHAR16 **ControllerName);
// Disconnects the driver from every controller, then withdraws its protocols.
// While a handle still holds a context or a form handle of this driver (a
// stop or a failed Start's clean-up could not take it down), it refuses and
// the image stays: that handle points into it.
EFI_STATUS EFIAPI VlanSetupUnload(EFI_HANDLE ImageHandle);

// The module's protocol instances, installed on the image handle.
extern EFI_DRIVER_BINDING_PROTOCOL VlanDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL VlanComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL VlanComponentName2;

// Builds the form handle, its package list, MAC text and title. A failure
// leaves what was made for VlanFormRemove.
EFI_STATUS VlanFormInstall(VlanControllerContext *Context);
// Undoes VlanFormInstall as far as it got. On failure the form handle keeps
// its protocols and its child open, and nothing else changes.
EFI_STATUS VlanFormRemove(VlanControllerContext *Context);

// ---- Config access (config_access.cpp) ----
EFI_STATUS EFIAPI VlanSetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                         EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI VlanSetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                       EFI_STRING *Progress);
EFI_STATUS EFIAPI VlanSetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// ---- Form content (form_content.cpp) ----
// Size of the title buffer in characters, terminator included.
#define VLAN_TITLE_SIZE 91
// The controller's MAC address as hex digits, with "\" and the VLAN ID in
// four hex digits when the controller's own path has a VLAN node with a
// non-zero ID. A new pool string in *MacText, or the failing status.
EFI_STATUS VlanMacTextBuild(EFI_HANDLE Controller, CHAR16 **MacText);
// The VLAN ID of the first VLAN node among the Size bytes of Path, or 0 (no
// such node, an ID of 0, or a node too short to hold one). The walk stops at
// the end node, a node shorter than its header, or one that runs past Size.
UINT16 VlanIdFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size);
// "VLAN Configuration (MAC:", MacText and ")" into Title (VLAN_TITLE_SIZE
// characters); a piece that does not fit is left out.
VOID VlanTitleBuild(const CHAR16 *MacText, CHAR16 *Title);
// Stores the title as the form set's help string.
VOID VlanTitleSet(VlanControllerContext *Context);
// Rebuilds the list rows between the main form's labels from the VLAN
// service's configuration; ListedCount and ListedVlanIds follow the form.
// The number of VLANs the service reported (at most VLAN_LIST_MAX), also when
// the form could not be updated.
UINT16 VlanListRefresh(VlanControllerContext *Context);
// The prompt of one list row, into Row (VLAN_ROW_SIZE characters).
#define VLAN_ROW_SIZE 30
VOID VlanRowTextBuild(UINT16 VlanId, UINT8 Priority, CHAR16 *Row);
