// ConfigHeaderMatch over any text, against two varstores: a match must never
// read past the text's terminator, and it builds and frees its reference.
#include <stdint.h>

#include "fuzz/fuzz_text.h"
#include "support/hii_config/hii_config.h"

namespace {

constexpr EFI_GUID VarstoreGuid = {0xD79DF6B0, 0xEF44, 0x43BD, {0x97, 0x97, 0x43, 0xE9, 0x3B, 0xCF, 0x5F, 0xA8}};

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
