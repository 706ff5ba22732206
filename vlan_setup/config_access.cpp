// The form's config access. The varstore keeps nothing: an extract always
// reports zeros, a route is accepted and dropped, and the callback acts on
// the browser's current values (add a VLAN, remove the ticked ones) and hands
// them back partly cleared.
#include "support/dxe_services/dxe_services.h"
#include "support/hii_config/hii_config.h"
#include "support/strings/strings.h"
#include "vlan_setup/vlan_setup.h"

namespace {

const CHAR16 *StringEnd(const CHAR16 *Text) { return Text + WideLength(Text); }

// The new VLAN's own child handle when a handle carries exactly the
// controller's path with the VLAN's node, else the controller itself.
EFI_HANDLE NewVlanHandle(EFI_HANDLE Controller, UINT16 VlanId) {
  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Controller);
  if (Path == nullptr) return Controller;
  VLAN_DEVICE_PATH Node = {{MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(VLAN_DEVICE_PATH), 0}}, VlanId};
  EFI_DEVICE_PATH_PROTOCOL *Full = DxeDevicePathUtilities->AppendDeviceNode(Path, &Node.Header);
  if (Full == nullptr) return Controller;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Full;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(DxeBootServices->LocateDevicePath(&EfiDevicePathProtocolGuid, &Remaining, &Handle)) ||
      !IsDevicePathEnd(Remaining))
    Handle = nullptr;
  PoolFree(Full);
  return Handle != nullptr ? Handle : Controller;
}

VOID VlanAdd(VlanControllerContext *Context, VlanNvData *Data) {
  Context->VlanService->Set(Context->VlanService, Data->NewVlanId, Data->NewPriority);
  VlanListRefresh(Context);
  DxeBootServices->ConnectController(NewVlanHandle(Context->Controller, Data->NewVlanId), nullptr, nullptr, TRUE);
  Data->NewVlanId = 0;
  Data->NewPriority = 0;
}

VOID VlanRemoveMarked(VlanControllerContext *Context, VlanNvData *Data) {
  for (UINT16 Row = 0; Row < Context->ListedCount; ++Row)
    if (Data->RemoveMarks[Row] != 0) Context->VlanService->Remove(Context->VlanService, Context->ListedVlanIds[Row]);
  // With no VLAN left the controller itself carries the traffic again. The
  // service's answer decides: a form that could not be updated still shows
  // the old rows, and ListedCount with it.
  if (VlanListRefresh(Context) == 0) DxeBootServices->ConnectController(Context->Controller, nullptr, nullptr, TRUE);
  ClearBytes(Data->RemoveMarks, sizeof(Data->RemoveMarks));
}

}  // namespace

EFI_STATUS EFIAPI VlanSetupExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                         EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  VlanControllerContext *Context = VlanContextFromAccess(This);
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Request);
  if (Request != nullptr && !ConfigHeaderMatch(Request, &VlanFormSetGuid, VLAN_VARSTORE_NAME)) return EFI_NOT_FOUND;

  const UINT8 Block[VLAN_NV_DATA_SIZE] = {};
  const CHAR16 *Used = Request;
  CHAR16 *Built = nullptr;
  bool WholeBlock = Request == nullptr || WideFind(Request, u"OFFSET") == nullptr;
  if (WholeBlock) {
    CHAR16 *Header = ConfigHeaderBuild(&VlanFormSetGuid, VLAN_VARSTORE_NAME, Context->FormHandle);
    if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
    Built = BlockRequestBuild(Header, VLAN_NV_DATA_SIZE);
    PoolFree(Header);
    if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
    Used = Built;
  }

  // Start makes no form without the config routing: it is there.
  EFI_STATUS Status =
      DxeHiiConfigRouting->BlockToConfig(DxeHiiConfigRouting, Used, Block, VLAN_NV_DATA_SIZE, Results, Progress);
  if (Built != nullptr) PoolFree(Built);
  // Progress may point into the request built here, which is gone.
  if (Request == nullptr) *Progress = nullptr;
  else if (WholeBlock) *Progress = const_cast<EFI_STRING>(StringEnd(Request));
  return Status;
}

EFI_STATUS EFIAPI VlanSetupRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                       EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  if (VlanContextFromAccess(This) == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = const_cast<EFI_STRING>(Configuration);
  if (!ConfigHeaderMatch(Configuration, &VlanFormSetGuid, VLAN_VARSTORE_NAME)) return EFI_NOT_FOUND;
  *Progress = const_cast<EFI_STRING>(StringEnd(Configuration));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VlanSetupCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  VlanControllerContext *Context = VlanContextFromAccess(This);
  if (Context == nullptr) return EFI_INVALID_PARAMETER;

  VlanNvData *Data = static_cast<VlanNvData *>(PoolAllocZero(sizeof(VlanNvData)));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  // Without the browser's values there is nothing to act on: zeros would
  // add VLAN 0, which nobody asked for.
  if (!BrowserBlockRead(&VlanFormSetGuid, VLAN_VARSTORE_NAME, Data, sizeof(*Data))) {
    PoolFree(Data);
    return EFI_SUCCESS;
  }

  if (Action == EFI_BROWSER_ACTION_CHANGED) {
    if (QuestionId == VLAN_QID_ADD) {
      VlanAdd(Context, Data);
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    } else if (QuestionId == VLAN_QID_REMOVE) {
      VlanRemoveMarked(Context, Data);
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    }
  } else if (QuestionId == VLAN_QID_OPEN_MAIN) {
    VlanListRefresh(Context);
  }

  BrowserBlockWrite(&VlanFormSetGuid, VLAN_VARSTORE_NAME, Data, sizeof(*Data));
  PoolFree(Data);
  return EFI_SUCCESS;
}
