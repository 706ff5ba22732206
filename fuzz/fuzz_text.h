// Helpers shared by the DXE harnesses: configuration text from fuzz bytes,
// the checks run after each input (pool blocks, Progress), and libFuzzer's
// leak scans turned off for a core that lives for the whole run.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "host/dxe/dxe_core.h"

namespace quna_fuzz {

// A terminated UCS-2 string from the bytes: with the first byte odd, pairs
// of bytes are code units (little-endian); otherwise each byte is one, so
// that text seeds stay readable and mutate as text.
inline std::vector<char16_t> WideText(const uint8_t *Data, size_t Size) {
  std::vector<char16_t> Text;
  if (Size > 0 && (Data[0] & 1)) {
    for (size_t i = 1; i + 1 < Size; i += 2) Text.push_back((char16_t)(Data[i] | Data[i + 1] << 8));
  } else {
    for (size_t i = Size > 0 ? 1 : 0; i < Size; ++i) Text.push_back((char16_t)Data[i]);
  }
  Text.push_back(0);
  return Text;
}

// Aborts when an input left pool blocks behind.
struct PoolCheck {
  quna::DxeCore &Core;
  size_t Blocks;
  explicit PoolCheck(quna::DxeCore &C) : Core(C), Blocks(C.OutstandingPoolBlocks()) {}
  ~PoolCheck() {
    Core.ClearCalls();  // the call record would grow with every input
    if (Core.OutstandingPoolBlocks() != Blocks) {
      fprintf(stderr, "pool blocks: %zu before the input, %zu after\n", Blocks, Core.OutstandingPoolBlocks());
      abort();
    }
  }
};

// Aborts unless Progress is null or points into Text, its terminator included.
inline void CheckProgress(const char16_t *Progress, const std::vector<char16_t> &Text) {
  if (Progress != nullptr && (Progress < Text.data() || Progress >= Text.data() + Text.size())) {
    fprintf(stderr, "Progress points outside the string\n");
    abort();
  }
}

// Extract and route of one config access with the same text, as a form
// browser would hand it on; results go back to the pool.
inline void ExtractAndRoute(quna::DxeCore &Core, const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access,
                            const std::vector<char16_t> &Text) {
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = Access->ExtractConfig(Access, Text.data(), &Progress, &Results);
  CheckProgress(Progress, Text);
  if (Status == EFI_SUCCESS && Results != nullptr) Core.BootServices()->FreePool(Results);
  Progress = nullptr;
  Access->RouteConfig(Access, Text.data(), &Progress);
  CheckProgress(Progress, Text);
}

// For LLVMFuzzerInitialize of a harness on a long-lived DxeCore. The core
// remembers every freed pool block (to name a double free), so each input
// leaves more host allocations than it freed, and libFuzzer would answer each
// with a full leak scan of the process. Firmware code allocates only from the
// pool, which PoolCheck watches, so those scans are turned off.
inline void NoLeakScans(int *Argc, char ***Argv) {
  static std::vector<char *> Args;
  static char Flag[] = "-detect_leaks=0";
  Args.assign(*Argv, *Argv + *Argc);
  Args.push_back(Flag);
  Args.push_back(nullptr);
  *Argc += 1;
  *Argv = Args.data();
}

}  // namespace quna_fuzz
