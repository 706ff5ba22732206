// Configuration strings into the VLAN form's ExtractConfig and RouteConfig,
// on one managed controller of the simulated core that lives for the run.
#include <stdint.h>

#include "fuzz/fuzz_text.h"
#include "host/devices/network_controller.h"
#include "vlan_setup/vlan_setup.h"

namespace {

// The driver is started and bound to one controller on the first input, and later inputs reuse
// that platform, so what the driver keeps from one input is there for the next. Each input becomes
// wide text for the form's config access protocol, with a pool check held on the same core around
// the call.
struct Platform {
  // Stays ahead of Image, whose initializer already calls into it: members are initialized in
  // declaration order.
  quna::DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("VlanSetup");
  quna::NetworkController *Nic = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;

  Platform() {
    // The entry point runs before the connect, which needs a started driver to bind the
    // controller.
    if (Core.RunEntryPoint(Image, VlanSetupEntry) != EFI_SUCCESS) abort();
    Nic = new quna::NetworkController(Core);
    if (Core.BootServices()->ConnectController(Nic->Controller(), nullptr, nullptr, TRUE) != EFI_SUCCESS) abort();
    auto *Context = static_cast<VlanControllerContext *>(Core.FindProtocol(Nic->Controller(), VlanContextGuid));
    if (Context == nullptr) abort();
    Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(
        Core.FindProtocol(Context->FormHandle, EfiHiiConfigAccessProtocolGuid));
    if (Access == nullptr) abort();
  }
};

Platform &ThePlatform() {
  static Platform *P = new Platform;  // lives for the process
  return *P;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Platform &P = ThePlatform();
  quna_fuzz::PoolCheck Check(P.Core);
  quna_fuzz::ExtractAndRoute(P.Core, P.Access, quna_fuzz::WideText(Data, Size));
  return 0;
}
