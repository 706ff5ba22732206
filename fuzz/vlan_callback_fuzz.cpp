// The VLAN form's callback with whatever values the form browser hands over:
// a platform is made for each input (a core, the driver, one controller with
// a few VLANs), the browser answers with the input's text, and the callback
// runs one action. Stop and unload must then leave nothing behind.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_text.h"
#include "host/devices/network_controller.h"
#include "vlan_setup/vlan_setup.h"

namespace {

struct Browser {
  EFI_FORM_BROWSER2_PROTOCOL Protocol;
  std::vector<char16_t> Values;  // terminated
  size_t SizeAdjust = 0;         // 1: the browser reports an odd size
};
Browser TheBrowser;

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *, EFI_FORM_ID,
                           const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results, BOOLEAN Retrieve,
                                  const EFI_GUID *, const CHAR16 *) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  if (!Retrieve) return Results != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  UINTN Needed = TheBrowser.Values.size() * sizeof(char16_t) - TheBrowser.SizeAdjust;
  if (*Size < Needed || Results == nullptr) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Results, TheBrowser.Values.data(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

const EFI_QUESTION_ID Questions[] = {VLAN_QID_ADD,    VLAN_QID_REMOVE,     VLAN_QID_OPEN_MAIN,
                                     VLAN_QID_NEW_ID, VLAN_QID_FIRST_MARK, 0};
const EFI_BROWSER_ACTION Actions[] = {EFI_BROWSER_ACTION_CHANGED, EFI_BROWSER_ACTION_CHANGING,
                                      EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_RETRIEVE};

}  // namespace

// Byte 0: bits 0-2 the question, bits 3-4 the action, bit 5 an odd size from
// the browser, bits 6-7 how many VLANs the controller has; the rest is the
// browser's text (as in WideText).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  const uint8_t Select = Data[0];
  TheBrowser.Protocol = {SendForm, BrowserCallback};
  TheBrowser.Values = quna_fuzz::WideText(Data + 1, Size - 1);
  TheBrowser.SizeAdjust = (Select & 32) ? 1 : 0;

  quna::DxeCore Core;  // its end checks that no pool block is left
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  Core.SetFormBrowser(&TheBrowser.Protocol);
  if (Core.RunEntryPoint(Image, VlanSetupEntry) != EFI_SUCCESS) abort();
  {
    quna::NetworkController Nic(Core);
    for (unsigned i = 0; i < (Select >> 6); ++i) Nic.AddVlan((uint16_t)(10 * i + 1), (uint8_t)i);
    if (Core.BootServices()->ConnectController(Nic.Controller(), nullptr, nullptr, TRUE) != EFI_SUCCESS) abort();
    auto *Context = static_cast<VlanControllerContext *>(Core.FindProtocol(Nic.Controller(), VlanContextGuid));
    if (Context == nullptr) abort();
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Context->ConfigAccess;
    EFI_IFR_TYPE_VALUE Value = {};
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    Access->Callback(Access, Actions[(Select >> 3) & 3], Questions[(Select & 7) % 6], EFI_IFR_TYPE_UNDEFINED, &Value,
                     &Request);
    if (Context->ListedCount > VLAN_LIST_MAX) abort();
    if (Core.UnloadImage(Image) != EFI_SUCCESS) abort();
  }
  Core.SetFormBrowser(nullptr);
  return 0;
}
