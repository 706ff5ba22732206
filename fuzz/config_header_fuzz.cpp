// ConfigHeaderMatch over any text, against two varstores: a match must never
// read past the text's terminator, and it builds and frees its reference.
#include <stdint.h>

#include "fuzz/fuzz_text.h"
#include "support/hii_config/hii_config.h"
#include "support/uefi/system_guids.h"

namespace {

constexpr const EFI_GUID &VarstoreGuid = VlanFormSetGuid;

quna::DxeCore &Core() {
  static quna::DxeCore *C = [] {
    auto *Made = new quna::DxeCore;
    DxeServicesStartup(Made->SystemTable());
    return Made;
  }();
  return *C;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  quna_fuzz::PoolCheck Check(Core());
  std::vector<char16_t> Text = quna_fuzz::WideText(Data, Size);
  ConfigHeaderMatch(Text.data(), &VarstoreGuid, u"VlanNvData");
  ConfigHeaderMatch(Text.data(), &VarstoreGuid, u"A");
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}
