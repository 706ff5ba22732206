// Configuration strings into the platform form's ExtractConfig and
// RouteConfig, with a stored preference and a three-mode resolution list.
// The preference is put back before every input, so that a route of one
// input does not change what the next one sees.
#include <stdint.h>

#include "fuzz/fuzz_text.h"
#include "host/devices/graphics_output_model.h"
#include "host/devices/platform_config_db_model.h"
#include "platform_setup/platform_setup.h"

namespace {

const std::vector<UINT8> Preference = {0x20, 0x03, 0, 0, 0x58, 0x02, 0, 0};  // 800x600

struct Platform {
  quna::DxeCore Core;
  EFI_HANDLE Image = Core.CreateImageHandle("PlatformSetup");
  quna::PlatformConfigDbModel *Db = new quna::PlatformConfigDbModel(Core);
  quna::GraphicsOutputModel *Output = new quna::GraphicsOutputModel(Core, {{640, 480}, {800, 600}, {1024, 768}});

  Platform() {
    Core.SetVariable(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid, PLATFORM_CONFIG_ATTRIBUTES, Preference);
    if (Core.RunEntryPoint(Image, PlatformSetupEntry) != EFI_SUCCESS) abort();
    if (Output->Install() != EFI_SUCCESS) abort();
    Core.RunPendingNotifications();
    if (ResolutionCount != 3) abort();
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
  P.Core.SetVariable(PLATFORM_CONFIG_VARIABLE, PlatformSettingsGuid, PLATFORM_CONFIG_ATTRIBUTES, Preference);
  quna_fuzz::PoolCheck Check(P.Core);
  quna_fuzz::ExtractAndRoute(P.Core, &PlatformConfigAccess, quna_fuzz::WideText(Data, Size));
  return 0;
}
