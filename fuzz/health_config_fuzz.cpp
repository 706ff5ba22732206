// Configuration strings into the health manager's ExtractConfig and
// RouteConfig, which hold no storage: neither may succeed or read the text.
#include <stdint.h>

#include "fuzz/fuzz_text.h"
#include "health_manager/health_manager.h"

namespace {

// The core is built on the first call and never freed, so the entry point runs once and later
// inputs reuse its state.
quna::DxeCore &Core() {
  static quna::DxeCore *C = [] {
    auto *Made = new quna::DxeCore;
    if (Made->RunEntryPoint(Made->CreateImageHandle("HealthManager"), HealthManagerEntry) != EFI_SUCCESS) abort();
    return Made;
  }();
  return *C;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Core() has run the entry point before Check counts, so blocks allocated there belong to the
  // baseline.
  quna_fuzz::PoolCheck Check(Core());
  std::vector<char16_t> Text = quna_fuzz::WideText(Data, Size);
  EFI_STRING Progress = nullptr, Results = nullptr;
  if (HealthExtractConfig(&HealthManagerConfigAccess, Text.data(), &Progress, &Results) == EFI_SUCCESS) abort();
  quna_fuzz::CheckProgress(Progress, Text);
  // Reset so that the next check judges only what the route call stores, not a pointer left by the
  // extract call.
  Progress = nullptr;
  if (HealthRouteConfig(&HealthManagerConfigAccess, Text.data(), &Progress) == EFI_SUCCESS) abort();
  quna_fuzz::CheckProgress(Progress, Text);
  return 0;
}
