// Language choice over another driver's supported list and any candidates
// (the platform's "PlatformLang" and "Lang" values come from the operating
// system): the input splits at its first zero byte into the supported list
// and the candidates, which are separated by zero bytes too.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "support/hii_forms/hii_forms.h"

namespace {

quna::DxeCore &Core() {
  static quna::DxeCore *C = [] {
    auto *Made = new quna::DxeCore;
    DxeServicesStartup(Made->SystemTable());
    return Made;
  }();
  return *C;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}

// Byte 0: bit 0 ISO 639-2 mode; then the supported list and the candidates.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  quna_fuzz::PoolCheck Check(Core());
  std::vector<std::string> Parts(1);
  for (size_t i = 1; i < Size; ++i) {
    if (Data[i] == 0) Parts.emplace_back();
    else Parts.back() += (char)Data[i];
  }
  // Each part in a heap block of its own, so that a read past a terminator shows.
  std::vector<std::vector<CHAR8>> Blocks;
  for (const std::string &P : Parts) Blocks.emplace_back(P.c_str(), P.c_str() + P.size() + 1);
  std::vector<const CHAR8 *> Candidates;
  for (size_t i = 1; i < Blocks.size(); ++i) Candidates.push_back(Blocks[i].data());
  Candidates.push_back(nullptr);
  CHAR8 *Chosen = ChooseLanguageFrom(Blocks[0].data(), (BOOLEAN)(Data[0] & 1), Candidates.data());
  if (Chosen != nullptr) Core().BootServices()->FreePool(Chosen);
  return 0;
}
